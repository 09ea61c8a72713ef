// The terminal on POSIX: termios for the echo, signals caught while it is off.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "cli/secrets.h"
#include "cli/terminal.h"

namespace cli {

namespace {

// Reads up to the end of the line, one byte at a time, so that nothing beyond it is taken
// from the input and no library buffer keeps a copy.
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

bool ReadInputLine(LineBuffer& line) {
    LineEnd end;
    do {
        end = ReadLine(STDIN_FILENO, line);
    } while (end == LineEnd::Interrupted);
    return end == LineEnd::Line;
}

bool ReadTerminalLine(const char* prompt, LineBuffer& line) {
    for (;;) {
        termios saved{};
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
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
        return end == LineEnd::Line;
    }
}

void PrepareTerminal() {}

}  // namespace cli
