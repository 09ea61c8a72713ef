/*
 * Starts a program as a child process, feeds its standard input, gathers what it writes and turns
 * its end into an exit number. Each way of starting builds its argument array and its pipes or
 * pseudo-terminal first, then forks, wires the descriptors in the child and replaces it with the
 * program. Run does the whole exchange in one call, while Terminal and Conversation keep the child
 * and its descriptors between calls, so that a test can answer what it reads. Their Wait gives up
 * the pid once the child is reaped; until then the destructor kills and reaps it. Failed set-up
 * throws std::runtime_error through Check.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace clitest {

namespace {

// One deadline made from this covers both collecting the output and reaping, in Run and in
// Terminal::Wait; Conversation::Wait takes its own limit.
constexpr auto kRunTimeout = std::chrono::seconds(60);

// The pointers lead into `program` and `args`, so both must outlive the array. Callers build it
// before fork, which leaves the child nothing to allocate before execv; the closing null is what
// execv needs to find the end.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A program that returns 65 gives 65; one ended by SIGKILL (9) gives 128 + 9 = 137, with
// `signaled` set.
void ExitOf(int status, Finished& finished) {
    finished.signaled = WIFSIGNALED(status);
    if (WIFEXITED(status))
        finished.exit = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        finished.exit = 128 + WTERMSIG(status);
}

// Waits for the child; kills it by its pid when it outlives the deadline (exit then -1).
void Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, Finished& finished) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return ExitOf(status, finished);
        // With no such child to wait for, `finished` keeps its default exit of -1.
        if (done < 0 && errno != EINTR) return;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends, and it keeps the dead child
            // from staying a zombie.
            waitpid(pid, &status, 0);
            finished.exit = -1;
            return;
        }
        usleep(5000);
    }
}

// Appends what is available on `fd`; false at its end.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or momentarily empty read is not the end, so the caller tries again; a read
    // of 0 bytes or another error is.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

Finished Run(const std::string& program, const std::vector<std::string>& args,
             const std::string& input, const Streams& streams) {
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the child's spare pipe ends at exec. A program that kept a copy of in[1]
    // would never see its own input end. The copies dup2 makes do not carry the flag, so
    // descriptors 0 to 2 survive.
    Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
          "pipe");
    std::vector<char*> argv = Argv(program, args);
    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        dup2(streams.in >= 0 ? streams.in : in[0], STDIN_FILENO);
        dup2(streams.out >= 0 ? streams.out : out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Closing comes after the dup2 calls, which would otherwise open the descriptor again.
        if (streams.closeIn) close(STDIN_FILENO);
        if (streams.closeOut) close(STDOUT_FILENO);
        if (streams.closeErr) close(STDERR_FILENO);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process; 127 is
        // also what a shell reports for a command it cannot find.
        _exit(127);
    }
    // While the parent held out[1] or err[1], reading the other end would never come to an end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs fit the pipe; a program that stops reading early must not block us.
    signal(SIGPIPE, SIG_IGN);
    const ssize_t written = write(in[1], input.data(), input.size());
    (void)written;
    // Tells the program that its input has ended.
    close(in[1]);

    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waking at least every 200 ms lets the loop check the deadline even when the program is
        // silent.
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone and the pipe is empty; the
            // read then returns 0 and the stream is closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                if (!Drain(fds[i].fd, i == 0 ? finished.out : finished.err)) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so a finished stream no longer wakes the
                    // loop.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // Only a stream cut off by the deadline is still open here.
    for (const pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    Reap(pid, deadline, finished);
    return finished;
}

Terminal::Terminal(const std::string& program, const std::vector<std::string>& args, int out_fd,
                   const std::vector<int>& ignored) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0, "pty");
    const std::string slaveName = ptsname(master_);
    slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2];
    Check(slave_ >= 0 && pipe2(out, O_CLOEXEC) == 0, "pty slave");
    std::vector<char*> argv = Argv(program, args);
    pid_ = fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        // As from an interactive shell: a background job of a script (the test world runs
        // us as one) inherits SIGINT and SIGQUIT ignored.
        for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
        // Ignored signals stay ignored across exec, so these must follow the reset to the
        // defaults.
        for (int sig : ignored) signal(sig, SIG_IGN);
        // Only a session leader without a controlling terminal can take one, so setsid has to
        // precede TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, STDIN_FILENO);
        dup2(out_fd >= 0 ? out_fd : out[1], STDOUT_FILENO);
        dup2(slave_, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // When `out_fd` is given, nobody writes to this pipe and `out_` soon reads as ended, leaving
    // `stdout_` empty.
    close(out[1]);
    out_ = out[0];
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_}) {
        if (fd >= 0) close(fd);
    }
}

void Terminal::Pump(int timeoutMs) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    // The result can be dropped: `slave_` stays open here, so the master does not hang up when the
    // program ends.
    if (fds[0].revents & POLLIN) Drain(master_, screen_);
    if (out_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
        if (!Drain(out_, stdout_)) {
            close(out_);
            out_ = -1;
        }
    }
}

bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            // The next search starts behind this match, so waiting twice for the same prompt needs
            // it shown twice. A 4-byte text found at 10 moves `seen_` to 14.
            seen_ = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pump(100);
    }
}

void Terminal::Type(const std::string& line) {
    const std::string typed = line + "\n";
    const ssize_t written = write(master_, typed.data(), typed.size());
    Check(written == static_cast<ssize_t>(typed.size()), "typing");
}

void Terminal::Send(const std::string& bytes) {
    const ssize_t written = write(master_, bytes.data(), bytes.size());
    Check(written == static_cast<ssize_t>(bytes.size()), "typing");
}

Finished Terminal::Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    Finished finished;
    Reap(pid_, deadline, finished);
    // The pid may be reused once reaped, so the destructor must not signal it.
    pid_ = -1;
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) Pump(100);
    Pump(0);  // the last of the screen
    finished.out = stdout_;
    finished.err = screen_;
    return finished;
}

termios Terminal::Mode() const {
    termios mode{};
    tcgetattr(slave_, &mode);
    return mode;
}

Conversation::Conversation(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
          "pipe");
    std::vector<char*> argv = Argv(program, args);
    pid_ = fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Conversation::~Conversation() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
    }
}

void Conversation::Say(const std::string& line) {
    const std::string text = line + "\n";
    // A program that has gone makes this throw only while SIGPIPE is ignored; by default the
    // signal would end the test process.
    Check(write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "saying");
}

void Conversation::EndInput() {
    close(in_);
    // Keeps the destructor from closing a descriptor number that may by then belong to something
    // else.
    in_ = -1;
}

// Takes one line off the front of `out_text_`: from "a\nb" it returns "a" and leaves "b". An
// unfinished last line is not returned but stays for Wait. An empty line from the program looks
// the same as a time-out.
std::string Conversation::Line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::size_t newline = out_text_.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_text_.substr(0, newline);
            out_text_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return {};
        if (!Drain(out_, out_text_)) return {};
    }
}

Finished Conversation::Wait(std::chrono::seconds timeout) {
    Finished finished;
    Reap(pid_, std::chrono::steady_clock::now() + timeout, finished);
    pid_ = -1;
    while (Drain(out_, out_text_)) {
    }
    // Holds only what Line has not already taken.
    finished.out = out_text_;
    while (Drain(err_, finished.err)) {
    }
    return finished;
}

}  // namespace clitest
