#include "cli/secrets.h"

#include <QStringDecoder>
#include <iterator>

#include "card/secure_memory.h"
#include "cli/terminal.h"
#include "rules/rules.h"

namespace cli {

namespace {

ReadResult Decode(const LineBuffer& line, SecretBytes& out) {
    out.Clear();
    if (line.overflow) return ReadResult::TooLong;
    struct Wide {
        QChar chars[kLineCapacity + 8] = {};
        ~Wide() { SecureWipe(chars, sizeof chars); }
    } wide;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    if (decoder.requiredSpace(static_cast<qsizetype>(line.size)) >
        static_cast<qsizetype>(std::size(wide.chars))) {
        return ReadResult::TooLong;
    }
    QChar* end = decoder.appendToBuffer(
        wide.chars, QByteArrayView(line.bytes, static_cast<qsizetype>(line.size)));
    if (decoder.hasError()) return ReadResult::NotWindows1251;
    if (!ToWindows1251(QStringView(wide.chars, end), out)) {
        // Fewer than 256 characters always fit; so the encoding lacked one.
        return end - wide.chars > 255 ? ReadResult::TooLong : ReadResult::NotWindows1251;
    }
    return ReadResult::Ok;
}

}  // namespace

ReadResult PromptSecret(const char* prompt, SecretBytes& out) {
    LineBuffer line;
    if (!ReadTerminalLine(prompt, line)) return ReadResult::Ended;
    return Decode(line, out);
}

ReadResult ReadSecretLine(SecretBytes& out) {
    LineBuffer line;
    if (!ReadInputLine(line)) return ReadResult::Ended;
    return Decode(line, out);
}

}  // namespace cli
