// pcscd stops, under T=0 and T=1: before an operation (nothing can be opened), and in the
// middle of one (at a chosen command, from the simulator's thread, before the token answers).
// Each checks the result and the text the user would see, that nothing stayed open in this
// process, and what the token holds afterwards. pcscd is then started again, as the private
// PC/SC world started it. Run inside scripts/pcsc-world.sh.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "faults.h"
#include "world.h"

extern char** environ;

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr char kSocket[] = "/run/pcscd/pcscd.comm";

bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto end = line.rfind(") ");
    return end != std::string::npos && line.compare(end + 2, 1, "Z") != 0;
}

// The world's pcscd, stopped and started again by the tests.
class Pcscd {
public:
    static Pcscd& Instance() {
        static Pcscd pcscd;
        return pcscd;
    }

    bool Stop() {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (Running(pid_) && std::chrono::steady_clock::now() < deadline) {
            if (ours_) waitpid(pid_, nullptr, WNOHANG);
            std::this_thread::sleep_for(10ms);
        }
        const bool stopped = !Running(pid_);
        if (ours_ && stopped) waitpid(pid_, nullptr, WNOHANG);
        pid_ = 0;
        return stopped;
    }

    // With the command line the world gave it; true once it serves the socket.
    bool Start() {
        if (pid_ > 0) return true;
        std::vector<char*> argv;
        for (std::string& a : arguments_) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = std::string(std::getenv("PCSC_WORLD_DIR")) + "/pcscd-again.log";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        pid_ = pid;
        ours_ = true;
        struct stat st {};
        for (int i = 0; i < 100 && stat(kSocket, &st) != 0; ++i) std::this_thread::sleep_for(50ms);
        return stat(kSocket, &st) == 0;
    }

    pid_t pid() const { return pid_; }

private:
    Pcscd() {
        const char* pid = std::getenv("PCSCD_PID");
        pid_ = pid != nullptr ? std::atoi(pid) : 0;
        std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
        std::string argument;
        while (std::getline(cmdline, argument, '\0')) arguments_.push_back(argument);
    }

    pid_t pid_ = 0;
    bool ours_ = false;  // started here, so reaped here
    std::vector<std::string> arguments_;
};

class PcscdStopTest : public TokenTest, public ::testing::TestWithParam<std::tuple<Token, Op>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Pcscd::Instance().Start()) << "pcscd could not be started again";
        StartToken(std::get<0>(GetParam()));
    }
    void TearDown() override {
        beforeBeginTransaction = nullptr;
        if (bridge_) bridge_->Stop();
        ASSERT_TRUE(Pcscd::Instance().Start());
        e2e::WaitForCard(reader_, false, 10s);
    }
};

TEST_P(PcscdStopTest, BeforeAnOperationNothingIsOpened) {
    const Op op = std::get<1>(GetParam());
    const State before = TokenState();
    const int connections = OpenPcscConnections();
    ASSERT_TRUE(Pcscd::Instance().Stop());

    const Result r = RunOp(op, reader_);

    // Establishing the context fails: the frame reports that as a failed command.
    EXPECT_EQ(r.status, TokenStatus::CommandFailed) << TokenStatusName(r.status);
    EXPECT_EQ(r.text, kCommandFailedText);
    EXPECT_EQ(TokenState(), before);
    ExpectNothingOpen(connections, std::nullopt);
}

// The command at which pcscd stops: the operation's last one, the one that changes the token.
std::uint8_t LastCommand(Op op) {
    switch (op) {
        case Op::TriesUser:
        case Op::TriesAdmin:
            return 0x20;
        case Op::Serial:
            return 0xFE;
        case Op::ChangePin:
        case Op::Unblock:
        case Op::ChangeAdmin:
            return 0x24;
    }
    return 0;
}

TEST_P(PcscdStopTest, DuringAnOperationItFailsAndClosesWhatItCan) {
    const Op op = std::get<1>(GetParam());
    const State before = TokenState();
    const int connections = OpenPcscConnections();
    const std::uint8_t ins = LastCommand(op);
    std::atomic<bool> stopped = false;
    std::atomic<bool> handled = false;  // the simulator has gone on after stopping pcscd
    WithApplet([&](sim::Applet& applet) {
        applet.faults().beforeCommand = [&](const sim::Header& header) {
            if (header[1] != ins || handled) return;
            stopped = Pcscd::Instance().Stop();
            handled = true;
        };
    });

    const Result r = RunOp(op, reader_);
    // The operation may learn of pcscd's end before the simulator has finished stopping it.
    for (int i = 0; i < 1000 && !handled; ++i) std::this_thread::sleep_for(10ms);

    ASSERT_TRUE(stopped) << "pcscd was not stopped";
    // The exchange in flight fails with its daemon: a failed command. The simulator carried
    // the command out all the same: the token holds what it did.
    EXPECT_EQ(r.status, TokenStatus::CommandFailed) << TokenStatusName(r.status);
    EXPECT_EQ(r.text, kCommandFailedText);
    EXPECT_EQ(TokenState(), Done(op, before));
    // A change whose answer never came: the operation says the token may have changed.
    EXPECT_EQ(r.aftermath.mayHaveChanged, ChangesSecrets(op));
    ExpectNothingOpen(connections, std::nullopt);
}

// Stopped after the operation connected, before its transaction: the transaction cannot
// begin. pcsc-lite reports the daemon gone (the user reads that the smart-card service is
// missing) or, when its socket breaks under the call, a communication error (a failed
// command); which one depends on how far the daemon's exit has got.
TEST_P(PcscdStopTest, BetweenTwoCallsItFailsAndClosesWhatItCan) {
    const Op op = std::get<1>(GetParam());
    const State before = TokenState();
    const int connections = OpenPcscConnections();
    bool stopped = false;
    beforeBeginTransaction = [&] { stopped = Pcscd::Instance().Stop(); };

    const Result r = RunOp(op, reader_);

    ASSERT_TRUE(stopped) << "pcscd was not stopped";
    if (r.status == TokenStatus::NoService) {
        EXPECT_EQ(r.text, kNoServiceText);
    } else {
        EXPECT_EQ(r.status, TokenStatus::CommandFailed) << TokenStatusName(r.status);
        EXPECT_EQ(r.text, kCommandFailedText);
    }
    EXPECT_EQ(TokenState(), before);
    ExpectNothingOpen(connections, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, PcscdStopTest,
                         ::testing::Combine(::testing::ValuesIn(kTokens),
                                            ::testing::ValuesIn(kAllOps)),
                         TokenAndOpName);

}  // namespace
}  // namespace faults
