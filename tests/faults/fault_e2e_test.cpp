// Faults on the real stack (pcscd, its vpcd driver, the virtual token), under T=0 and T=1:
//   - the token vanishes in the middle of an operation (the simulator drops its link at a
//     chosen command, before or after carrying it out, so pcscd sees the card removed);
//   - the token answers one byte, or 258 bytes and more;
//   - another program holds the card's transaction when an operation starts, then releases
//     it, leaving the card as it is or resetting it (the operation rides the reset out);
//   - another program keeps a connection to the card: the secret operations, which need it
//     to themselves, give up and say so, having sent nothing.
// Each checks the result and the text the user would see, that nothing stayed open, and
// what the token holds afterwards. Run inside scripts/pcsc-world.sh.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "faults.h"

extern char** environ;

namespace faults {
namespace {

using namespace std::chrono_literals;

std::string Hex(std::uint8_t b) { return FormatHex({&b, 1}); }

// ---- The token fails to answer, or answers what no token should -------------------------

struct AnswerFault {
    std::string name;
    Op op;
    std::function<void(sim::Faults&)> inject;
    TokenStatus status;
    const char* text;                    // what the status line says of it
    std::function<State(State)> effect;  // what the token holds afterwards
    bool t0Only = false;                 // the command exists under T=0 only (GET RESPONSE)
    bool vanishes = false;               // the token is gone afterwards
    bool mayHaveChanged = false;  // a changing command went unanswered: the outcome is unknown
};

State Unchanged(State s) { return s; }

constexpr std::uint8_t kSelect = 0xA4, kVerify = 0x20, kChallenge = 0x84, kAuthenticate = 0x82,
                       kChange = 0x24, kReset = 0x2C, kSerial = 0xFE, kGetResponse = 0xC0;

// CHANGE REFERENCE DATA and RESET RETRY COUNTER change the token; the others do not.
bool Changes(std::uint8_t ins) { return ins == kChange || ins == kReset; }

AnswerFault Vanish(Op op, std::uint8_t ins, std::function<State(State)> effect,
                   bool t0Only = false) {
    // vpcd reports the vanished card's answer as a success of no bytes: a failed command.
    // The token did not carry it out, but the tool cannot know: a change may have happened.
    return {std::string(Name(op)) + "VanishesAt" + Hex(ins),
            op,
            [ins](sim::Faults& f) { f.dropOnIns = ins; },
            TokenStatus::CommandFailed,
            kCommandFailedText,
            std::move(effect),
            t0Only,
            true,
            Changes(ins)};
}

// The token carries the change out and vanishes before its answer goes back.
AnswerFault VanishAfter(Op op, std::uint8_t ins, std::function<State(State)> effect) {
    return {std::string(Name(op)) + "VanishesAfter" + Hex(ins),
            op,
            [ins](sim::Faults& f) { f.dropAfterIns = ins; },
            TokenStatus::CommandFailed,
            kCommandFailedText,
            std::move(effect),
            false,
            true,
            true};
}

State ChangedPin(State s) { return Done(Op::ChangePin, s); }
State UnblockedAndSet(State s) { return Done(Op::Unblock, s); }
State ChangedAdmin(State s) { return Done(Op::ChangeAdmin, s); }

AnswerFault Answer(Op op, std::uint8_t ins, Bytes answer, TokenStatus status, const char* text,
                   std::function<State(State)> effect, bool t0Only = false) {
    // An answer without a status word to a changing command tells nothing of its outcome.
    const bool unknown = Changes(ins) && answer.size() < 2;
    return {
        std::string(Name(op)) + "Answers" + std::to_string(answer.size()) + "BytesTo" + Hex(ins),
        op,
        [ins, answer](sim::Faults& f) {
            f.rawAnswer = {ins, answer};
        },
        status,
        text,
        std::move(effect),
        t0Only,
        false,
        unknown};
}

Bytes Data(std::size_t n) {
    Bytes b(n - 2, 0x11);
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}

const std::vector<AnswerFault>& AnswerFaults() {
    static const std::vector<AnswerFault> all = {
        // The card vanishes before it answers the command (the command is not carried out).
        Vanish(Op::TriesUser, kSelect, Unchanged),
        Vanish(Op::TriesUser, kVerify, Unchanged),
        Vanish(Op::Serial, kSerial, Unchanged),
        Vanish(Op::Serial, kGetResponse, Unchanged, true),
        Vanish(Op::ChangePin, kVerify, Unchanged),
        Vanish(Op::ChangePin, kChange, UserVerified),
        Vanish(Op::Unblock, kChallenge, Unchanged),
        Vanish(Op::Unblock, kGetResponse, Unchanged, true),
        Vanish(Op::Unblock, kAuthenticate, Unchanged),
        Vanish(Op::Unblock, kReset, AdminAuthenticated),
        Vanish(Op::Unblock, kChange, CounterReset),
        Vanish(Op::ChangeAdmin, kAuthenticate, Unchanged),
        Vanish(Op::ChangeAdmin, kChange, AdminAuthenticated),
        // The card vanishes after carrying the change out, before its answer comes back.
        VanishAfter(Op::ChangePin, kChange, ChangedPin),
        VanishAfter(Op::Unblock, kReset, CounterReset),
        VanishAfter(Op::Unblock, kChange, UnblockedAndSet),
        VanishAfter(Op::ChangeAdmin, kChange, ChangedAdmin),
        // One byte: no status word.
        Answer(Op::Serial, kSerial, {0x90}, TokenStatus::CommandFailed, kCommandFailedText,
               Unchanged),
        Answer(Op::ChangePin, kVerify, {0x63}, TokenStatus::CommandFailed, kCommandFailedText,
               Unchanged),
        Answer(Op::Unblock, kReset, {0x90}, TokenStatus::CommandFailed, kCommandFailedText,
               AdminAuthenticated),
        // 256 data bytes and 9000 fill the 258-byte buffer: more data than asked for.
        Answer(Op::Serial, kSerial, Data(258), TokenStatus::InvalidParameter, kInvalidParameterText,
               Unchanged),
        Answer(Op::Serial, kGetResponse, Data(258), TokenStatus::InvalidParameter,
               kInvalidParameterText, Unchanged, true),
        Answer(Op::Unblock, kChallenge, Data(258), TokenStatus::InvalidParameter,
               kInvalidParameterText, Unchanged),
        // More than the buffer holds: pcscd refuses to deliver it.
        Answer(Op::Serial, kSerial, Data(259), TokenStatus::BufferTooSmall, kBufferTooSmallText,
               Unchanged),
        Answer(Op::ChangePin, kVerify, Data(300), TokenStatus::BufferTooSmall, kBufferTooSmallText,
               Unchanged),
        Answer(Op::Unblock, kChallenge, Data(1000), TokenStatus::BufferTooSmall,
               kBufferTooSmallText, Unchanged),
    };
    return all;
}

class AnswerFaultTest : public TokenTest,
                        public ::testing::TestWithParam<std::tuple<Token, AnswerFault>> {
protected:
    void SetUp() override {
        if (std::get<1>(GetParam()).t0Only &&
            std::get<0>(GetParam()).protocol != sim::Protocol::T0) {
            GTEST_SKIP() << "no GET RESPONSE under T=1";
        }
        StartToken(std::get<0>(GetParam()));
    }
    void TearDown() override { StopToken(); }
};

TEST_P(AnswerFaultTest, FailsClosesEverythingAndLeavesWhatTheTokenDidBeforeIt) {
    const AnswerFault& fault = std::get<1>(GetParam());
    const State before = TokenState();
    WithApplet([&](sim::Applet& applet) { fault.inject(applet.faults()); });
    const int connections = OpenPcscConnections();

    const Result r = RunOp(fault.op, reader_);

    EXPECT_EQ(r.status, fault.status) << TokenStatusName(r.status);
    EXPECT_EQ(r.text, fault.text);
    EXPECT_EQ(r.aftermath.mayHaveChanged, fault.mayHaveChanged);
    if (fault.op == Op::Serial) {
        SerialNumber untouched;
        untouched.fill(kSentinel);
        EXPECT_EQ(r.serial, untouched) << "the serial number was written";
    }
    if (fault.op == Op::TriesUser) {
        EXPECT_EQ(r.count, 0u);
    }
    EXPECT_EQ(TokenState(), fault.effect(before));

    // The token, put back if it vanished, works again for the next operation.
    WithApplet([](sim::Applet& applet) { applet.faults() = {}; });
    if (fault.vanishes) ReinsertToken();
    ExpectNothingOpen(connections, reader_);
    EXPECT_EQ(RunOp(Op::Serial, reader_).status, TokenStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, AnswerFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kTokens),
                                            ::testing::ValuesIn(AnswerFaults())),
                         [](const auto& info) {
                             return std::string(Name(std::get<0>(info.param).protocol)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- Another program holds the card's transaction, or resets the card ------------------

// fault_other_client, started with `arguments` after the reader name.
class OtherClient {
public:
    // For hold-leave and hold-reset: true once it holds the transaction.
    bool Start(const std::string& reader, std::vector<std::string> arguments) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        arguments.insert(arguments.begin(), {FAULT_OTHER_CLIENT, reader});
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, FAULT_OTHER_CLIENT, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << FAULT_OTHER_CLIENT << ": " << std::strerror(rc);
            close(out[0]);
            pid_ = -1;
            return false;
        }
        char said[8] = {};
        const ssize_t n = read(out[0], said, sizeof said - 1);  // "held\n", or EOF when done
        close(out[0]);
        return n > 0 && std::string(said).starts_with("held");
    }
    // Its exit status.
    int Wait() {
        if (pid_ < 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~OtherClient() { Wait(); }

private:
    pid_t pid_ = -1;
};

class OtherProgramTest : public TokenTest, public ::testing::TestWithParam<std::tuple<Token, Op>> {
protected:
    void SetUp() override {
        StartToken(std::get<0>(GetParam()));
        reconnects = 0;
    }
    void TearDown() override {
        beforeBeginTransaction = nullptr;
        StopToken();
    }

    // The operation, started while the other program holds the transaction for `hold`; it
    // then ends it with `how` (hold-leave or hold-reset).
    Result RunWhileHeld(const char* how, std::chrono::milliseconds hold,
                        std::chrono::milliseconds* waited) {
        OtherClient other;
        EXPECT_TRUE(other.Start(reader_, {how, std::to_string(hold.count())}))
            << "the other program got no hold";
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunOp(std::get<1>(GetParam()), reader_);
        *waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(other.Wait(), 0) << "the other program failed";
        return r;
    }
};

constexpr auto kHold = 800ms;

// pcscd makes the operation's connection wait while another program holds the transaction,
// so the operation starts on the card as the other program left it, reset or not.
TEST_P(OtherProgramTest, WaitsWhileAnotherProgramHoldsTheTransaction) {
    for (const char* how : {"hold-leave", "hold-reset"}) {
        SCOPED_TRACE(how);
        const Op op = std::get<1>(GetParam());
        const State before = TokenState();
        const int connections = OpenPcscConnections();
        std::chrono::milliseconds waited{};

        const Result r = RunWhileHeld(how, kHold, &waited);

        EXPECT_EQ(r.status, TokenStatus::Ok) << TokenStatusName(r.status) << ": " << r.text;
        EXPECT_GE(waited, kHold - 100ms) << "the operation did not wait for the transaction";
        EXPECT_EQ(TokenState(), Done(op, before));
        ExpectNothingOpen(connections, reader_);
        if (op == Op::ChangeAdmin || op == Op::ChangePin || op == Op::Unblock) break;  // done once
    }
    EXPECT_EQ(reconnects, 0) << "nothing reset the card under the connection";
}

// The other program tries to reset the card after the operation connected and before its
// transaction begins. A read-only operation shares the card: the begin reports the reset,
// the operation reconnects and goes on. A secret operation holds it alone: the other
// program cannot even connect, and the operation goes on undisturbed.
TEST_P(OtherProgramTest, RidesOutAResetJustBeforeItsTransaction) {
    const Op op = std::get<1>(GetParam());
    const State before = TokenState();
    const int connections = OpenPcscConnections();
    int otherStatus = -1;
    beforeBeginTransaction = [&] {
        OtherClient other;
        other.Start(reader_, {"reset"});
        otherStatus = other.Wait();
    };
    WithApplet([](sim::Applet& applet) { applet.ClearLog(); });

    const Result r = RunOp(op, reader_);

    EXPECT_EQ(r.status, TokenStatus::Ok) << TokenStatusName(r.status) << ": " << r.text;
    if (ChangesSecrets(op)) {
        EXPECT_EQ(otherStatus, 1) << "the other program connected to a card held exclusively";
        EXPECT_EQ(reconnects, 0) << "the card was reset under an exclusive connection";
    } else {
        EXPECT_EQ(otherStatus, 0) << "the other program could not reset the card";
        EXPECT_GT(reconnects, 0) << "the reset was not seen: the recovery did not run";
    }
    EXPECT_EQ(TokenState(), Done(op, before));
    if (op == Op::Serial) {
        EXPECT_EQ(r.serial, sim::kFactorySerial);
    }
    if (op == Op::TriesUser) {
        EXPECT_EQ(r.count, static_cast<std::uint32_t>(before.userTries));
    }
    ExpectNothingOpen(connections, reader_);
}

// Another program keeps a connection to the card, without a transaction, for longer than the
// secret operations wait for it. They need the card to themselves: each gives up after about
// two seconds, says that another program has the token, and has sent nothing. The read-only
// operations share the card and go through.
class KeptCardTest : public TokenTest, public ::testing::TestWithParam<Token> {
protected:
    void SetUp() override { StartToken(GetParam()); }
    void TearDown() override { StopToken(); }
};

TEST_P(KeptCardTest, SecretOperationsGiveUpWithNothingSentReadOnlyOnesGoThrough) {
    const State before = TokenState();
    const int connections = OpenPcscConnections();
    WithApplet([](sim::Applet& applet) { applet.ClearLog(); });
    OtherClient other;
    ASSERT_TRUE(other.Start(reader_, {"keep", "9000"})) << "the other program got no connection";

    for (Op op : {Op::ChangePin, Op::Unblock, Op::ChangeAdmin}) {
        SCOPED_TRACE(Name(op));
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunOp(op, reader_);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, TokenStatus::CommandFailed) << TokenStatusName(r.status);
        EXPECT_TRUE(r.aftermath.cardInUse);
        EXPECT_FALSE(r.aftermath.mayHaveChanged);
        EXPECT_GE(waited, 1900ms) << "gave up before the two seconds";
        EXPECT_LT(waited, 2900ms) << "waited on, past the two seconds";
        EXPECT_EQ(SharedPcscContext, 0);
    }
    EXPECT_EQ(bridge_->With([](sim::Applet& applet) { return applet.log().size(); }), 0u)
        << "a command reached the token";
    EXPECT_EQ(TokenState(), before);

    for (Op op : {Op::TriesUser, Op::TriesAdmin, Op::Serial}) {
        SCOPED_TRACE(Name(op));
        EXPECT_EQ(RunOp(op, reader_).status, TokenStatus::Ok);
    }
    EXPECT_EQ(other.Wait(), 0) << "the other program failed";
    ExpectNothingOpen(connections, reader_);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, KeptCardTest, ::testing::ValuesIn(kTokens),
                         [](const auto& info) { return Name(info.param.protocol); });

INSTANTIATE_TEST_SUITE_P(BothProtocols, OtherProgramTest,
                         ::testing::Combine(::testing::ValuesIn(kTokens),
                                            ::testing::ValuesIn(kAllOps)),
                         TokenAndOpName);

}  // namespace
}  // namespace faults
