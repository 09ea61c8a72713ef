// The terminal on POSIX: termios for the echo, signals caught while it is off.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "cli/secrets.h"
#include "cli/terminal.h"

namespace cli {

namespace {

// While a prompt holds the terminal, a caught signal also leaves a byte in this pipe, and the
// prompt's read waits for the terminal and the pipe together. A signal that comes after the
// prompt looked for one and before its read began is then not lost until the next Enter.
int wakeRead = -1;
int wakeWrite = -1;
volatile sig_atomic_t prompting = 0;

void DrainWake() {
    char bytes[16];
    while (wakeRead >= 0 && read(wakeRead, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

std::ptrdiff_t ReadSome(int fd, char* buffer, std::size_t size, bool& interrupted) {
    interrupted = false;
    if (prompting && fd == STDIN_FILENO && wakeRead >= 0) {
        pollfd waits[] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int ready = poll(waits, 2, -1);
        if ((ready < 0 && errno == EINTR) || (ready > 0 && (waits[1].revents & POLLIN))) {
            interrupted = true;
            errno = EINTR;
            return -1;
        }
    }
    const ssize_t n = read(fd, buffer, size);
    interrupted = n < 0 && errno == EINTR;
    return n;
}

bool WriteText(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

void StandardOutputAsBytes() {}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return {argv, argv + argc};  // UTF-8, as everything else here
}

void PrepareTerminal() {
    // A reader that went away is a failed write, reported with exit status 74, rather than
    // a death half-way through an operation that may already have changed the token.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// The signals that may arrive while echo is off and that the program may outlive or end
// itself: each restores the terminal, then takes its usual effect (a stop, Ctrl-Z, and
// continue then asks again). SIGPIPE is not among them: the program ignores it and checks its
// writes.
constexpr int kSignals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGTSTP,   SIGTTIN,
                            SIGTTOU, SIGUSR1, SIGUSR2, SIGPOLL, SIGPROF, SIGVTALRM, SIGPWR};
// The signals after which nothing can go on (a fault, an abort): the handler gives the echo
// back itself and ends the program as the signal would.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                 SIGSYS,  SIGTRAP, SIGXCPU, SIGXFSZ};
constexpr std::size_t kCaught = std::size(kSignals) + std::size(kFatalSignals);

volatile sig_atomic_t caught = 0;
// The terminal's settings before the prompt, for a handler to put back; `silenced` while
// echo is off.
termios savedMode{};
volatile sig_atomic_t silenced = 0;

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

bool Fatal(int signal) {
    for (int s : kFatalSignals) {
        if (s == signal) return true;
    }
    return false;
}

// Only async-signal-safe calls: tcsetattr, write, sigaction, raise.
void Catch(int signal) {
    const int saved = errno;
    if (silenced) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        silenced = 0;
    }
    caught = signal;
    if (prompting && wakeWrite >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(wakeWrite, &byte, 1);
    }
    if (Fatal(signal)) {
        Write(STDERR_FILENO, "\n");
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        sigaction(signal, &standard, nullptr);
        // Pending until this handler returns, then its default effect; a fault that returns
        // here would recur at once and meet the default effect too.
        raise(signal);
    }
    errno = saved;
}

// Catches `signal` unless it was ignored when the prompt began: a program started with
// nohup, or as a background job, keeps SIGHUP or SIGINT ignored, as its starter meant.
bool CatchUnlessIgnored(int signal, const struct sigaction& catching, struct sigaction& previous) {
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
    return sigaction(signal, &catching, nullptr) == 0;
}

}  // namespace

namespace {

// The signals by which a user ends a program that waits: Ctrl-C, a closed terminal, kill.
constexpr int kInterrupts[] = {SIGINT, SIGHUP, SIGTERM};
const char* volatile interruptText = nullptr;
bool saying = false;
struct sigaction beforeSaying[std::size(kInterrupts)];
bool sayingInstalled[std::size(kInterrupts)] = {};

void SayAndEnd(int signal) {
    if (const char* text = interruptText) Write(STDERR_FILENO, text);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    raise(signal);  // delivered once this handler returns: the program ends as it would have
}

}  // namespace

void SayWhenInterrupted(const char* text) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    interruptText = text;
    if (text != nullptr && !saying) {
        struct sigaction handler {};
        handler.sa_handler = SayAndEnd;
        sigemptyset(&handler.sa_mask);
        for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
            sayingInstalled[i] = CatchUnlessIgnored(kInterrupts[i], handler, beforeSaying[i]);
        }
        saying = true;
    } else if (text == nullptr && saying) {
        for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
            if (sayingInstalled[i]) sigaction(kInterrupts[i], &beforeSaying[i], nullptr);
        }
        saying = false;
    }
}

namespace {

volatile sig_atomic_t noted = 0;
struct sigaction beforeNoting[std::size(kInterrupts)];
bool notingInstalled[std::size(kInterrupts)] = {};

void Note(int signal) { noted = signal; }

}  // namespace

InterruptNote::InterruptNote() {
    struct sigaction handler {};
    handler.sa_handler = Note;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
        notingInstalled[i] = CatchUnlessIgnored(kInterrupts[i], handler, beforeNoting[i]);
    }
}

InterruptNote::~InterruptNote() {
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
        if (notingInstalled[i]) sigaction(kInterrupts[i], &beforeNoting[i], nullptr);
    }
}

bool InterruptNote::Noted() { return noted != 0; }

void InterruptNote::EndAsInterrupted() {
    const int signal = noted != 0 ? static_cast<int>(noted) : SIGINT;
    std::fflush(nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    _exit(128 + signal);
}

bool StandardInputIsTerminal() {
    termios mode{};
    return isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &mode) == 0;
}

bool PipedInputMayBeMangled() { return false; }

namespace {

// The handlers that EchoOff replaced, to be put back when it ends.
int guarded[kCaught];
struct sigaction beforeGuard[kCaught];
bool guardInstalled[kCaught] = {};

}  // namespace

void WritePromptText(const char* text) { Write(STDERR_FILENO, text); }

EchoOff::EchoOff() {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    savedMode = saved;
    if (wakeRead < 0) {
        int ends[2];
        if (pipe(ends) == 0) {
            for (int end : ends) {
                fcntl(end, F_SETFD, FD_CLOEXEC);
                fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
            }
            wakeRead = ends[0];
            wakeWrite = ends[1];
        }
    }
    DrainWake();
    struct sigaction catching {};
    catching.sa_handler = Catch;
    sigemptyset(&catching.sa_mask);
    catching.sa_flags = 0;  // no SA_RESTART: the read must return to restore the terminal
    std::size_t count = 0;
    for (int signal : kSignals) guarded[count++] = signal;
    for (int signal : kFatalSignals) guarded[count++] = signal;
    caught = 0;
    prompting = 1;
    for (std::size_t i = 0; i < kCaught; ++i) {
        guardInstalled[i] = CatchUnlessIgnored(guarded[i], catching, beforeGuard[i]);
    }

    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH: what was typed before the prompt showed is not taken for the secret.
    silenced = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    held_ = true;
}

EchoOff::~EchoOff() {
    if (!held_) return;
    // TCSAFLUSH again: the rest of a line given up as too long is not read as the next.
    silenced = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
    for (std::size_t i = 0; i < kCaught; ++i) {
        if (guardInstalled[i]) sigaction(guarded[i], &beforeGuard[i], nullptr);
    }
    prompting = 0;
    DrainWake();
}

bool EchoOff::Interrupted() const { return caught != 0; }

void ActOnInterruptedPrompt() {
    const int signal = caught;
    // Ctrl-\ asks for a core, which would hold the secrets typed so far: the program ends
    // without one, its status telling the signal as a shell would.
    if (signal == SIGQUIT) _exit(128 + SIGQUIT);
    if (signal != 0) raise(signal);  // its own effect, now that echo is back
}

}  // namespace cli
