// The token's applet as the tool sees it through its command set.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "sim.h"

namespace sim {
namespace {

// Status words.
constexpr std::uint16_t kSwOk = 0x9000;
constexpr std::uint16_t kSwBytesAvailable = 0x6100;  // 61xx: xx bytes wait for GET RESPONSE
constexpr std::uint16_t kSwTriesLeft = 0x63C0;       // 63Cx: wrong, x tries left
constexpr std::uint16_t kSwWrongLength = 0x6700;
constexpr std::uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kSwBlocked = 0x6983;
// Three situations share this status: no applet selected, EXTERNAL AUTHENTICATE without a live
// challenge, and GET RESPONSE with nothing waiting.
constexpr std::uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kSwNotFound = 0x6A82;
constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
constexpr std::uint16_t kSwReferenceNotFound = 0x6A88;
constexpr std::uint16_t kSwInsNotSupported = 0x6D00;
constexpr std::uint16_t kSwClaNotSupported = 0x6E00;
constexpr std::uint16_t kSwNoDiagnosis = 0x6F00;

// Instructions.
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint8_t kInsExternalAuthenticate = 0x82;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kInsResetRetryCounter = 0x2C;
constexpr std::uint8_t kInsGetResponse = 0xC0;
constexpr std::uint8_t kInsSerialNumber = 0xFE;  // class 80

// Credential references (P2 of VERIFY and CHANGE REFERENCE DATA).
constexpr std::uint8_t kRefUser = 0x01;
constexpr std::uint8_t kRefAdmin = 0x03;

// PINs are held and compared at this full width, shorter ones filled up with zero bytes.
constexpr std::size_t kPinSize = 8;
constexpr std::size_t kChallengeSize = 8;
constexpr std::size_t kAdminKeySize = 16;

// The high byte goes first: 0x6A82 becomes 6A 82.
Bytes Sw(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

void AppendSw(Bytes& response, std::uint16_t sw) {
    response.push_back(static_cast<std::uint8_t>(sw >> 8));
    response.push_back(static_cast<std::uint8_t>(sw));
}

// 63Cx counts at most 15 tries; 0 tries left is reported as blocked by the callers.
std::uint16_t TriesLeft(int tries) {
    // The clamp keeps the count inside the low nibble: 10 tries give 63CA, and 20 would give 63CF
    // instead of spilling into the C.
    return static_cast<std::uint16_t>(kSwTriesLeft | std::clamp(tries, 0, 15));
}

// DES keeps parity in the lowest bit of each key byte, so only that bit is flipped when the count
// of ones is even: 0x30 has two ones and becomes 0x31, while 0x7F has seven and stays.
std::uint8_t OddParity(std::uint8_t b) {
    return std::popcount(b) % 2 == 0 ? static_cast<std::uint8_t>(b ^ 0x01) : b;
}

// Two-key triple DES of one block, through OpenSSL's three-key cipher with K3 = K1: the tool
// takes the two-key route, so the two cross-check each other.
std::optional<std::array<std::uint8_t, 8>> EncryptBlock(const std::array<std::uint8_t, 8>& block,
                                                        const std::array<std::uint8_t, 16>& key) {
    // Laid out as K1 K2 K1: bytes 0-15 are the key as it stands, bytes 16-23 repeat its first
    // half.
    std::array<std::uint8_t, 24> key3{};
    std::copy(key.begin(), key.end(), key3.begin());
    std::copy(key.begin(), key.begin() + 8, key3.begin() + 16);

    std::optional<std::array<std::uint8_t, 8>> result;
    // The fetch gives null when no loaded provider offers the cipher; the condition below then
    // fails and the caller gets nullopt, not a wrong block.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Twice the block size, because an EVP update may in general write more than it was given.
    std::array<std::uint8_t, 16> out{};
    int length = 0;
    int finalLength = 0;
    // Padding has to be off: with it on, eight input bytes would come out as sixteen and the
    // length check would fail. The && chain stops at the first call that fails, leaving result
    // empty.
    if (cipher && ctx &&
        EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key3.data(), nullptr, nullptr) &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, block.data(), 8) &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &finalLength) &&
        length + finalLength == 8) {
        result.emplace();
        std::copy(out.begin(), out.begin() + 8, result->begin());
    }
    // Reached on success and on failure alike, so keep a single exit: an early return above would
    // leave the key copy on the stack.
    OPENSSL_cleanse(key3.data(), key3.size());
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

}  // namespace

// "1234" becomes 31 32 33 34 00 00 00 00; anything past eight bytes is cut off. This is the form
// in which Verify compares a PIN.
std::array<std::uint8_t, 8> PaddedPin(std::string_view pin) {
    std::array<std::uint8_t, 8> padded{};
    std::copy_n(pin.begin(), std::min(pin.size(), padded.size()), padded.begin());
    return padded;
}

// Cuts or zero-fills the password to 16 bytes first and sets parity afterwards, so a filler byte
// ends up as 01, not 00.
std::array<std::uint8_t, 16> AdminKey(std::string_view password) {
    std::array<std::uint8_t, 16> key{};
    std::copy_n(password.begin(), std::min(password.size(), key.size()), key.begin());
    for (auto& b : key) b = OddParity(b);
    return key;
}

// One short APDU taken apart. A body that does not match its length byte leaves wellFormed
// false; every command then answers 6700.
struct Applet::Command {
    std::uint8_t cla, ins, p1, p2;
    // A view into the caller's APDU, so a Command must not outlive the Process call that made it.
    std::span<const std::uint8_t> data;  // empty when there is no Lc
    std::optional<std::uint8_t> p3;      // the lone fifth byte (Le, or Lc 00) of a 5-byte APDU
    std::optional<std::size_t> le;       // expected length, 00 meaning 256
    bool wellFormed = true;

    // Reads four header bytes unchecked; Process turns away anything shorter before it builds a
    // Command.
    explicit Command(std::span<const std::uint8_t> apdu)
        : cla(apdu[0]), ins(apdu[1]), p1(apdu[2]), p2(apdu[3]) {
        if (apdu.size() == 5) {
            // A lone fifth byte may be Le or an Lc without its data. It is kept in both fields,
            // and each handler decides which reading it accepts.
            p3 = apdu[4];
            le = apdu[4] == 0 ? 256 : apdu[4];
        } else if (apdu.size() > 5) {
            const std::size_t lc = apdu[4];
            // The total must be header, Lc and data, with or without one Le byte. With Lc 08 that
            // is 13 or 14 bytes, so 00 20 00 01 08 31 32, which has 7, is malformed. Lc 00
            // followed by more bytes is refused too.
            if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) {
                wellFormed = false;
            } else {
                data = apdu.subspan(5, lc);
                if (apdu.size() == 6 + lc) le = apdu[5 + lc] == 0 ? 256 : apdu[5 + lc];
            }
        }
    }
    // No data field: 4 bytes, or 5 bytes ending in 00.
    bool NoData() const { return data.empty() && (!p3 || *p3 == 0); }
};

Applet::Applet(Protocol protocol, TokenState state) : protocol_(protocol), state_(state) {}

Applet::~Applet() {
    OPENSSL_cleanse(state_.userPin.data(), state_.userPin.size());
    OPENSSL_cleanse(state_.adminKey.data(), state_.adminKey.size());
}

std::span<const std::uint8_t> Applet::Atr() const {
    if (protocol_ == Protocol::T0) return kAtrT0;
    return kAtrT1;
}

void Applet::PowerOn() { EndSession(); }
void Applet::PowerOff() { EndSession(); }
void Applet::Reset() { EndSession(); }

// Clears what lasts for one session only. The PIN, the key and both try counters live in state_
// and outlast resets and power cycles, as do the log and the faults.
void Applet::EndSession() {
    selected_ = false;
    userVerified_ = false;
    adminAuthenticated_ = false;
    challenge_.reset();
    pendingResponse_.reset();
}

// Runs one command in a fixed order: log the header, apply the faults that come before processing,
// dispatch, then perhaps lose the answer. An empty result means that no answer came at all, not
// even a status word.
Bytes Applet::Process(std::span<const std::uint8_t> apdu) {
    if (apdu.size() < 4) return Sw(kSwWrongLength);
    const Command command(apdu);
    // Logged ahead of every fault, so a dropped command still shows in the log.
    log_.push_back({command.cla, command.ins, command.p1, command.p2});

    // The hook runs before the other faults are looked at, so a fault it sets already applies to
    // this command.
    if (faults_.beforeCommand) faults_.beforeCommand(log_.back());
    // Returns before dispatch: the command is lost on its way in and changes neither credentials
    // nor session.
    if (faults_.dropOnIns == command.ins) return {};
    if (faults_.rawAnswer && faults_.rawAnswer->first == command.ins)
        return faults_.rawAnswer->second;
    // Response data waits for the very next command only, as ISO/IEC 7816-4 has it.
    const bool getResponse = command.cla == kClaIso && command.ins == kInsGetResponse;
    // Done before the forced status is considered, so even a command answered by that fault
    // discards waiting data.
    if (!getResponse) pendingResponse_.reset();
    // The handler never runs here, so a forced VERIFY status costs no try.
    if (faults_.forcedStatus && faults_.forcedStatus->first == command.ins) {
        return Sw(faults_.forcedStatus->second);
    }
    Bytes response = Dispatch(command);
    // The handler has run by now and its effects stand, such as a newly stored PIN; only the
    // answer is lost.
    if (faults_.dropAfterIns == command.ins) return {};
    return response;
}

// Checks go from the general to the particular: class, instruction, length, selection, and last
// the handler's own parameters. The first failure decides the status word, so reordering them
// changes what the tool sees.
Bytes Applet::Dispatch(const Command& command) {
    using Handler = Bytes (Applet::*)(const Command&);
    // The handler is picked first and called last, so that the length and selection checks are
    // written once for all commands.
    Handler handler = nullptr;
    if (command.cla == kClaIso) {
        switch (command.ins) {
            case kInsSelect:
                handler = &Applet::Select;
                break;
            case kInsVerify:
                handler = &Applet::Verify;
                break;
            case kInsGetChallenge:
                handler = &Applet::GetChallenge;
                break;
            case kInsExternalAuthenticate:
                handler = &Applet::ExternalAuthenticate;
                break;
            case kInsChangeReferenceData:
                handler = &Applet::ChangeReferenceData;
                break;
            case kInsResetRetryCounter:
                handler = &Applet::ResetRetryCounter;
                break;
            case kInsGetResponse:
                handler = &Applet::GetResponse;
                break;
            default:
                return Sw(kSwInsNotSupported);
        }
    } else if (command.cla == kClaProprietary) {
        if (command.ins != kInsSerialNumber) return Sw(kSwInsNotSupported);
        handler = &Applet::GetSerialNumber;
    } else {
        return Sw(kSwClaNotSupported);
    }
    // Comes before any handler runs, so a malformed SELECT leaves the current session as it was.
    if (!command.wellFormed) return Sw(kSwWrongLength);
    // GET RESPONSE has nothing pending before a selection, and says so itself.
    if (!selected_ && handler != &Applet::Select && handler != &Applet::GetResponse) {
        return Sw(kSwConditionsNotSatisfied);
    }
    return (this->*handler)(command);
}

// Under T=0 the data wait for GET RESPONSE; under T=1 they go out at once.
Bytes Applet::WithData(Bytes data) {
    if (protocol_ == Protocol::T0) {
        // Taken before the move below empties data. Seven bytes are announced as 6107.
        const auto available = static_cast<std::uint8_t>(data.size());  // 256 is sent as 00
        pendingResponse_ = std::move(data);
        return Sw(kSwBytesAvailable | available);
    }
    AppendSw(data, kSwOk);
    return data;
}

Bytes Applet::Select(const Command& command) {
    // Comes before the checks, so a SELECT that fails also ends the old session and leaves nothing
    // selected.
    EndSession();
    if (command.p1 != 0x04 || (command.p2 != 0x0C && command.p2 != 0x00)) {
        return Sw(kSwWrongP1P2);
    }
    if (command.data.empty()) return Sw(kSwWrongLength);
    // The name must match in full, length included; a shortened name answers 6A82.
    const std::string_view name(reinterpret_cast<const char*>(command.data.data()),
                                command.data.size());
    if (!state_.appletPresent || name != kAppletName) return Sw(kSwNotFound);
    selected_ = true;
    return Sw(kSwOk);
}

// Serves two purposes: without data it reports the remaining tries and uses none up, with data it
// checks the user PIN.
Bytes Applet::Verify(const Command& command) {
    if (command.p1 != 0x00) return Sw(kSwWrongP1P2);
    if (command.data.empty()) {
        // Without data: how many tries the reference has left.
        if (!command.NoData()) return Sw(kSwWrongLength);
        int tries = 0;
        if (command.p2 == kRefUser) {
            tries = state_.userTries;
        } else if (command.p2 == kRefAdmin) {
            tries = state_.adminTries;
        } else {
            return Sw(kSwReferenceNotFound);
        }
        return Sw(tries <= 0 ? kSwBlocked : TriesLeft(tries));
    }
    // The administrator proves himself by EXTERNAL AUTHENTICATE, never by VERIFY.
    if (command.p2 != kRefUser) return Sw(kSwReferenceNotFound);
    // Length and block are checked before the comparison: an overlong PIN costs no try, and a
    // blocked reference refuses even the right PIN.
    if (command.data.size() > kPinSize) return Sw(kSwWrongLength);
    if (state_.userTries <= 0) return Sw(kSwBlocked);

    // Zero-filling to full width lets "1234" match the stored 31 32 33 34 00 00 00 00, and the
    // comparison takes the same time wherever the bytes differ.
    std::array<std::uint8_t, kPinSize> presented{};
    std::copy(command.data.begin(), command.data.end(), presented.begin());
    const bool match = CRYPTO_memcmp(presented.data(), state_.userPin.data(), kPinSize) == 0;
    OPENSSL_cleanse(presented.data(), presented.size());
    if (match) {
        state_.userTries = state_.userMaxTries;
        userVerified_ = true;
        return Sw(kSwOk);
    }
    // A wrong PIN also withdraws an earlier verification in this session; the administrator's
    // standing is untouched.
    userVerified_ = false;
    --state_.userTries;
    // From three tries this answers 63C2, 63C1, then 63C0; the attempt after that gets 6983.
    return Sw(TriesLeft(state_.userTries));
}

Bytes Applet::GetChallenge(const Command& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return Sw(kSwWrongP1P2);
    // Comparing with an absent Le counts as unequal, so the 4-byte form is refused as well.
    if (!command.data.empty() || command.le != kChallengeSize) return Sw(kSwWrongLength);
    std::array<std::uint8_t, kChallengeSize> challenge{};
    if (faults_.fixedChallenge) {
        challenge = *faults_.fixedChallenge;
    } else if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        // Drops any earlier challenge too, so a failed request cannot be followed by an answer to
        // the old one.
        challenge_.reset();
        return Sw(kSwNoDiagnosis);
    }
    // Kept apart from the response data, so reading it by GET RESPONSE under T=0 does not use it
    // up. A newer challenge replaces an unanswered one.
    challenge_ = challenge;
    return WithData(Bytes(challenge.begin(), challenge.end()));
}

Bytes Applet::ExternalAuthenticate(const Command& command) {
    // A challenge answers one attempt, whatever becomes of it.
    const auto challenge = std::exchange(challenge_, std::nullopt);
    if (command.p1 != 0x00) return Sw(kSwWrongP1P2);
    if (command.p2 != kRefAdmin) return Sw(kSwReferenceNotFound);
    if (command.data.size() != kChallengeSize) return Sw(kSwWrongLength);
    if (!challenge) return Sw(kSwConditionsNotSatisfied);
    if (state_.adminTries <= 0) return Sw(kSwBlocked);

    auto expected = EncryptBlock(*challenge, state_.adminKey);
    // A cipher failure costs no try, though the challenge is already spent.
    if (!expected) return Sw(kSwNoDiagnosis);
    const bool match = CRYPTO_memcmp(expected->data(), command.data.data(), kChallengeSize) == 0;
    OPENSSL_cleanse(expected->data(), expected->size());
    if (match) {
        state_.adminTries = state_.adminMaxTries;
        adminAuthenticated_ = true;
        return Sw(kSwOk);
    }
    adminAuthenticated_ = false;
    --state_.adminTries;
    return Sw(TriesLeft(state_.adminTries));
}

Bytes Applet::ChangeReferenceData(const Command& command) {
    // P1 01: the data field holds the new value only; the old one was proven before.
    if (command.p1 != 0x01) return Sw(kSwWrongP1P2);
    if (command.p2 == kRefUser) {
        // Either proof will do for the user PIN, while the administrator key needs the
        // administrator's own. Rights are checked before length, so an unproven caller gets 6982
        // whatever it sends.
        if (!userVerified_ && !adminAuthenticated_) return Sw(kSwSecurityNotSatisfied);
        if (command.data.empty() || command.data.size() > kPinSize) return Sw(kSwWrongLength);
        std::array<std::uint8_t, kPinSize> pin{};
        std::copy(command.data.begin(), command.data.end(), pin.begin());
        // All eight bytes are replaced, so no tail of a longer old PIN remains. The try counter is
        // not touched: a blocked PIN stays blocked until RESET RETRY COUNTER.
        state_.userPin = pin;
        OPENSSL_cleanse(pin.data(), pin.size());
        return Sw(kSwOk);
    }
    if (command.p2 == kRefAdmin) {
        if (!adminAuthenticated_) return Sw(kSwSecurityNotSatisfied);
        if (command.data.size() != kAdminKeySize) return Sw(kSwWrongLength);
        // Stored as received, parity bits included; the size check above keeps the copy within the
        // 16-byte key.
        std::copy(command.data.begin(), command.data.end(), state_.adminKey.begin());
        return Sw(kSwOk);
    }
    return Sw(kSwReferenceNotFound);
}

Bytes Applet::ResetRetryCounter(const Command& command) {
    // P1 03: reset the counter of reference P2 without giving a new value.
    if (command.p1 != 0x03) return Sw(kSwWrongP1P2);
    if (command.p2 != kRefUser) return Sw(kSwReferenceNotFound);
    if (!command.NoData()) return Sw(kSwWrongLength);
    if (!adminAuthenticated_) return Sw(kSwSecurityNotSatisfied);
    state_.userTries = state_.userMaxTries;
    return Sw(kSwOk);
}

// Answers every byte it has whatever Le asks: that is how a short or long serial reaches the
// tool.
Bytes Applet::GetSerialNumber(const Command& command) {
    if (command.p1 != 0x06 || command.p2 != 0x00) return Sw(kSwWrongP1P2);
    // Some fifth byte must be there, but its value does not matter.
    if (!command.data.empty() || !command.p3) return Sw(kSwWrongLength);
    Bytes serial(state_.serial.begin(), state_.serial.end());
    if (faults_.serial == Faults::Serial::Short) serial.pop_back();
    if (faults_.serial == Faults::Serial::Long) serial.push_back(0xEF);
    return WithData(std::move(serial));
}

Bytes Applet::GetResponse(const Command& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return Sw(kSwWrongP1P2);
    if (!command.data.empty() || !command.le) return Sw(kSwWrongLength);
    if (!pendingResponse_) return Sw(kSwConditionsNotSatisfied);

    Bytes& pending = *pendingResponse_;
    // Asking for more than is waiting is no error: the caller gets what there is.
    const std::size_t count = std::min(*command.le, pending.size());
    Bytes response(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    // What was sent leaves the front, so the next call goes on from there: of seven bytes, Le 03
    // takes three and answers 6104, then Le 04 takes the rest with 9000.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    if (pending.empty()) {
        // Reset, not left empty, so that a further GET RESPONSE answers 6985 and not a bare 9000.
        pendingResponse_.reset();
        AppendSw(response, kSwOk);
    } else {
        AppendSw(response, kSwBytesAvailable | static_cast<std::uint8_t>(pending.size()));
    }
    return response;
}

}  // namespace sim
