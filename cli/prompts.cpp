#include <optional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/secrets.h"
#include "keys/helpdesk.h"
#include "rules/actions.h"
#include "rules/rules.h"
#include "secrets/secure_memory.h"

namespace cli {

namespace {

std::string Prompt(const char* label) { return std::string(label) + ' '; }

// A line from a pipe that may have lost characters to "?" on its way is taken for none: a
// mangled PIN would spend a try, a mangled new one would be set, and a mangled master secret
// would give a key nobody can derive again.
bool MangledOnItsWay(const Options& options, const SecretBytes& line) {
    if (!options.fromStdin || !PipedInputMayBeMangled()) return false;
    for (const std::uint8_t byte : line.view()) {
        if (byte == '?') return true;
    }
    return false;
}

// Reads one secret as the options say; a line that cannot be a secret is refused.
Entry ReadSecret(const Options& options, Output& output, const char* label, SecretBytes& out) {
    const ReadResult result =
        options.fromStdin ? ReadSecretLine(out) : PromptSecret(Prompt(label).c_str(), out);
    switch (result) {
        case ReadResult::Ok:
            if (MangledOnItsWay(options, out))
                return {std::nullopt, messages::kQuestionMarkFromPipe};
            return {};
        case ReadResult::Ended:
            return {output.Refused(options.fromStdin ? messages::kInputEndedBeforeSecrets
                                                     : messages::kNothingEntered),
                    {}};
        case ReadResult::TooLong:
            return {std::nullopt, messages::kLineTooLongForSecret};
        case ReadResult::NotWindows1251:
            return {std::nullopt, std::string(credentials::CharactersRefusalText(
                                      credentials::Characters::NotWindows1251)) +
                                      messages::kReadAsUtf8};
        case ReadResult::Control:
            return {std::nullopt,
                    credentials::CharactersRefusalText(credentials::Characters::Control)};
    }
    return {EX_DATAERR, {}};
}

std::optional<std::string> MasterSecretRefusal(const SecretBytes& master) {
    switch (CheckMasterSecret(master.view())) {
        case MasterSecretProblem::None:
            return std::nullopt;
        case MasterSecretProblem::NotUtf8:
            return messages::kMasterNotUtf8;
        case MasterSecretProblem::TooShort:
            return messages::kMasterTooShort;
        case MasterSecretProblem::ControlCharacter:
            return messages::kMasterControl;
    }
    return messages::kMasterRefused;
}

// Reads one master secret, as typed (UTF-8), and judges it.
Entry ReadMaster(const Options& options, Output& output, const char* label, SecretBytes& out) {
    const ReadResult result = options.fromStdin
                                  ? ReadSecretLine(out, LineForm::Utf8)
                                  : PromptSecret(Prompt(label).c_str(), out, LineForm::Utf8);
    if (result == ReadResult::Ended) {
        return {output.Refused(options.fromStdin ? messages::kInputEndedBeforeSecrets
                                                 : messages::kNothingEntered),
                {}};
    }
    if (result == ReadResult::TooLong) return {std::nullopt, messages::kLineTooLongForMaster};
    if (MangledOnItsWay(options, out)) return {std::nullopt, messages::kQuestionMarkFromPipe};
    if (const auto refusal = MasterSecretRefusal(out)) return {std::nullopt, *refusal};
    return {};
}

// Reads an HSM's PIN: UTF-8 as PKCS#11 takes it, not the token's Windows-1251.
Entry ReadHsmPin(const Options& options, Output& output, const char* label, SecretBytes& out) {
    const ReadResult result = options.fromStdin
                                  ? ReadSecretLine(out, LineForm::Utf8)
                                  : PromptSecret(Prompt(label).c_str(), out, LineForm::Utf8);
    if (result == ReadResult::Ended) {
        return {output.Refused(options.fromStdin ? messages::kInputEndedBeforeSecrets
                                                 : messages::kNothingEntered),
                {}};
    }
    if (result == ReadResult::TooLong) return {std::nullopt, messages::kLineTooLongForSecret};
    if (MangledOnItsWay(options, out)) return {std::nullopt, messages::kQuestionMarkFromPipe};
    if (out.empty()) return {std::nullopt, messages::kEmptyHsmPin};
    return {};
}

// A master secret taken, held against the check value given for it; with none given (only on
// a terminal), its check value is said, for the user to hold against the organisation's record.
Entry JudgeMasterCheck(const SecretBytes& master, const std::optional<std::string>& expected) {
    const std::string check = MasterCheckValue(master.view());
    if (check.empty()) return {std::nullopt, messages::kMasterCheckFailed};
    if (!expected) {
        PrintError(messages::kMasterCheckIs + check);
        return {};
    }
    if (check != *expected) return {std::nullopt, messages::kMasterCheckDiffers};
    return {};
}

}  // namespace

std::optional<int> AskUntilTaken(const Options& options, Output& output,
                                 const std::function<Entry()>& ask) {
    const int attempts = options.fromStdin ? 1 : kTerminalAttempts;
    for (int attempt = 1;; ++attempt) {
        const Entry entry = ask();
        if (entry.exit) return entry.exit;
        if (entry.refusal.empty()) return std::nullopt;
        if (attempt == attempts) return output.Refused(entry.refusal);
        PrintError(entry.refusal);
    }
}

KeySource SourceOf(Given given, const SecretBytes& secret) {
    return given == Given::Master ? KeySource::Master(secret.view())
                                  : KeySource::Password(secret.view());
}

std::optional<int> AskMasterSecret(const Options& options, Output& output, SecretBytes& master) {
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return output.UsageError(messages::kNoTerminalForSecrets);
    }
    if (!SecretMemoryLocked()) PrintError(SecretMemoryWarning());
    return AskUntilTaken(options, output, [&]() {
        return ReadMaster(options, output, messages::kMasterLabel, master);
    });
}

std::optional<int> GatherSecrets(const Options& options, Output& output, Action action,
                                 Given current, Given fresh, SecretBytes& currentOut,
                                 SecretBytes& freshOut) {
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return output.UsageError(messages::kNoTerminalForSecrets);
    }
    // Whether the secrets can be kept out of swap is said right before the first is read,
    // and only in a run that reads one.
    if (!SecretMemoryLocked()) PrintError(SecretMemoryWarning());
    // The credential dialog's rules, as that action's mode sets them.
    const std::uint32_t mode = Describe(action).mode;
    const credentials::Layout& layout = credentials::LayoutFor(mode);
    std::optional<int> status;
    if (current == Given::Typed) {
        status = AskUntilTaken(options, output, [&]() {
            Entry entry = ReadSecret(options, output, layout.currentLabel, currentOut);
            if (!entry.exit && entry.refusal.empty() && !options.fromStdin) {
                if (const auto refusal = credentials::CheckCurrentSecret(mode, currentOut)) {
                    entry.refusal = refusal->text;
                }
            }
            return entry;
        });
    } else if (current == Given::Master) {
        // change-admin's current master secret has a check value of its own; the others' is
        // --master's.
        const std::optional<std::string>& expected = action == Action::ChangeAdminPassword
                                                         ? options.currentMasterCheck
                                                         : options.masterCheck;
        status = AskUntilTaken(options, output, [&]() {
            Entry entry = ReadMaster(options, output, messages::kMasterLabel, currentOut);
            if (entry.exit || !entry.refusal.empty()) return entry;
            return JudgeMasterCheck(currentOut, expected);
        });
    } else if (current == Given::Hsm) {
        status = AskUntilTaken(options, output, [&]() {
            return ReadHsmPin(options, output, messages::kHsmPinLabel, currentOut);
        });
    }
    if (status) return status;

    SecretBytes repeat;
    const auto judgeNew = [&]() -> Entry {
        // The dialog's field takes no more than its limit; the rules below do not say so for
        // a new user PIN (an unblock's has no length rule at all), so it is said here.
        const bool newIsPin = action != Action::ChangeAdminPassword;
        if (newIsPin && freshOut.size() > static_cast<std::size_t>(layout.newLimit)) {
            return {std::nullopt, messages::kNewPinTooLong};
        }
        if (const auto refusal = credentials::CheckNewSecret(mode, freshOut, repeat)) {
            return {std::nullopt, refusal->text};
        }
        return {};
    };
    if (fresh == Given::Typed) {
        status = AskUntilTaken(options, output, [&]() {
            Entry entry = ReadSecret(options, output, layout.newLabel, freshOut);
            if (entry.exit || !entry.refusal.empty()) return entry;
            if (options.fromStdin) {
                repeat = freshOut;
            } else {
                entry = ReadSecret(options, output, layout.repeatLabel, repeat);
                if (entry.exit || !entry.refusal.empty()) return entry;
            }
            return judgeNew();
        });
        if (status) return status;
    } else if (fresh == Given::Master) {
        status = AskUntilTaken(options, output, [&]() {
            Entry entry = ReadMaster(options, output, messages::kNewMasterLabel, freshOut);
            if (entry.exit || !entry.refusal.empty()) return entry;
            if (!options.fromStdin) {
                const ReadResult again = PromptSecret(Prompt(messages::kRepeatMasterLabel).c_str(),
                                                      repeat, LineForm::Utf8);
                if (again == ReadResult::Ended)
                    return Entry{output.Refused(messages::kNothingEntered), {}};
                if (!(repeat == freshOut)) return Entry{std::nullopt, messages::kMastersDiffer};
            }
            return JudgeMasterCheck(freshOut, options.masterCheck);
        });
        if (status) return status;
    } else if (fresh == Given::Hsm) {
        // Asked only for an HSM other than the current side's: one login serves one HSM.
        status = AskUntilTaken(options, output, [&]() {
            return ReadHsmPin(options, output, messages::kNewHsmPinLabel, freshOut);
        });
        if (status) return status;
    } else if (fresh == Given::HsmSameLogin) {
        // Nothing to read or judge.
    } else if (const Entry entry = judgeNew(); !entry.refusal.empty()) {
        return output.Refused(entry.refusal);
    }

    // From --stdin the current secret is judged only now, after the new one, as the dialog
    // does; on a terminal it passed already.
    if (current == Given::Typed) {
        if (const auto refusal = credentials::CheckCurrentSecret(mode, currentOut)) {
            return output.Refused(refusal->text);
        }
    }
    credentials::PadForToken(mode, currentOut, freshOut);
    return std::nullopt;
}

}  // namespace cli
