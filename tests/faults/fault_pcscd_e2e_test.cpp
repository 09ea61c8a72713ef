// pcscd stops, under T=0 and T=1: before an operation (nothing can be opened), and in the
// middle of one (at a chosen command, from the simulator's thread, before the token answers).
// Each checks the result and the text the user would see, that nothing stayed open in this
// process, and what the token holds afterwards. pcscd is then started again, as the private
// PC/SC world started it. Run inside scripts/pcsc-world.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "faults.h"
#include "world.h"

extern char** environ;

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr char kSocket[] = "/run/pcscd/pcscd.comm";

// Waits until the process has ended entirely: every thread, not only the main one. pcscd
// exits from its signal thread; its main thread is a zombie at once, but the others (and with
// them the process's descriptors: its socket, vpcd's listening ports) may live on for a
// moment on a busy machine, and a pcscd started in that moment cannot open vpcd's ports.
// pidfd_open's descriptor becomes readable only when the whole thread group is gone.
bool WaitForEnd(int pidfd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc == 1) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

// True when pcscd accepts a connection on its socket: a socket file left by a pcscd that did
// not clean up does not count.
bool Serving() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    const bool serving =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return serving;
}

// True when something in this (the world's) network namespace listens on the TCP port:
// vpcd opens its readers' ports when pcscd loads it, before pcscd opens its socket.
bool Listening(std::uint16_t port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(suffix)) return true;  // 0A: TCP_LISTEN
    }
    return false;
}

// The world's pcscd, stopped and started again by the tests.
class Pcscd {
public:
    static Pcscd& Instance() {
        static Pcscd pcscd;
        return pcscd;
    }

    // SIGTERM, and true once the process has ended within 5 s. One that has not is killed
    // (and false returned): a pcscd left behind would keep vpcd's ports from the next one.
    bool Stop() {
        if (pid_ <= 0) return true;
        // (glibc 2.36's pidfd_open is not declared for C++.)
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {  // long gone, and reaped
            pid_ = 0;
            return errno == ESRCH;
        }
        kill(pid_, SIGTERM);
        const bool stopped = WaitForEnd(pidfd, 5s);
        if (!stopped) {
            kill(pid_, SIGKILL);
            WaitForEnd(pidfd, 5s);
        }
        const bool ended = stopped || WaitForEnd(pidfd, 0ms);
        close(pidfd);
        if (ours_) waitpid(pid_, nullptr, ended ? 0 : WNOHANG);
        pid_ = 0;
        return stopped;
    }

    // With the command line the world gave it; true once it serves the socket with vpcd's
    // readers open. Otherwise false, with the reason in problem(), and nothing left running.
    bool Start() {
        if (pid_ > 0) return true;
        problem_.clear();
        std::vector<char*> argv;
        for (std::string& a : arguments_) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            problem_ = std::string("cannot run pcscd: ") + std::strerror(rc);
            return false;
        }
        pid_ = pid;
        ours_ = true;
        for (int i = 0; i < 200 && !Serving(); ++i) std::this_thread::sleep_for(50ms);
        if (!Serving()) {
            problem_ = "pcscd does not serve its socket" + PcscdLogTail();
        } else {
            for (const Token& token : kTokens) {
                if (!Listening(token.port)) {
                    problem_ = "vpcd's port " + std::to_string(token.port) +
                               " is not open: pcscd has no reader for the token" + PcscdLogTail();
                    break;
                }
            }
        }
        if (problem_.empty()) return true;
        Stop();  // so that the next test starts one afresh
        return false;
    }

    const std::string& problem() const { return problem_; }

private:
    Pcscd() {
        const char* pid = std::getenv("PCSCD_PID");
        pid_ = pid != nullptr ? std::atoi(pid) : 0;
        std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
        std::string argument;
        while (std::getline(cmdline, argument, '\0')) arguments_.push_back(argument);
        const char* world = std::getenv("PCSC_WORLD_DIR");
        log_ = std::string(world != nullptr ? world : "/tmp") + "/pcscd-again.log";
    }

    pid_t pid_ = 0;
    bool ours_ = false;  // started here, so reaped here
    std::vector<std::string> arguments_;
    std::string log_;
    std::string problem_;
};

class PcscdStopTest : public TokenTest, public ::testing::TestWithParam<std::tuple<Token, Op>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Pcscd::Instance().Start())
            << "pcscd could not be started again: " << Pcscd::Instance().problem();
        StartToken(std::get<0>(GetParam()));
    }
    void TearDown() override {
        beforeBeginTransaction = nullptr;
        if (bridge_) bridge_->Stop();
        ASSERT_TRUE(Pcscd::Instance().Start())
            << "pcscd could not be started again: " << Pcscd::Instance().problem();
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
