// The system's log on Linux: the journal, through libsystemd's sd_journal_sendv. journald adds
// _UID, _PID and _HOSTNAME of its own, which the sender cannot forge.
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>

#include "audit/audit.h"
#include "audit/texts.h"

namespace audit {

namespace {

std::string Why(int error) {
    switch (error) {
        case ENOENT:        // no socket: no journald
        case ECONNREFUSED:  // a socket and no journald behind it
            return texts::kNoService;
        case EACCES:
        case EPERM:
            return texts::kNoPermission;
        default:
            return texts::kSystemError + std::to_string(error);
    }
}

class JournalSink final : public Sink {
public:
    bool Write(const Record& record, std::string& problem) override {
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
