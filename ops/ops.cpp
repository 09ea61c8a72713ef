#include "ops/ops.h"

#include "keys/helpdesk.h"
#include "keys/key_source.h"
#include "secrets/secret.h"

namespace {

// How an operation holds the card. One that presents a secret has it to itself and resets it
// as its transaction ends, before any other connection can reach it.
enum class Hold { Shared, ExclusiveWithReset };

// The one owner of what an operation opens: the card's record, the PC/SC context, the
// connection, the transaction and the applet's selection. Open() takes them in that order and
// stops at the first refusal; the destructor gives back, in reverse order, whatever was taken,
// however the operation ends. Results of the closing calls never change the operation's.
class OpenedSession {
public:
    explicit OpenedSession(Hold hold) : hold_(hold) {}
    OpenedSession(const OpenedSession&) = delete;
    OpenedSession& operator=(const OpenedSession&) = delete;
    ~OpenedSession() {
        if (card_ == nullptr) return;
        if (inTransaction_) {
            CardEndTransaction(
                card_, hold_ == Hold::ExclusiveWithReset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
        }
        CardDisconnect(card_);
        CardFree(card_);
        if (hasContext_) CardReleaseContext();
    }

    // Up to the selected applet; `result` tells a refusal, and whether another program kept
    // the card.
    void Open(std::string_view readerName, OpResult& result) {
        card_ = CardCreate(readerName);
        if (card_ == nullptr) {
            result.status = TokenStatus::OutOfMemory;
            return;
        }
        SCARDCONTEXT context = 0;
        if (AsPcscCode(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context)) != 0) {
            result.status = TokenStatus::CommandFailed;
            return;
        }
        SharedPcscContext = context;
        hasContext_ = true;

        // Another program may have the card to itself for a moment (a secret operation of
        // another tirva-token or window, say): that is waited for.
        result.status = CardConnectWaiting(
            readerName, card_,
            hold_ == Hold::ExclusiveWithReset ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED);
        if (result.status == TokenStatus::Ok && CardBeginTransaction(card_) != TokenStatus::Ok) {
            // Another application may have reset the card: ride it out for a while.
            result.status = CardRecoverTransaction(card_);
        }
        if (result.status != TokenStatus::Ok) {
            // Refused because another program has the card: said so, whichever call was refused.
            result.aftermath.cardInUse =
                card_->lastPcscResult == AsPcscCode(SCARD_E_SHARING_VIOLATION);
            return;
        }
        inTransaction_ = true;
        result.status = TokenSelectApplet(card_);
    }

    CardHandle* card() const { return card_; }
    // Whether the applet's selection was sent: from there on a refusal carries a status word.
    bool reachedApplet() const { return inTransaction_; }

private:
    Hold hold_;
    CardHandle* card_ = nullptr;
    bool hasContext_ = false;
    bool inTransaction_ = false;
};

// Opens the card in `readerName` inside one transaction, selects the applet and runs
// `commands` (TokenStatus(CardHandle*, OpResult&)), which stop at their first failure. The
// status word of a refused selection or command becomes the result's, and LastStatusWord, and
// tells the tries left of a refused presentation.
template <class Commands>
OpResult RunOnToken(std::string_view readerName, Hold hold, Commands&& commands) {
    LastStatusWord = 0;
    OpResult result;
    OpenedSession session(hold);
    session.Open(readerName, result);
    if (!session.reachedApplet()) return result;
    if (result.ok()) result.status = commands(session.card(), result);
    // A token refused for its serial number, or an operation its witness stopped, refused no
    // command: no status word to tell.
    if (result.ok() || result.aftermath.serialMismatch || result.aftermath.notRecorded) {
        return result;
    }
    result.statusWord = session.card()->statusWord;
    LastStatusWord = result.statusWord;
    // A presentation refused for its secret: the result is the reading of this very word.
    const SecretWord word = ReadSecretWord(result.status, result.statusWord);
    if (word.triesLeft && word.status == result.status) {
        result.triesLeft = word.triesLeft;
        result.blocked = word.blocked;
    }
    return result;
}

// An operation refused before it reached the token: a missing reader name or place.
OpResult RefusedBeforeToken() {
    LastStatusWord = 0;
    OpResult result;
    result.status = TokenStatus::CommandFailed;
    return result;
}

// Runs a command that changes the token. Its outcome is known when the token answered it
// (9000 or a refusal) or when nothing was sent; when it was sent and no answer came back (the
// token vanished, the reader or the service went away), the token may have carried it out.
template <class Command>
TokenStatus Changing(CardHandle* card, OpResult& result, Command&& command) {
    const std::uint32_t sentBefore = card->exchanges;
    const TokenStatus status = command();
    const bool answered = status == TokenStatus::Ok || status == TokenStatus::StatusWordError;
    if (!answered && card->exchanges != sentBefore) result.aftermath.mayHaveChanged = true;
    return status;
}

// The unblock's second half, once the administrator is authenticated: RESET RETRY COUNTER,
// then the new PIN when one was given.
TokenStatus ResetCounterAndSetPin(CardHandle* card, OpResult& result, SecretView newPin) {
    TokenStatus status = Changing(card, result, [&] { return TokenResetRetryCounter(card); });
    if (status != TokenStatus::Ok) return status;
    result.aftermath.counterReset = true;
    if (newPin.empty()) return status;
    return Changing(card, result, [&] {
        return TokenChangeReferenceData(card, kUserPinReference, newPin.data(), newPin.size());
    });
}

std::uint8_t ReferenceOf(Secret secret) {
    return secret == Secret::UserPin ? kUserPinReference : kAdminKeyReference;
}

// The key an administrator secret stands for on the token in `card`, as its source gives it
// (DeriveKey). A per-token source's needs the token's serial number: read once per operation,
// told in the result, and compared with the serial the secret was meant for. A source in an
// HSM proves itself by answering the token's challenge inside the HSM (Authenticate): its key
// leaves the HSM only when it is to be written to the token (Resolve).
class AdminKeys {
public:
    // `known`: the serial number already read in this transaction (the witness's), if any.
    AdminKeys(CardHandle* card, OpResult& result, const std::optional<SerialNumber>& known)
        : card_(card), result_(result), known_(known) {}
    TokenStatus Resolve(const AdminSecret& secret, SecretBytes& key) {
        std::span<const std::uint8_t> serial;
        const TokenStatus status = Serial(secret, serial);
        if (status != TokenStatus::Ok) return status;
        if (DeriveKey(secret.source, serial, key)) return TokenStatus::Ok;
        result_.hsm = HsmFailureOf(secret.source);
        return TokenStatus::CommandFailed;
    }
    // What must be had before anything is presented: the key, or for an HSM the serial only.
    TokenStatus Prepare(const AdminSecret& secret, SecretBytes& key) {
        if (!AnswersItself(secret)) return Resolve(secret, key);
        std::span<const std::uint8_t> serial;
        return Serial(secret, serial);
    }
    // Presents the prepared secret: the key's cryptogram, or the HSM's answer to a challenge.
    TokenStatus Authenticate(const AdminSecret& secret, const SecretBytes& key) {
        if (!AnswersItself(secret)) {
            return TokenVerify(card_, kAdminKeyReference, key.data(), key.size());
        }
        ChallengeBlock challenge{};
        TokenStatus status = TokenGetChallenge(card_, challenge.data());
        if (status != TokenStatus::Ok) return status;
        ChallengeBlock response{};
        if (!AnswerWith(secret.source, *result_.serial, challenge, response, nullptr)) {
            result_.hsm = HsmFailureOf(secret.source);
            return TokenStatus::CommandFailed;
        }
        return TokenExternalAuthenticate(card_, response.data());
    }

private:
    static bool AnswersItself(const AdminSecret& secret) {
        return secret.source.kind == KeySource::Kind::Hsm;
    }
    TokenStatus Serial(const AdminSecret& secret, std::span<const std::uint8_t>& serial) {
        if (!secret.source.perToken()) return TokenStatus::Ok;
        if (!result_.serial) result_.serial = known_;
        if (!result_.serial) {
            SerialNumber read{};
            const TokenStatus status = TokenGetSerialNumber(card_, read.data());
            if (status != TokenStatus::Ok) return status;
            result_.serial = read;
        }
        if (secret.serial && *secret.serial != *result_.serial) {
            result_.aftermath.serialMismatch = true;
            return TokenStatus::InvalidParameter;
        }
        serial = *result_.serial;
        return TokenStatus::Ok;
    }

    CardHandle* card_;
    OpResult& result_;
    const std::optional<SerialNumber>& known_;
};

// An operation's witness, where it has one (OpWitness).
class Witnessing {
public:
    Witnessing(CardHandle* card, OpWitness* witness) : witness_(witness) {
        if (witness_ == nullptr || !witness_->ReadsSerial()) return;
        // Whatever the token answered to this read is no later command's refusal: the word
        // the operation would tell without the read (the selection's) is put back.
        const std::uint16_t before = card->statusWord;
        SerialNumber read{};
        if (TokenGetSerialNumber(card, read.data()) == TokenStatus::Ok) serial_ = read;
        card->statusWord = before;
    }
    const std::optional<SerialNumber>& serial() const { return serial_; }

    // Right before the first secret is sent: Ok to go on.
    TokenStatus BeforeSecret(OpResult& result) {
        if (witness_ == nullptr) return TokenStatus::Ok;
        if (witness_->BeforeSecret(result.serial ? result.serial : serial_, nullptr)) {
            return TokenStatus::Ok;
        }
        result.aftermath.notRecorded = true;
        return TokenStatus::CommandFailed;
    }

private:
    OpWitness* witness_;
    std::optional<SerialNumber> serial_;
};

bool HasSecret(const AdminSecret& secret) { return secret.source.given(); }

// The tries left of one secret, and whether the token calls it blocked: no tries left (63 C0),
// or 69 83 to the question, which stays the question's refusal. A bare 90 00 (nothing to
// verify) counts 0 and blocks nothing.
TokenStatus ReadTries(CardHandle* card, std::uint8_t reference, std::uint32_t& tries,
                      bool& blocked) {
    const TokenStatus status = TokenGetTriesLeft(card, reference, &tries);
    blocked = ReadSecretWord(status, card->statusWord).blocked;
    return status;
}

// A counter of the status reading: a blocked secret is a reading of its own, not a failure.
TokenStatus ReadCounter(CardHandle* card, std::uint8_t reference, std::uint32_t& tries,
                        bool& blocked) {
    const TokenStatus status = ReadTries(card, reference, tries, blocked);
    return blocked ? TokenStatus::Ok : status;
}

}  // namespace

namespace ops {

OpResult GetTriesLeft(std::string_view readerName, Secret secret, std::uint32_t* count) {
    if (count == nullptr || readerName.empty()) return RefusedBeforeToken();
    *count = 0;
    OpResult result =
        RunOnToken(readerName, Hold::Shared, [&](CardHandle* card, OpResult& running) {
            return ReadTries(card, ReferenceOf(secret), *count, running.blocked);
        });
    // The count where the token told it; none left where it said "blocked" to the question.
    if (result.ok() || result.blocked) result.triesLeft = *count;
    return result;
}

OpResult GetSerialNumber(std::string_view readerName, SerialNumber* serial) {
    if (readerName.empty()) return RefusedBeforeToken();
    return RunOnToken(readerName, Hold::Shared, [&](CardHandle* card, OpResult&) {
        return TokenGetSerialNumber(card, serial != nullptr ? serial->data() : nullptr);
    });
}

OpResult ChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin,
                       OpWitness* witness) {
    if (currentPin.empty() || readerName.empty()) return RefusedBeforeToken();
    return RunOnToken(
        readerName, Hold::ExclusiveWithReset, [&](CardHandle* card, OpResult& result) {
            Witnessing witnessing(card, witness);
            TokenStatus status = witnessing.BeforeSecret(result);
            if (status != TokenStatus::Ok) return status;
            status = TokenVerify(card, kUserPinReference, currentPin.data(), currentPin.size());
            if (status != TokenStatus::Ok) return status;
            return Changing(card, result, [&] {
                return TokenChangeReferenceData(card, kUserPinReference, newPin.data(),
                                                newPin.size());
            });
        });
}

OpResult UnblockUserPin(std::string_view readerName, const AdminSecret& admin, SecretView newPin,
                        OpWitness* witness) {
    if (!HasSecret(admin) || readerName.empty()) return RefusedBeforeToken();
    return RunOnToken(readerName, Hold::ExclusiveWithReset,
                      [&](CardHandle* card, OpResult& result) {
                          Witnessing witnessing(card, witness);
                          SecretBytes key;
                          AdminKeys keys(card, result, witnessing.serial());
                          TokenStatus status = keys.Prepare(admin, key);
                          if (status == TokenStatus::Ok) status = witnessing.BeforeSecret(result);
                          if (status != TokenStatus::Ok) return status;
                          status = keys.Authenticate(admin, key);
                          if (status != TokenStatus::Ok) return status;
                          return ResetCounterAndSetPin(card, result, newPin);
                      });
}

OpResult UnblockUserPinRemote(std::string_view readerName, ResponseSource& source,
                              SecretView newPin, OpWitness* witness) {
    if (readerName.empty()) return RefusedBeforeToken();
    return RunOnToken(
        readerName, Hold::ExclusiveWithReset, [&](CardHandle* card, OpResult& result) {
            // This operation reads the serial number right after the selection anyway: the
            // witness is not asked whether to read it again.
            SerialNumber serial{};
            TokenStatus status = TokenGetSerialNumber(card, serial.data());
            if (status != TokenStatus::Ok) return status;
            ChallengeBlock challenge{};
            status = TokenGetChallenge(card, challenge.data());
            if (status != TokenStatus::Ok) return status;
            if (witness != nullptr && !witness->BeforeSecret(serial, &challenge)) {
                result.aftermath.notRecorded = true;
                return TokenStatus::CommandFailed;
            }
            source.Challenge(serial, challenge);
            ChallengeBlock response{};
            for (;;) {
                const ResponseSource::Wait wait = source.Await(kResponseWaitSliceMs, response);
                if (wait == ResponseSource::Wait::Answered) break;
                if (wait == ResponseSource::Wait::Ended) return TokenStatus::Timeout;
                // A token pulled out meanwhile ends the wait as it ends any operation.
                status = CardKeepAlive(card);
                if (status != TokenStatus::Ok) return status;
            }
            status = TokenExternalAuthenticate(card, response.data());
            if (status != TokenStatus::Ok) return status;
            return ResetCounterAndSetPin(card, result, newPin);
        });
}

OpResult ChangeAdminKey(std::string_view readerName, const AdminSecret& current,
                        const AdminSecret& fresh, std::string* keyCheck, OpWitness* witness) {
    if (keyCheck != nullptr) keyCheck->clear();
    if (!HasSecret(current) || readerName.empty()) return RefusedBeforeToken();
    return RunOnToken(readerName, Hold::ExclusiveWithReset,
                      [&](CardHandle* card, OpResult& result) {
                          Witnessing witnessing(card, witness);
                          AdminKeys keys(card, result, witnessing.serial());
                          SecretBytes currentKey;
                          SecretBytes newKey;
                          // Both sides are had before anything is presented: a failing HSM sends
                          // nothing.
                          TokenStatus status = keys.Prepare(current, currentKey);
                          if (status == TokenStatus::Ok) status = keys.Resolve(fresh, newKey);
                          if (status == TokenStatus::Ok) status = witnessing.BeforeSecret(result);
                          if (status != TokenStatus::Ok) return status;
                          status = keys.Authenticate(current, currentKey);
                          if (status != TokenStatus::Ok) return status;
                          status = Changing(card, result, [&] {
                              return TokenChangeReferenceData(card, kAdminKeyReference,
                                                              newKey.data(), newKey.size());
                          });
                          if (status == TokenStatus::Ok && keyCheck != nullptr) {
                              *keyCheck = KeyCheckValue(newKey.view());
                          }
                          return status;
                      });
}

OpResult GetStatus(std::string_view readerName, TokenReading* reading) {
    if (reading == nullptr || readerName.empty()) return RefusedBeforeToken();
    *reading = {};
    TokenReading read;
    const OpResult result = RunOnToken(readerName, Hold::Shared, [&](CardHandle* card, OpResult&) {
        TokenStatus step = TokenGetSerialNumber(card, read.serial.data());
        if (step == TokenStatus::Ok) {
            step = ReadCounter(card, kUserPinReference, read.userTries, read.userBlocked);
        }
        if (step == TokenStatus::Ok) {
            step = ReadCounter(card, kAdminKeyReference, read.adminTries, read.adminBlocked);
        }
        return step;
    });
    if (result.ok()) *reading = read;
    return result;
}

ChallengeAnswer AnswerChallenge(const KeySource& source, const std::optional<SerialNumber>& serial,
                                const ChallengeBlock& challenge) {
    ChallengeAnswer answer;
    ChallengeBlock response{};
    const std::span<const std::uint8_t> serialBytes =
        serial ? std::span<const std::uint8_t>(*serial) : std::span<const std::uint8_t>();
    if (!AnswerWith(source, serialBytes, challenge, response, &answer.keyCheck)) {
        // The cryptogram's only failure code says "blocked"; no token is here to be blocked:
        // what failed is the command.
        answer.status = TokenStatus::CommandFailed;
        answer.keyCheck.clear();
        answer.hsm = HsmFailureOf(source);
        return answer;
    }
    answer.response = FormatResponseCode(challenge, response);
    return answer;
}

}  // namespace ops

TokenStatus OpGetTriesLeft(std::string_view readerName, int selector, std::uint32_t* count) {
    return ops::GetTriesLeft(readerName, selector == 0 ? Secret::UserPin : Secret::AdminPassword,
                             count)
        .status;
}

TokenStatus OpGetSerialNumber(std::string_view readerName, SerialNumber* serial) {
    return ops::GetSerialNumber(readerName, serial).status;
}

TokenStatus OpChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin) {
    return ops::ChangeUserPin(readerName, currentPin, newPin).status;
}

TokenStatus OpUnblockUserPin(std::string_view readerName, SecretView adminPassword,
                             SecretView newPin) {
    return ops::UnblockUserPin(readerName, AdminSecret{KeySource::Password(adminPassword)}, newPin)
        .status;
}

TokenStatus OpChangeAdminPassword(std::string_view readerName, SecretView currentPassword,
                                  SecretView newPassword) {
    return ops::ChangeAdminKey(readerName, AdminSecret{KeySource::Password(currentPassword)},
                               AdminSecret{KeySource::Password(newPassword)}, nullptr)
        .status;
}
