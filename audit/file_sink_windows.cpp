// The audit file on Windows: the administrator's file, opened for each record with
// OPEN_EXISTING (never created) and append-only access, one line in one WriteFile, and
// FlushFileBuffers before the operation goes on.
#include <windows.h>

#include "audit/audit.h"
#include "audit/texts.h"
#include "audit/utf16_windows.h"
#include "policy/json.h"

namespace audit {

namespace {

std::string Why(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return texts::kNoFile;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return texts::kNoPermission;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return texts::kNoSpace;
        default:
            return texts::kSystemError + std::to_string(error);
    }
}

class FileSinkWindows final : public Sink {
public:
    explicit FileSinkWindows(std::string path) : path_(std::move(path)) {}

    bool Write(const Record& record, std::string& problem) override {
        const std::string line = RecordJson(record) + "\n";
        const auto failed = [&](const std::string& why) {
            problem = texts::kFile + json::Printable(path_) + ": " + why;
            return false;
        };
        // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file.
        HANDLE file = CreateFileW(platform::Wide(path_).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return failed(Why(GetLastError()));
        DWORD error = 0;
        bool whole = true;
        if (GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            return failed(texts::kNotRegular);
        }
        DWORD written = 0;
        if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
            error = GetLastError();
        } else if (written != line.size()) {
            whole = false;
        } else if (!FlushFileBuffers(file)) {
            error = GetLastError();
        }
        CloseHandle(file);
        if (!whole) return failed(texts::kShortWrite);
        if (error != 0) return failed(Why(error));
        return true;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<Sink> FileSink(std::string path) {
    return std::make_unique<FileSinkWindows>(std::move(path));
}

}  // namespace audit
