// Starting the programs the benchmark measures: a child process with pipes, a private Xvfb,
// a scratch directory and the environment the programs get.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the probes in the measured programs report in.
std::int64_t NowNs();

class Child {
public:
    // Starts `argv` with `env`, stdout into a pipe, stderr into `errorLog` (appended); stdin
    // from /dev/null, or from a pipe this object writes to when `writableStdin`. `extraFd`,
    // when given, is handed to the child as descriptor 3.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& errorLog, int extraFd = -1, bool writableStdin = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int out() const { return out_; }
    // Writes a line to the child's stdin; false when it cannot be written.
    bool Send(const std::string& line);
    // Closes the child's stdin.
    void CloseInput();
    // Waits for the child to end; false unless it exited with 0.
    bool Wait();
    // Waits up to `timeoutMs` for the child to end by itself; then ends it (SIGTERM, then
    // SIGKILL). True when it ended by itself with 0.
    bool WaitOrStop(int timeoutMs);
    void Stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

// Reads what a child writes to `fd` until it closes it or `timeoutMs` has passed.
std::string ReadUntilClosed(int fd, int timeoutMs);

// Xvfb on a display number of its own choosing (-displayfd), stopped with the object.
class Xvfb {
public:
    explicit Xvfb(const std::string& errorLog);
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// A private session bus (dbus-daemon --session), as every desktop session has one: without
// it, Qt's accessibility bridge tries to start one (dbus-launch --autolaunch) in each program
// that shows a word, which no user's program pays. Stopped with the object.
class SessionBus {
public:
    SessionBus(const std::string& directory, const std::string& errorLog);
    // DBUS_SESSION_BUS_ADDRESS's value; empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// A scratch directory for the programs' settings and runtime files, removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// This process's environment, with the display and private settings and runtime directories
// (which it creates under `dir`), plus `extra` ("NAME=value").
std::vector<std::string> ProgramEnvironment(const std::string& display, const std::string& dir,
                                            const std::vector<std::string>& extra = {});

}  // namespace bench
