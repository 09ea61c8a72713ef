// Token operations: one per user action. Each opens its own PC/SC context, connection and
// transaction, runs its commands and closes everything before it returns, and hands back what
// came of it as a value (OpResult), which the caller reads when and where it likes. The named
// interface (OpGetTriesLeft and its four siblings, at the end) returns the bare TokenStatus and
// leaves the status word in LastStatusWord, as it always has; the program's own callers use
// the values. Operations still run one at a time: SharedPcscContext is process-wide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "card/card.h"
#include "keys/key_source.h"

using SerialNumber = std::array<std::uint8_t, kSerialNumberLength>;

// Which secret of the token: presented, changed or asked about.
enum class Secret { UserPin, AdminPassword };

// What an operation knows of the token beyond its result code (the first two only a
// secret-changing one).
struct OpAftermath {
    // A changing command (CHANGE REFERENCE DATA, RESET RETRY COUNTER) was sent and no answer
    // came back: the token may have carried it out.
    bool mayHaveChanged = false;
    // The unblock's RESET RETRY COUNTER was answered 9000: the PIN is unblocked, whatever
    // came of the new PIN.
    bool counterReset = false;
    // Another program kept the card past the two seconds waited, so nothing was sent.
    bool cardInUse = false;
    // The token's serial number is not the one the administrator secret was meant for, so
    // nothing was presented to it (OpResult::serial holds the one it reported).
    bool serialMismatch = false;
    // The operation's witness (OpWitness) could not record it, so no secret was sent.
    bool notRecorded = false;
};

// What came of one operation.
struct OpResult {
    TokenStatus status = TokenStatus::Ok;
    // The status word of the refused selection or command; 0 when none was refused.
    std::uint16_t statusWord = 0;
    // Where the token said them, for the secret presented or asked about: the tries left
    // (63Cx to a presentation, or the count asked for), and whether the secret is blocked
    // (no tries left, or 69 83).
    std::optional<std::uint32_t> triesLeft;
    bool blocked = false;
    OpAftermath aftermath;
    // The token's serial number, where the operation read it to derive a key from a master
    // secret.
    std::optional<SerialNumber> serial;
    // Where an HSM key source failed (keys/hsm.h): its step; None when no HSM failed. The
    // status is then CommandFailed and nothing secret reached the token.
    HsmFailure hsm;

    bool ok() const { return status == TokenStatus::Ok; }
    // The user's text for it: TokenResultText's, with this result's status word.
    std::string text() const { return TokenResultText(status, statusWord); }
};

// An administrator secret: its key source (keys/key_source.h), whose key for this token
// DeriveKey gives; a per-token source's is derived with the serial number read in the
// operation's own transaction. `serial`, when given, is the serial number the organisation's
// inventory assigns to the token, for a per-token source: a token reporting another is
// presented nothing, so that one claiming a serial not its own never receives (or is
// authenticated with) a key derived for that serial.
struct AdminSecret {
    KeySource source;
    std::optional<SerialNumber> serial = std::nullopt;
};

// The helpdesk unblock: the administrator, elsewhere, answers the token's challenge. The
// operation asks its source for the answer on its own thread, while it holds the token: the
// challenge lives only until the token's next command, so nothing else may reach it before
// EXTERNAL AUTHENTICATE. The source sees no secret.
using ChallengeBlock = std::array<std::uint8_t, kChallengeLength>;
class ResponseSource {
public:
    enum class Wait {
        Answered,  // `response` holds the answer
        Pending,   // not yet: asked again
        Ended,     // none will come (timed out, interrupted, input ended): nothing more is sent
    };
    virtual ~ResponseSource() = default;
    // Once, before any wait: the token's serial number and challenge.
    virtual void Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) = 0;
    // Waits at most `ms` for the answer.
    virtual Wait Await(std::uint32_t ms, ChallengeBlock& response) = 0;
};
// How long one wait for the answer lasts before the card is touched to keep it held: Windows
// resets a card whose transaction has been idle for five seconds.
inline constexpr std::uint32_t kResponseWaitSliceMs = 1000;

// Follows a secret operation for the one who records it (the organisation's audit record),
// without seeing a secret. Asked once, right after the applet's selection, whether the serial
// number is to be read there so that even a failed operation names its token (the read's
// failure stops nothing, and its status word is nobody's result); then told once, before the
// first secret goes to the token (the helpdesk unblock: before its challenge is shown), of
// the serial number when read and of the helpdesk unblock's challenge. Returning false there
// stops the operation: nothing more is sent, and the result tells aftermath.notRecorded.
class OpWitness {
public:
    virtual ~OpWitness() = default;
    virtual bool ReadsSerial() const = 0;
    virtual bool BeforeSecret(const std::optional<SerialNumber>& serial,
                              const ChallengeBlock* challenge) = 0;
};

// What `status` reads of a token: its serial number and both tries counters.
struct TokenReading {
    SerialNumber serial{};
    std::uint32_t userTries = 0;
    bool userBlocked = false;
    std::uint32_t adminTries = 0;
    bool adminBlocked = false;
    bool operator==(const TokenReading&) const = default;
};

namespace ops {

// The tries left of `secret`, into `count` (0 unless read).
OpResult GetTriesLeft(std::string_view readerName, Secret secret, std::uint32_t* count);
OpResult GetSerialNumber(std::string_view readerName, SerialNumber* serial);

// The three secret-changing operations connect exclusively and end their transaction with a
// reset, so that no other program's command meets the token while a secret they presented is
// in force.
// Each takes an optional witness.
OpResult ChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin,
                       OpWitness* witness = nullptr);
// An empty newPin resets the retry counter only.
OpResult UnblockUserPin(std::string_view readerName, const AdminSecret& admin, SecretView newPin,
                        OpWitness* witness = nullptr);
// The helpdesk unblock: SELECT, the serial, GET CHALLENGE; the source's answer; then as
// UnblockUserPin. Timeout when the source ended the wait.
OpResult UnblockUserPinRemote(std::string_view readerName, ResponseSource& source,
                              SecretView newPin, OpWitness* witness = nullptr);
// Either kind of administrator secret on either side; `keyCheck`, when given, receives the
// check value of the key set (keys/helpdesk.h), once the token has taken it.
OpResult ChangeAdminKey(std::string_view readerName, const AdminSecret& current,
                        const AdminSecret& fresh, std::string* keyCheck,
                        OpWitness* witness = nullptr);

// Selects the applet and reads the serial number, then the tries left of the user PIN and of
// the administrator key, in one transaction on a shared connection. A secret the token calls
// blocked (69 83 to the query, or 63 C0: no tries left) reads 0 tries and blocked, and is no
// failure. `reading` is cleared first and filled only when everything was read.
OpResult GetStatus(std::string_view readerName, TokenReading* reading);

// The helpdesk's answer to a token's challenge, away from the token: what the helpdesk reads
// back to the holder, and the check value of the key that answered.
struct ChallengeAnswer {
    TokenStatus status = TokenStatus::Ok;  // CommandFailed: no answer could be computed
    std::string response;                  // the response code (keys/helpdesk.h)
    std::string keyCheck;
    HsmFailure hsm;  // where an HSM source failed
    bool ok() const { return status == TokenStatus::Ok; }
};
// The answer to `challenge` under the key `source` gives for the token whose serial number
// the holder read out (`serial`: needed by a per-token source only), as the token computes it
// for EXTERNAL AUTHENTICATE. The one place both front ends compute it; no token is touched.
ChallengeAnswer AnswerChallenge(const KeySource& source, const std::optional<SerialNumber>& serial,
                                const ChallengeBlock& challenge);

}  // namespace ops

// The named interface: each returns its operation's status and leaves the status word of a
// refused selection or command in LastStatusWord, for TokenResultText.
// selector 0: the user PIN; any other value: the administrator password.
TokenStatus OpGetTriesLeft(std::string_view readerName, int selector, std::uint32_t* count);
TokenStatus OpGetSerialNumber(std::string_view readerName, SerialNumber* serial);
TokenStatus OpChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin);
// An empty newPin resets the retry counter only.
TokenStatus OpUnblockUserPin(std::string_view readerName, SecretView adminPassword,
                             SecretView newPin);
TokenStatus OpChangeAdminPassword(std::string_view readerName, SecretView currentPassword,
                                  SecretView newPassword);
