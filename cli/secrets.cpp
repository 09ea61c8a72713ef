#include "cli/secrets.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "card/secure_memory.h"
#include "rules/rules.h"

namespace cli {

namespace {

// Generously above 16 Cyrillic letters in UTF-8; anything longer is no PIN or password.
constexpr std::size_t kLineCapacity = 1024;

// A line as read, wiped on every way out.
struct LineBuffer {
    char bytes[kLineCapacity] = {};
    std::size_t size = 0;
    bool overflow = false;
    ~LineBuffer() { SecureWipe(bytes, sizeof bytes); }
    void Clear() {
        SecureWipe(bytes, sizeof bytes);
        size = 0;
        overflow = false;
    }
    void Add(char c) {
        if (size < kLineCapacity) {
            bytes[size++] = c;
        } else {
            overflow = true;
        }
    }
};

// Reads up to the end of the line, one byte at a time, so that nothing beyond it is taken
// from the input and no library buffer keeps a copy. False at the end of the input, or when
// a signal interrupted the read, before a line ended.
enum class LineEnd { Line, End, Interrupted };

LineEnd ReadLine(int fd, LineBuffer& line) {
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) return LineEnd::Interrupted;
        if (n <= 0) return line.size > 0 || line.overflow ? LineEnd::Line : LineEnd::End;
        if (c == '\n') break;
        line.Add(c);
    }
    if (!line.overflow && line.size > 0 && line.bytes[line.size - 1] == '\r') --line.size;
    return LineEnd::Line;
}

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

// The signals that may arrive while echo is off. Each restores the terminal before it takes
// its usual effect; a stop (Ctrl-Z) and continue then asks again.
constexpr int kSignals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                            SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
volatile sig_atomic_t caught = 0;
void Catch(int signal) { caught = signal; }

void Write(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool StandardInputIsTerminal() {
    termios mode{};
    return isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &mode) == 0;
}

ReadResult PromptSecret(const char* prompt, SecretBytes& out) {
    LineBuffer line;
    for (;;) {
        termios saved{};
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return ReadResult::Ended;
        struct sigaction catching {};
        catching.sa_handler = Catch;
        sigemptyset(&catching.sa_mask);
        catching.sa_flags = 0;  // no SA_RESTART: the read must return to restore the terminal
        struct sigaction previous[std::size(kSignals)] = {};
        caught = 0;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &catching, &previous[i]);
        }

        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        // TCSAFLUSH: what was typed before the prompt showed is not taken for the secret.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        Write(STDERR_FILENO, prompt);
        const LineEnd end = caught ? LineEnd::Interrupted : ReadLine(STDIN_FILENO, line);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        Write(STDERR_FILENO, "\n");  // the Enter that was not echoed

        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &previous[i], nullptr);
        }
        if (end == LineEnd::Interrupted || caught) {
            line.Clear();
            const int signal = caught;
            if (signal != 0) raise(signal);  // its own effect, now that echo is back
            continue;                        // still here (continued after a stop): ask again
        }
        if (end == LineEnd::End) return ReadResult::Ended;
        return Decode(line, out);
    }
}

ReadResult ReadSecretLine(SecretBytes& out) {
    LineBuffer line;
    LineEnd end;
    do {
        end = ReadLine(STDIN_FILENO, line);
    } while (end == LineEnd::Interrupted);
    if (end == LineEnd::End) return ReadResult::Ended;
    return Decode(line, out);
}

}  // namespace cli
