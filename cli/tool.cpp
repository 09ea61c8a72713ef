#include "cli/tool.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/secret.h"
#include "cli/secrets.h"
#include "cli/trace.h"
#include "ops/ops.h"
#include "rules/rules.h"

namespace cli {

namespace {

constexpr char kProgram[] = "tirva-token";

constexpr char kShortUsage[] =
    "usage: tirva-token [--reader NAME | --all] [--stdin] [--json] [--trace] COMMAND\n"
    "Try 'tirva-token --help' for more information.\n";

constexpr char kHelp[] =
    "usage: tirva-token [OPTIONS] COMMAND\n"
    "\n"
    "Looks after a Tirva token from scripts and terminals, with the operations of the\n"
    "desktop program.\n"
    "\n"
    "Commands:\n"
    "  readers              list the PC/SC readers\n"
    "  serial               read the token's serial number\n"
    "  tries user|admin     how many presentations of the user PIN, or of the\n"
    "                       administrator password, are left\n"
    "  change-pin           change the user PIN\n"
    "  unblock [--new-pin]  unblock the user PIN with the administrator password;\n"
    "                       with --new-pin, also set a new user PIN\n"
    "  change-admin         change the administrator password\n"
    "\n"
    "Options:\n"
    "  --reader NAME  the token's reader; an unambiguous prefix of its name will do.\n"
    "                 Without it, the only reader there is.\n"
    "  --all          serial or tries on every reader, one line each\n"
    "  --stdin        read the secrets from standard input, one per line, in the order\n"
    "                 they are asked for (current, then new); each new one only once\n"
    "  --json         print each result as one line of JSON: reader, code, name, text,\n"
    "                 and count, serial or newPinSet\n"
    "  --trace        print every command and response APDU on standard error; the data\n"
    "                 of commands that carry a secret or its proof show only their length\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Secrets are never taken from the command line. On a terminal they are asked for\n"
    "without echo, new ones twice. User PINs have 4 to 8 characters (a new PIN set by\n"
    "unblock: up to 8, as typed), the administrator password exactly 16. They reach the\n"
    "token in Windows-1251; characters it lacks are refused.\n"
    "\n"
    "Exit status: 0 on success; the operation's result code 1 to 12 on failure (11: wrong\n"
    "PIN or password, 12: blocked), with --all that of the first reader that failed; 64\n"
    "for a usage error; 65 when the secrets given were refused, before anything was sent\n"
    "to the token.\n";

constexpr char kSecretOnCommandLine[] =
    "secrets are not taken from the command line, where other users and the shell's\n"
    "history can read them. Type them when asked, or give them on standard input with\n"
    "--stdin, one per line.";

enum class Command { Readers, Serial, Tries, ChangePin, Unblock, ChangeAdmin };

struct CommandName {
    const char* name;
    Command command;
};

constexpr CommandName kCommands[] = {
    {"readers", Command::Readers}, {"serial", Command::Serial},
    {"tries", Command::Tries},     {"change-pin", Command::ChangePin},
    {"unblock", Command::Unblock}, {"change-admin", Command::ChangeAdmin},
};

struct Options {
    Command command = Command::Readers;
    int selector = 0;  // tries: 0 the user PIN, 1 the administrator password
    std::optional<std::string> reader;
    bool all = false;
    bool fromStdin = false;
    bool json = false;
    bool trace = false;
    bool newPin = false;
};

// What one operation (or the reader list) came to, for both kinds of output.
struct Result {
    std::optional<std::string> reader;
    TokenStatus status = TokenStatus::Ok;
    std::string text;  // the window's success text, or TokenResultText on failure
    std::optional<std::uint32_t> count;
    std::optional<std::string> serial;
    std::optional<bool> newPinSet;
    std::optional<std::vector<std::string>> readers;
};

// The result's text is taken at once: for a refused command it reads the status word that
// the operation left.
Result Outcome(std::optional<std::string> reader, TokenStatus status) {
    Result result;
    result.reader = std::move(reader);
    result.status = status;
    result.text = TokenResultText(status);
    return result;
}

void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

int UsageError(const std::string& message) {
    PrintError(message);
    std::fputs(kShortUsage, stderr);
    return kExitUsage;
}

int Refused(const std::string& message) {
    PrintError(message);
    return kExitRefused;
}

int ExitCode(TokenStatus status) { return static_cast<int>(status); }

QString Utf8(const std::string& s) { return QString::fromStdString(s); }

void Print(const Options& options, const Result& result) {
    if (options.json) {
        QJsonObject object;
        if (result.reader) object["reader"] = Utf8(*result.reader);
        object["code"] = ExitCode(result.status);
        object["name"] = QString::fromLatin1(TokenStatusName(result.status));
        object["text"] = Utf8(result.text);
        if (result.count) object["count"] = static_cast<qint64>(*result.count);
        if (result.serial) object["serial"] = Utf8(*result.serial);
        if (result.newPinSet) object["newPinSet"] = *result.newPinSet;
        if (result.readers) {
            QJsonArray names;
            for (const std::string& name : *result.readers) names.append(Utf8(name));
            object["readers"] = names;
        }
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
        std::fprintf(stdout, "%s\n", line.constData());
    } else if (options.all) {
        // One line per reader, whatever became of it: the reader's name, a tab, the text.
        std::fprintf(stdout, "%s\t%s\n", result.reader.value_or("").c_str(), result.text.c_str());
    } else if (result.status != TokenStatus::Ok) {
        PrintError(result.text);
    } else if (result.readers) {
        for (const std::string& name : *result.readers) std::fprintf(stdout, "%s\n", name.c_str());
    } else {
        std::fprintf(stdout, "%s\n", result.text.c_str());
    }
    std::fflush(stdout);
}

// ---- The command line ---------------------------------------------------------------------

enum class Unknown { None, Option, Secret };

// Options are checked before the parser sees them, because its messages repeat what they
// did not know, and `-1234` or `--pin=1234` would put a PIN on the screen. An option that
// could carry a secret (a secret's name, a digit, a value handed to --new-pin) is refused
// as such; any other unknown one without being named.
Unknown FindUnknownOption(const QStringList& arguments) {
    static const QRegularExpression kSecretLike(
        QStringLiteral("pin|pass|puk|secret|key|code|pwd|cryptogram|[0-9]"),
        QRegularExpression::CaseInsensitiveOption);
    static const QStringList kFlags = {QStringLiteral("all"),    QStringLiteral("stdin"),
                                       QStringLiteral("json"),   QStringLiteral("trace"),
                                       QStringLiteral("h"),      QStringLiteral("help"),
                                       QStringLiteral("version")};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--")) break;
        if (!argument.startsWith(u'-') || argument.size() < 2) continue;
        QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(u'=');
        const bool withValue = equals >= 0;
        if (withValue) name.truncate(equals);
        if (name == QLatin1String("new-pin")) {
            if (withValue) return Unknown::Secret;
        } else if (name == QLatin1String("reader")) {
            if (i + 1 < arguments.size() && !withValue) ++i;  // its value may look like anything
        } else if (!kFlags.contains(name)) {
            return kSecretLike.match(name).hasMatch() ? Unknown::Secret : Unknown::Option;
        }
    }
    return Unknown::None;
}

// Fills `options`; returns -1 to go on, or the exit status (help, version, usage error).
int ParseCommandLine(int argc, char** argv, Options& options) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    switch (FindUnknownOption(arguments)) {
        case Unknown::Secret:
            return UsageError(kSecretOnCommandLine);
        case Unknown::Option:
            return UsageError(
                "unknown option; the options are --reader, --all, --stdin, --json, --trace, "
                "--new-pin, --help and --version");
        case Unknown::None:
            break;
    }

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption reader(QStringLiteral("reader"), QStringLiteral("reader"),
                                    QStringLiteral("NAME"));
    const QCommandLineOption all(QStringLiteral("all"), QStringLiteral("every reader"));
    const QCommandLineOption fromStdin(QStringLiteral("stdin"), QStringLiteral("secrets"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("JSON"));
    const QCommandLineOption trace(QStringLiteral("trace"), QStringLiteral("APDUs"));
    const QCommandLineOption newPin(QStringLiteral("new-pin"), QStringLiteral("new PIN"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("help"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("version"));
    parser.addOptions({reader, all, fromStdin, json, trace, newPin, help, version});
    if (!parser.parse(arguments)) return UsageError(parser.errorText().toStdString());
    if (parser.isSet(help)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::fprintf(stdout, "%s %s\n", kProgram, TIRVA_VERSION);
        return 0;
    }

    // Positional arguments are never echoed: a mistyped command may be a PIN.
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) return UsageError("no command given");
    const CommandName* found = nullptr;
    for (const CommandName& c : kCommands) {
        if (positional.front() == QLatin1String(c.name)) found = &c;
    }
    if (found == nullptr) {
        return UsageError(
            "unknown command; the commands are readers, serial, tries, change-pin, unblock "
            "and change-admin");
    }
    options.command = found->command;
    qsizetype expected = 1;
    if (options.command == Command::Tries) {
        expected = 2;
        const QString which = positional.size() > 1 ? positional[1] : QString();
        if (which == QLatin1String("user")) {
            options.selector = 0;
        } else if (which == QLatin1String("admin")) {
            options.selector = 1;
        } else {
            return UsageError("tries takes user or admin");
        }
    }
    // No command takes a further argument, so whatever stands there may be a secret.
    if (positional.size() > expected) return UsageError(kSecretOnCommandLine);

    if (parser.isSet(reader)) options.reader = parser.value(reader).toStdString();
    options.all = parser.isSet(all);
    options.fromStdin = parser.isSet(fromStdin);
    options.json = parser.isSet(json);
    options.trace = parser.isSet(trace);
    options.newPin = parser.isSet(newPin);

    const bool perReader = options.command == Command::Serial || options.command == Command::Tries;
    if (options.all && !perReader) return UsageError("--all goes with serial and tries only");
    if (options.all && options.reader) return UsageError("--all and --reader exclude each other");
    if (options.reader && options.command == Command::Readers) {
        return UsageError("readers takes no --reader");
    }
    if (options.newPin && options.command != Command::Unblock) {
        return UsageError("--new-pin goes with unblock only");
    }
    return -1;
}

// ---- Readers ------------------------------------------------------------------------------

struct ReaderList {
    TokenStatus status = TokenStatus::Ok;
    std::vector<std::string> names;
};

ReaderList ListReaders() {
    ReaderList list;
    list.status = MapPcscError(CardListReaders(list.names));
    return list;
}

// The reader to work on, by its name or an unambiguous prefix, or the only one there is.
// Returns -1 with `name` set, or the exit status after reporting why there is none.
int ChooseReader(const Options& options, std::string& name) {
    const ReaderList list = ListReaders();
    if (list.status != TokenStatus::Ok) {
        Print(options, Outcome(options.reader, list.status));
        return ExitCode(list.status);
    }
    std::vector<std::string> matches;
    for (const std::string& candidate : list.names) {
        if (options.reader && candidate == *options.reader) {
            name = candidate;
            return -1;
        }
        if (!options.reader || candidate.starts_with(*options.reader)) {
            matches.push_back(candidate);
        }
    }
    if (matches.size() == 1) {
        name = matches.front();
        return -1;
    }
    if (matches.empty()) {
        const TokenStatus status = TokenStatus::ReaderNotFound;
        Print(options, Outcome(options.reader, status));
        return ExitCode(status);
    }
    std::string names;
    for (const std::string& m : matches) names += "\n  " + m;
    return UsageError((options.reader ? "the name fits several readers; name one:"
                                      : "there are several readers; name one with --reader:") +
                      names);
}

// ---- Secrets ------------------------------------------------------------------------------

std::string Prompt(const char* label) { return std::string(label) + ' '; }

// Reads one secret as the options say. Returns -1, or the exit status after saying why not.
int ReadSecret(const Options& options, const char* label, SecretBytes& out) {
    const ReadResult result =
        options.fromStdin ? ReadSecretLine(out) : PromptSecret(Prompt(label).c_str(), out);
    switch (result) {
        case ReadResult::Ok:
            return -1;
        case ReadResult::Ended:
            return Refused(options.fromStdin ? "standard input ended before every secret was given"
                                             : "nothing entered; nothing done");
        case ReadResult::TooLong:
            return Refused("that line is far too long for a PIN or password");
        case ReadResult::NotWindows1251:
            return Refused(
                "a PIN or password may hold only characters of Windows-1251 (Latin and "
                "Cyrillic letters, digits, punctuation), typed in UTF-8");
    }
    return kExitRefused;
}

// Asks for the current secret and, when `askNew`, the new one (twice on a terminal), then
// applies the credential dialog's rules in its order. Returns -1 with the secrets in the
// form the operation takes, or the exit status.
int GatherSecrets(const Options& options, std::uint32_t mode, bool askNew, SecretBytes& current,
                  SecretBytes& fresh) {
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return UsageError(
            "standard input is not a terminal to ask for secrets on: give them with --stdin");
    }
    const credentials::Layout& layout = credentials::LayoutFor(mode);
    SecretBytes repeat;
    int status = ReadSecret(options, layout.currentLabel, current);
    if (status >= 0) return status;
    if (askNew) {
        status = ReadSecret(options, layout.newLabel, fresh);
        if (status >= 0) return status;
        if (options.fromStdin) {
            repeat = fresh;
        } else {
            status = ReadSecret(options, layout.repeatLabel, repeat);
            if (status >= 0) return status;
        }
    }
    // The dialog's field takes no more than its limit; the rules below do not say so for a
    // new user PIN (an unblock's has no length rule at all), so it is said here.
    const bool newIsPin = !((mode & PIN_CHANGE) && (mode & PIN_ADMIN));
    if (newIsPin && fresh.size() > static_cast<std::size_t>(layout.newLimit)) {
        return Refused("Новый ПИН Пользователя должен быть не длиннее 8 символов!");
    }
    if (const auto refusal = credentials::CheckNewSecret(mode, fresh, repeat)) {
        return Refused(refusal->text);
    }
    if (const auto refusal = credentials::CheckCurrentSecret(mode, current)) {
        return Refused(refusal->text);
    }
    credentials::PadForToken(mode, current, fresh);
    return -1;
}

// ---- Commands -----------------------------------------------------------------------------

void TraceHeading(const Options& options, const std::string& reader) {
    if (options.trace) std::fprintf(stderr, "%s: APDUs with \"%s\"\n", kProgram, reader.c_str());
}

Result Serial(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    SerialNumber serial{};
    const TokenStatus status = OpGetSerialNumber(reader, &serial);
    Result result = Outcome(reader, status);
    if (status == TokenStatus::Ok) {
        std::string hex;
        for (std::uint8_t b : serial) {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            hex += kDigits[b >> 4];
            hex += kDigits[b & 0x0F];
        }
        result.text = "Серийный номер: " + hex;
        result.serial = hex;
    }
    return result;
}

Result Tries(const Options& options, const std::string& reader) {
    TraceHeading(options, reader);
    std::uint32_t count = 0;
    const TokenStatus status = OpGetTriesLeft(reader, options.selector, &count);
    Result result = Outcome(reader, status);
    if (status == TokenStatus::Ok) {
        result.text = (options.selector == 0 ? "Попыток предъявления ПИН Пользователя: "
                                             : "Попыток предъявления пароля Администратора: ") +
                      std::to_string(static_cast<std::int32_t>(count));
        result.count = count;
    }
    return result;
}

int RunPerReader(const Options& options) {
    auto run = [&](const std::string& reader) {
        return options.command == Command::Serial ? Serial(options, reader)
                                                  : Tries(options, reader);
    };
    if (!options.all) {
        std::string reader;
        if (const int status = ChooseReader(options, reader); status >= 0) return status;
        const Result result = run(reader);
        Print(options, result);
        return ExitCode(result.status);
    }
    const ReaderList list = ListReaders();
    if (list.status != TokenStatus::Ok) {
        Print(options, Outcome(std::string(), list.status));
        return ExitCode(list.status);
    }
    int first = 0;  // the status of the first reader that failed
    for (const std::string& reader : list.names) {
        const Result result = run(reader);
        Print(options, result);
        if (first == 0) first = ExitCode(result.status);
    }
    return first;
}

int RunReaders(const Options& options) {
    ReaderList list = ListReaders();
    Result result = Outcome(std::nullopt, list.status);
    if (list.status == TokenStatus::Ok) result.readers = std::move(list.names);
    Print(options, result);
    return ExitCode(result.status);
}

struct SecretCommand {
    std::uint32_t mode;
    TokenStatus (*operation)(std::string_view, SecretView, SecretView);
    const char* success;
};

int RunSecretCommand(const Options& options) {
    const SecretCommand command =
        options.command == Command::ChangePin
            ? SecretCommand{PIN_CHANGE, OpChangeUserPin, "ПИН Пользователя успешно изменен."}
        : options.command == Command::Unblock
            ? SecretCommand{PIN_UNBLOCK, OpUnblockUserPin, "ПИН Пользователя успешно разблокирован"}
            : SecretCommand{PIN_CHANGE | PIN_ADMIN, OpChangeAdminPassword,
                            "Пароль Администратора успешно изменен."};
    const bool askNew = options.command != Command::Unblock || options.newPin;

    std::string reader;
    if (const int status = ChooseReader(options, reader); status >= 0) return status;
    SecretBytes current;
    SecretBytes fresh;
    if (const int status = GatherSecrets(options, command.mode, askNew, current, fresh);
        status >= 0) {
        return status;
    }
    TraceHeading(options, reader);
    const TokenStatus status = command.operation(reader, current.view(), fresh.view());
    // At once: the text of a refused command reads the status word the operation left.
    Result result = Outcome(reader, status);
    const bool newPinSet = !fresh.empty();
    WipeString(current);
    WipeString(fresh);
    if (status == TokenStatus::Ok) {
        result.text = command.success;
        if (options.command == Command::Unblock) {
            result.newPinSet = newPinSet;
            if (newPinSet) result.text += " и установлен";
        }
    }
    Print(options, result);
    return ExitCode(status);
}

}  // namespace

int Main(int argc, char** argv) {
    Options options;
    if (const int status = ParseCommandLine(argc, argv, options); status >= 0) return status;
    if (options.trace) TraceToStandardError();
    switch (options.command) {
        case Command::Readers:
            return RunReaders(options);
        case Command::Serial:
        case Command::Tries:
            return RunPerReader(options);
        case Command::ChangePin:
        case Command::Unblock:
        case Command::ChangeAdmin:
            return RunSecretCommand(options);
    }
    return kExitUsage;
}

}  // namespace cli
