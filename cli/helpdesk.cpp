/*
 * Handles both ends of unblocking a user PIN by challenge and answer, and shows a master secret's
 * check value. RunRemoteUnblock works beside the token: it shows the serial and challenge, waits
 * for the answer, and hands the outcome to ReportSecretRun. RunRespond needs no reader: it takes
 * the challenge code, computes the answer under a typed password, a master secret or an HSM key,
 * and records it before printing it. RunMasterCheck asks for the same kinds of master but computes
 * only the check value. A step that returns an exit status ends the command there, so policy is
 * settled before a secret is asked for.
 */
#include "keys/helpdesk.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <optional>
#include <string>

#include "audit/texts.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/remote.h"
#include "cli/secrets.h"
#include "cli/terminal.h"
#include "policy/texts.h"
#include "rules/actions.h"
#include "rules/texts.h"

namespace cli {

int RunRemoteUnblock(const Options& options, Output& output) {
    if (const auto exit = RefusedByPolicy(output)) return *exit;
    if (!MachineOrganisation().HelpdeskUnblockAllowed()) {
        return output.NothingSent("Forbidden", policy::texts::kHelpdeskUnblockDenied,
                                  policy::kExitForbidden);
    }
    std::string reader;
    if (const auto exit = ChooseReader(options, output, reader)) return *exit;
    // Without fromStdin the answer has to be typed, so redirected input is a usage error here,
    // before the new PIN is asked for or a challenge fetched.
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return output.UsageError(messages::kNoTerminalForAnswer);
    }
    SecretBytes unused;
    SecretBytes fresh;
    // Asked for now because the token is held during the operation below. Without newPin, `fresh`
    // stays empty, which the final report reads as no new PIN set.
    if (options.newPin) {
        if (const auto exit = GatherSecrets(options, output, Action::UnblockUserPin, Given::None,
                                            Given::Typed, unused, fresh)) {
            return *exit;
        }
    }

    const bool terminal = !options.fromStdin;
    // Holds the latest text given to `complain`; if reading ends as Refused, it becomes the
    // reported reason. The callbacks capture by reference, so these locals must outlive `answer`.
    std::string lastRefusal;
    AnswerReader::Settings settings;
    settings.terminal = terminal;
    settings.wait = std::chrono::minutes(options.answerWait);
    settings.show = [&](const SerialNumber& serial, const std::string& challengeCode) {
        // The challenge goes out while the operation is still waiting, so with JSON it is an
        // object on a line of its own, ahead of the result.
        if (options.json) {
            QJsonObject object;
            object["reader"] = Utf8(reader);
            object["serial"] = Utf8(FormatHex(serial));
            object["challenge"] = Utf8(challengeCode);
            output.Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                         "\n");
        } else {
            output.Write(texts::kSerialNumber + FormatHex(serial) + "\n" + texts::kChallenge +
                         challengeCode + "\n");
        }
        // Goes to standard error, which keeps the prompt out of the output a caller may be
        // parsing.
        if (terminal) {
            WriteText(stderr, messages::AnswerWanted(options.answerWait) + "\n");
        }
    };
    settings.complain = [&](const std::string& text) {
        lastRefusal = text;
        PrintError(text);
    };
    AnswerReader answer(std::move(settings));

    TraceHeading(options, reader);
    OperationRecord record(MachineOrganisation(),
                           RecordDetails(options, audit::Action::UnblockRemote, reader));
    // Declared outside the block because the result is needed after `note` has gone out of scope.
    OpResult op;
    {
        // An interrupt while the token is held is acted on once the operation let it go.
        const InterruptNote note;
        op = ops::UnblockUserPinRemote(reader, answer, fresh.view(), &record);
    }
    // Has to precede the switch: several of its cases leave the function, and the record would
    // miss the outcome.
    record.Finish(op);
    // How the reading of the answer ended is looked at first. Only for None and Answered does `op`
    // itself tell the outcome, which ReportSecretRun then puts into words.
    switch (answer.end()) {
        case AnswerReader::End::Interrupted:
            WriteText(stderr,
                      std::string("\n") + kProgram + ": " + messages::kAnswerInterrupted + "\n");
            InterruptNote::EndAsInterrupted();
        case AnswerReader::End::TimedOut: {
            Result result = ResultOf(reader, TokenStatus::Timeout);
            result.text = texts::AnswerTimedOut(options.answerWait);
            output.Print(options, result);
            return ExitCode(TokenStatus::Timeout);
        }
        case AnswerReader::End::InputEnded:
            return output.NothingSent("InputEnded", messages::kInputEndedBeforeAnswer);
        case AnswerReader::End::Refused:
            return output.NothingSent("AnswerRefused", lastRefusal);
        case AnswerReader::End::None:
        case AnswerReader::End::Answered:
            break;
    }
    return ReportSecretRun(options, output, Action::UnblockUserPin, reader, op, !fresh.empty());
}

namespace {

// What a challenge code that cannot be taken is told; nullptr when it can.
const char* ChallengeRefusal(CodeReading reading) {
    switch (reading) {
        case CodeReading::Ok:
            return nullptr;
        case CodeReading::WrongCheck:
            return texts::kChallengeWrongCheck;
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration.
        case CodeReading::Malformed:
            break;
    }
    return texts::kChallengeMalformed;
}

}  // namespace

int RunRespond(const Options& given, Output& output) {
    Options options = given;
    if (const auto exit = ApplyKeyPolicy(options, output)) return *exit;
    if (const auto exit = RefusedByPolicy(output)) return *exit;
    CodeBlock challenge{};
    // A code given on the command line is read once, and a refusal ends the run. One that is asked
    // for goes through AskUntilTaken instead.
    if (options.code) {
        if (const char* refusal = ChallengeRefusal(ReadChallengeCode(*options.code, challenge))) {
            return output.NothingSent("CodeRefused", refusal);
        }
    } else {
        if (!options.fromStdin && !StandardInputIsTerminal()) {
            return output.UsageError(messages::kNoTerminalForCode);
        }
        const std::optional<int> status = AskUntilTaken(options, output, [&]() -> Entry {
            if (!options.fromStdin) WriteText(stderr, texts::kChallenge);
            SecretBytes line;
            const ReadResult read = ReadSecretLine(line);
            if (read == ReadResult::Ended) {
                return {output.NothingSent("InputEnded", messages::kNoChallengeCode), {}};
            }
            const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
            // A line that could not be read properly counts as malformed without being parsed. On
            // success `challenge`, outside the lambda, has been filled.
            const char* refusal =
                ChallengeRefusal(read == ReadResult::Ok ? ReadChallengeCode(text, challenge)
                                                        : CodeReading::Malformed);
            // No status means the run goes on; the text is the refusal, empty when the code was
            // taken.
            return {std::nullopt, refusal != nullptr ? refusal : ""};
        });
        if (status) return *status;
    }

    const Given source = options.master      ? Given::Master
                         : options.masterUri ? Given::Hsm
                                             : Given::Typed;
    // Holds what `source` calls for: the administrator password, the master secret, or the HSM's
    // PIN.
    SecretBytes password;
    SecretBytes unused;
    if (const auto exit = GatherSecrets(options, output, Action::UnblockUserPin, source,
                                        Given::None, password, unused)) {
        return *exit;
    }
    // `keySource` is built on this object, so it must stay open until the key source has had its
    // last use.
    std::unique_ptr<HsmMaster> hsm;
    if (source == Given::Hsm) {
        if (const auto exit = OpenHsm(options, output, *options.masterUri, password, hsm)) {
            return *exit;
        }
    }
    // Under the password as typed, or the token's own key, derived from the master secret (or
    // by the HSM) and the serial the holder read out.
    const KeySource keySource = hsm ? KeySource::Hsm(*hsm) : SourceOf(source, password);
    const ops::ChallengeAnswer answer = ops::AnswerChallenge(keySource, options.serial, challenge);
    // Cleared ahead of the checks below, so that their early returns do not leave it in memory.
    password.Clear();
    if (answer.hsm.failed()) return HsmFailed(options, output, answer.hsm);
    // An answer under a key the inventory does not name is not given out at all.
    if (answer.ok() && options.expectKcv && answer.keyCheck != *options.expectKcv) {
        return output.NothingSent("KcvMismatch", messages::kKcvDiffers);
    }
    audit::Details details = RecordDetails(options, audit::Action::Respond, std::nullopt);
    details.currentKeySource = AuditKeySource(keySource);
    if (options.serial) details.serial = *options.serial;
    if (hsm) {
        details.hsmToken = hsm->tokenLabel();
        details.hsmObject = hsm->objectLabel();
    }
    // An answer grants the administrator's rights: under a policy that requires the record,
    // none is given that was not recorded.
    if (!RecordAnswer(MachineOrganisation(), std::move(details), challenge, answer) &&
        MachineOrganisation().recorder().mode() == policy::AuditMode::Required) {
        // RecordAnswer is the left operand, so the record is attempted under any mode; its failure
        // stops the answer only when the mode is Required. Otherwise the run goes on.
        PrintError(audit::texts::kAnswerWithheld);
        return NotRecorded(output);
    }
    // Logged out of and finalised before anything is written: the answer may wait on a full
    // pipe for long.
    const char* hsmPath = hsm ? HsmPathName(hsm->path()) : nullptr;
    // The path's name had to be fetched first, since `hsm` is null from here on.
    hsm.reset();
    // Tested only now, so a failed computation has been through RecordAnswer too.
    if (!answer.ok()) {
        output.Print(options, ResultOf(std::nullopt, answer.status));
        return ExitCode(answer.status);
    }
    const std::string& keyCheck = answer.keyCheck;
    const std::string& code = answer.response;
    if (options.json) {
        QJsonObject object;
        object["code"] = 0;
        if (options.serial) object["serial"] = Utf8(FormatHex(*options.serial));
        // Formatted from the parsed block, not copied from what was typed.
        object["challenge"] = Utf8(FormatChallengeCode(challenge));
        object["response"] = Utf8(code);
        object["kcv"] = Utf8(keyCheck);
        if (hsmPath != nullptr) object["hsmPath"] = QString::fromLatin1(hsmPath);
        output.Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                     "\n");
    } else {
        // The serial beside the answer: read back to the holder before the answer is typed, a
        // mistyped one gives an answer the token refuses, at the cost of a try.
        output.Write((options.serial ? texts::kSerialNumber + FormatHex(*options.serial) + "\n"
                                     : std::string()) +
                     texts::kResponse + code + "\n" + texts::kKeyCheck + keyCheck + "\n" +
                     (hsmPath != nullptr ? messages::kHsmPath + std::string(hsmPath) + "\n"
                                         : std::string()));
        PrintError(texts::kAnswerGrantsAdmin);
    }
    return 0;
}

int RunMasterCheck(const Options& given, Output& output) {
    Options options = given;
    if (const auto exit = ApplyKeyPolicy(options, output)) return *exit;
    std::string check;
    if (options.masterUri) {
        SecretBytes pin;
        SecretBytes unused;
        // The unblock action is only borrowed to have the HSM's PIN asked for; nothing is
        // unblocked here.
        if (const auto exit = GatherSecrets(options, output, Action::UnblockUserPin, Given::Hsm,
                                            Given::None, pin, unused)) {
            return *exit;
        }
        std::unique_ptr<HsmMaster> hsm;
        if (const auto exit = OpenHsm(options, output, *options.masterUri, pin, hsm)) return *exit;
        check = hsm->MasterCheck();
        // An empty value means the HSM failed, and the reason must be read while `hsm` still
        // exists. The later test for empty therefore concerns only the master secret entered here.
        if (check.empty()) return HsmFailed(options, output, hsm->failure());
        hsm.reset();
    } else {
        SecretBytes master;
        if (const auto exit = AskMasterSecret(options, output, master)) return *exit;
        check = MasterCheckValue(master.view());
        // Comes before the test for an empty value, so the secret is cleared on failure as well.
        master.Clear();
    }
    if (check.empty()) {
        output.Print(options, ResultOf(std::nullopt, TokenStatus::CommandFailed));
        return ExitCode(TokenStatus::CommandFailed);
    }
    if (options.json) {
        QJsonObject object;
        object["code"] = 0;
        object["masterCheck"] = Utf8(check);
        output.Write(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    } else {
        output.Write((options.masterUri ? messages::kHsmMasterCheckIs : messages::kMasterCheckIs) +
                     check + "\n");
    }
    return 0;
}

}  // namespace cli
