// Cores of tirva-token working with the master key in SoftHSM2, taken with gdb's gcore
// (core_scan.sh) once the HSM was logged out of and finalised and the result waits on a full
// pipe: neither the HSM's PIN nor the token key Kt (with or without its parity) may be found.
// The control, the response code the process is about to write, shows the heap was in the
// core. SoftHSM runs inside the process, so while it is logged in its own copy of the master
// is there by nature; it is not searched for here, and after C_Finalize SoftHSM has wiped it.
// Runs inside scripts/pcsc-world.sh, as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "full_pipe.h"
#include "sim.h"
#include "softhsm_world.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = TIRVA_TOKEN;
const std::string kScan = CORE_SCAN;
const std::string kReader = e2e::kReader0;
const std::string kPin = SoftHsmWorld::kPin;
const std::string kModule = SoftHsmWorld::Module();
constexpr char kSerial[] = "0123456789ABCD";
constexpr std::array<std::uint8_t, 7> kSerialBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
// Kt as the token takes it, and as AES gives it before the parity is set (computed with
// OpenSSL's command line).
constexpr char kKt[] = "BF013B01F149CE38A46768328F0D9E46";
constexpr char kKtRaw[] = "BF013A00F149CE38A56669338F0C9F46";
constexpr char kResponseCode[] = "1C1D F000 DB71 7C5B 72";

using core_test::BlockedInWrite;
using core_test::FullPipe;

pid_t Start(const std::string& input, const FullPipe& out, const std::vector<std::string>& args) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    const bool written =
        write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    const pid_t pid = written ? fork() : -1;
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out.write, STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>(kProgram.c_str()),
                                   const_cast<char*>("--stdin")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kProgram.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    return pid;
}

int Hits(const std::string& report, const std::string& label, const std::string& encoding) {
    const std::regex line("  " + label + ":.* " + encoding + " ([0-9]+)");
    std::smatch m;
    return std::regex_search(report, m, line) ? std::stoi(m[1]) : -1;
}

// Scans the process; `control` must be found as UTF-8, or the core could show nothing.
void ExpectClean(pid_t pid, const std::string& moment, const std::string& control) {
    const std::string command = kScan + " " + std::to_string(pid) + " '" + moment +
                                "' '%Kt=" + kKt + "' '%Kt before parity=" + kKtRaw +
                                "' 'HSM PIN=" + kPin + "' 'control=" + control + "' 2>&1";
    std::string report;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) report += buffer;
    const int exit = WEXITSTATUS(pclose(pipe));
    std::printf("%s", report.c_str());
    EXPECT_NE(exit, 2) << "no core:\n" << report;
    // Counted like a secret: the core holds the text the process is about to write.
    EXPECT_GT(Hits(report, "control", "UTF-8"), 0) << "the core proves nothing:\n" << report;
    for (const char* encoding : {"UTF-16LE", "UTF-8", "WINDOWS-1251"}) {
        EXPECT_EQ(Hits(report, "HSM PIN", encoding), 0) << encoding << "\n" << report;
    }
    EXPECT_EQ(Hits(report, "Kt", "bytes"), 0) << report;
    EXPECT_EQ(Hits(report, "Kt before parity", "bytes"), 0) << report;
}

class HsmCoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new SoftHsmWorld(SoftHsmWorld::DefaultKeys()); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(world_->ok()) << world_->error();
        sim::TokenState state;
        state.serial = kSerialBytes;
        bridge_ = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T1, state));
        ASSERT_TRUE(bridge_->Start(10s));
        ASSERT_TRUE(e2e::WaitForCard(kReader, true, 10s));
    }
    void TearDown() override {
        if (bridge_) bridge_->Stop();
    }
    static void Finish(pid_t pid, const FullPipe& out) {
        out.Drain();
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    static SoftHsmWorld* world_;
    std::unique_ptr<sim::VpcdBridge> bridge_;
};
SoftHsmWorld* HsmCoreTest::world_ = nullptr;

// Kt left the HSM to be written to the token (the derive path, non-sensitive): after the
// change, neither it nor the PIN remains.
TEST_F(HsmCoreTest, NoPinNorKtAfterARotation) {
    FullPipe out;
    ASSERT_GE(out.write, 0);
    const pid_t pid =
        Start(std::string(sim::kFactoryAdminPassword) + "\n" + kPin + "\n", out,
              {"--reader", kReader, "change-admin", "--master-uri",
               SoftHsmWorld::Uri("tirva-master"), "--pkcs11-module", kModule, "--serial", kSerial});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(BlockedInWrite(pid));
    ExpectClean(pid, "after a rotation to the key of the HSM, its result not yet written", kReader);
    Finish(pid, out);
}

// The encrypt-only path holds Kt in locked memory to answer: after the answer, none is left.
TEST_F(HsmCoreTest, NoPinNorKtAfterAnAnswer) {
    for (const char* object : {"tirva-master-enc", "tirva-master"}) {
        FullPipe out;
        ASSERT_GE(out.write, 0);
        const pid_t pid =
            Start(kPin + "\n", out,
                  {"respond", "1603 EBDF 1C8A 2E72 06", "--master-uri", SoftHsmWorld::Uri(object),
                   "--pkcs11-module", kModule, "--serial", kSerial});
        ASSERT_GE(pid, 0);
        ASSERT_TRUE(BlockedInWrite(pid)) << object;
        ExpectClean(pid, std::string("after an answer by ") + object, kResponseCode);
        Finish(pid, out);
    }
}

}  // namespace
