// The machine policy on Linux: the file /etc/tirva/policy.conf, at that path only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "policy/policy.h"
#include "policy/texts.h"

namespace policy {

namespace {

constexpr char kPath[] = "/etc/tirva/policy.conf";
// One byte past the parser's limit, so that a larger file is seen to be larger.
constexpr std::size_t kReadLimit = 64 * 1024 + 1;

std::string Why(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return texts::kNoPermission;
        case EISDIR:
            return texts::kIsDirectory;
        default:
            return texts::kSystemError + std::to_string(error);
    }
}

Reading Unreadable(int error) {
    Reading reading;
    reading.policy.origin = kPath;
    reading.errors.push_back({kPath, 0, {}, Problem::Unreadable, 0, Why(error)});
    return reading;
}

}  // namespace

std::string_view MachinePolicyOrigin() { return kPath; }

Reading ReadMachinePolicy() {
    // O_NONBLOCK: a FIFO put there would otherwise hold the program at open.
    const int fd = open(kPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Reading reading;
            reading.policy.origin = kPath;
            return reading;
        }
        return Unreadable(errno);
    }
    std::string text;
    struct stat status {};
    int error = 0;
    if (fstat(fd, &status) != 0) {
        error = errno;
    } else if (S_ISDIR(status.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
    } else {
        char buffer[4096];
        while (text.size() < kReadLimit) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (error != 0) return Unreadable(error);
    return ParsePolicyFile(text, kPath);
}

}  // namespace policy
