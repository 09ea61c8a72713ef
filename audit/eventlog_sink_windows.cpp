// The system's log on Windows: the Application Event Log, source "Tirva Token Manager", whose
// messages are in tirva-events.dll (events.mc). RegisterEventSourceW succeeds for a source
// nobody registered (the events then show "description not found"), so a missing registration
// is looked for first and counts as a failure to record.
#include <windows.h>

#include <vector>

#include "audit/audit.h"
#include "audit/texts.h"
#include "audit/utf16_windows.h"

namespace audit {

namespace {

constexpr wchar_t kSource[] = L"Tirva Token Manager";
constexpr wchar_t kRegistration[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tirva Token Manager";

bool Registered() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistration, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

WORD EventType(int priority) {
    if (priority <= 3) return EVENTLOG_ERROR_TYPE;
    if (priority == 4) return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_INFORMATION_TYPE;
}

// The process's user, so that the Event Viewer shows whose the record is.
std::vector<unsigned char> UserSid() {
    std::vector<unsigned char> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        buffer.clear();
    }
    CloseHandle(token);
    return buffer;
}

class EventLogSink final : public Sink {
public:
    bool Write(const Record& record, std::string& problem) override {
        const auto id = EventId(record.details.action, record.event);
        if (!id) {
            problem = std::string(texts::kEventLog) + texts::kNoEventId;
            return false;
        }
        if (!Registered()) {
            problem = std::string(texts::kEventLog) + texts::kSourceNotRegistered;
            return false;
        }
        HANDLE source = RegisterEventSourceW(nullptr, kSource);
        if (source == nullptr) {
            problem = texts::kEventLog + std::string(texts::kSystemError) +
                      std::to_string(GetLastError());
            return false;
        }
        std::vector<std::wstring> strings;
        for (const std::string& text : EventStrings(record))
            strings.push_back(platform::Wide(text));
        std::vector<LPCWSTR> pointers;
        for (const std::wstring& text : strings) pointers.push_back(text.c_str());
        std::vector<unsigned char> user = UserSid();
        PSID sid = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const BOOL reported =
            ReportEventW(source, EventType(Priority(record)), 0, *id, sid,
                         static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
        const DWORD error = GetLastError();
        DeregisterEventSource(source);
        if (reported) return true;
        problem = texts::kEventLog + std::string(texts::kSystemError) + std::to_string(error);
        return false;
    }
};

}  // namespace

std::unique_ptr<Sink> SystemLogSink() { return std::make_unique<EventLogSink>(); }

}  // namespace audit
