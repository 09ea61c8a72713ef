/*
 * Starts and stops the benchmark's helper processes and prepares the surroundings they run in.
 * Child spawns a program with its output on a pipe and its errors appended to a log, and its
 * destructor stops and reaps what is still running. SessionBus and Xvfb build on Child: they hand
 * the server a pipe as descriptor 3 and read from it the address or display number it announces.
 * ProgramEnvironment then turns the display and a scratch directory into the environment of a
 * measured program. Failures show as false, an empty string or a child that never started, so
 * callers must check.
 */
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace bench {

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns
    // give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Ends at end of file, on an error or at the deadline, and returns what had arrived by then
// without telling which it was.
std::string ReadUntilClosed(int fd, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The remaining time is worked out anew each round, so a child that keeps writing cannot
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& errorLog, int extraFd, bool writableStdin) {
    int fds[2];
    int input[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children, where a stray copy would hold the pipe
    // open. The copies made by dup2 below lose the flag, so the intended child keeps them.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (writableStdin && pipe2(input, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (writableStdin) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Appending lets several children share one log without erasing each other's messages.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, and those below of `env`; both outlive the spawn
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The call returns an error number instead of setting errno. On failure the id becomes -1,
    // which makes the waiting and stopping methods do nothing.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the writing end, or ReadUntilClosed would not see end of
    // file when the child exits.
    close(fds[1]);
    out_ = fds[0];
    if (writableStdin) {
        close(input[0]);
        in_ = input[1];
    }
}

Child::~Child() {
    // The process is reaped while its pipes are still open, so it does not meet a broken pipe
    // during its shutdown.
    Stop();
    CloseInput();
    if (out_ >= 0) close(out_);
}

bool Child::Send(const std::string& line) {
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    // A child that has gone must not end this process with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, not to this thread, so it is put back right
    // after the write.
    sigaction(SIGPIPE, &ignore, &before);
    const bool ok = write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sigaction(SIGPIPE, &before, nullptr);
    return ok;
}

void Child::CloseInput() {
    if (in_ >= 0) close(in_);
    // Marks the input as closed, so a second call or the destructor does not close a descriptor
    // number that has since been reused.
    in_ = -1;
}

// Blocks without a limit. True means a normal exit with code 0; a death by signal gives false.
bool Child::Wait() {
    int status = 0;
    const bool ok = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
}

bool Child::WaitOrStop(int timeoutMs) {
    if (pid_ <= 0) return false;
    // Checks every 10 ms, the first time at once. A limit of 25 checks at 0, 10 and 20 and stops
    // the child after about 30 ms.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(10000);
    }
    Stop();
    return false;
}

void Child::Stop() {
    if (pid_ <= 0) return;
    // Asks politely first, then polls 50 times at 100 ms, about 5 seconds, before killing. The
    // last wait reaps the process so that no zombie remains.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

// Reads one line that a child writes to `fd`, within `timeoutMs`; empty when none came.
std::string ReadLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        char c[256];
        // Waits in slices of half a second, so the deadline can be overrun by at most about that
        // much.
        if (poll(&p, 1, 500) != 1) continue;
        const ssize_t n = read(fd, c, sizeof c);
        if (n <= 0) break;
        line.append(c, static_cast<std::size_t>(n));
    }
    // A line cut off by the deadline or the writer's death is discarded, so a caller never takes
    // half an address for a whole one.
    if (line.empty() || line.back() != '\n') return {};
    line.pop_back();
    return line;
}

std::vector<std::string> ThisEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace

SessionBus::SessionBus(const std::string& directory, const std::string& errorLog) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:dir=" + directory, "--print-address=3"},
        ThisEnvironment(), errorLog, fds[1]);
    // With this copy closed, a daemon that dies early ends the read at once instead of after the
    // full 20 seconds. The address then stays empty.
    close(fds[1]);
    address_ = ReadLine(fds[0], 20000);
    close(fds[0]);
}

Xvfb::Xvfb(const std::string& errorLog) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // With -displayfd the server picks a free display itself and writes its number once it is
    // ready, so no number has to be guessed here.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp", "-noreset"},
        env, errorLog, fds[1]);
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        char c[16];
        if (poll(&p, 1, 500) != 1) continue;
        const ssize_t n = read(fds[0], c, sizeof c);
        if (n <= 0) break;
        number.append(c, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The newline proves that the number is complete: "99\n" becomes ":99", while a cut-off "9"
    // leaves the display empty.
    if (!number.empty() && number.back() == '\n') {
        display_ = ":" + number.substr(0, number.size() - 1);
    }
}

ScratchDirectory::ScratchDirectory() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char path[] = "/tmp/tirva-bench.XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // An empty path means that nothing was created. The error code overload reports failures
    // without throwing, as a destructor needs.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ProgramEnvironment(const std::string& display, const std::string& dir,
                                            const std::vector<std::string>& extra) {
    // The equals sign belongs to each prefix, so a variable whose name merely starts alike is
    // kept. The Wayland, X authority and session bus entries are dropped and not set again below;
    // a private bus has to come in through `extra`.
    static const char* const kReplaced[] = {"DISPLAY=",
                                            "WAYLAND_DISPLAY=",
                                            "XAUTHORITY=",
                                            "QT_QPA_PLATFORM=",
                                            "XDG_CONFIG_HOME=",
                                            "XDG_RUNTIME_DIR=",
                                            "DBUS_SESSION_BUS_ADDRESS="};
    std::error_code ignored;
    std::filesystem::create_directory(dir + "/config", ignored);
    // The runtime directory must be open to its owner alone, as the XDG rules demand.
    mkdir((dir + "/runtime").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const char* prefix : kReplaced) {
            replaced = replaced || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
        }
        if (!replaced) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
    env.push_back("XDG_RUNTIME_DIR=" + dir + "/runtime");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace bench
