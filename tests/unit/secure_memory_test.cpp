// ProtectProcess and the locked heap. Each test runs in a child process of its own, since
// what ProtectProcess changes (limits, dumpability, descriptors, the heap) lasts for the
// process; the child reports what it found through a pipe.
#include "secrets/secure_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "secrets/secret.h"

namespace {

// Runs `check` in a child; returns what it reported (empty: all was well) or why it failed.
std::string InChild(const std::function<std::string()>& check) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(report[0]);
        const std::string found = check();
        const ssize_t written = write(report[1], found.data(), found.size());
        _exit(written == static_cast<ssize_t>(found.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string found;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        found.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + found;
    return found;
}

// The VmFlags line of the mapping that holds `p`.
std::string VmFlagsOf(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> from >> dash >> to && dash == '-' &&
            line.find(' ') > line.find('-')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(ProtectProcess, TurnsCoreDumpsAndSameUserDebuggersOff) {
    const std::string found = InChild([] {
        // Start from a process that would write a core and could be attached to.
        struct rlimit limit {};
        getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_CORE, &limit);
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (limit.rlim_max == 0) return std::string("the hard core limit is 0 already");
        const struct rlimit before = limit;

        ProtectProcess();
        std::string found;
        getrlimit(RLIMIT_CORE, &limit);
        const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
#ifdef TIRVA_ALLOW_CORE_DUMPS
        if (limit.rlim_cur != before.rlim_cur) found += "core limit changed; ";
        if (dumpable != 1) found += "not dumpable; ";
#else
        (void)before;
        if (limit.rlim_cur != 0 || limit.rlim_max != 0) found += "core limit not 0; ";
        if (dumpable != 0) found += "still dumpable; ";
#endif
        return found;
    });
    EXPECT_EQ(found, "");
}

TEST(ProtectProcess, PutsTheNullDeviceOnClosedStandardDescriptorsOnly) {
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    // Every combination of closed descriptors; the open ones are pipe ends and stay so.
    for (int closed = 1; closed < 8; ++closed) {
        const std::string found = InChild([&] {
            int ends[2];
            if (pipe(ends) != 0) return std::string("pipe");
            struct stat pipeStat {};
            fstat(ends[0], &pipeStat);
            for (int fd = 0; fd <= 2; ++fd) {
                if (closed & (1 << fd)) {
                    close(fd);
                } else {
                    dup2(fd == 0 ? ends[0] : ends[1], fd);
                }
            }
            ProtectProcess();
            std::string found;
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat s {};
                const std::string name = "fd " + std::to_string(fd);
                if (fstat(fd, &s) != 0) {
                    found += name + " closed; ";
                    continue;
                }
                const bool onNull = S_ISCHR(s.st_mode) && s.st_rdev == null.st_rdev;
                const bool onPipe = s.st_ino == pipeStat.st_ino;
                if (closed & (1 << fd)) {
                    if (!onNull) found += name + " not on /dev/null; ";
                    // As on the closed descriptor, the stream's own direction fails.
                    char c = 'x';
                    const ssize_t n = fd == 0 ? read(fd, &c, 1) : write(fd, &c, 1);
                    if (n != -1 || errno != EBADF) found += name + " usable; ";
                } else if (!onPipe) {
                    found += name + " replaced; ";
                }
            }
            const int next = open("/dev/null", O_RDONLY);
            if (next <= 2) found += "a new file took descriptor " + std::to_string(next);
            return found;
        });
        EXPECT_EQ(found, "") << "closed mask " << closed;
    }
}

TEST(ProtectProcess, SecretsLiveInLockedMemoryLeftOutOfCores) {
    const std::string found = InChild([] {
        std::string found;
        ProtectProcess();
        if (!SecretMemoryLocked()) {
            found += "pages not locked (RLIMIT_MEMLOCK " + std::to_string([] {
                         struct rlimit l {};
                         getrlimit(RLIMIT_MEMLOCK, &l);
                         return static_cast<long long>(l.rlim_cur);
                     }()) +
                     "); ";
        }
        SecretBytes secret;
        const SecretBytes copy(secret);
        SecretBytes moved(std::move(secret));
        for (const SecretBytes* s : {&std::as_const(secret), &copy, &std::as_const(moved)}) {
            if (!InSecureMemory(s->data())) found += "a SecretBytes outside the locked heap; ";
        }
        // The kernel's flags of the mapping: lo = locked, dd = left out of core dumps.
        const std::string flags = VmFlagsOf(moved.data());
        if (flags.find(" lo") == std::string::npos) found += "not locked: " + flags + "; ";
        if (flags.find(" dd") == std::string::npos) found += "dumped: " + flags + "; ";

        void* block = SecureAlloc(64);
        if (!InSecureMemory(block)) found += "SecureAlloc outside the locked heap; ";
        SecureFree(block, 64);
        // Larger than the whole heap: the ordinary heap serves it, still zero-filled.
        constexpr std::size_t kHuge = 1 << 20;
        auto* huge = static_cast<unsigned char*>(SecureAlloc(kHuge));
        if (huge == nullptr || InSecureMemory(huge)) found += "no fallback to the heap; ";
        for (std::size_t i = 0; huge != nullptr && i < kHuge; i += 4096) {
            if (huge[i] != 0) found += "fallback not zeroed; ";
        }
        SecureFree(huge, kHuge);
        return found;
    });
    EXPECT_EQ(found, "");
}

// The kernel's count of this process's locked memory, in KiB; -1 when it cannot be read.
long LockedKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A run that reads no secret locks nothing (and has nothing to warn about); the first secret
// sets up the locked heap, of its stated size only.
TEST(ProtectProcess, LocksNothingUntilTheFirstSecretThenOnlyTheHeapsSize) {
    const std::string found = InChild([] {
        std::string found;
        ProtectProcess();
        if (LockedKilobytes() != 0) {
            found += "locked before any secret: " + std::to_string(LockedKilobytes()) + " KiB; ";
        }
        const SecretBytes secret;
        if (!InSecureMemory(secret.data())) found += "the first secret set up no heap; ";
        if (SecretMemoryLocked()) {
            const long expected = static_cast<long>(kSecretMemorySize / 1024);
            if (LockedKilobytes() != expected) {
                found += "locked " + std::to_string(LockedKilobytes()) + " KiB, not " +
                         std::to_string(expected) + "; ";
            }
            if (!SecretMemoryWarning().empty()) found += "a warning although locked; ";
        } else if (SecretMemoryWarning().find("ulimit -l") == std::string::npos) {
            found += "the warning does not name the limit; ";
        }
        return found;
    });
    EXPECT_EQ(found, "");
}

TEST(ProtectProcess, WithoutItSecretsStillWork) {
    // Before the heap exists (a library user that never calls ProtectProcess), SecretBytes
    // comes from the ordinary heap and behaves alike.
    const std::string found = InChild([] {
        std::string found;
        const std::uint8_t pin[] = {'1', '2', '3', '4'};
        SecretBytes secret(pin);
        if (InSecureMemory(secret.data())) found += "locked without ProtectProcess; ";
        if (secret.size() != 4 || secret.data()[3] != '4') found += "wrong content; ";
        return found;
    });
    EXPECT_EQ(found, "");
}

}  // namespace
