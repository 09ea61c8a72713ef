#include <optional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "rules/actions.h"
#include "rules/outcome.h"
#include "rules/rules.h"
#include "rules/texts.h"

namespace cli {

namespace {

// ---- Wrong and blocked secrets ------------------------------------------------------------

// After a presentation of `secret` was refused: which secret was wrong, how many tries the
// token says are left, or that it is blocked and what to do. Any other result is left as it is.
void ExplainRefusal(Secret secret, const OpResult& op, Result& result) {
    if (!op.triesLeft) return;
    if (result.status == TokenStatus::WrongPin) {
        result.triesLeft = op.triesLeft;
        result.text = WrongSecretText(secret) + messages::kTriesLeftAfterWrong +
                      std::to_string(*op.triesLeft) + '.';
        if (op.blocked) {
            result.blocked = true;
            result.text += ' ' + BlockedSecretText(secret);
        }
    } else if (result.status == TokenStatus::PinBlocked) {
        result.triesLeft = 0;
        result.blocked = true;
        result.text = BlockedSecretText(secret);
    }
}

Result Serial(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    SerialNumber serial{};
    const OpResult op = ops::GetSerialNumber(reader, &serial);
    Result result = ResultOf(reader, op);
    if (op.ok()) {
        result.serial = FormatHex(serial);
        result.text = Describe(Action::SerialNumber).success + *result.serial;
    }
    return result;
}

Result Tries(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    std::uint32_t count = 0;
    const OpResult op = ops::GetTriesLeft(reader, options.secret, &count);
    Result result = ResultOf(reader, op);
    const std::string told =
        Describe(options.secret == Secret::UserPin ? Action::UserPinTries
                                                   : Action::AdminPasswordTries)
            .success;
    if (op.ok()) {
        result.text = told + std::to_string(static_cast<std::int32_t>(count));
        result.count = count;
        result.triesLeft = count;
    } else if (op.status == TokenStatus::StatusWordError && op.blocked) {
        // The token answers the question with "blocked": no tries are left, and that is a
        // failure of its own, as when the secret is presented.
        result.status = TokenStatus::PinBlocked;
        ExplainRefusal(options.secret, op, result);
        result.text = told + "0. " + result.text;
    }
    return result;
}

// Status: a blocked secret is part of the reading, told in the words tries uses, and no failure.
Result Status(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    TokenReading reading;
    const OpResult op = ops::GetStatus(reader, &reading);
    Result result = ResultOf(reader, op);
    if (op.ok()) {
        result.reading = reading;
        result.text = StatusText(reading, BlockedSecretText(Secret::UserPin),
                                 BlockedSecretText(Secret::AdminPassword));
    }
    return result;
}

Result NoCard(const std::string& reader) {
    Result result;
    result.reader = reader;
    result.token = false;
    result.text = messages::kNoTokenInReader;
    return result;
}

// serial, tries and status: `read` on the reader chosen, or on every one with --all.
int RunPerReader(const Options& options, Output& output,
                 Result (*read)(const Options&, const std::string&)) {
    if (options.csv) StandardOutputAsBytes();
    if (!options.all) {
        std::string reader;
        if (const auto exit = ChooseReader(options, output, reader)) return *exit;
        if (options.csv) output.Write(kStatusCsvHeader);
        const Result result = read(options, reader);
        output.Print(options, result);
        return ExitCode(result);
    }
    std::vector<ReaderState> readers;
    const TokenStatus listed = LookingStatus(CardListReaderStates(readers));
    if (listed != TokenStatus::Ok) {
        // status tells the absence of readers as readers does, naming none.
        const bool status = options.command == Command::Status;
        output.Print(options,
                     ResultOf(status ? std::nullopt : std::optional(std::string()), listed));
        return ExitCode(listed);
    }
    if (options.csv) output.Write(kStatusCsvHeader);
    int first = 0;  // the status of the first reader holding a card that failed
    for (const ReaderState& reader : readers) {
        if (!reader.cardPresent) {
            output.Print(options, NoCard(reader.name));
            continue;
        }
        const Result result = read(options, reader.name);
        output.Print(options, result);
        if (first == 0) first = ExitCode(result);
    }
    return first;
}

// A per-token key goes only to the token whose serial number --serial names, when given.
// An HSM side's source is its opened master.
AdminSecret Admin(Given given, const SecretBytes& secret, HsmMaster* hsm,
                  const std::optional<SerialNumber>& serial) {
    const KeySource source = hsm != nullptr ? KeySource::Hsm(*hsm) : SourceOf(given, secret);
    return AdminSecret{source, source.perToken() ? serial : std::nullopt};
}

}  // namespace

// ---- Commands -----------------------------------------------------------------------------

void TraceHeading(const Options& options, const std::string& reader) {
    if (options.trace) {
        WriteText(stderr, std::string(kProgram) + ": APDUs with \"" + Shown(reader) + "\"\n");
    }
}

int RunSerial(const Options& options, Output& output) {
    return RunPerReader(options, output, Serial);
}

int RunTries(const Options& options, Output& output) {
    return RunPerReader(options, output, Tries);
}

int RunStatus(const Options& options, Output& output) {
    return RunPerReader(options, output, Status);
}

int RunReaders(const Options& options, Output& output) {
    ReaderList list = ListReaders(true);
    Result result = ResultOf(std::nullopt, list.status);
    if (list.status == TokenStatus::Ok) result.readers = std::move(list.names);
    output.Print(options, result);
    return ExitCode(result.status);
}

int RunSecretCommand(const Options& given, Output& output) {
    Options options = given;
    if (const auto exit = ApplyKeyPolicy(options, output)) return *exit;
    const Action action = options.command == Command::ChangePin ? Action::ChangeUserPin
                          : options.command == Command::Unblock ? Action::UnblockUserPin
                                                                : Action::ChangeAdminPassword;
    const bool currentIsMaster =
        options.command == Command::Unblock ? options.master : options.currentMaster;
    const std::optional<std::string>& currentUri =
        options.command == Command::Unblock ? options.masterUri : options.currentMasterUri;
    const Given currentGiven = currentIsMaster ? Given::Master
                               : currentUri    ? Given::Hsm
                                               : Given::Typed;
    const bool newIsMaster = options.command == Command::ChangeAdmin && options.master;
    const bool newIsHsm = options.command == Command::ChangeAdmin && options.masterUri;
    Given freshGiven = newIsMaster                                             ? Given::Master
                       : newIsHsm                                              ? Given::Hsm
                       : options.command != Command::Unblock || options.newPin ? Given::Typed
                                                                               : Given::None;
    // One login serves both sides on one HSM token: its PIN is asked once.
    if (newIsHsm && currentGiven == Given::Hsm &&
        SameHsmLogin(*currentUri, *options.masterUri, ModuleFor(options))) {
        freshGiven = Given::HsmSameLogin;
    }

    if (const auto exit = RefusedByPolicy(output)) return *exit;
    std::string reader;
    if (const auto exit = ChooseReader(options, output, reader)) return *exit;
    SecretBytes current;
    SecretBytes fresh;
    if (const auto exit =
            GatherSecrets(options, output, action, currentGiven, freshGiven, current, fresh)) {
        return *exit;
    }
    // The HSMs are opened (their PINs used and wiped) before anything reaches the token.
    std::unique_ptr<HsmMaster> currentHsm;
    std::unique_ptr<HsmMaster> freshHsm;
    if (currentGiven == Given::Hsm) {
        if (const auto exit = OpenHsm(options, output, *currentUri, current, currentHsm)) {
            return *exit;
        }
    }
    if (freshGiven == Given::Hsm || freshGiven == Given::HsmSameLogin) {
        if (const auto exit =
                OpenHsm(options, output, *options.masterUri, fresh, freshHsm, currentHsm.get())) {
            return *exit;
        }
    }
    TraceHeading(options, reader);
    const AdminSecret currentSecret =
        Admin(currentGiven, current, currentHsm.get(), options.serial);
    const AdminSecret freshSecret = Admin(freshGiven, fresh, freshHsm.get(), options.serial);
    audit::Details details = RecordDetails(options, AuditAction(action), reader);
    if (action != Action::ChangeUserPin) {
        details.currentKeySource = AuditKeySource(currentSecret.source);
    }
    if (action == Action::ChangeAdminPassword) {
        details.newKeySource = AuditKeySource(freshSecret.source);
    }
    // The HSM's labels, never its PIN: the current side's where it is in an HSM, else the new.
    if (const HsmMaster* hsm = currentHsm ? currentHsm.get() : freshHsm.get()) {
        details.hsmToken = hsm->tokenLabel();
        details.hsmObject = hsm->objectLabel();
    }
    OperationRecord record(MachineOrganisation(), std::move(details));
    std::string keyCheck;
    const OpResult op =
        RunSecretAction(action, reader, currentSecret, freshSecret, &keyCheck, &record);
    const bool newPinSet =
        freshGiven != Given::Hsm && freshGiven != Given::HsmSameLogin && !fresh.empty();
    WipeString(current);
    WipeString(fresh);
    // The outcome is recorded before it is reported; a failure to record it is said on
    // standard error, and the operation's own exit status stands.
    record.Finish(op, keyCheck);
    if (op.hsm.failed()) return HsmFailed(options, output, op.hsm);
    // How the HSM made the key set, or the one that proved the current. Then the HSMs are
    // logged out of and finalised before anything is written: the result may wait on a full
    // pipe for long.
    const HsmMaster* used = freshHsm ? freshHsm.get() : currentHsm.get();
    const std::string path = used != nullptr ? HsmPathName(used->path()) : "";
    freshHsm.reset();
    currentHsm.reset();
    return ReportSecretRun(options, output, action, reader, op, newPinSet, keyCheck, path);
}

int ReportSecretRun(const Options& options, Output& output, Action action,
                    const std::string& reader, const OpResult& op, bool newPinSet,
                    const std::string& keyCheck, const std::string& hsmPath) {
    const ActionDescription& described = Describe(action);
    if (op.aftermath.notRecorded) return NotRecorded(output);
    if (op.aftermath.serialMismatch && op.serial && options.serial) {
        return output.NothingSent(
            "SerialMismatch",
            messages::SerialMismatch(FormatHex(*op.serial), FormatHex(*options.serial)));
    }
    Result result = ResultOf(reader, op);
    // A key derived from the serial the token reported, none being given: which one, so that
    // it can be held against the inventory.
    if (op.serial && !options.serial) {
        result.serial = FormatHex(*op.serial);
        if (!options.json) output.Write(texts::kSerialNumber + *result.serial + "\n");
    }
    ExplainRefusal(described.secret, op, result);
    int exit = ExitCode(result);
    if (op.ok()) {
        result.text = described.success;
        if (!keyCheck.empty()) result.keyCheck = keyCheck;
        if (!hsmPath.empty()) result.hsmPath = hsmPath;
        if (action == Action::UnblockUserPin) {
            result.newPinSet = newPinSet;
            if (newPinSet) result.text += described.newSecretSet;
        }
    } else if (const auto said = outcome::Explain(action, op, newPinSet, result.text)) {
        result.text = said->text();
        if (said->mayHaveChanged) {
            result.mayHaveChanged = true;
            exit = kExitMayHaveChanged;
        }
        if (said->unblocked) result.unblocked = true;
        if (said->cardInUse) result.inUse = true;
    }
    output.secretRunEnd = Output::SecretRunEnd{
        op.ok() || op.aftermath.mayHaveChanged || op.aftermath.counterReset, result.text};
    output.Print(options, result);
    return exit;
}

}  // namespace cli
