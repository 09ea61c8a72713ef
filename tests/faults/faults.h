// What the fault tests share: a virtual token per protocol served in-process to the private
// PC/SC world's vpcd (scripts/pcsc-world.sh), the five operations run as the main window runs
// them, the token's credentials and counters (what a failure may have changed), and the
// checks that nothing stayed open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "card/card.h"
#include "ops/ops.h"
#include "sim.h"

inline void PrintTo(TokenStatus status, std::ostream* os) {
    *os << static_cast<int>(status) << " (" << TokenStatusName(status) << ")";
}

namespace faults {

using Bytes = std::vector<std::uint8_t>;

struct Token {
    sim::Protocol protocol;
    std::uint16_t port;
    const char* reader;
};
inline const Token kTokens[] = {
    {sim::Protocol::T0, sim::kVpcdPort, "Virtual PCD 00 00"},
    {sim::Protocol::T1, sim::kVpcdPort + 1, "Virtual PCD 00 01"},
};
const char* Name(sim::Protocol protocol);

// The operations, with the secrets the credential dialog would hand over.
enum class Op { TriesUser, TriesAdmin, Serial, ChangePin, Unblock, ChangeAdmin };
const char* Name(Op op);
inline constexpr Op kAllOps[] = {Op::TriesUser, Op::TriesAdmin, Op::Serial,
                                 Op::ChangePin, Op::Unblock,    Op::ChangeAdmin};

// The name of a test run on a token with an operation: T0_ChangePin.
std::string TokenAndOpName(const ::testing::TestParamInfo<std::tuple<Token, Op>>& info);

struct Result {
    TokenStatus status;
    std::string text;       // as the status line shows it: TokenResultText, taken at once
    OpAftermath aftermath;
    SerialNumber serial;
    std::uint32_t count;
};
inline bool ChangesSecrets(Op op) {
    return op == Op::ChangePin || op == Op::Unblock || op == Op::ChangeAdmin;
}
inline constexpr std::uint8_t kSentinel = 0xA5;  // fills the serial number before a read
Result RunOp(Op op, const std::string& reader);

// What an operation can change on the token: both credentials and their counters.
struct State {
    std::array<std::uint8_t, 8> userPin;
    int userTries;
    std::array<std::uint8_t, 16> adminKey;
    int adminTries;
    bool operator==(const State&) const = default;
};
std::ostream& operator<<(std::ostream& os, const State& s);
State StateOf(const sim::TokenState& token);

// Every test's token starts from the factory values with one wrong try already counted on
// each secret, so that a verification that went through shows (its counter back at maximum).
sim::TokenState StartState();
// The state after `op` went through completely.
State Done(Op op, State s);
// After a verification (user PIN) or an authentication (administrator) went through.
State UserVerified(State s);
State AdminAuthenticated(State s);
// After the unblock's counter reset, its new PIN not set.
State CounterReset(State s);

// What the status line says of the results these tests meet, written out here so that the
// tests do not take it from the code they test.
inline constexpr const char* kCommandFailedText = "Ошибка выполнения команды";
inline constexpr const char* kInvalidParameterText = "Неправильные параметры вызова функции";
inline constexpr const char* kBufferTooSmallText = "Недостаточный размер буфера";
inline constexpr const char* kNoServiceText = "Служба смарт-карт не найдена";

// PC/SC client connections (pcsc-lite holds one socket per context) this process has open.
int OpenPcscConnections();
// Whether another program could have the card to itself now: an exclusive connection
// fails while any connection to it (a leaked one of ours included) is open.
LONG ExclusiveConnect(const std::string& reader);

// SCardReconnect calls of this process: only the recovery loop makes them, so a test knows
// the loop ran.
extern std::atomic<int> reconnects;
// When set, runs once right before the next SCardBeginTransaction of this process goes to
// pcscd: a test acts between an operation's connection and its transaction.
extern std::function<void()> beforeBeginTransaction;

// The last lines of the world's pcscd logs (the one the world started, and one started again
// by a test, if any), for a failure's message: info level, card events and errors, no APDUs.
std::string PcscdLogTail(std::size_t lines = 15);

// A token of the test's protocol in its vpcd reader, from StartState().
class TokenTest {
protected:
    void StartToken(const Token& token);
    void StopToken();
    // Serves the token again after the bridge dropped its link.
    void ReinsertToken();
    State TokenState();
    template <class F>
    void WithApplet(F&& f) {
        bridge_->With([&](sim::Applet& applet) {
            f(applet);
            return 0;
        });
    }

    std::unique_ptr<sim::VpcdBridge> bridge_;
    std::string reader_;
};

// The checks every fault ends with: SharedPcscContext is 0, the process has no more PC/SC
// connections than before, and (when the service still runs and the token is in) the card
// can be had exclusively.
void ExpectNothingOpen(int connectionsBefore, const std::optional<std::string>& reader);

}  // namespace faults
