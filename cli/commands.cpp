#include <optional>
#include <string>
#include <vector>

#include "card/secure_memory.h"
#include "cli/parts.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/tool.h"
#include "rules/outcome.h"
#include "rules/rules.h"
#include "rules/texts.h"

namespace cli {

namespace {

// ---- Wrong and blocked secrets ------------------------------------------------------------

enum class Secret { UserPin, AdminPassword };

constexpr std::uint16_t kSwBlocked = 0x6983;

bool TriesLeftWord(std::uint16_t sw) { return (sw & 0xFFF0) == 0x63C0; }  // 63Cx: x tries left

std::string WrongText(Secret secret) {
    return secret == Secret::UserPin ? "Неправильный ПИН Пользователя."
                                     : "Неправильный пароль Администратора.";
}

std::string BlockedText(Secret secret) {
    return secret == Secret::UserPin
               ? "ПИН Пользователя заблокирован. Его разблокирует Администратор своим паролем: "
                 "tirva-token unblock (с --new-pin — задав новый ПИН)."
               : "Пароль Администратора заблокирован. Разблокировать его эта программа не "
                 "может: обратитесь к тем, кто выдал токен.";
}

// After a presentation of `secret` was refused: which secret was wrong, how many tries the
// token says are left, or that it is blocked and what to do. Reads LastStatusWord, so it is
// called at once after the operation. Any other result is left as it is.
void ExplainRefusal(Secret secret, Result& result) {
    const std::uint16_t sw = LastStatusWord;
    if (result.status == TokenStatus::WrongPin && TriesLeftWord(sw)) {
        const std::uint32_t left = sw & 0x000F;
        result.triesLeft = left;
        result.text = WrongText(secret) + " Осталось попыток: " + std::to_string(left) + '.';
        if (left == 0) {
            result.blocked = true;
            result.text += ' ' + BlockedText(secret);
        }
    } else if (result.status == TokenStatus::PinBlocked && sw == kSwBlocked) {
        result.triesLeft = 0;
        result.blocked = true;
        result.text = BlockedText(secret);
    }
}

Result Serial(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    SerialNumber serial{};
    const TokenStatus status = OpGetSerialNumber(reader, &serial);
    Result result = Outcome(reader, status);
    if (status == TokenStatus::Ok) {
        result.serial = FormatHex(serial);
        result.text = texts::kSerialNumber + *result.serial;
    }
    return result;
}

Result Tries(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    std::uint32_t count = 0;
    const TokenStatus status = OpGetTriesLeft(reader, options.selector, &count);
    Result result = Outcome(reader, status);
    const Secret secret = options.selector == 0 ? Secret::UserPin : Secret::AdminPassword;
    const std::string told =
        secret == Secret::UserPin ? texts::kUserPinTries : texts::kAdminPasswordTries;
    if (status == TokenStatus::Ok) {
        result.text = told + std::to_string(static_cast<std::int32_t>(count));
        result.count = count;
        result.triesLeft = count;
    } else if (status == TokenStatus::StatusWordError && LastStatusWord == kSwBlocked) {
        // The token answers the question with "blocked": no tries are left, and that is a
        // failure of its own, as when the secret is presented.
        result.status = TokenStatus::PinBlocked;
        ExplainRefusal(secret, result);
        result.text = told + "0. " + result.text;
    }
    return result;
}

// Status: a blocked secret is part of the reading, told in the words tries uses, and no failure.
Result Status(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    TokenReading reading;
    const TokenStatus status = OpGetStatus(reader, &reading);
    Result result = Outcome(reader, status);
    if (status == TokenStatus::Ok) {
        result.reading = reading;
        result.text =
            StatusText(reading, BlockedText(Secret::UserPin), BlockedText(Secret::AdminPassword));
    }
    return result;
}

Result NoCard(const std::string& reader) {
    Result result;
    result.reader = reader;
    result.token = false;
    result.text = "В считывателе нет токена";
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
        return ExitCode(result.status);
    }
    std::vector<ReaderState> readers;
    const TokenStatus listed = LookingStatus(CardListReaderStates(readers));
    if (listed != TokenStatus::Ok) {
        // status tells the absence of readers as readers does, naming none.
        const bool status = options.command == Command::Status;
        output.Print(options,
                     Outcome(status ? std::nullopt : std::optional(std::string()), listed));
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
        if (first == 0) first = ExitCode(result.status);
    }
    return first;
}

AdminSecret Admin(Given given, const SecretBytes& secret) {
    return given == Given::Master ? AdminSecret{{}, secret.view()} : AdminSecret{secret.view(), {}};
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
    Result result = Outcome(std::nullopt, list.status);
    if (list.status == TokenStatus::Ok) result.readers = std::move(list.names);
    output.Print(options, result);
    return ExitCode(result.status);
}

int RunSecretCommand(const Options& options, Output& output) {
    using outcome::SecretOperation;
    const SecretCommand command =
        options.command == Command::ChangePin
            ? SecretCommand{PIN_CHANGE, SecretOperation::ChangeUserPin, texts::kPinChanged}
        : options.command == Command::Unblock
            ? SecretCommand{PIN_UNBLOCK, SecretOperation::UnblockUserPin, texts::kPinUnblocked}
            : SecretCommand{PIN_CHANGE | PIN_ADMIN, SecretOperation::ChangeAdminPassword,
                            texts::kAdminPasswordChanged};
    const bool currentIsMaster =
        options.command == Command::Unblock ? options.master : options.currentMaster;
    const Given currentGiven = currentIsMaster ? Given::Master : Given::Typed;
    const bool newIsMaster = options.command == Command::ChangeAdmin && options.master;
    const Given freshGiven = newIsMaster                                             ? Given::Master
                             : options.command != Command::Unblock || options.newPin ? Given::Typed
                                                                                     : Given::None;

    std::string reader;
    if (const auto exit = ChooseReader(options, output, reader)) return *exit;
    SecretBytes current;
    SecretBytes fresh;
    if (const auto exit = GatherSecrets(options, output, command.mode, currentGiven, freshGiven,
                                        current, fresh)) {
        return *exit;
    }
    TraceHeading(options, reader);
    std::string keyCheck;
    TokenStatus status = TokenStatus::Ok;
    switch (options.command) {
        case Command::ChangePin:
            status = OpChangeUserPin(reader, current.view(), fresh.view());
            break;
        case Command::Unblock:
            status = OpUnblockUserPinAs(reader, Admin(currentGiven, current), fresh.view());
            break;
        default:
            status = OpChangeAdminKey(reader, Admin(currentGiven, current),
                                      Admin(freshGiven, fresh), &keyCheck);
            break;
    }
    const bool newPinSet = !fresh.empty();
    WipeString(current);
    WipeString(fresh);
    return ReportSecretRun(options, output, command, reader, status, newPinSet, keyCheck);
}

int ReportSecretRun(const Options& options, Output& output, const SecretCommand& command,
                    const std::string& reader, TokenStatus status, bool newPinSet,
                    const std::string& keyCheck) {
    // At once: the text of a refused command reads the status word the operation left.
    Result result = Outcome(reader, status);
    const OpAftermath aftermath = LastOpAftermath;
    ExplainRefusal(options.command == Command::ChangePin ? Secret::UserPin : Secret::AdminPassword,
                   result);
    int exit = ExitCode(status);
    if (status == TokenStatus::Ok) {
        result.text = command.success;
        if (!keyCheck.empty()) result.keyCheck = keyCheck;
        if (options.command == Command::Unblock) {
            result.newPinSet = newPinSet;
            if (newPinSet) result.text += texts::kNewPinSet;
        }
    } else if (const auto said =
                   outcome::Explain(command.kind, status, aftermath, newPinSet, result.text)) {
        result.text = said->text();
        if (said->mayHaveChanged) {
            result.mayHaveChanged = true;
            exit = kExitMayHaveChanged;
        }
        if (said->unblocked) result.unblocked = true;
        if (said->cardInUse) result.inUse = true;
    }
    output.secretRunEnd = Output::SecretRunEnd{
        status == TokenStatus::Ok || aftermath.mayHaveChanged || aftermath.counterReset,
        result.text};
    output.Print(options, result);
    return exit;
}

}  // namespace cli
