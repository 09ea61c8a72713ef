#include "cli/tool.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/helpdesk.h"
#include "card/secret.h"
#include "card/secure_memory.h"
#include "cli/remote.h"
#include "cli/secrets.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/trace.h"
#include "ops/ops.h"
#include "rules/outcome.h"
#include "rules/rules.h"
#include "rules/texts.h"

namespace cli {

namespace {

constexpr char kProgram[] = "tirva-token";

constexpr char kShortUsage[] =
    "usage: tirva-token [OPTIONS] COMMAND\n"
    "Try 'tirva-token --help' for more information.\n";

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
    "and before it answered (it may have changed: check it before repeating); 64 for\n"
    "a usage error, and when no reader or several hold a card and --reader was not\n"
    "given; 65 when the secrets given were refused, before anything was sent to the\n"
    "token; 74 when the result could not be written to standard output.\n"
    "\n"
    "change-pin, unblock and change-admin need the token to themselves: while\n"
    "another program keeps it open they give up after two seconds, having sent\n"
    "nothing, and each resets the token as it ends, so that no other program finds\n"
    "a PIN or password of theirs still in force.\n";

constexpr char kSecretOnCommandLine[] =
    "secrets are not taken from the command line, where other users and the shell's\n"
    "history can read them. Type them when asked, or give them on standard input with\n"
    "--stdin, one per line.";

// Where the service's absence is a fault of the set-up, what mends it.
constexpr char kStartServiceHint[] =
    "the smart-card service pcscd is not running; start it with: sudo systemctl start "
    "pcscd.socket";

enum class Command { Readers, Serial, Tries, ChangePin, Unblock, ChangeAdmin, Respond, Status };

struct CommandName {
    const char* name;
    Command command;
};

constexpr CommandName kCommands[] = {
    {"readers", Command::Readers}, {"serial", Command::Serial},
    {"tries", Command::Tries},     {"change-pin", Command::ChangePin},
    {"unblock", Command::Unblock}, {"change-admin", Command::ChangeAdmin},
    {"respond", Command::Respond}, {"status", Command::Status},
};

// How long unblock --remote waits for the helpdesk's answer, in minutes.
constexpr int kDefaultAnswerWait = 10;
constexpr int kLongestAnswerWait = 60;

struct Options {
    Command command = Command::Readers;
    int selector = 0;  // tries: 0 the user PIN, 1 the administrator password
    std::optional<std::string> reader;
    bool all = false;
    bool fromStdin = false;
    bool json = false;
    bool csv = false;  // status only
    bool trace = false;
    bool newPin = false;
    bool remote = false;                  // unblock: the administrator answers from elsewhere
    int answerWait = kDefaultAnswerWait;  // minutes
    std::optional<std::string> code;      // respond: the challenge code given
    bool master = false;                  // the administrator secret asked for is a master secret
    bool currentMaster = false;           // change-admin: the current one is
    std::optional<SerialNumber> serial;   // respond --master: the token's, as the holder read it
};

// What one operation (or the reader list) came to, for both kinds of output.
struct Result {
    std::optional<std::string> reader;
    TokenStatus status = TokenStatus::Ok;
    std::string text;  // the window's success text, or TokenResultText on failure
    std::optional<std::uint32_t> count;
    std::optional<std::string> serial;
    std::optional<bool> newPinSet;
    std::optional<std::uint32_t> triesLeft;  // where the token told it
    std::optional<bool> blocked;             // true when the token said so
    std::optional<bool> token;               // false: --all found no card in the reader
    std::optional<bool> mayHaveChanged;      // a change was sent and no answer came
    std::optional<bool> unblocked;           // an unblock that failed after the reset
    std::optional<bool> inUse;               // another program kept the token
    std::optional<std::string> keyCheck;     // the check value of an administrator key set
    std::optional<std::vector<std::string>> readers;
    std::optional<TokenReading> reading;  // status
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

// ---- Names from outside ---------------------------------------------------------------------

// The length of the UTF-8 sequence at `text[at]` and its code point; 0 when the bytes there
// are no well-formed UTF-8 (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, beyond U+10FFFF).
std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

// A name that came from outside (a reader's, as its driver or device calls itself) as a
// terminal may show it: a control character in it would be carried out, not shown, and an
// escape sequence can move the cursor, rewrite what is on the screen or retitle the window.
// C0 controls, DEL and bytes that are no UTF-8 become \xHH, C1 controls (U+0080 to U+009F,
// which terminals take as controls too) \u00HH; everything else stays as it is.
std::string Shown(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    char escape[8];
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8At(name, at, c);
        if (length == 0 || c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(name[at]));
            shown += escape;
            ++at;
            continue;
        }
        if (c >= 0x80 && c <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            shown += escape;
        } else {
            shown.append(name, at, length);
        }
        at += length;
    }
    return shown;
}

// JSON as Qt writes it escapes C0 controls only; DEL and the C1 controls, which a terminal
// showing the line would carry out as well, get escapes of their own. Outside strings JSON
// holds only printable ASCII, so every such character here lies inside a string.
std::string EscapeJsonControls(const QByteArray& json) {
    std::string out;
    out.reserve(static_cast<std::size_t>(json.size()));
    char escape[8];
    for (qsizetype i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        const bool c1 = b == 0xC2 && i + 1 < json.size() &&
                        static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(json[i + 1]) <= 0x9F;
        if (b == 0x7F || c1) {
            const unsigned c = c1 ? static_cast<unsigned char>(json[++i]) : b;
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// ---- Output ---------------------------------------------------------------------------------

// Where results go, with what the run must remember about it. One for each run, made by Main
// and handed down to everything that writes a result.
struct Output {
    // What a secret command that reached the token left, for the message when its result
    // could not be written: whether the token changed or may have, and the result's text.
    struct SecretRunEnd {
        bool tokenMayHaveChanged = false;
        std::string text;
    };

    // Set by the first write to standard output that failed (a closed pipe, a full disk, a
    // closed descriptor): the result did not reach whoever runs the program, which it must
    // learn from the exit status, since a secret command may have changed the token already.
    int error = 0;
    // --json, known before the rest of the command line is judged, so that even a usage
    // error answers in JSON.
    bool json = false;
    std::optional<SecretRunEnd> secretRunEnd;

    void Write(const std::string& text);
    // The JSON line of an outcome that is not a token status: a usage error or a refused
    // secret.
    void PrintJsonExit(int code, const char* name, const std::string& text);
    int UsageError(const std::string& message);
    int Refused(const std::string& message);
    // Input that could not be taken, with nothing that changes the token sent: exit 65.
    int NothingSent(const char* name, const std::string& message);
    void Print(const Options& options, const Result& result);
};

void Output::Write(const std::string& text) {
    if (error != 0) return;
    errno = 0;
    if (!WriteText(stdout, text)) {
        error = errno != 0 ? errno : EIO;
    }
}

void PrintError(const std::string& message) {
    // Nothing else can be done when standard error itself fails; the exit status still tells.
    WriteText(stderr, std::string(kProgram) + ": " + message + "\n");
}

void Output::PrintJsonExit(int code, const char* name, const std::string& text) {
    QJsonObject object;
    object["code"] = code;
    object["name"] = QString::fromLatin1(name);
    object["text"] = QString::fromStdString(text);
    Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) + "\n");
}

int Output::UsageError(const std::string& message) {
    PrintError(message);
    WriteText(stderr, kShortUsage);
    if (json) PrintJsonExit(EX_USAGE, "UsageError", message);
    return EX_USAGE;
}

int Output::Refused(const std::string& message) {
    PrintError(message);
    if (json) PrintJsonExit(EX_DATAERR, "SecretRefused", message);
    return EX_DATAERR;
}

int Output::NothingSent(const char* name, const std::string& message) {
    PrintError(message);
    if (json) PrintJsonExit(EX_DATAERR, name, message);
    return EX_DATAERR;
}

int ExitCode(TokenStatus status) { return static_cast<int>(status); }

QString Utf8(const std::string& s) { return QString::fromStdString(s); }

void Output::Print(const Options& options, const Result& result) {
    if (options.csv && result.reader) {
        const bool token = result.token.value_or(true);
        Write(StatusCsvRow(Shown(*result.reader),
                           token ? std::optional(result.status) : std::nullopt, result.reading));
    } else if (options.json) {
        QJsonObject object;
        if (result.reader) object["reader"] = Utf8(*result.reader);
        if (result.token) object["token"] = *result.token;
        if (result.token.value_or(true)) {
            object["code"] = ExitCode(result.status);
            object["name"] = QString::fromLatin1(TokenStatusName(result.status));
        }
        object["text"] = Utf8(result.text);
        if (result.count) object["count"] = static_cast<qint64>(*result.count);
        if (result.serial) object["serial"] = Utf8(*result.serial);
        if (result.newPinSet) object["newPinSet"] = *result.newPinSet;
        if (result.triesLeft) object["triesLeft"] = static_cast<qint64>(*result.triesLeft);
        if (result.blocked) object["blocked"] = *result.blocked;
        if (result.mayHaveChanged) object["mayHaveChanged"] = *result.mayHaveChanged;
        if (result.unblocked) object["unblocked"] = *result.unblocked;
        if (result.inUse) object["inUse"] = *result.inUse;
        if (result.keyCheck) object["kcv"] = Utf8(*result.keyCheck);
        if (result.reading) AddStatusJson(object, *result.reading);
        if (result.readers) {
            QJsonArray names;
            for (const std::string& name : *result.readers) names.append(Utf8(name));
            object["readers"] = names;
        }
        Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) + "\n");
    } else if (options.all && result.reader) {
        // One line per reader, whatever became of it: the reader's name, a tab, the text
        // (status's lines each after a tab).
        Write(Shown(*result.reader) + "\t" + ContinuedLines(result.text) + "\n");
    } else if (result.status != TokenStatus::Ok) {
        PrintError(result.text);
    } else if (result.readers) {
        std::string lines;
        for (const std::string& name : *result.readers) lines += Shown(name) + "\n";
        Write(lines);
    } else {
        Write(result.text + "\n" +
              (result.keyCheck ? texts::kKeyCheck + *result.keyCheck + "\n" : ""));
    }
    if (result.status == TokenStatus::NoService && !kPcscServiceStopsWithoutReaders &&
        !options.json) {
        PrintError(kStartServiceHint);
    }
}

// ---- The command line ---------------------------------------------------------------------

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
    QCommandLineOption serial{QStringLiteral("serial"),
                              QStringLiteral("with respond and a master secret: the token's "
                                             "serial number, as the holder read it out"),
                              QStringLiteral("SERIAL")};
    QCommandLineOption wait{QStringLiteral("wait"),
                            QStringLiteral("with a remote unblock: how long to wait for the "
                                           "answer, 1 to 60 minutes (default 10)"),
                            QStringLiteral("MINUTES")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("show this help")};
    QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")},
                               QStringLiteral("show the version")};

    QList<QCommandLineOption> list() const {
        return {reader, all,    fromStdin,     json,   csv,  trace, newPin,
                remote, master, currentMaster, serial, wait, help,  version};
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
    return "unknown option; the options are " + names.join(QStringLiteral(", ")).toStdString();
}

// A serial number as read out: 14 hex digits, spaces allowed between them.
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

// Fills `options`; returns nothing to go on, or the exit status (help, version, usage error).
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
            return output.UsageError(kSecretOnCommandLine);
        case Unknown::Option:
            return output.UsageError(UnknownOptionText(known.list()));
        case Unknown::None:
            break;
    }

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions(known.list());
    if (!parser.parse(arguments)) return output.UsageError(parser.errorText().toStdString());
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
    if (positional.isEmpty()) return output.UsageError("no command given");
    const CommandName* found = nullptr;
    for (const CommandName& c : kCommands) {
        if (positional.front() == QLatin1String(c.name)) found = &c;
    }
    if (found == nullptr) {
        return output.UsageError(
            "unknown command; the commands are readers, serial, tries, change-pin, unblock, "
            "change-admin, respond and status");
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
            return output.UsageError("tries takes user or admin");
        }
    }
    // respond takes the challenge code, which is no secret: valid for one answer only.
    // Its groups may come as arguments of their own, as read out.
    if (options.command == Command::Respond && positional.size() > 1) {
        expected = positional.size();
        options.code = positional.mid(1).join(u' ').toStdString();
    }
    // No other command takes a further argument, so whatever stands there may be a secret.
    if (positional.size() > expected) return output.UsageError(kSecretOnCommandLine);

    if (parser.isSet(known.reader)) {
        options.reader = parser.value(known.reader).toStdString();
        // Every name begins with the empty one: as a prefix it would pick a reader unasked.
        if (options.reader->empty()) {
            return output.UsageError(
                "--reader was given an empty name; name the token's reader (tirva-token "
                "readers lists them)");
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
        return output.UsageError("--all goes with serial, tries and status only");
    }
    if (options.csv && options.command != Command::Status) {
        return output.UsageError("--csv goes with status only");
    }
    if (options.csv && options.json) {
        return output.UsageError("--csv and --json exclude each other");
    }
    if (options.all && options.reader) {
        return output.UsageError("--all and --reader exclude each other");
    }
    if (options.reader && options.command == Command::Readers) {
        return output.UsageError("readers takes no --reader");
    }
    if (options.newPin && options.command != Command::Unblock) {
        return output.UsageError("--new-pin goes with unblock only");
    }
    if (options.remote && options.command != Command::Unblock) {
        return output.UsageError("--remote goes with unblock only");
    }
    if (parser.isSet(known.wait)) {
        if (!options.remote) return output.UsageError("--wait goes with unblock --remote only");
        bool number = false;
        const int minutes = parser.value(known.wait).toInt(&number);
        if (!number || minutes < 1 || minutes > kLongestAnswerWait) {
            return output.UsageError("--wait takes a number of minutes from 1 to 60");
        }
        options.answerWait = minutes;
    }
    if (options.command == Command::Respond && options.reader) {
        return output.UsageError("respond needs no token: it takes no --reader");
    }
    const bool takesMaster = options.command == Command::ChangeAdmin ||
                             options.command == Command::Unblock ||
                             options.command == Command::Respond;
    if (options.master && !takesMaster) {
        return output.UsageError("--master goes with change-admin, unblock and respond only");
    }
    if (options.master && options.remote) {
        return output.UsageError(
            "--remote and --master exclude each other: the holder's side never knows the key; "
            "the helpdesk uses respond --master");
    }
    if (options.currentMaster && options.command != Command::ChangeAdmin) {
        return output.UsageError("--current-master goes with change-admin only");
    }
    if (parser.isSet(known.serial)) {
        if (options.command != Command::Respond || !options.master) {
            return output.UsageError("--serial goes with respond --master only");
        }
        options.serial = ReadSerial(parser.value(known.serial).toStdString());
        if (!options.serial) {
            return output.UsageError("--serial takes the token's serial number: 14 hex digits");
        }
    } else if (options.command == Command::Respond && options.master) {
        return output.UsageError(
            "respond --master needs the token's serial number: --serial SERIAL");
    }
    return std::nullopt;
}

// ---- Readers ------------------------------------------------------------------------------

struct ReaderList {
    TokenStatus status = TokenStatus::Ok;
    std::vector<std::string> names;
};

// What a listing's code tells someone looking for readers (`readers`, --all, the one reader
// that holds a card): where the service stops with its last reader, its absence is "no
// readers". Finding a named reader keeps the code, as the operation on it would.
TokenStatus LookingStatus(PcscCode code) {
    return NoServiceMeansNoReaders(code) ? TokenStatus::NoReaders : MapPcscError(code);
}

ReaderList ListReaders(bool looking) {
    ReaderList list;
    const PcscCode code = CardListReaders(list.names);
    list.status = looking ? LookingStatus(code) : MapPcscError(code);
    return list;
}

std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += "\n  " + Shown(name);
    return text;
}

// The reader to work on: the one named, or an unambiguous prefix of its name; without
// --reader, the one reader that holds a card. Returns nothing with `name` set, or the exit
// status after reporting why there is none.
std::optional<int> ChooseReader(const Options& options, Output& output, std::string& name) {
    if (!options.reader) {
        std::vector<ReaderState> readers;
        const TokenStatus status = LookingStatus(CardListReaderStates(readers));
        if (status != TokenStatus::Ok) {
            output.Print(options, Outcome(std::nullopt, status));
            return ExitCode(status);
        }
        std::vector<std::string> all;
        std::vector<std::string> holding;
        for (const ReaderState& reader : readers) {
            all.push_back(reader.name);
            if (reader.cardPresent) holding.push_back(reader.name);
        }
        if (holding.size() == 1) {
            name = holding.front();
            return std::nullopt;
        }
        if (holding.empty()) {
            return output.UsageError(
                "no reader holds a card; insert the token, or name its reader with "
                "--reader. The readers:" +
                Listed(all));
        }
        return output.UsageError("several readers hold a card; name one with --reader:" +
                                 Listed(holding));
    }

    // Where no reader was found, the result names none: "reader" is always a name that
    // PC/SC listed, never the argument as given.
    const ReaderList list = ListReaders(false);
    if (list.status != TokenStatus::Ok) {
        output.Print(options, Outcome(std::nullopt, list.status));
        return ExitCode(list.status);
    }
    std::vector<std::string> matches;
    for (const std::string& candidate : list.names) {
        if (candidate == *options.reader) {
            name = candidate;
            return std::nullopt;
        }
        if (candidate.starts_with(*options.reader)) matches.push_back(candidate);
    }
    if (matches.size() == 1) {
        name = matches.front();
        return std::nullopt;
    }
    if (matches.empty()) {
        const TokenStatus status = TokenStatus::ReaderNotFound;
        output.Print(options, Outcome(std::nullopt, status));
        return ExitCode(status);
    }
    return output.UsageError("the name fits several readers; name one:" + Listed(matches));
}

// ---- Secrets ------------------------------------------------------------------------------

constexpr int kTerminalAttempts = 3;  // how often a refused entry is asked for on a terminal

std::string Prompt(const char* label) { return std::string(label) + ' '; }

// What came of asking for one entry (a secret, or a new one with its repetition).
struct Entry {
    std::optional<int> exit;  // an exit status that ends the run at once (the input ended)
    std::string refusal;      // why the entry was refused; empty when it was taken
};

// Reads one secret as the options say; a line that cannot be a secret is refused.
Entry ReadSecret(const Options& options, Output& output, const char* label, SecretBytes& out) {
    const ReadResult result =
        options.fromStdin ? ReadSecretLine(out) : PromptSecret(Prompt(label).c_str(), out);
    switch (result) {
        case ReadResult::Ok:
            return {};
        case ReadResult::Ended:
            return {output.Refused(options.fromStdin
                                       ? "standard input ended before every secret was given"
                                       : "nothing entered; nothing done"),
                    {}};
        case ReadResult::TooLong:
            return {std::nullopt, "that line is far too long for a PIN or password"};
        case ReadResult::NotWindows1251:
            return {std::nullopt, std::string(credentials::CharactersRefusalText(
                                      credentials::Characters::NotWindows1251)) +
                                      " Ввод читается в кодировке UTF-8."};
        case ReadResult::Control:
            return {std::nullopt,
                    credentials::CharactersRefusalText(credentials::Characters::Control)};
    }
    return {EX_DATAERR, {}};
}

// Asks for an entry until it is taken: from --stdin once, a refusal ending the run; on a
// terminal up to three times, each refusal said before the entry is asked for again.
template <class Ask>
std::optional<int> AskUntilTaken(const Options& options, Output& output, Ask&& ask) {
    const int attempts = options.fromStdin ? 1 : kTerminalAttempts;
    for (int attempt = 1;; ++attempt) {
        const Entry entry = ask();
        if (entry.exit) return entry.exit;
        if (entry.refusal.empty()) return std::nullopt;
        if (attempt == attempts) return output.Refused(entry.refusal);
        PrintError(entry.refusal);
    }
}

// Where a secret of a command comes from.
enum class Given {
    None,    // not asked for (an unblock without a new PIN: judged empty, as the dialog does)
    Typed,   // a PIN or password, under the credential dialog's rules
    Master,  // a master secret, its UTF-8 bytes: the token's key is derived from it
};

// The master secret's labels: the current one, or a new one and its repetition.
constexpr char kMasterLabel[] = "Мастер-секрет:";
constexpr char kNewMasterLabel[] = "Новый мастер-секрет:";
constexpr char kRepeatMasterLabel[] = "Повторите новый мастер-секрет:";

std::optional<std::string> MasterSecretRefusal(const SecretBytes& master) {
    switch (CheckMasterSecret(master.view())) {
        case MasterSecretProblem::None:
            return std::nullopt;
        case MasterSecretProblem::NotUtf8:
            return "Мастер-секрет читается в кодировке UTF-8; в этой строке она нарушена.";
        case MasterSecretProblem::TooShort:
            return "Мастер-секрет должен быть не короче 16 символов.";
        case MasterSecretProblem::ControlCharacter:
            return "Мастер-секрет не должен содержать управляющих символов.";
    }
    return "Мастер-секрет не принят.";
}

// Reads one master secret, as typed (UTF-8), and judges it.
Entry ReadMaster(const Options& options, Output& output, const char* label, SecretBytes& out) {
    const ReadResult result = options.fromStdin
                                  ? ReadSecretLine(out, LineForm::Utf8)
                                  : PromptSecret(Prompt(label).c_str(), out, LineForm::Utf8);
    if (result == ReadResult::Ended) {
        return {
            output.Refused(options.fromStdin ? "standard input ended before every secret was given"
                                             : "nothing entered; nothing done"),
            {}};
    }
    if (result == ReadResult::TooLong)
        return {std::nullopt, "that line is far too long for a secret"};
    if (const auto refusal = MasterSecretRefusal(out)) return {std::nullopt, *refusal};
    return {};
}

// Asks for the current secret as `current` says and the new one as `fresh` says (twice on a
// terminal), and applies the credential dialog's rules to typed ones: from --stdin in the
// dialog's order (the new secret judged first), on a terminal each as soon as it is typed. A
// master secret is judged as soon as it is read. Returns nothing with the secrets in the form
// the operation takes, or the exit status.
std::optional<int> GatherSecrets(const Options& options, Output& output, std::uint32_t mode,
                                 Given current, Given fresh, SecretBytes& currentOut,
                                 SecretBytes& freshOut) {
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return output.UsageError(
            "standard input is not a terminal to ask for secrets on: give them with --stdin");
    }
    // Whether the secrets can be kept out of swap is said right before the first is read,
    // and only in a run that reads one.
    if (!SecretMemoryLocked()) PrintError(SecretMemoryWarning());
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
        status = AskUntilTaken(options, output, [&]() {
            return ReadMaster(options, output, kMasterLabel, currentOut);
        });
    }
    if (status) return status;

    SecretBytes repeat;
    const auto judgeNew = [&]() -> Entry {
        // The dialog's field takes no more than its limit; the rules below do not say so for
        // a new user PIN (an unblock's has no length rule at all), so it is said here.
        const bool newIsPin = !((mode & PIN_CHANGE) && (mode & PIN_ADMIN));
        if (newIsPin && freshOut.size() > static_cast<std::size_t>(layout.newLimit)) {
            return {std::nullopt, "Новый ПИН Пользователя должен быть не длиннее 8 символов!"};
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
            Entry entry = ReadMaster(options, output, kNewMasterLabel, freshOut);
            if (entry.exit || !entry.refusal.empty() || options.fromStdin) return entry;
            const ReadResult again =
                PromptSecret(Prompt(kRepeatMasterLabel).c_str(), repeat, LineForm::Utf8);
            if (again == ReadResult::Ended)
                return Entry{output.Refused("nothing entered; nothing done"), {}};
            if (!(repeat == freshOut)) entry.refusal = "Мастер-секреты не совпадают.";
            return entry;
        });
        if (status) return status;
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

// ---- A token another program holds --------------------------------------------------------

constexpr char kInterruptedWaiting[] =
    "\ntirva-token: ожидание прервано, на токен ничего не отправлено.\n";

// From the card layer: Busy on a thread of its own, Over on the operation's thread before
// anything is sent. Until then an interrupt is safe, and is said to be.
void OnCardWait(CardWaitEvent event) {
    if (event == CardWaitEvent::Busy) {
        // Ready before it is offered.
        SayWhenInterrupted(kInterruptedWaiting);
        PrintError(std::string(kCardBusyText) +
                   " Ctrl-C — отменить (на токен ещё ничего не отправлено).");
    } else {
        SayWhenInterrupted(nullptr);
    }
}

// ---- Commands -----------------------------------------------------------------------------

void TraceHeading(const Options& options, const std::string& reader) {
    if (options.trace) {
        WriteText(stderr, std::string(kProgram) + ": APDUs with \"" + Shown(reader) + "\"\n");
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
    const auto run = [&](const std::string& reader) { return read(options, reader); };
    if (!options.all) {
        std::string reader;
        if (const auto exit = ChooseReader(options, output, reader)) return *exit;
        if (options.csv) output.Write(kStatusCsvHeader);
        const Result result = run(reader);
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
        const Result result = run(reader.name);
        output.Print(options, result);
        if (first == 0) first = ExitCode(result.status);
    }
    return first;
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

struct SecretCommand {
    std::uint32_t mode;
    outcome::SecretOperation kind;
    const char* success;
};

int ReportSecretRun(const Options& options, Output& output, const SecretCommand& command,
                    const std::string& reader, TokenStatus status, bool newPinSet,
                    const std::string& keyCheck = {});

AdminSecret Admin(Given given, const SecretBytes& secret) {
    return given == Given::Master ? AdminSecret{{}, secret.view()} : AdminSecret{secret.view(), {}};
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

// ---- The helpdesk unblock ------------------------------------------------------------------

constexpr char kNothingMoreSent[] = "на токен больше ничего не отправлено";
constexpr char kMalformedChallenge[] =
    "Запрос — 18 шестнадцатеричных цифр (0–9, A–F); группы можно разделять пробелами или "
    "дефисами.";
constexpr char kWrongChallengeCheck[] =
    "Запрос не сходится со своими контрольными цифрами: он набран с ошибкой. Попросите "
    "прочесть его ещё раз.";

int RunRemoteUnblock(const Options& options, Output& output) {
    using outcome::SecretOperation;
    const SecretCommand command{PIN_UNBLOCK, SecretOperation::UnblockUserPin, texts::kPinUnblocked};
    std::string reader;
    if (const auto exit = ChooseReader(options, output, reader)) return *exit;
    if (!options.fromStdin && !StandardInputIsTerminal()) {
        return output.UsageError(
            "standard input is not a terminal to ask for the answer on: give it with --stdin");
    }
    SecretBytes unused;
    SecretBytes fresh;
    if (options.newPin) {
        if (const auto exit = GatherSecrets(options, output, command.mode, Given::None,
                                            Given::Typed, unused, fresh)) {
            return *exit;
        }
    }

    const bool terminal = !options.fromStdin;
    std::string lastRefusal;
    AnswerReader::Settings settings;
    settings.terminal = terminal;
    settings.wait = std::chrono::minutes(options.answerWait);
    settings.show = [&](const SerialNumber& serial, const std::string& challengeCode) {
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
        if (terminal) {
            WriteText(stderr,
                      "Сообщите серийный номер и запрос администратору и введите ответ, "
                      "который он назовёт (ожидание до " +
                          std::to_string(options.answerWait) + " мин.; Ctrl-C — отменить).\n");
        }
    };
    settings.complain = [&](const std::string& text) {
        lastRefusal = text;
        PrintError(text);
    };
    AnswerReader answer(std::move(settings));

    TraceHeading(options, reader);
    TokenStatus status = TokenStatus::Ok;
    {
        // An interrupt while the token is held is acted on once the operation let it go.
        const InterruptNote note;
        status = OpUnblockUserPinRemote(reader, answer, fresh.view());
    }
    switch (answer.end()) {
        case AnswerReader::End::Interrupted:
            WriteText(stderr, std::string("\n") + kProgram + ": ожидание ответа прервано, " +
                                  kNothingMoreSent + ".\n");
            InterruptNote::EndAsInterrupted();
        case AnswerReader::End::TimedOut: {
            Result result = Outcome(reader, TokenStatus::Timeout);
            result.text = "Ответ не получен за " + std::to_string(options.answerWait) + " мин.; " +
                          kNothingMoreSent + ".";
            output.Print(options, result);
            return ExitCode(TokenStatus::Timeout);
        }
        case AnswerReader::End::InputEnded:
            return output.NothingSent("InputEnded",
                                      std::string("стандартный ввод закончился прежде "
                                                  "ответа; ") +
                                          kNothingMoreSent);
        case AnswerReader::End::Refused:
            return output.NothingSent("AnswerRefused", lastRefusal);
        case AnswerReader::End::None:
        case AnswerReader::End::Answered:
            break;
    }
    return ReportSecretRun(options, output, command, reader, status, !fresh.empty());
}

int RunRespond(const Options& options, Output& output) {
    CodeBlock challenge{};
    if (options.code) {
        switch (ReadChallengeCode(*options.code, challenge)) {
            case CodeReading::Ok:
                break;
            case CodeReading::Malformed:
                return output.NothingSent("CodeRefused", kMalformedChallenge);
            case CodeReading::WrongCheck:
                return output.NothingSent("CodeRefused", kWrongChallengeCheck);
        }
    } else {
        if (!options.fromStdin && !StandardInputIsTerminal()) {
            return output.UsageError(
                "standard input is not a terminal to ask for the code on: give it as an "
                "argument or with --stdin");
        }
        const std::optional<int> status = AskUntilTaken(options, output, [&]() -> Entry {
            if (!options.fromStdin) WriteText(stderr, "Запрос: ");
            SecretBytes line;
            const ReadResult read = ReadSecretLine(line);
            if (read == ReadResult::Ended) {
                return {output.NothingSent("InputEnded", "no challenge code was given"), {}};
            }
            const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
            switch (read == ReadResult::Ok ? ReadChallengeCode(text, challenge)
                                           : CodeReading::Malformed) {
                case CodeReading::Ok:
                    return {};
                case CodeReading::Malformed:
                    return {std::nullopt, kMalformedChallenge};
                case CodeReading::WrongCheck:
                    return {std::nullopt, kWrongChallengeCheck};
            }
            return {std::nullopt, kMalformedChallenge};
        });
        if (status) return *status;
    }

    SecretBytes password;
    SecretBytes unused;
    if (const auto exit = GatherSecrets(options, output, PIN_UNBLOCK,
                                        options.master ? Given::Master : Given::Typed, Given::None,
                                        password, unused)) {
        return *exit;
    }
    // The key: the password as typed, or the token's own, derived from the master secret and
    // the serial the holder read out.
    SecretBytes key;
    if (options.master) {
        if (!DeriveAdminKey(password.view(), *options.serial, key)) key.Clear();
    } else {
        key = password;
    }
    password.Clear();
    CodeBlock response = challenge;
    if (key.size() < kAdminKeyLength ||
        ComputeAdminCryptogram(response.data(), static_cast<std::uint8_t>(response.size()),
                               key.data()) != TokenStatus::Ok) {
        key.Clear();
        output.Print(options, Outcome(std::nullopt, TokenStatus::CommandFailed));
        return ExitCode(TokenStatus::CommandFailed);
    }
    const std::string keyCheck = KeyCheckValue(key.view().first(kAdminKeyLength));
    key.Clear();
    const std::string code = FormatResponseCode(challenge, response);
    if (options.json) {
        QJsonObject object;
        object["code"] = 0;
        if (options.serial) object["serial"] = Utf8(FormatHex(*options.serial));
        object["challenge"] = Utf8(FormatChallengeCode(challenge));
        object["response"] = Utf8(code);
        object["kcv"] = Utf8(keyCheck);
        output.Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                     "\n");
    } else {
        // The serial beside the answer: read back to the holder before the answer is typed, a
        // mistyped one gives an answer the token refuses, at the cost of a try.
        output.Write((options.serial ? texts::kSerialNumber + FormatHex(*options.serial) + "\n"
                                     : std::string()) +
                     texts::kResponse + code + "\n" + texts::kKeyCheck + keyCheck + "\n");
    }
    return 0;
}

// What a secret command's operation came to, told: the text, the JSON, the exit status.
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

int RunUnblock(const Options& options, Output& output) {
    return options.remote ? RunRemoteUnblock(options, output) : RunSecretCommand(options, output);
}

// Each command and what runs it.
struct CommandRun {
    Command command;
    int (*run)(const Options& options, Output& output);
};

constexpr CommandRun kCommandRuns[] = {
    {Command::Readers, RunReaders}, {Command::Serial, RunSerial},
    {Command::Tries, RunTries},     {Command::ChangePin, RunSecretCommand},
    {Command::Unblock, RunUnblock}, {Command::ChangeAdmin, RunSecretCommand},
    {Command::Respond, RunRespond}, {Command::Status, RunStatus},
};

int Run(const std::vector<std::string>& arguments, Options& options, Output& output) {
    if (const auto exit = ParseCommandLine(arguments, options, output)) return *exit;
    if (options.trace) TraceToStandardError();
    CardWait = OnCardWait;
    for (const CommandRun& entry : kCommandRuns) {
        if (entry.command == options.command) return entry.run(options, output);
    }
    return EX_USAGE;
}

}  // namespace

int Main(const std::vector<std::string>& arguments) {
    Output output;
    Options options;
    const int status = Run(arguments, options, output);
    if (output.error == 0) return status;
    // The operation ran (or was refused), but its result was lost: a script must not take
    // the silence for success, nor retry a change blindly with the old secret. Where the
    // token surely kept its secrets (a wrong PIN spent a try, and no more), that is said,
    // with the result.
    std::string what;
    const std::optional<Output::SecretRunEnd>& secretRunEnd = output.secretRunEnd;
    if (secretRunEnd && secretRunEnd->tokenMayHaveChanged) {
        what = "; операция выполнена, токен мог измениться: проверьте его, прежде чем повторять.";
    } else if (secretRunEnd) {
        what = "; ПИН и пароль на токене не изменены: " + secretRunEnd->text;
        if (!what.ends_with('.')) what += '.';
    } else {
        what = ".";
    }
    PrintError(std::string("результат не удалось вывести в стандартный вывод (") +
               std::strerror(output.error) + ")" + what);
    return EX_IOERR;
}

}  // namespace cli
