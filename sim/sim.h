// The virtual token: a model of the token's applet, and a bridge that plugs it into pcscd's
// vpcd reader driver over TCP. It shares no code with the tool, so each checks the other.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using Header = std::array<std::uint8_t, 4>;  // CLA INS P1 P2

enum class Protocol { T0, T1 };

// The factory values of a fresh test token. They are printed in sim/README.md and protect
// nothing: every virtual token starts with them.
inline constexpr std::string_view kFactoryUserPin = "12345678";
inline constexpr std::string_view kFactoryAdminPassword = "0123456789ABCDEF";
inline constexpr int kFactoryUserTries = 3;
inline constexpr int kFactoryAdminTries = 10;
inline constexpr std::array<std::uint8_t, 7> kFactorySerial = {0x12, 0x34, 0x56, 0x78,
                                                               0x9A, 0xBC, 0xDE};

// The applet's name, as SELECT carries it.
inline constexpr std::string_view kAppletName = "TIRVA_MINIDR";

// No interface bytes, so no protocol is indicated and T=0 applies.
inline constexpr std::array<std::uint8_t, 8> kAtrT0 = {0x3B, 0x06, 'T', 'I', 'R', 'V', 'A', '0'};
// TD1 = 01 offers T=1 and nothing else; the last byte is the check byte TCK.
inline constexpr std::array<std::uint8_t, 10> kAtrT1 = {0x3B, 0x86, 0x01, 'T', 'I',
                                                        'R',  'V',  'A',  '1', 0xEE};

// A PIN as the token holds and compares it: its first 8 bytes, zero-padded to 8.
std::array<std::uint8_t, 8> PaddedPin(std::string_view pin);
// The key that the tool writes for a 16-character administrator password: each byte given
// odd parity. Bytes past the 16th are ignored, missing ones count as 00.
std::array<std::uint8_t, 16> AdminKey(std::string_view password);

struct TokenState {
    std::array<std::uint8_t, 8> userPin = PaddedPin(kFactoryUserPin);
    std::array<std::uint8_t, 16> adminKey = AdminKey(kFactoryAdminPassword);  // as stored
    int userTries = kFactoryUserTries;
    int userMaxTries = kFactoryUserTries;
    int adminTries = kFactoryAdminTries;
    int adminMaxTries = kFactoryAdminTries;
    std::array<std::uint8_t, 7> serial = kFactorySerial;
    bool appletPresent = true;
};

struct Faults {
    // Commands with this INS get this status word (no data) and are not processed.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> forcedStatus;
    // The serial-number command answers 6 or 8 bytes instead of 7.
    enum class Serial { Normal, Short, Long } serial = Serial::Normal;
    // A command with this INS gets no answer: the bridge drops the link instead.
    std::optional<std::uint8_t> dropOnIns;
    // A command with this INS is carried out, and then gets no answer: the token pulled out
    // after it took a change, before its answer went back.
    std::optional<std::uint8_t> dropAfterIns;
    // GET CHALLENGE hands out these bytes instead of random ones (known-answer tests).
    std::optional<std::array<std::uint8_t, 8>> fixedChallenge;
    // A command with this INS is not processed and gets exactly these bytes as its answer,
    // whatever their number: one byte, or more than the 258 a short APDU's answer can have.
    std::optional<std::pair<std::uint8_t, Bytes>> rawAnswer;
    // Called with the header of each command before the applet handles it, on the thread
    // that serves the applet (the bridge's): a test acts at that moment (stops pcscd, say).
    std::function<void(const Header&)> beforeCommand;
};

// The applet: ISO/IEC 7816-4 short APDUs in, responses out; no I/O.
//
// Until SELECT of kAppletName succeeds, every other command gets 6985; a SELECT that fails
// deselects. SELECT, PowerOn, PowerOff and Reset each end the session: the verified user
// PIN, the authenticated administrator, the pending challenge and pending GET RESPONSE data
// are forgotten. Under T=0 the commands that return data answer 61xx and serve the data by
// GET RESPONSE; under T=1 they answer data and 9000 at once.
class Applet {
public:
    explicit Applet(Protocol protocol = Protocol::T1, TokenState state = {});
    ~Applet();
    Applet(const Applet&) = default;
    Applet& operator=(const Applet&) = default;

    // The response (data, then the status word) to one command APDU. An empty response means
    // that the command must get no answer (Faults::dropOnIns, Faults::dropAfterIns).
    Bytes Process(std::span<const std::uint8_t> apdu);

    std::span<const std::uint8_t> Atr() const;
    void PowerOn();
    void PowerOff();
    void Reset();

    Protocol protocol() const { return protocol_; }
    TokenState& state() { return state_; }
    const TokenState& state() const { return state_; }
    Faults& faults() { return faults_; }
    // The header of every command received (at least 4 bytes long), in order.
    const std::vector<Header>& log() const { return log_; }
    void ClearLog() { log_.clear(); }

private:
    struct Command;
    Bytes Dispatch(const Command& command);
    Bytes Select(const Command& command);
    Bytes Verify(const Command& command);
    Bytes GetChallenge(const Command& command);
    Bytes ExternalAuthenticate(const Command& command);
    Bytes ChangeReferenceData(const Command& command);
    Bytes ResetRetryCounter(const Command& command);
    Bytes GetSerialNumber(const Command& command);
    Bytes GetResponse(const Command& command);
    Bytes WithData(Bytes data);
    void EndSession();

    Protocol protocol_;
    TokenState state_;
    Faults faults_;
    std::vector<Header> log_;
    bool selected_ = false;
    bool userVerified_ = false;
    bool adminAuthenticated_ = false;
    std::optional<std::array<std::uint8_t, 8>> challenge_;
    std::optional<Bytes> pendingResponse_;
};

// vpcd's port for the reader "Virtual PCD 00 00"; the next port serves "Virtual PCD 00 01".
inline constexpr std::uint16_t kVpcdPort = 35963;

// Serves an Applet to vpcd on a thread of its own. vpcd listens; the bridge connects.
class VpcdBridge {
public:
    explicit VpcdBridge(Applet applet, std::uint16_t port = kVpcdPort,
                        std::string host = "127.0.0.1");
    ~VpcdBridge();
    VpcdBridge(const VpcdBridge&) = delete;
    VpcdBridge& operator=(const VpcdBridge&) = delete;

    // Connects, retrying while vpcd does not listen yet, and starts serving. False when no
    // connection was made within the timeout. May be called again once the link has ended.
    bool Start(std::chrono::milliseconds timeout);
    // Closes the link (vpcd sees the card removed) and joins the thread.
    void Stop();
    // True while the link is up: false after Stop, a dropped command or vpcd closing.
    bool connected() const { return connected_; }

    // Runs f on the applet under the lock the bridge serves it under; returns f's result by
    // value.
    template <class F>
    auto With(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(applet_);
    }

    // Called from the bridge's thread with one line per event: link, power, command header,
    // lengths and status word. Never data. Set it before Start.
    void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

private:
    void Serve();
    bool Handle(const Bytes& message);
    void Trace(const std::string& line) const;

    std::string host_;
    std::uint16_t port_;
    std::mutex mutex_;
    Applet applet_;
    std::function<void(const std::string&)> trace_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> connected_ = false;
};

}  // namespace sim
