// The machine policy read from its one path, /etc/tirva/policy.conf, in a private mount
// namespace: the test puts its files there in a layer of its own over /etc that vanishes
// with it; the machine's /etc is never written. Needs root (CAP_SYS_ADMIN).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "policy/policy.h"
#include "policy/texts.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPath[] = "/etc/tirva/policy.conf";

class PolicyPathTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (unshare(CLONE_NEWNS) != 0) {
            skip_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here reaches the machine's namespace.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
        // The layer's own directories live in a tmpfs over /mnt... of this namespace only.
        ASSERT_EQ(mount("policy-test", "/mnt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        fs::create_directories("/mnt/upper");
        fs::create_directories("/mnt/work");
        ASSERT_EQ(mount("policy-test", "/etc", "overlay", 0,
                        "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work"),
                  0)
            << std::strerror(errno);
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        fs::remove_all("/etc/tirva");
    }

    static void Write(const std::string& text) {
        fs::create_directories("/etc/tirva");
        std::ofstream(kPath, std::ios::binary) << text;
    }

    static inline std::string skip_;
};

TEST_F(PolicyPathTest, NoFileGivesTheDefaults) {
    ASSERT_FALSE(fs::exists("/etc/tirva"));
    const policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(reading.policy.origin, kPath);
    EXPECT_EQ(policy::MachinePolicyOrigin(), kPath);
    EXPECT_EQ(reading.policy.audit(), policy::AuditMode::Off);
    EXPECT_EQ(reading.policy[policy::Key::Audit].source, policy::Source::Default);
}

TEST_F(PolicyPathTest, TheFileIsRead) {
    Write("Audit = required\nAuditFile = /var/log/tirva/audit.jsonl\nAudti = on\n");
    const policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(reading.policy.audit(), policy::AuditMode::Required);
    EXPECT_EQ(reading.policy[policy::Key::Audit].source, policy::Source::File);
    EXPECT_EQ(reading.policy.auditFile(), "/var/log/tirva/audit.jsonl");
    ASSERT_EQ(reading.policy.unknown.size(), 1u);
    EXPECT_EQ(reading.policy.unknown[0].name, "Audti");
}

TEST_F(PolicyPathTest, ABrokenFileIsAnErrorNamingIt) {
    Write("Audit = on\nAudit = off\n");
    const policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_EQ(reading.errors.size(), 1u);
    EXPECT_EQ(policy::ErrorText(reading.errors[0]),
              "/etc/tirva/policy.conf, строка 2, ключ Audit: ключ задан повторно; впервые — в "
              "строке 1");
}

// Whatever sits at the path and is not a readable file is an error, never the defaults; a
// FIFO does not hold the reader.
TEST_F(PolicyPathTest, WhatIsNoFileIsAnError) {
    fs::create_directories(kPath);
    policy::Reading reading = policy::ReadMachinePolicy();
    ASSERT_EQ(reading.errors.size(), 1u);
    EXPECT_EQ(reading.errors[0].problem, policy::Problem::Unreadable);
    EXPECT_EQ(reading.errors[0].detail, policy::texts::kIsDirectory);
    EXPECT_EQ(policy::ErrorText(reading.errors[0]),
              std::string("/etc/tirva/policy.conf: не удаётся прочитать: ") +
                  policy::texts::kIsDirectory);

    fs::remove(kPath);
    ASSERT_EQ(mkfifo(kPath, 0644), 0) << std::strerror(errno);
    reading = policy::ReadMachinePolicy();
    ASSERT_EQ(reading.errors.size(), 1u);
    EXPECT_EQ(reading.errors[0].problem, policy::Problem::Unreadable);

    fs::remove(kPath);
    Write(std::string(64 * 1024 + 10, '#'));
    reading = policy::ReadMachinePolicy();
    ASSERT_EQ(reading.errors.size(), 1u);
    EXPECT_EQ(reading.errors[0].problem, policy::Problem::TooLarge);
}

// A policy.conf elsewhere, and variables that might be taken to name one, change nothing.
TEST_F(PolicyPathTest, NothingMovesIt) {
    Write("Audit = on\n");
    const fs::path elsewhere = fs::temp_directory_path() / "policy-path-test.conf";
    std::ofstream(elsewhere) << "Audit = required\n";
    setenv("TIRVA_POLICY", elsewhere.c_str(), 1);
    setenv("TIRVA_POLICY_FILE", elsewhere.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", elsewhere.parent_path().c_str(), 1);
    const policy::Reading reading = policy::ReadMachinePolicy();
    fs::remove(elsewhere);
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(reading.policy.audit(), policy::AuditMode::On);
    EXPECT_EQ(reading.policy.origin, kPath);
}

}  // namespace
