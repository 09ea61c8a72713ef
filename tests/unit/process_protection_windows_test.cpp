// Windows: after ProtectProcess, another process of the same user may see the program run,
// wait for it and end it, but neither read its memory nor debug it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "secrets/secure_memory.h"

namespace {

// The test passes this text to a second copy of its own executable, and main looks for it in
// argv[1] alone, so it has to be the first argument. The command line in the test spells it out
// again as wide text; change both together.
constexpr char kChildFlag[] = "--protected-child";

struct Child {
    PROCESS_INFORMATION info{};
    // Runs also when a failed ASSERT leaves the test early, so the child does not sleep on. A null
    // hProcess means no process was created; the result of ending it is ignored, since the test
    // may have ended it already.
    ~Child() {
        if (info.hProcess == nullptr) return;
        TerminateProcess(info.hProcess, 0);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
};

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != nullptr) CloseHandle(h);
    }
};

TEST(ProtectProcess, RefusesOtherProcessesTheMemoryButNotWaitingOrEnding) {
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --protected-child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Child child;
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child.info));
    // The child says it is protected by creating a named event.
    const std::wstring name = L"TirvaProtected-" + std::to_wstring(child.info.dwProcessId);
    // Up to 200 tries 50 ms apart, about 10 seconds, for the child to protect itself and create
    // the event.
    HANDLE ready = nullptr;
    for (int i = 0; i < 200 && ready == nullptr; ++i) {
        ready = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (ready == nullptr) Sleep(50);
    }
    ASSERT_NE(ready, nullptr) << "the child did not start";
    Handle readyHandle(ready);

    const DWORD pid = child.info.dwProcessId;
    Handle reader(OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid));
    EXPECT_EQ(reader.h, nullptr) << "its memory can be read";
    if (reader.h == nullptr) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    Handle debugger(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
    EXPECT_EQ(debugger.h, nullptr) << "it can be debugged";
    Handle writer(OpenProcess(PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE, pid));
    EXPECT_EQ(writer.h, nullptr) << "its memory can be written";

    Handle watcher(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    EXPECT_NE(watcher.h, nullptr) << "it cannot be seen or waited for";
    Handle ender(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    ASSERT_NE(ender.h, nullptr) << "it cannot be ended";
    // Termination is asynchronous, hence the wait on the handle's SYNCHRONIZE right.
    EXPECT_TRUE(TerminateProcess(ender.h, 3));
    EXPECT_EQ(WaitForSingleObject(ender.h, 10000), WAIT_OBJECT_0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) {
        // Protection comes before the event, or the parent could try its handles on a still open
        // process.
        ProtectProcess();
        const std::wstring name = L"TirvaProtected-" + std::to_wstring(GetCurrentProcessId());
        HANDLE ready = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
        // The event's name lasts only while a handle to it is open, so the child keeps it during
        // the sleep.
        Sleep(30000);  // until the test ends it
        if (ready != nullptr) CloseHandle(ready);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
