// The audit file on Linux: the administrator's file, opened for each record without O_CREAT,
// one line appended by one write(2), and fdatasync(2) before the operation goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/audit.h"
#include "audit/texts.h"
#include "policy/json.h"

namespace audit {

namespace {

std::string Why(int error) {
    switch (error) {
        case ENOENT:
            return texts::kNoFile;
        case EACCES:
        case EPERM:
        case EROFS:
            return texts::kNoPermission;
        case ENOSPC:
        case EDQUOT:
            return texts::kNoSpace;
        case ENXIO:  // a FIFO nobody reads
        case EISDIR:
            return texts::kNotRegular;
        default:
            return texts::kSystemError + std::to_string(error);
    }
}

class FileSinkPosix final : public Sink {
public:
    explicit FileSinkPosix(std::string path) : path_(std::move(path)) {}

    bool Write(const Record& record, std::string& problem) override {
        const std::string line = RecordJson(record) + "\n";
        const auto failed = [&](const std::string& why) {
            problem = texts::kFile + json::Printable(path_) + ": " + why;
            return false;
        };
        // O_NONBLOCK: a FIFO put in its place would otherwise hold the program at open.
        const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return failed(Why(errno));
        struct stat status {};
        int error = 0;
        bool regular = true;
        if (fstat(fd, &status) != 0) {
            error = errno;
        } else if (!S_ISREG(status.st_mode)) {
            regular = false;
        } else {
            ssize_t written;
            do {
                written = write(fd, line.data(), line.size());
            } while (written < 0 && errno == EINTR);
            if (written < 0) {
                error = errno;
            } else if (static_cast<std::size_t>(written) != line.size()) {
                close(fd);
                return failed(texts::kShortWrite);
            } else if (fdatasync(fd) != 0) {
                error = errno;
            }
        }
        if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
        if (!regular) return failed(texts::kNotRegular);
        if (error != 0) return failed(Why(error));
        return true;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<Sink> FileSink(std::string path) {
    return std::make_unique<FileSinkPosix>(std::move(path));
}

}  // namespace audit
