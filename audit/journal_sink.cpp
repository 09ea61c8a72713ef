// The system's log on Linux: the journal, through libsystemd's sd_journal_sendv. journald adds
// _UID, _PID and _HOSTNAME of its own, which the sender cannot forge.
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>

#include "audit/audit.h"
#include "audit/texts.h"

namespace audit {

namespace {

std::string Why(int error) {
    switch (error) {
        case ENOENT:        // the socket went in between
        case ECONNREFUSED:  // a socket and no journald behind it
            return texts::kNoService;
        case EACCES:
        case EPERM:
            return texts::kNoPermission;
        default:
            return texts::kSystemError + std::to_string(error);
    }
}

// journald's socket; the path is libsystemd's own, fixed.
constexpr char kSocket[] = "/run/systemd/journal/socket";

class JournalSink final : public Sink {
public:
    bool Write(const Record& record, std::string& problem) override {
        // sd_journal_sendv reports success when there is no socket at all ("fail silently if
        // the journal is not available"): a record nobody takes must not count as recorded.
        struct stat status {};
        if (stat(kSocket, &status) != 0 || !S_ISSOCK(status.st_mode)) {
            problem = std::string(texts::kJournal) + texts::kNoService;
            return false;
        }
        const std::vector<std::string> fields = JournalFields(record);
        std::vector<iovec> vector;
        vector.reserve(fields.size());
        for (const std::string& field : fields) {
            vector.push_back({const_cast<char*>(field.data()), field.size()});
        }
        const int result = sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
        if (result >= 0) return true;
        problem = texts::kJournal + Why(-result);
        return false;
    }
};

}  // namespace

std::unique_ptr<Sink> SystemLogSink() { return std::make_unique<JournalSink>(); }

}  // namespace audit
