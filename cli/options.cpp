#include <QCommandLineParser>
#include <QRegularExpression>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/tool.h"

namespace cli {

namespace {

// The help's parts around the options, which come from the parser's own list.
constexpr char kHelpHead[] =
    "Usage: tirva-token [OPTIONS] COMMAND\n"
    "\n"
    "Looks after a Tirva token from scripts and terminals, with the operations of\n"
    "the desktop program.\n"
    "\n"
    "Commands:\n"
    "  readers           list the PC/SC readers\n"
    "  serial            read the token's serial number\n"
    "  tries user|admin  how many presentations of the user PIN, or of the\n"
    "                    administrator password, are left\n"
    "  change-pin        change the user PIN\n"
    "  unblock           unblock the user PIN with the administrator password\n"
    "  change-admin      change the administrator password\n"
    "  respond           the helpdesk's side of unblock --remote: the answer to a\n"
    "                    token's challenge code (given after it, or asked for),\n"
    "                    under the administrator password\n"
    "  status            the serial number and both tries counters, read at once;\n"
    "                    a blocked secret is no failure here\n"
    "  master-check      a master secret's check value, to record when it is made\n"
    "                    and to give with --master-check\n"
    "\n"
    "Options:\n";

constexpr char kHelpTail[] =
    "\n"
    "Secrets are never taken from the command line. On a terminal they are asked for\n"
    "without echo, new ones twice; one that is refused is asked for again, three\n"
    "times at most. User PINs have 4 to 8 characters (a new PIN set by unblock: up\n"
    "to 8, as typed), the administrator password exactly 16. They reach the token in\n"
    "Windows-1251; characters it lacks, and control characters, are refused. After a\n"
    "wrong PIN or password the tool says how many tries the token has left, and once\n"
    "one is blocked, what can be done. When another program holds the token, the\n"
    "tool says so after about two seconds; Ctrl-C then ends the wait, nothing sent.\n"
    "\n"
    "Exit status: 0 on success; the operation's result code 1 to 12 on failure (11:\n"
    "wrong PIN or password, 12: blocked), with --all that of the first reader\n"
    "holding a card that failed; 13 when the token vanished after a change was sent\n"
    "and before it answered (it may have changed: check it before repeating); 14\n"
    "when another program kept the token, nothing sent; 64 for a usage error, and\n"
    "when no reader or several hold a card and --reader was not given; 65 when the\n"
    "secrets given were refused, or the token's serial number is not --serial's,\n"
    "before anything was sent to the token; 74 when the result could not be\n"
    "written to standard output.\n"
    "\n"
    "change-pin, unblock and change-admin need the token to themselves: while\n"
    "another program keeps it open they give up after two seconds, having sent\n"
    "nothing, and each resets the token as it ends, so that no other program finds\n"
    "a PIN or password of theirs still in force.\n";

struct CommandName {
    const char* name;
    Command command;
};

constexpr CommandName kCommands[] = {
    {"readers", Command::Readers},
    {"serial", Command::Serial},
    {"tries", Command::Tries},
    {"change-pin", Command::ChangePin},
    {"unblock", Command::Unblock},
    {"change-admin", Command::ChangeAdmin},
    {"respond", Command::Respond},
    {"status", Command::Status},
    {"master-check", Command::MasterCheck},
};

constexpr int kLongestAnswerWait = 60;

// Every option, once: the parser takes them, the help and the unknown-option check read them.
struct CommandLineOptions {
    QCommandLineOption reader{{QStringLiteral("r"), QStringLiteral("reader")},
                              QStringLiteral("the token's reader; an unambiguous prefix of its "
                                             "name will do. Without it, the one reader that "
                                             "holds a card."),
                              QStringLiteral("NAME")};
    QCommandLineOption all{QStringLiteral("all"),
                           QStringLiteral("serial, tries or status on every reader, one line "
                                          "(status: one block) each; a reader without a card "
                                          "is listed as holding no token")};
    QCommandLineOption fromStdin{
        QStringLiteral("stdin"),
        QStringLiteral("read the secrets from standard input, one per line, in the order they "
                       "are asked for (current, then new); each new one only once")};
    QCommandLineOption json{
        QStringLiteral("json"),
        QStringLiteral("print each result as one line of JSON: reader, code, name, text, and "
                       "count, serial, newPinSet, triesLeft, blocked, token, mayHaveChanged, "
                       "unblocked or inUse; status adds userTries, userBlocked, adminTries "
                       "and adminBlocked")};
    QCommandLineOption csv{
        QStringLiteral("csv"),
        QStringLiteral("with status: print a header row, then one row per reader: reader, "
                       "serial, user_tries, user_blocked, admin_tries, admin_blocked, code "
                       "(RFC 4180, CRLF line ends); a reader without a card has only its name")};
    QCommandLineOption trace{
        QStringLiteral("trace"),
        QStringLiteral("print every command and response APDU on standard error; the data of "
                       "commands that carry a secret or its proof show only their length")};
    QCommandLineOption newPin{QStringLiteral("new-pin"),
                              QStringLiteral("with unblock: also set a new user PIN")};
    QCommandLineOption remote{
        QStringLiteral("remote"),
        QStringLiteral("with unblock: the administrator, elsewhere, answers the token's "
                       "challenge with tirva-token respond; the password never comes here")};
    QCommandLineOption master{
        QStringLiteral("master"),
        QStringLiteral("with change-admin: set the token's key derived from a master secret "
                       "and its serial number; with unblock and respond: the administrator "
                       "secret asked for is the master secret")};
    QCommandLineOption currentMaster{
        QStringLiteral("current-master"),
        QStringLiteral("with change-admin: the current key is derived from a master secret")};
    QCommandLineOption serial{
        QStringLiteral("serial"),
        QStringLiteral("with a master secret: the token's serial number; with respond, as the "
                       "holder read it out; with change-admin --master (required) and unblock, "
                       "as the organisation's inventory assigns it, which the token's own must "
                       "match before anything is sent"),
        QStringLiteral("SERIAL")};
    QCommandLineOption masterCheck{
        QStringLiteral("master-check"),
        QStringLiteral("the check value of --master's secret (tirva-token master-check); a "
                       "master secret that gives another is refused. Required with --stdin"),
        QStringLiteral("XXXXXX")};
    QCommandLineOption currentMasterCheck{QStringLiteral("current-master-check"),
                                          QStringLiteral("the same for --current-master's secret"),
                                          QStringLiteral("XXXXXX")};
    QCommandLineOption wait{QStringLiteral("wait"),
                            QStringLiteral("with a remote unblock: how long to wait for the "
                                           "answer, 1 to 60 minutes (default 10)"),
                            QStringLiteral("MINUTES")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("show this help")};
    QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")},
                               QStringLiteral("show the version")};

    QList<QCommandLineOption> list() const {
        return {reader,
                all,
                fromStdin,
                json,
                csv,
                trace,
                newPin,
                remote,
                master,
                currentMaster,
                serial,
                masterCheck,
                currentMasterCheck,
                wait,
                help,
                version};
    }
};

constexpr qsizetype kHelpWidth = 79;

QString Spelling(const QString& name) {
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The Options part of the help: each option's spellings and value, its description beside.
std::string OptionsHelp(const QList<QCommandLineOption>& options) {
    QStringList left;
    qsizetype width = 0;
    for (const QCommandLineOption& option : options) {
        QStringList spellings;
        for (const QString& name : option.names()) spellings << Spelling(name);
        QString entry = QStringLiteral("  ") + spellings.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty()) entry += u' ' + option.valueName();
        width = std::max(width, entry.size());
        left << entry;
    }
    // Descriptions wrapped to fit 80 columns beside the widest entry.
    const qsizetype column = width + 2;
    const qsizetype room = std::max<qsizetype>(kHelpWidth - column, 20);
    QString text;
    for (qsizetype i = 0; i < options.size(); ++i) {
        QString line = left[i].leftJustified(column);
        qsizetype used = 0;
        for (const QString& word : options[i].description().split(u' ', Qt::SkipEmptyParts)) {
            if (used > 0 && used + 1 + word.size() > room) {
                text += line + u'\n';
                line = QString(column, u' ');
                used = 0;
            }
            if (used > 0) {
                line += u' ';
                ++used;
            }
            line += word;
            used += word.size();
        }
        text += line + u'\n';
    }
    return text.toStdString();
}

enum class Unknown { None, Option, Secret };

// Options are checked before the parser sees them, because its messages repeat what they
// did not know, and `-1234` or `--pin=1234` would put a PIN on the screen. An option that
// could carry a secret (a secret's name, a digit, a value handed to a flag) is refused as
// such; any other unknown one without being named.
Unknown FindUnknownOption(const QStringList& arguments, const QList<QCommandLineOption>& known) {
    static const QRegularExpression kSecretLike(
        QStringLiteral("pin|pass|puk|secret|key|code|pwd|cryptogram|[0-9]"),
        QRegularExpression::CaseInsensitiveOption);
    const auto find = [&](const QString& name) -> const QCommandLineOption* {
        for (const QCommandLineOption& option : known) {
            if (option.names().contains(name)) return &option;
        }
        return nullptr;
    };
    const auto unknown = [&](const QString& text) {
        return kSecretLike.match(text).hasMatch() ? Unknown::Secret : Unknown::Option;
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--")) break;
        if (!argument.startsWith(u'-') || argument.size() < 2) continue;
        const bool longForm = argument.startsWith(QLatin1String("--"));
        QString name = argument.mid(longForm ? 2 : 1);
        bool withValue = false;
        if (longForm) {
            const qsizetype equals = name.indexOf(u'=');
            withValue = equals >= 0;
            if (withValue) name.truncate(equals);
        }
        const QCommandLineOption* option = find(longForm ? name : name.left(1));
        if (option == nullptr) return unknown(name);
        const bool takesValue = !option->valueName().isEmpty();
        if (!longForm && name.size() > 1) {
            // -rNAME carries its value; -hV is two flags, and each must be one.
            if (takesValue) continue;
            for (const QChar c : name) {
                const QCommandLineOption* flag = find(QString(c));
                if (flag == nullptr || !flag->valueName().isEmpty()) return unknown(name);
            }
            continue;
        }
        if (!takesValue && withValue) return Unknown::Secret;  // --new-pin=1234
        if (takesValue && !withValue) ++i;                     // its value may look like anything
    }
    return Unknown::None;
}

std::string UnknownOptionText(const QList<QCommandLineOption>& known) {
    QStringList names;
    for (const QCommandLineOption& option : known) names << Spelling(option.names().back());
    return messages::kUnknownOption + names.join(QStringLiteral(", ")).toStdString();
}

// The options are known before the parser sees them: what it can still refuse is one that
// takes a value given none, at the end of the line.
std::string ValueMissingText(const QList<QCommandLineOption>& known) {
    QStringList takers;
    for (const QCommandLineOption& option : known) {
        if (!option.valueName().isEmpty()) {
            takers << Spelling(option.names().back()) + u' ' + option.valueName();
        }
    }
    return messages::kValueMissing + takers.join(QStringLiteral(", ")).toStdString();
}

// A key check value as given: 6 hex digits, either case; upper case as the program prints it.
std::optional<std::string> ReadCheckValue(const QString& text) {
    static const QRegularExpression kCheckValue(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    if (!kCheckValue.match(text).hasMatch()) return std::nullopt;
    return text.toUpper().toStdString();
}

}  // namespace

std::optional<SerialNumber> ReadSerial(std::string_view text) {
    SerialNumber serial{};
    std::size_t digits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (value < 0 || digits == 2 * serial.size()) return std::nullopt;
        std::uint8_t& byte = serial[digits / 2];
        byte = digits % 2 == 0 ? static_cast<std::uint8_t>(value << 4)
                               : static_cast<std::uint8_t>(byte | value);
        ++digits;
    }
    if (digits != 2 * serial.size()) return std::nullopt;
    return serial;
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& utf8, Options& options,
                                    Output& output) {
    QStringList arguments;
    for (const std::string& argument : utf8) arguments << QString::fromStdString(argument);
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i) {
        if (arguments[i] == QLatin1String("--json")) output.json = true;
    }
    const CommandLineOptions known;
    switch (FindUnknownOption(arguments, known.list())) {
        case Unknown::Secret:
            return output.UsageError(messages::kSecretOnCommandLine);
        case Unknown::Option:
            return output.UsageError(UnknownOptionText(known.list()));
        case Unknown::None:
            break;
    }

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions(known.list());
    if (!parser.parse(arguments)) return output.UsageError(ValueMissingText(known.list()));
    if (parser.isSet(known.help)) {
        output.Write(kHelpHead + OptionsHelp(known.list()) + kHelpTail);
        return 0;
    }
    if (parser.isSet(known.version)) {
        output.Write(std::string(kProgram) + " " + TIRVA_VERSION + "\n");
        return 0;
    }

    // Positional arguments are never echoed: a mistyped command may be a PIN.
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) return output.UsageError(messages::kNoCommand);
    const CommandName* found = nullptr;
    for (const CommandName& c : kCommands) {
        if (positional.front() == QLatin1String(c.name)) found = &c;
    }
    if (found == nullptr) {
        return output.UsageError(messages::kUnknownCommand);
    }
    options.command = found->command;
    qsizetype expected = 1;
    if (options.command == Command::Tries) {
        expected = 2;
        const QString which = positional.size() > 1 ? positional[1] : QString();
        if (which == QLatin1String("user")) {
            options.secret = Secret::UserPin;
        } else if (which == QLatin1String("admin")) {
            options.secret = Secret::AdminPassword;
        } else {
            return output.UsageError(messages::kTriesWhich);
        }
    }
    // respond takes the challenge code, which is no secret: valid for one answer only.
    // Its groups may come as arguments of their own, as read out.
    if (options.command == Command::Respond && positional.size() > 1) {
        expected = positional.size();
        options.code = positional.mid(1).join(u' ').toStdString();
    }
    // No other command takes a further argument, so whatever stands there may be a secret.
    if (positional.size() > expected) return output.UsageError(messages::kSecretOnCommandLine);

    if (parser.isSet(known.reader)) {
        options.reader = parser.value(known.reader).toStdString();
        // Every name begins with the empty one: as a prefix it would pick a reader unasked.
        if (options.reader->empty()) {
            return output.UsageError(messages::kEmptyReader);
        }
    }
    options.all = parser.isSet(known.all);
    options.fromStdin = parser.isSet(known.fromStdin);
    options.json = parser.isSet(known.json);
    options.csv = parser.isSet(known.csv);
    options.trace = parser.isSet(known.trace);
    options.newPin = parser.isSet(known.newPin);
    options.remote = parser.isSet(known.remote);
    options.master = parser.isSet(known.master);
    options.currentMaster = parser.isSet(known.currentMaster);

    const bool perReader = options.command == Command::Serial ||
                           options.command == Command::Tries || options.command == Command::Status;
    if (options.all && !perReader) {
        return output.UsageError(messages::kAllWith);
    }
    if (options.csv && options.command != Command::Status) {
        return output.UsageError(messages::kCsvWith);
    }
    if (options.csv && options.json) {
        return output.UsageError(messages::kCsvAndJson);
    }
    if (options.all && options.reader) {
        return output.UsageError(messages::kAllAndReader);
    }
    if (options.reader && options.command == Command::Readers) {
        return output.UsageError(messages::kReadersWithReader);
    }
    if (options.newPin && options.command != Command::Unblock) {
        return output.UsageError(messages::kNewPinWith);
    }
    if (options.remote && options.command != Command::Unblock) {
        return output.UsageError(messages::kRemoteWith);
    }
    if (parser.isSet(known.wait)) {
        if (!options.remote) return output.UsageError(messages::kWaitWith);
        bool number = false;
        const int minutes = parser.value(known.wait).toInt(&number);
        if (!number || minutes < 1 || minutes > kLongestAnswerWait) {
            return output.UsageError(messages::kWaitRange);
        }
        options.answerWait = minutes;
    }
    if (options.command == Command::Respond && options.reader) {
        return output.UsageError(messages::kRespondWithReader);
    }
    if (options.command == Command::MasterCheck && options.reader) {
        return output.UsageError(messages::kMasterCheckWithReader);
    }
    const bool takesMaster = options.command == Command::ChangeAdmin ||
                             options.command == Command::Unblock ||
                             options.command == Command::Respond;
    if (options.master && !takesMaster) {
        return output.UsageError(messages::kMasterWith);
    }
    if (options.master && options.remote) {
        return output.UsageError(messages::kRemoteAndMaster);
    }
    if (options.currentMaster && options.command != Command::ChangeAdmin) {
        return output.UsageError(messages::kCurrentMasterWith);
    }
    // A key derived for a token goes only to the token the inventory names: a token reporting
    // another's serial would otherwise be handed that token's key.
    const bool settingDerivedKey = options.command == Command::ChangeAdmin && options.master;
    if (parser.isSet(known.serial)) {
        const bool derives =
            (options.command == Command::Respond && options.master) ||
            (options.command == Command::Unblock && options.master) ||
            (options.command == Command::ChangeAdmin && (options.master || options.currentMaster));
        if (!derives) return output.UsageError(messages::kSerialWith);
        options.serial = ReadSerial(parser.value(known.serial).toStdString());
        if (!options.serial) {
            return output.UsageError(messages::kSerialForm);
        }
    } else if (options.command == Command::Respond && options.master) {
        return output.UsageError(messages::kSerialNeeded);
    } else if (settingDerivedKey) {
        return output.UsageError(messages::kSerialNeededForKey);
    }
    // Each master secret's check value: required where the secret comes from standard input,
    // which may mangle it unseen (a terminal shows what is typed no more, but the prompt asks
    // again on a mismatch).
    const struct {
        const QCommandLineOption& option;
        bool master;
        std::optional<std::string>& value;
        const char* with;
        const char* needed;
    } checks[] = {
        {known.masterCheck, options.master, options.masterCheck, messages::kMasterCheckWith,
         messages::kMasterCheckNeeded},
        {known.currentMasterCheck, options.currentMaster, options.currentMasterCheck,
         messages::kCurrentMasterCheckWith, messages::kCurrentMasterCheckNeeded},
    };
    for (const auto& check : checks) {
        if (!parser.isSet(check.option)) continue;
        if (!check.master) return output.UsageError(check.with);
        check.value = ReadCheckValue(parser.value(check.option));
        if (!check.value) return output.UsageError(messages::kMasterCheckForm);
    }
    for (const auto& check : checks) {
        if (check.master && options.fromStdin && !check.value) {
            return output.UsageError(check.needed);
        }
    }
    return std::nullopt;
}

}  // namespace cli
