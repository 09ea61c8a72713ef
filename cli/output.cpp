/*
 * Turns outcomes into standard output, standard error and exit statuses. ResultOf makes a Result
 * from a bare status or a finished operation, and Output::Print writes it as a CSV row, a JSON
 * line, a line led by the reader's name or plain text. Output::Write carries everything meant for
 * standard output and keeps the first failure in `error`, while PrintError goes past it. Reader
 * names pass through Shown, or through EscapeJsonControls as part of the JSON, before a terminal
 * can see them.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/exit_codes.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "rules/texts.h"

namespace cli {

namespace {

// The length of the UTF-8 sequence at `text[at]` and its code point; 0 when the bytes there
// are no well-formed UTF-8 (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, beyond U+10FFFF).
std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& c) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and pass
    // for ASCII below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    std::size_t length = 0;
    // The smallest code point that needs this length. It catches overlong forms: C0 AF decodes to
    // 0x2F in two bytes, below 0x80, and is refused.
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
    // Has to come before the loop, which reads up to length - 1 bytes past the lead.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

Result ResultOf(std::optional<std::string> reader, TokenStatus status) {
    Result result;
    result.reader = std::move(reader);
    result.status = status;
    result.text = TokenResultText(status, 0);
    return result;
}

Result ResultOf(std::optional<std::string> reader, const OpResult& op) {
    Result result = ResultOf(std::move(reader), op.status);
    result.text = op.text();
    // The status stays as the operation left it; ExitCode and CodeName look at inUse first, so the
    // code, the name and this text agree.
    if (op.aftermath.cardInUse) {
        result.inUse = true;
        result.text = std::string(texts::kTokenInUse) + ' ' + texts::kTokenInUseAdvice;
    }
    return result;
}

std::string Shown(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    char escape[8];
    // No step in the loop head: a bad byte advances by one, so decoding starts afresh at the next
    // byte, and a good sequence by its whole length.
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8At(name, at, c);
        // After a length of 0, `c` may hold a half-decoded value, so the escape is made from the
        // raw byte. The controls tested here are single bytes, so one step is right for them too.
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

std::string EscapeJsonControls(const QByteArray& json) {
    std::string out;
    out.reserve(static_cast<std::size_t>(json.size()));
    char escape[8];
    for (qsizetype i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        // In UTF-8 the C1 controls are C2 80 to C2 9F, and the second byte equals the code point:
        // C2 9B is U+009B. C2 A0 is no control and is copied unchanged.
        const bool c1 = b == 0xC2 && i + 1 < json.size() &&
                        static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(json[i + 1]) <= 0x9F;
        if (b == 0x7F || c1) {
            // The increment consumes the second byte of the pair, which would otherwise be copied
            // after its own escape.
            const unsigned c = c1 ? static_cast<unsigned char>(json[++i]) : b;
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

void Output::Write(const std::string& text) {
    // After one failure nothing more is written, so the first error is kept and no later text
    // follows a gap.
    if (error != 0) return;
    // Successful calls need not clear errno, so an old value could be taken for this failure's.
    // EIO stands in when none was set, as `error` must not stay 0 after a failure.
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
    WriteText(stderr, messages::kShortUsage);
    if (json) PrintJsonExit(EX_USAGE, "UsageError", message);
    return EX_USAGE;
}

int Output::Refused(const std::string& message) { return NothingSent("SecretRefused", message); }

int Output::NothingSent(const char* name, const std::string& message, int code) {
    PrintError(message);
    if (json) PrintJsonExit(code, name, message);
    return code;
}

// The enumerators' numbers are the exit statuses, so renumbering TokenStatus changes what calling
// scripts see.
int ExitCode(TokenStatus status) { return static_cast<int>(status); }

int ExitCode(const Result& result) {
    return result.inUse.value_or(false) ? kExitInUse : ExitCode(result.status);
}

const char* CodeName(const Result& result) {
    return result.inUse.value_or(false) ? "InUse" : TokenStatusName(result.status);
}

QString Utf8(const std::string& s) { return QString::fromStdString(s); }

void Output::Print(const Options& options, const Result& result) {
    if (options.csv && result.reader) {
        // An unset `token` counts as a card being there; only an explicit false leaves the code
        // out, here and in the JSON.
        const bool token = result.token.value_or(true);
        Write(StatusCsvRow(Shown(*result.reader),
                           token ? std::optional(ExitCode(result)) : std::nullopt, result.reading));
    } else if (options.json) {
        // An unset field is left out rather than written as false or 0, so a reader of the JSON
        // can tell "not known" from "no". QJsonObject sorts its keys, so the order of these lines
        // does not show.
        QJsonObject object;
        if (result.reader) object["reader"] = Utf8(*result.reader);
        if (result.token) object["token"] = *result.token;
        if (result.token.value_or(true)) {
            object["code"] = ExitCode(result);
            object["name"] = QString::fromLatin1(CodeName(result));
        }
        object["text"] = Utf8(result.text);
        // QJsonValue has no constructor for an unsigned 32-bit number, and the plain value would
        // be ambiguous; qint64 holds its whole range.
        if (result.count) object["count"] = static_cast<qint64>(*result.count);
        if (result.serial) object["serial"] = Utf8(*result.serial);
        if (result.newPinSet) object["newPinSet"] = *result.newPinSet;
        if (result.triesLeft) object["triesLeft"] = static_cast<qint64>(*result.triesLeft);
        if (result.blocked) object["blocked"] = *result.blocked;
        if (result.mayHaveChanged) object["mayHaveChanged"] = *result.mayHaveChanged;
        if (result.unblocked) object["unblocked"] = *result.unblocked;
        if (result.inUse) object["inUse"] = *result.inUse;
        if (result.keyCheck) object["kcv"] = Utf8(*result.keyCheck);
        if (result.hsmPath) object["hsmPath"] = Utf8(*result.hsmPath);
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
              (result.keyCheck ? texts::kKeyCheck + *result.keyCheck + "\n" : "") +
              (result.hsmPath ? messages::kHsmPath + *result.hsmPath + "\n" : ""));
    }
    // Stands after the branches so that the advice also follows a CSV row or an --all line.
    if (result.status == TokenStatus::NoService && !kPcscServiceStopsWithoutReaders &&
        !options.json) {
        // The service's absence is a fault of the set-up here: what mends it.
        PrintError(texts::kStartService);
    }
}

}  // namespace cli
