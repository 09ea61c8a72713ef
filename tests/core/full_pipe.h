// What the core tests share: a program's standard output that blocks its result, so that a
// core can be taken after the operation and before the program ends.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace core_test {

// A pipe for standard output that is already full: the program's result blocks there, after
// the operation, until the test reads. Both ends blocking again before the child gets one.
struct FullPipe {
    int read = -1, write = -1;
    FullPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        read = ends[0];
        write = ends[1];
        fcntl(write, F_SETFL, O_NONBLOCK);
        const std::string block(4096, '.');
        while (::write(write, block.data(), block.size()) > 0) {
        }
        fcntl(write, F_SETFL, 0);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;
    void Drain() const {
        fcntl(read, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        while (::read(read, buffer, sizeof buffer) > 0) {
        }
    }
    ~FullPipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

// Waits until the process sleeps in write(2) on standard output: its result is all that is
// left to do. (/proc/PID/syscall: the number of the call it waits in, then its arguments.)
inline bool BlockedInWrite(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string number, fd;
        syscall >> number >> fd;
        if (number == std::to_string(SYS_write) && fd == "0x1") return true;
        usleep(50000);
    }
    return false;
}

}  // namespace core_test
