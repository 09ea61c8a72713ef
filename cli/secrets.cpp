#include "cli/secrets.h"

#include <QStringDecoder>
#include <cstring>
#include <exception>

#include "cli/terminal.h"
#include "rules/rules.h"
#include "secrets/secure_memory.h"

namespace cli {

namespace {

// Enough for a few lines of secrets in one read, little enough that a script's input is not
// read far beyond what is asked for.
constexpr std::size_t kBlock = 256;

}  // namespace

ReadResult DecodeSecret(std::span<const char> line, SecretBytes& out) {
    out.Clear();
    if (line.size() > kLineCapacity) return ReadResult::TooLong;
    // The characters as decoded, in locked memory and wiped on every way out.
    constexpr std::size_t kChars = kLineCapacity + 8;
    struct Wide {
        QChar* chars = static_cast<QChar*>(SecureAlloc(kChars * sizeof(QChar)));
        ~Wide() { SecureFree(chars, kChars * sizeof(QChar)); }
    } wide;
    if (wide.chars == nullptr) return ReadResult::TooLong;
    // Without Flag::ConvertInitialBom the decoder drops a byte order mark that begins the
    // line, as Windows PowerShell's and Notepad's UTF-8 begin with one.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    if (decoder.requiredSpace(static_cast<qsizetype>(line.size())) >
        static_cast<qsizetype>(kChars)) {
        return ReadResult::TooLong;
    }
    QChar* end = decoder.appendToBuffer(
        wide.chars, QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
    if (decoder.hasError()) return ReadResult::NotWindows1251;
    // The dialog's rule: a CR before the LF dropped, as a final line break; a NUL or another
    // control character refused (it would be sent as such, or cut the secret where C strings
    // end, and the window could never type it).
    switch (credentials::SecretFromText(QStringView(wide.chars, end), out)) {
        case credentials::Characters::Ok:
            return ReadResult::Ok;
        case credentials::Characters::Control:
            return ReadResult::Control;
        case credentials::Characters::NotWindows1251:
            return ReadResult::NotWindows1251;
        case credentials::Characters::TooLong:
            return ReadResult::TooLong;
    }
    return ReadResult::NotWindows1251;
}

namespace {

ReadResult Utf8Line(std::span<const char> line, SecretBytes& out) {
    out.Clear();
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    if (line.size() >= 3 && std::memcmp(line.data(), kBom, 3) == 0) line = line.subspan(3);
    if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
    if (line.size() > SecretBytes::kCapacity) return ReadResult::TooLong;
    for (char c : line) out.Append(static_cast<std::uint8_t>(c));
    return ReadResult::Ok;
}

}  // namespace

struct LineReader::Storage {
    char block[kBlock];
    std::size_t start;  // what of the block is not taken yet: [start, end)
    std::size_t end;
    char line[kLineCapacity];
};

LineReader::LineReader(int fd)
    : fd_(fd), storage_(static_cast<Storage*>(SecureAlloc(sizeof(Storage)))) {
    if (storage_ == nullptr) std::terminate();  // no memory for 1.3 kB: nothing sensible left
}

LineReader::~LineReader() { SecureFree(storage_, sizeof(Storage)); }

ReadResult LineReader::Next(SecretBytes& out, bool interruptible, LineForm form) {
    out.Clear();
    interrupted_ = false;
    Storage& s = *storage_;
    std::size_t length = 0;
    // The line is wiped however this returns; only its decoded form leaves.
    struct Wipe {
        Storage& s;
        ~Wipe() { SecureWipe(s.line, sizeof s.line); }
    } wipe{s};
    for (;;) {
        if (s.start == s.end) {
            SecureWipe(s.block, sizeof s.block);
            s.start = s.end = 0;
            bool interrupted = false;
            const std::ptrdiff_t n = ReadSome(fd_, s.block, sizeof s.block, interrupted);
            if (interrupted) {
                if (!interruptible) continue;
                interrupted_ = true;
                return ReadResult::Ended;
            }
            // The end of the input, or one that cannot be read: a last line without its end
            // of line counts.
            if (n <= 0) {
                if (length == 0) return ReadResult::Ended;
                break;
            }
            s.end = static_cast<std::size_t>(n);
        }
        const char* from = s.block + s.start;
        const std::size_t available = s.end - s.start;
        const void* newline = std::memchr(from, '\n', available);
        const std::size_t take =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from)
                               : available;
        if (length + take > kLineCapacity) return ReadResult::TooLong;
        std::memcpy(s.line + length, from, take);
        length += take;
        SecureWipe(s.block + s.start, take);
        s.start += take;
        if (newline != nullptr) {
            ++s.start;
            break;
        }
    }
    const std::span<const char> line(s.line, length);
    return form == LineForm::Utf8 ? Utf8Line(line, out) : DecodeSecret(line, out);
}

ReadResult PromptSecret(const char* prompt, SecretBytes& out, LineForm form) {
    for (;;) {
        ReadResult result = ReadResult::Ended;
        bool interrupted = false;
        {
            const EchoOff echoOff;
            if (!echoOff.held()) return ReadResult::Ended;
            WritePromptText(prompt);
            interrupted = echoOff.Interrupted();
            if (!interrupted) {
                // A reader of its own: what the terminal holds beyond this line is not kept.
                LineReader terminal(0);
                result = terminal.Next(out, true, form);
                interrupted = terminal.interrupted() || echoOff.Interrupted();
            }
        }
        WritePromptText("\n");  // the Enter that was not echoed
        if (!interrupted) return result;
        out.Clear();
        ActOnInterruptedPrompt();
        // Still here (continued after a stop, or the interrupt was taken): ask again.
    }
}

ReadResult ReadSecretLine(SecretBytes& out, LineForm form) {
    // One reader for the whole run: a block read may hold the next secrets already. Never
    // destroyed: the remote unblock's read thread, left waiting for a line when the wait
    // ended, may still be inside it while the program ends, and must not read into freed
    // memory.
    static LineReader& input = *new LineReader(0);
    return input.Next(out, false, form);
}

}  // namespace cli
