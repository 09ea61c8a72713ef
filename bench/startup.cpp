// Start-up of the desktop program against a bare Qt dialog of the same size, both under a
// private Xvfb and both with the same probe linked in (startup_probe.cpp). Each launch is a
// fresh process; the two programs take turns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.h"
#include "stats.h"

extern char** environ;

namespace bench {
namespace {

std::int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Reads what a child writes to `fd` until it closes it or `timeoutMs` has passed.
std::string ReadUntilClosed(int fd, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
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

class Child {
public:
    // Starts `argv` with `env`, stdout into a pipe, stderr into `errorLog` (appended).
    // `extraFd`, when given, is handed to the child as descriptor 3.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& errorLog, int extraFd = -1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        Stop();
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int out() const { return out_; }
    // Waits for the child to end; false unless it exited with 0.
    bool Wait() {
        int status = 0;
        const bool ok = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }
    void Stop() {
        if (pid_ <= 0) return;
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

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Launch {
    double loadedMs = 0;
    double appMs = 0;
    double exposedMs = 0;
    double paintedMs = 0;
    double residentMib = 0;
    int width = 0;
    int height = 0;
};

bool RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& errorLog, Launch& launch) {
    const std::int64_t start = Now();
    Child child(argv, env, errorLog);
    if (!child.started()) return false;
    const std::string out = ReadUntilClosed(child.out(), 30000);
    if (!child.Wait()) return false;
    const std::size_t at = out.find("tirva-startup-probe ");
    long long loaded = 0;
    long long app = 0;
    long long exposed = 0;
    long long painted = 0;
    long resident = 0;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at,
                    "tirva-startup-probe loaded=%lld app=%lld exposed=%lld painted=%lld "
                    "rss_kib=%ld size=%dx%d",
                    &loaded, &app, &exposed, &painted, &resident, &launch.width,
                    &launch.height) != 7) {
        return false;
    }
    auto ms = [&](long long t) { return static_cast<double>(t - start) / 1e6; };
    launch.loadedMs = ms(loaded);
    launch.appMs = ms(app);
    launch.exposedMs = ms(exposed);
    launch.paintedMs = ms(painted);
    launch.residentMib = static_cast<double>(resident) / 1024.0;
    return true;
}

// Xvfb on a display number of its own choosing (-displayfd), stopped with the object.
class Xvfb {
public:
    explicit Xvfb(const std::string& errorLog) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-noreset"},
            env, errorLog, fds[1]);
        close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            char c[16];
            if (poll(&p, 1, 500) != 1) continue;
            const ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (!number.empty() && number.back() == '\n') {
            display_ = ":" + number.substr(0, number.size() - 1);
        }
    }

    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// A scratch directory for the programs' settings and runtime files, removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char path[] = "/tmp/tirva-bench.XXXXXX";
        if (mkdtemp(path) != nullptr) path_ = path;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// This process's environment, with the display and private settings and runtime directories.
std::vector<std::string> ProgramEnvironment(const std::string& display, const std::string& dir) {
    static const char* const kReplaced[] = {
        "DISPLAY=",         "WAYLAND_DISPLAY=", "XAUTHORITY=",
        "QT_QPA_PLATFORM=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="};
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
    return env;
}

struct Column {
    std::vector<double> loaded, app, exposed, painted, resident;
    void Add(const Launch& l) {
        loaded.push_back(l.loadedMs);
        app.push_back(l.appMs);
        exposed.push_back(l.exposedMs);
        painted.push_back(l.paintedMs);
        resident.push_back(l.residentMib);
    }
};

}  // namespace

bool RunStartup(const Options& options) {
    ScratchDirectory scratch;
    if (scratch.path().empty()) return false;
    std::filesystem::create_directory(scratch.path() + "/config");
    mkdir((scratch.path() + "/runtime").c_str(), 0700);
    const std::string errorLog = scratch.path() + "/programs.log";

    Xvfb xvfb(scratch.path() + "/xvfb.log");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "start-up: Xvfb did not start\n");
        return false;
    }
    const std::vector<std::string> env = ProgramEnvironment(xvfb.display(), scratch.path());

    // The tool first, once, to learn the size of its main window.
    Launch first;
    if (!RunProgram({options.program}, env, errorLog, first)) {
        std::fprintf(stderr, "start-up: %s did not report its window\n", options.program.c_str());
        return false;
    }
    const std::string size = std::to_string(first.width) + "x" + std::to_string(first.height);

    // The tool and the two yardsticks take turns, each run starting with the next one.
    struct Program {
        std::vector<std::string> argv;
        Column column;
    };
    Program programs[] = {{{options.program}, {}},
                          {{options.bareProgram, size}, {}},
                          {{options.bareProgram, size, "text"}, {}}};
    const int warmUp = 3;
    for (int i = -warmUp; i < options.startupRuns; ++i) {
        for (int turn = 0; turn < 3; ++turn) {
            Program& p = programs[(i + warmUp + turn) % 3];
            Launch launch;
            if (!RunProgram(p.argv, env, errorLog, launch)) {
                std::fprintf(stderr, "start-up: run %d of %s failed\n", i, p.argv[0].c_str());
                return false;
            }
            if (i >= 0) p.column.Add(launch);
        }
    }
    const Column& ours = programs[0].column;
    const Column& bare = programs[1].column;
    const Column& text = programs[2].column;

    std::printf("\nStart-up under Xvfb, %d launches each, interleaved; window %s px\n",
                options.startupRuns, size.c_str());
    std::printf("%-36s %11s %11s %7s %14s\n", "ms from process start (medians)", "ours", "bare Qt",
                "ratio", "label+button");
    auto line = [&](const char* name, const std::vector<double> Column::*field) {
        const double a = Median(ours.*field);
        const double b = Median(bare.*field);
        std::printf("%-36s %11.1f %11.1f %7.2f %14.1f\n", name, a, b, a / b, Median(text.*field));
    };
    line("libraries loaded (static init)", &Column::loaded);
    line("Qt connected to the display", &Column::app);
    line("main window exposed", &Column::exposed);
    line("first frame painted, X synced", &Column::painted);
    auto spread = [](const std::vector<double>& v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f..%.1f", Percentile(v, 10), Percentile(v, 90));
        return std::string(buffer);
    };
    const Interval ci = RatioOfMediansInterval(ours.exposed, bare.exposed);
    char interval[32];
    std::snprintf(interval, sizeof interval, "%.2f..%.2f", ci.low, ci.high);
    std::printf("%-36s %11s %11s %7s %14s\n", "exposed p10..p90; ratio 95% CI",
                spread(ours.exposed).c_str(), spread(bare.exposed).c_str(), interval,
                spread(text.exposed).c_str());
    line("resident memory when painted, MiB", &Column::resident);
    return true;
}

}  // namespace bench
