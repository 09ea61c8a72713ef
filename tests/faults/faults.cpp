/*
 * Drives single operations against a simulated token and gives the fault tests what they need to
 * judge them. A fixture starts a VpcdBridge holding a token in a known state, RunOp performs an
 * operation with fixed secrets, and the test compares TokenState with Done or with one of the
 * partial states. RunOp and Done draw on the same new-secret constants, so both must change
 * together. Two SCard functions defined here stand in front of pcsc-lite's and share reconnects
 * and beforeBeginTransaction with the tests. The connection count has to be taken before the
 * operation, because ExpectNothingOpen compares against it.
 */
#include "faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "card/clock.h"
#include "world.h"

namespace faults {
namespace {

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Zero bytes fill the PIN up to eight: "4321" becomes 34 33 32 31 00 00 00 00. Anything longer
// than eight would be cut without an error.
Bytes PaddedPin(std::string_view typed) {
    Bytes pin = Text(typed);
    pin.resize(8, 0);
    return pin;
}

const Bytes kFactoryPin = PaddedPin(sim::kFactoryUserPin);
const Bytes kFactoryAdmin = Text(sim::kFactoryAdminPassword);
constexpr std::string_view kNewPin = "4321";
constexpr std::string_view kUnblockPin = "5678";
constexpr std::string_view kNewAdmin = "Qwerty-12345678!";

}  // namespace

// Counts up in SCardReconnect below and is never reset here; a test that checks it must set it to
// 0 first.
std::atomic<int> reconnects = 0;
// Runs once, just before the next transaction begins, and is then empty. A test whose operation
// may never get that far must clear it in TearDown, or it would fire in a later test.
std::function<void()> beforeBeginTransaction;

const char* Name(sim::Protocol protocol) { return protocol == sim::Protocol::T0 ? "T0" : "T1"; }

const char* Name(Op op) {
    switch (op) {
        case Op::TriesUser:
            return "TriesUser";
        case Op::TriesAdmin:
            return "TriesAdmin";
        case Op::Serial:
            return "Serial";
        case Op::ChangePin:
            return "ChangePin";
        case Op::Unblock:
            return "Unblock";
        case Op::ChangeAdmin:
            return "ChangeAdmin";
    }
    return "?";
}

// The protocol is part of the name because googletest needs a unique name for each parameter pair,
// made of letters, digits and underscores: "T0_ChangePin" beside "T1_ChangePin".
std::string TokenAndOpName(const ::testing::TestParamInfo<std::tuple<Token, Op>>& info) {
    return std::string(Name(std::get<0>(info.param).protocol)) + "_" +
           Name(std::get<1>(info.param));
}

// The changing operations present the factory secrets, so they succeed only on a token that still
// has them: a second ChangePin on the same token would present the old PIN.
Result RunOp(Op op, const std::string& reader) {
    Result r{};
    // The serial number and the count start with values that show whether the operation wrote
    // them: after a failure the tests expect the serial untouched but the count 0, which 99 cannot
    // pass for.
    r.serial.fill(kSentinel);
    r.count = 99;
    OpResult result;
    switch (op) {
        case Op::TriesUser:
            result = ops::GetTriesLeft(reader, Secret::UserPin, &r.count);
            break;
        case Op::TriesAdmin:
            result = ops::GetTriesLeft(reader, Secret::AdminPassword, &r.count);
            break;
        case Op::Serial:
            result = ops::GetSerialNumber(reader, &r.serial);
            break;
        case Op::ChangePin:
            result = ops::ChangeUserPin(reader, kFactoryPin, PaddedPin(kNewPin));
            break;
        case Op::Unblock:
            // The new PIN goes in as its four typed characters, unlike ChangePin's, which is
            // padded beforehand; Done expects the padded form for both.
            result = ops::UnblockUserPin(reader, AdminSecret{KeySource::Password(kFactoryAdmin)},
                                         Text(kUnblockPin));
            break;
        case Op::ChangeAdmin:
            result =
                ops::ChangeAdminKey(reader, AdminSecret{KeySource::Password(kFactoryAdmin)},
                                    AdminSecret{KeySource::Password(Text(kNewAdmin))}, nullptr);
            break;
    }
    r.status = result.status;
    r.text = result.text();
    r.aftermath = result.aftermath;
    return r;
}

std::ostream& operator<<(std::ostream& os, const State& s) {
    os << "{PIN " << FormatHex(s.userPin);
    os << ", " << s.userTries << " tries; key " << FormatHex(s.adminKey);
    return os << ", " << s.adminTries << " tries}";
}

State StateOf(const sim::TokenState& token) {
    return {token.userPin, token.userTries, token.adminKey, token.adminTries};
}

// Both counters start one below their maximum, so that a successful verification, which restores
// them, shows in the token's state. With full counters, a test could not tell a verified PIN from
// one that was never presented.
sim::TokenState StartState() {
    sim::TokenState state;
    state.userTries = state.userMaxTries - 1;
    state.adminTries = state.adminMaxTries - 1;
    return state;
}

State UserVerified(State s) {
    s.userTries = sim::kFactoryUserTries;
    return s;
}

State AdminAuthenticated(State s) {
    s.adminTries = sim::kFactoryAdminTries;
    return s;
}

// The state between RESET RETRY COUNTER and the change of PIN: the administrator has authenticated
// and the user's tries are back, but the old PIN still stands.
State CounterReset(State s) {
    s = AdminAuthenticated(s);
    s.userTries = sim::kFactoryUserTries;
    return s;
}

State Done(Op op, State s) {
    switch (op) {
        case Op::TriesUser:
        case Op::TriesAdmin:
        case Op::Serial:
            return s;
        case Op::ChangePin:
            s = UserVerified(s);
            s.userPin = sim::PaddedPin(kNewPin);
            return s;
        case Op::Unblock:
            s = CounterReset(s);
            s.userPin = sim::PaddedPin(kUnblockPin);
            return s;
        case Op::ChangeAdmin:
            s = AdminAuthenticated(s);
            s.adminKey = sim::AdminKey(kNewAdmin);
            return s;
    }
    return s;
}

// Matches two tables by inode number: the system's Unix sockets, and this process's descriptors,
// whose links read like "socket:[12345]". Only descriptors found in both count.
int OpenPcscConnections() {
    // pcsc-lite talks to pcscd over a Unix socket per context; this process has no other.
    std::set<std::string> unixSockets;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        // The inode is the seventh field, so field holds it when the loop ends. The path after it
        // may be absent and is not read; a line with fewer than seven fields leaves the stream
        // failed and is skipped.
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        if (fields) unixSockets.insert("socket:[" + field + "]");
    }
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* entry = readdir(fds)) {
        // readlink adds no terminating zero; the cleared buffer and the size less one provide it.
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && unixSockets.count(target)) {
            ++count;
        }
    }
    closedir(fds);
    return count;
}

// Succeeds only if nobody else is connected to the card, which makes it a probe for forgotten
// connections. It uses a context of its own and leaves the card without a reset, so the probe does
// not disturb what it checks.
LONG ExclusiveConnect(const std::string& reader) {
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) return rv;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return rv;
}

// Pass no reader when pcscd is stopped: there is then no daemon to ask for the card, and only the
// checks inside this process apply.
void ExpectNothingOpen(int connectionsBefore, const std::optional<std::string>& reader) {
    EXPECT_EQ(SharedPcscContext, 0);
    EXPECT_EQ(OpenPcscConnections(), connectionsBefore) << "a PC/SC context was left open";
    if (reader) {
        EXPECT_EQ(ExclusiveConnect(*reader), SCARD_S_SUCCESS)
            << "the card cannot be had exclusively: a connection to it is still open";
    }
}

std::string PcscdLogTail(std::size_t lines) {
    const char* world = std::getenv("PCSC_WORLD_DIR");
    if (world == nullptr) return {};
    std::string text;
    for (const char* name : {"pcscd.log", "pcscd-again.log"}) {
        const std::string path = std::string(world) + "/" + name;
        std::ifstream log(path);
        if (!log) continue;
        std::deque<std::string> tail;
        for (std::string line; std::getline(log, line);) {
            // Dropping the oldest line whenever there is one too many keeps just the last ones in
            // memory, however long the log is.
            tail.push_back(line);
            if (tail.size() > lines) tail.pop_front();
        }
        text += "\n---- the end of " + path + "\n";
        for (const std::string& line : tail) text += line + "\n";
    }
    return text;
}

void TokenTest::StartToken(const Token& token) {
    reader_ = token.reader;
    bridge_ =
        std::make_unique<sim::VpcdBridge>(sim::Applet(token.protocol, StartState()), token.port);
    if (std::getenv("FAULT_TRACE") != nullptr) {
        bridge_->SetTrace(
            [](const std::string& line) { std::fprintf(stderr, "sim: %s\n", line.c_str()); });
    }
    // A failed ASSERT returns from this function only. The bridge is already stored by then, so
    // StopToken can still stop it.
    ASSERT_TRUE(bridge_->Start(std::chrono::seconds(10)))
        << "vpcd did not accept the token" << PcscdLogTail();
    ASSERT_TRUE(e2e::WaitForCard(reader_, true, std::chrono::seconds(10)))
        << "pcscd did not see the token" << PcscdLogTail();
}

void TokenTest::StopToken() {
    // There is no bridge when SetUp skipped the test before StartToken; googletest calls TearDown
    // even then.
    if (!bridge_) return;
    bridge_->Stop();
    e2e::WaitForCard(reader_, false, std::chrono::seconds(10));
}

void TokenTest::ReinsertToken() {
    // pcscd reports the reader empty most of a second before it powers the vanished card
    // down; a token back within that time gets the power-off and stays mute. So: a pause,
    // and another try if the card does not come.
    e2e::WaitForCard(reader_, false, std::chrono::seconds(10));
    // Only a card that pcscd does not see is tried again; a bridge that cannot start ends the test
    // step at once. Before each new try the bridge is stopped and the reader must empty, so that
    // the next wait cannot be met by the old card.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_TRUE(bridge_->Start(std::chrono::seconds(10))) << "vpcd did not take the token back";
        if (e2e::WaitForCard(reader_, true, std::chrono::seconds(3))) return;
        bridge_->Stop();
        e2e::WaitForCard(reader_, false, std::chrono::seconds(10));
    }
    FAIL() << "pcscd did not see the token again";
}

State TokenTest::TokenState() {
    return bridge_->With([](sim::Applet& applet) { return StateOf(applet.state()); });
}

}  // namespace faults

// The card layer's clock: the steady clock.
std::uint32_t CardTickCount() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days. Unsigned
    // subtraction still gives the right interval across the wrap: from 4294967290 to 10 is 16 ms.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void CardSleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// pcsc-lite's SCardBeginTransaction, behind faults::beforeBeginTransaction.
extern "C" LONG SCardBeginTransaction(SCARDHANDLE card) {
    using Begin = LONG (*)(SCARDHANDLE);
    // RTLD_NEXT finds the library's function behind this one; a call by name would come back here
    // and recurse without end.
    static const auto real = reinterpret_cast<Begin>(dlsym(RTLD_NEXT, "SCardBeginTransaction"));
    // The hook is emptied before it is called, so a transaction begun again after a reconnect does
    // not set it off a second time.
    if (auto hook = std::exchange(faults::beforeBeginTransaction, nullptr)) hook();
    return real(card);
}

// pcsc-lite's SCardReconnect, counted.
extern "C" LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols,
                               DWORD initialization, LPDWORD activeProtocol) {
    using Reconnect = LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
    static const auto real = reinterpret_cast<Reconnect>(dlsym(RTLD_NEXT, "SCardReconnect"));
    // Counted before the call, so a reconnect that fails counts too.
    ++faults::reconnects;
    return real(card, shareMode, protocols, initialization, activeProtocol);
}
