#include <QCommandLineParser>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "hex/hex.h"
#include "keys/pkcs11.h"

namespace cli {

namespace {

// The help's parts around the commands and options, which come from their tables.
constexpr char kHelpHead[] =
    "Usage: tirva-token [OPTIONS] COMMAND\n"
    "\n"
    "Looks after a Tirva token from scripts and terminals, with the operations of\n"
    "the desktop program.\n"
    "\n"
    "Commands:\n";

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

constexpr int kLongestAnswerWait = 60;

// The word that asks for one command's help: `tirva-token help COMMAND`.
constexpr char kHelpWord[] = "help";

// The parser's options, in the table's order: the row of Opt o is known[o].
QList<QCommandLineOption> ParserOptions() {
    QList<QCommandLineOption> known;
    for (const OptionRow& row : OptionRows()) {
        QStringList names;
        if (row.shortName != 0) names << QString(QLatin1Char(row.shortName));
        names << QString::fromLatin1(row.name);
        known << QCommandLineOption(
            names, QString::fromUtf8(row.description),
            row.valueName != nullptr ? QString::fromLatin1(row.valueName) : QString());
    }
    return known;
}

qsizetype Index(Opt option) { return static_cast<qsizetype>(option); }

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
    std::array<std::uint8_t, 3> value{};
    if (!ParseHex(text.toStdString(), value)) return std::nullopt;
    return FormatHex(value);
}

// ---- What the tables say of a command line ---------------------------------------------------

const CommandRow* FindCommand(const QString& name) {
    for (const CommandRow& row : CommandRows()) {
        if (name == QLatin1String(row.name)) return &row;
    }
    return nullptr;
}

// Why `option` may not be given to `command` with the options `given`, or nullptr if it may.
const char* Refusal(const CommandRow& command, const OptionRow& option, OptionSet given) {
    for (const Refuses& refused : command.refuses) {
        if (refused.option == option.option) return refused.message;
    }
    if (option.onlyWith == nullptr) return nullptr;  // every command takes it
    for (const Takes& taken : command.takes) {
        if (taken.option != option.option) continue;
        return taken.onlyWith.Empty() || given.HasAny(taken.onlyWith) ? nullptr : option.onlyWith;
    }
    return option.onlyWith;
}

// The arguments after the command's name, into `options`; the usage error, or nullptr.
// Positional arguments are never echoed: a mistyped command may be a PIN.
const char* TakeArguments(const CommandRow& command, const QStringList& positional,
                          Options& options) {
    qsizetype expected = 1;
    switch (command.arguments) {
        case Arguments::None:
            break;
        case Arguments::WhichSecret: {
            expected = 2;
            const QString which = positional.size() > 1 ? positional[1] : QString();
            if (which == QLatin1String("user")) {
                options.secret = Secret::UserPin;
            } else if (which == QLatin1String("admin")) {
                options.secret = Secret::AdminPassword;
            } else {
                return messages::kTriesWhich;
            }
            break;
        }
        case Arguments::ChallengeCode:
            // The challenge code is no secret: valid for one answer only.
            if (positional.size() > 1) {
                expected = positional.size();
                options.code = positional.mid(1).join(u' ').toStdString();
            }
            break;
    }
    // Whatever stands where the command takes nothing may be a secret.
    return positional.size() > expected ? messages::kSecretOnCommandLine : nullptr;
}

// A given option (its value, if it takes one) into `options`; the usage error, or nullptr.
const char* TakeOption(Opt option, const QString& value, Options& options) {
    switch (option) {
        case Opt::Reader:
            options.reader = value.toStdString();
            // Every name begins with the empty one: as a prefix it would pick a reader unasked.
            return options.reader->empty() ? messages::kEmptyReader : nullptr;
        case Opt::All:
            options.all = true;
            return nullptr;
        case Opt::Stdin:
            options.fromStdin = true;
            return nullptr;
        case Opt::Json:
            options.json = true;
            return nullptr;
        case Opt::Csv:
            options.csv = true;
            return nullptr;
        case Opt::Trace:
            options.trace = true;
            return nullptr;
        case Opt::NewPin:
            options.newPin = true;
            return nullptr;
        case Opt::Remote:
            options.remote = true;
            return nullptr;
        case Opt::Master:
            options.master = true;
            return nullptr;
        case Opt::CurrentMaster:
            options.currentMaster = true;
            return nullptr;
        case Opt::Serial:
            options.serial = ReadSerial(value.toStdString());
            return options.serial ? nullptr : messages::kSerialForm;
        case Opt::MasterCheck:
            options.masterCheck = ReadCheckValue(value);
            return options.masterCheck ? nullptr : messages::kMasterCheckForm;
        case Opt::CurrentMasterCheck:
            options.currentMasterCheck = ReadCheckValue(value);
            return options.currentMasterCheck ? nullptr : messages::kMasterCheckForm;
        case Opt::MasterUri:
        case Opt::CurrentMasterUri: {
            const std::string uri = value.toStdString();
            (option == Opt::MasterUri ? options.masterUri : options.currentMasterUri) = uri;
            // Empty: the machine policy's HsmUri, judged when the policy is read.
            if (uri.empty()) return nullptr;
            Pkcs11Target target;
            switch (ReadPkcs11Uri(uri, target)) {
                case UriReading::Ok:
                    return nullptr;
                case UriReading::HasPin:
                    return messages::kPinInUri;
                case UriReading::NoObject:
                    return messages::kUriNamesNoObject;
                case UriReading::Malformed:
                    break;
            }
            return messages::kUriForm;
        }
        case Opt::Pkcs11Module:
            options.pkcs11Module = value.toStdString();
            return options.pkcs11Module->empty() ? messages::kEmptyModule : nullptr;
        case Opt::ExpectKcv:
            options.expectKcv = ReadCheckValue(value);
            return options.expectKcv ? nullptr : messages::kKcvForm;
        case Opt::Reason: {
            audit::ReasonCheck check = audit::CheckReason(value.toStdString());
            options.reason = std::move(check.reason);
            return check.refusal;
        }
        case Opt::Wait: {
            bool number = false;
            const int minutes = value.toInt(&number);
            if (!number || minutes < 1 || minutes > kLongestAnswerWait) return messages::kWaitRange;
            options.answerWait = minutes;
            return nullptr;
        }
        case Opt::Help:
        case Opt::Version:
            return nullptr;
    }
    return nullptr;
}

// The options given, judged against the command's row and the rules among options, in this
// order: each option in the table's order (does the command take it, with the options given
// beside it; then its value), then the pairs that exclude each other, then what the command
// needs given, then what the options given need. The first rule broken is the one told.
const char* TakeOptions(const CommandRow& command, const QCommandLineParser& parser,
                        const QList<QCommandLineOption>& known, Options& options) {
    OptionSet given;
    for (const OptionRow& row : OptionRows()) {
        if (parser.isSet(known[Index(row.option)])) given = given | row.option;
    }
    for (const OptionRow& row : OptionRows()) {
        if (!given.Has(row.option)) continue;
        if (const char* refusal = Refusal(command, row, given)) return refusal;
        const QCommandLineOption& option = known[Index(row.option)];
        const QString value = option.valueName().isEmpty() ? QString() : parser.value(option);
        if (const char* wrong = TakeOption(row.option, value, options)) return wrong;
    }
    for (const Excludes& pair : Exclusions()) {
        if (given.Has(pair.one) && given.Has(pair.other)) return pair.message;
    }
    for (const std::span<const Needs> needs : {std::span(command.needs), OptionNeeds()}) {
        for (const Needs& need : needs) {
            if (given.HasAll(need.when) && !given.Has(need.option)) return need.message;
        }
    }
    return nullptr;
}

// ---- The help ---------------------------------------------------------------------------------

constexpr qsizetype kCommandColumn = 20;

// A command's entry: its synopsis, and what it does in the column beside.
std::string CommandEntry(const CommandRow& command) {
    QString entry =
        QStringLiteral("  ") +
        QString::fromLatin1(command.synopsis != nullptr ? command.synopsis : command.name);
    entry = entry.leftJustified(std::max(kCommandColumn, entry.size() + 2));
    const QString indent(kCommandColumn, u' ');
    entry += QString::fromUtf8(command.summary).replace(u'\n', u'\n' + indent);
    return entry.toStdString() + '\n';
}

std::string Help(const QList<QCommandLineOption>& known) {
    std::string commands;
    for (const CommandRow& command : CommandRows()) commands += CommandEntry(command);
    return kHelpHead + commands + "\nOptions:\n" + OptionsHelp(known) + kHelpTail;
}

// `help COMMAND`: its synopsis, its entry and the options it takes.
std::string CommandHelp(const CommandRow& command, const QList<QCommandLineOption>& known) {
    OptionSet all;
    for (const OptionRow& row : OptionRows()) all = all | row.option;
    QList<QCommandLineOption> taken;
    for (const OptionRow& row : OptionRows()) {
        if (Refusal(command, row, all) == nullptr) taken << known[Index(row.option)];
    }
    return std::string("Usage: ") + kProgram + " [OPTIONS] " +
           (command.synopsis != nullptr ? command.synopsis : command.name) + "\n\n" +
           CommandEntry(command) + "\nOptions:\n" + OptionsHelp(taken);
}

}  // namespace

std::optional<SerialNumber> ReadSerial(std::string_view text) {
    SerialNumber serial{};
    if (!ParseHex(text, serial, " ")) return std::nullopt;
    return serial;
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& utf8, Options& options,
                                    Output& output) {
    QStringList arguments;
    for (const std::string& argument : utf8) arguments << QString::fromStdString(argument);
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i) {
        if (arguments[i] == QLatin1String("--json")) output.json = true;
    }
    const QList<QCommandLineOption> known = ParserOptions();
    switch (FindUnknownOption(arguments, known)) {
        case Unknown::Secret:
            return output.UsageError(messages::kSecretOnCommandLine);
        case Unknown::Option:
            return output.UsageError(UnknownOptionText(known));
        case Unknown::None:
            break;
    }

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions(known);
    if (!parser.parse(arguments)) return output.UsageError(ValueMissingText(known));
    if (parser.isSet(known[Index(Opt::Help)])) {
        output.Write(Help(known));
        return 0;
    }
    if (parser.isSet(known[Index(Opt::Version)])) {
        output.Write(std::string(kProgram) + " " + TIRVA_VERSION + "\n");
        return 0;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) return output.UsageError(messages::kNoCommand);
    if (positional.front() == QLatin1String(kHelpWord)) {
        if (positional.size() == 1) {
            output.Write(Help(known));
            return 0;
        }
        const CommandRow* command = FindCommand(positional[1]);
        if (command == nullptr) return output.UsageError(messages::kUnknownCommand);
        if (positional.size() > 2) return output.UsageError(messages::kSecretOnCommandLine);
        output.Write(CommandHelp(*command, known));
        return 0;
    }
    const CommandRow* command = FindCommand(positional.front());
    if (command == nullptr) return output.UsageError(messages::kUnknownCommand);
    options.command = command->command;
    if (const char* error = TakeArguments(*command, positional, options)) {
        return output.UsageError(error);
    }
    if (const char* error = TakeOptions(*command, parser, known, options)) {
        return output.UsageError(error);
    }
    return std::nullopt;
}

}  // namespace cli
