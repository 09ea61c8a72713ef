// The fuzz target for tirva-token's secret input: the bytes of standard input, read by the
// program's line reader (blocks into locked memory, a limit per line), judged and turned
// into Windows-1251 as the token receives them. Each line's outcome is checked against a
// plain model of the rules, read from the same bytes independently:
//   - a line (its CR LF or LF dropped) longer than 1024 bytes: TooLong, and reading stops;
//   - not UTF-8: NotWindows1251; a control character (C0, DEL, C1): Control;
//   - more than 255 characters, or one Windows-1251 lacks: TooLong / NotWindows1251;
//   - otherwise Ok, and the bytes decoded from Windows-1251 and written back in UTF-8 are
//     the line exactly: nothing lost, nothing replaced;
//   - after the last line, Ended; nothing but Ok ever leaves bytes in the secret.
#include <sys/mman.h>
#include <unistd.h>

#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/secrets.h"
#include "secrets/secure_memory.h"

namespace {

[[noreturn]] void Broken(const char* rule, std::size_t line, cli::ReadResult got = {},
                         cli::ReadResult expected = {}) {
    std::fprintf(stderr, "*** cli input fuzz: line %zu: %s (outcome %d, the model's %d)\n", line,
                 rule, static_cast<int>(got), static_cast<int>(expected));
    std::abort();
}

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What the rules make of one line, by the model.
cli::ReadResult Expected(const std::string& line) {
    if (line.size() > cli::kLineCapacity) return cli::ReadResult::TooLong;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(QByteArrayView(line.data(), line.size()));
    if (utf8.hasError()) return cli::ReadResult::NotWindows1251;
    for (QChar c : text) {
        if (IsControl(c.unicode())) return cli::ReadResult::Control;
    }
    if (text.size() > 255) return cli::ReadResult::TooLong;
    QStringEncoder cp1251("windows-1251");
    const QByteArray bytes = cp1251.encode(text);  // (converted only when taken)
    if (cp1251.hasError()) return cli::ReadResult::NotWindows1251;
    return cli::ReadResult::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool protectedProcess = [] {
        ProtectProcess();  // the locked heap, as the program has it
        return true;
    }();
    (void)protectedProcess;

    // The input as a file, read through a descriptor as standard input would be.
    const int fd = memfd_create("cli-input", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);

    const std::string input(reinterpret_cast<const char*>(data), size);
    cli::LineReader reader(fd);
    SecretBytes secret;
    std::size_t at = 0;
    for (std::size_t number = 1;; ++number) {
        const cli::ReadResult got = reader.Next(secret);
        if (at == input.size()) {
            if (got != cli::ReadResult::Ended) Broken("a line after the end of the input", number);
            break;
        }
        const std::size_t newline = input.find('\n', at);
        std::string line =
            input.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        at = newline == std::string::npos ? input.size() : newline + 1;
        const bool tooLong = line.size() > cli::kLineCapacity;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const cli::ReadResult expected = tooLong ? cli::ReadResult::TooLong : Expected(line);
        if (got != expected) Broken("the outcome differs from the model's", number, got, expected);
        if (got != cli::ReadResult::Ok) {
            if (!secret.empty()) Broken("a refused line left bytes in the secret", number);
            if (got == cli::ReadResult::TooLong) break;  // the program stops here
            continue;
        }
        // Back from Windows-1251 to UTF-8: the line as given.
        QStringDecoder cp1251("windows-1251");
        const QString back = cp1251.decode(QByteArrayView(
            reinterpret_cast<const char*>(secret.data()), static_cast<qsizetype>(secret.size())));
        if (cp1251.hasError() || back.toStdString() != line)
            Broken("the round trip differs", number);
    }
    close(fd);
    return 0;
}
