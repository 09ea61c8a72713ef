// The Windows platform of the policy and the audit record, under Wine in the Windows test
// world (a fresh prefix of its own): the registry key's values as Group Policy writes them,
// the Event Log sink's look for the source's registration, and the audit file. It writes
// HKLM, so it runs under Wine only, never on a Windows machine.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "audit/audit.h"
#include "audit/texts.h"
#include "policy/policy.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Tirva\\TokenManager";
constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tirva Token Manager";

// Wine's ntdll exports wine_get_version and that of Windows does not. The handle is not released,
// because GetModuleHandleW does not add a reference.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsTest : public testing::Test {
protected:
    // The skip returns from SetUp before anything is deleted, and gtest then leaves out the test's
    // body. Under Wine both keys are removed, so that no test sees values left by an earlier one;
    // a key that does not exist is no problem, so the results are ignored.
    void SetUp() override {
        if (!UnderWine()) GTEST_SKIP() << "writes HKLM: runs under Wine only";
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSourceKey);
    }

    // The caller closes the key. EXPECT is used because ASSERT needs a function returning void; if
    // the creation fails, null is returned.
    static HKEY Create(const wchar_t* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    // The size is in bytes and includes the closing null: "on" takes (2 + 1) * 2 = 6 bytes.
    static void SetString(HKEY key, const wchar_t* name, const std::wstring& text,
                          DWORD type = REG_SZ) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

// A missing key is no error: the reading succeeds, and its origin still names the place that was
// looked at.
TEST_F(WindowsTest, NoKeyGivesTheDefaults) {
    const policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(reading.policy.origin, "HKLM\\SOFTWARE\\Policies\\Tirva\\TokenManager");
    EXPECT_EQ(reading.policy[policy::Key::Audit].source, policy::Source::Default);
}

// Covers how values are read: blanks around the path are trimmed, and names that are not known, a
// misspelt one or one in the wrong case, are collected without failing the reading. The language
// therefore keeps its default.
TEST_F(WindowsTest, TheKeysValues) {
    HKEY key = Create(kPolicyKey);
    SetString(key, L"Audit", L"required");
    SetString(key, L"AuditFile", L" C:\\Журнал\\audit.jsonl ");
    SetString(key, L"Audti", L"on");
    SetString(key, L"language", L"ru");  // names are case-sensitive, as in the file
    policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_TRUE(reading.ok()) << policy::ErrorText(reading.errors[0]);
    EXPECT_EQ(reading.policy.audit(), policy::AuditMode::Required);
    EXPECT_EQ(reading.policy[policy::Key::Audit].source, policy::Source::Registry);
    EXPECT_EQ(reading.policy.auditFile(), "C:\\Журнал\\audit.jsonl");
    EXPECT_EQ(reading.policy.language(), policy::LanguageChoice::System);
    std::vector<std::string> unknown;
    for (const auto& u : reading.policy.unknown) unknown.push_back(u.name);
    // The registry promises no order when values are listed, so the names are sorted before they
    // are compared.
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown, (std::vector<std::string>{"Audti", "language"}));

    // Another type than REG_SZ is an error naming the value, REG_EXPAND_SZ included.
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"TypedMaster", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                             sizeof one),
              ERROR_SUCCESS);
    SetString(key, L"Pkcs11Module", L"%ProgramFiles%\\hsm.dll", REG_EXPAND_SZ);
    reading = policy::ReadMachinePolicy();
    // Two errors from one reading: it goes on after the first bad value. The unknown names from
    // before are still in the key and add none.
    ASSERT_EQ(reading.errors.size(), 2u);
    for (const policy::PolicyError& error : reading.errors) {
        EXPECT_EQ(error.problem, policy::Problem::NotAString) << error.key;
    }
    EXPECT_NE(policy::ErrorText(reading.errors[0]).find("значение "), std::string::npos);
    RegCloseKey(key);
}

// The time and the identity are left at their defaults, so each call gives the same record. The
// file test relies on this when it works out the expected line from a new sample.
audit::Record Sample() {
    audit::Record record;
    record.event = audit::Event::Outcome;
    record.operation = "00010203-0405-4607-8809-0a0b0c0d0e0f";
    record.details.action = audit::Action::ChangePin;
    record.details.reader = "Считыватель";
    record.result = audit::Result{};
    return record;
}

TEST_F(WindowsTest, TheEventLogNeedsTheSourcesRegistration) {
    // One sink serves both writes: it fails before the source's key exists and succeeds after, so
    // the registration is looked up when writing and not once at creation.
    const auto sink = audit::SystemLogSink();
    std::string problem;
    EXPECT_FALSE(sink->Write(Sample(), problem));
    EXPECT_EQ(problem, std::string(audit::texts::kEventLog) + audit::texts::kSourceNotRegistered);
    HKEY key = Create(kSourceKey);
    SetString(key, L"EventMessageFile", L"C:\\Program Files\\Tirva\\tirva-events.dll");
    RegCloseKey(key);
    problem.clear();
    EXPECT_TRUE(sink->Write(Sample(), problem)) << problem;
}

TEST_F(WindowsTest, TheAuditFile) {
    const fs::path dir = fs::temp_directory_path() / "tirva-audit-test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "журнал.jsonl";
    // The sink takes its path as UTF-8 in a std::string, while u8string gives char8_t, hence the
    // copy. The Cyrillic file name would show a conversion through the ANSI code page.
    const auto utf8 = [](const fs::path& p) {
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    };
    std::string problem;
    // The sink does not create a missing file: it fails with a problem saying so and leaves the
    // directory as it was.
    EXPECT_FALSE(audit::FileSink(utf8(path))->Write(Sample(), problem));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(problem.find(audit::texts::kNoFile), std::string::npos) << problem;

    // The temporary stream is closed at the end of this statement, before the sink opens the file.
    std::ofstream(path, std::ios::binary) << "{}\n";
    const auto sink = audit::FileSink(utf8(path));
    ASSERT_TRUE(sink->Write(Sample(), problem)) << problem;
    ASSERT_TRUE(sink->Write(Sample(), problem)) << problem;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);  // closed before the file is removed
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string line = audit::RecordJson(Sample()) + "\n";
    // The first line is still there, so records are appended, and each ends in a bare line feed.
    // Both streams here are binary, so a carriage return written by the sink would show.
    EXPECT_EQ(text, "{}\n" + line + line);

    // A directory exists but is not a file to append to, so the write has to fail here as well.
    EXPECT_FALSE(audit::FileSink(utf8(dir))->Write(Sample(), problem));
    fs::remove_all(dir);
}

// The uid is the user's SID in text form, which begins with S-1-, so it is marked as not a number
// and JSON quotes it.
TEST_F(WindowsTest, WhoRecords) {
    const audit::Identity identity = audit::SystemEnvironment().identity;
    EXPECT_FALSE(identity.host.empty());
    EXPECT_FALSE(identity.user.empty());
    EXPECT_TRUE(identity.uid.starts_with("S-1-")) << identity.uid;
    EXPECT_FALSE(identity.uidIsNumber);
}

}  // namespace
