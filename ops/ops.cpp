#include "ops/ops.h"

#include "card/helpdesk.h"
#include "card/secret.h"

OpAftermath LastOpAftermath;

namespace {

// How an operation holds the card. One that presents a secret has it to itself and resets it
// as its transaction ends, before any other connection can reach it.
enum class Hold { Shared, ExclusiveWithReset };

// Closes, in reverse order, what the frame opened, however the operation ends. Results of
// the closing calls never change the operation's result.
class OpenedSession {
public:
    OpenedSession(CardHandle* card, Hold hold) : card_(card), hold_(hold) {}
    OpenedSession(const OpenedSession&) = delete;
    OpenedSession& operator=(const OpenedSession&) = delete;
    ~OpenedSession() {
        if (inTransaction_) {
            CardEndTransaction(
                card_, hold_ == Hold::ExclusiveWithReset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
        }
        CardDisconnect(card_);
        CardFree(card_);
        if (hasContext_) CardReleaseContext();
    }
    void ContextEstablished() { hasContext_ = true; }
    void TransactionHeld() { inTransaction_ = true; }

private:
    CardHandle* card_;
    Hold hold_;
    bool hasContext_ = false;
    bool inTransaction_ = false;
};

// Opens the card in `readerName` inside one transaction, selects the applet and runs
// `commands`, which stop at their first failure. The status word of a refused selection
// or command becomes LastStatusWord.
template <class Commands>
TokenStatus RunOnToken(std::string_view readerName, Hold hold, Commands&& commands) {
    CardHandle* card = CardCreate(readerName);
    if (card == nullptr) return TokenStatus::OutOfMemory;
    OpenedSession session(card, hold);

    SCARDCONTEXT context = 0;
    if (AsPcscCode(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context)) != 0) {
        return TokenStatus::CommandFailed;
    }
    SharedPcscContext = context;
    session.ContextEstablished();

    // Another program may have the card to itself for a moment (a secret operation of another
    // tirva-token or window, say): that is waited for.
    TokenStatus result = CardConnectWaiting(
        readerName, card,
        hold == Hold::ExclusiveWithReset ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED);
    // Refused because another program has the card: said so, whichever call was refused.
    const auto giveUp = [card](TokenStatus failure) {
        LastOpAftermath.cardInUse = card->lastPcscResult == AsPcscCode(SCARD_E_SHARING_VIOLATION);
        return failure;
    };
    if (result != TokenStatus::Ok) return giveUp(result);

    if (CardBeginTransaction(card) != TokenStatus::Ok) {
        // Another application may have reset the card: ride it out for a while.
        result = CardRecoverTransaction(card);
        if (result != TokenStatus::Ok) return giveUp(result);
    }
    session.TransactionHeld();

    result = TokenSelectApplet(card);
    if (result == TokenStatus::Ok) result = commands(card);
    if (result != TokenStatus::Ok) LastStatusWord = card->statusWord;
    return result;
}

// Runs a command that changes the token. Its outcome is known when the token answered it
// (9000 or a refusal) or when nothing was sent; when it was sent and no answer came back (the
// token vanished, the reader or the service went away), the token may have carried it out.
template <class Command>
TokenStatus Changing(CardHandle* card, Command&& command) {
    const std::uint32_t sentBefore = card->exchanges;
    const TokenStatus result = command();
    const bool answered = result == TokenStatus::Ok || result == TokenStatus::StatusWordError;
    if (!answered && card->exchanges != sentBefore) LastOpAftermath.mayHaveChanged = true;
    return result;
}

// The unblock's second half, once the administrator is authenticated: RESET RETRY COUNTER,
// then the new PIN when one was given.
TokenStatus ResetCounterAndSetPin(CardHandle* card, SecretView newPin) {
    TokenStatus result = Changing(card, [&] { return TokenResetRetryCounter(card); });
    if (result != TokenStatus::Ok) return result;
    LastOpAftermath.counterReset = true;
    if (newPin.empty()) return result;
    return Changing(card, [&] {
        return TokenChangeReferenceData(card, kUserPinReference, newPin.data(), newPin.size());
    });
}

// The key an administrator secret stands for on the token in `card`: the typed secret, or the
// key derived from the master secret and the token's serial number (read once per operation).
class AdminKeys {
public:
    explicit AdminKeys(CardHandle* card) : card_(card) {}
    TokenStatus Resolve(const AdminSecret& secret, SecretBytes& key) {
        if (secret.master.empty()) {
            key = SecretBytes(secret.typed);
            return TokenStatus::Ok;
        }
        if (!haveSerial_) {
            const TokenStatus result = TokenGetSerialNumber(card_, serial_.data());
            if (result != TokenStatus::Ok) return result;
            haveSerial_ = true;
        }
        return DeriveAdminKey(secret.master, serial_, key) ? TokenStatus::Ok
                                                            : TokenStatus::CommandFailed;
    }

private:
    CardHandle* card_;
    SerialNumber serial_{};
    bool haveSerial_ = false;
};

bool Given(const AdminSecret& secret) { return !secret.typed.empty() || !secret.master.empty(); }

void StartOperation() {
    LastStatusWord = 0;
    LastOpAftermath = {};
}

}  // namespace

TokenStatus OpGetTriesLeft(std::string_view readerName, int selector, std::uint32_t* count) {
    StartOperation();
    if (count == nullptr || readerName.empty()) return TokenStatus::CommandFailed;
    *count = 0;
    const std::uint8_t reference = selector == 0 ? kUserPinReference : kAdminKeyReference;
    return RunOnToken(readerName, Hold::Shared,
                      [&](CardHandle* card) { return TokenGetTriesLeft(card, reference, count); });
}

TokenStatus OpGetSerialNumber(std::string_view readerName, SerialNumber* serial) {
    StartOperation();
    if (readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, Hold::Shared, [&](CardHandle* card) {
        return TokenGetSerialNumber(card, serial != nullptr ? serial->data() : nullptr);
    });
}

TokenStatus OpChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin) {
    StartOperation();
    if (currentPin.empty() || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, Hold::ExclusiveWithReset, [&](CardHandle* card) {
        TokenStatus result =
            TokenVerify(card, kUserPinReference, currentPin.data(), currentPin.size());
        if (result != TokenStatus::Ok) return result;
        return Changing(card, [&] {
            return TokenChangeReferenceData(card, kUserPinReference, newPin.data(), newPin.size());
        });
    });
}

TokenStatus OpUnblockUserPin(std::string_view readerName, SecretView adminPassword,
                             SecretView newPin) {
    return OpUnblockUserPinAs(readerName, AdminSecret{adminPassword, {}}, newPin);
}

TokenStatus OpUnblockUserPinAs(std::string_view readerName, const AdminSecret& admin,
                               SecretView newPin) {
    StartOperation();
    if (!Given(admin) || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, Hold::ExclusiveWithReset, [&](CardHandle* card) {
        SecretBytes key;
        TokenStatus result = AdminKeys(card).Resolve(admin, key);
        if (result != TokenStatus::Ok) return result;
        result = TokenVerify(card, kAdminKeyReference, key.data(), key.size());
        if (result != TokenStatus::Ok) return result;
        return ResetCounterAndSetPin(card, newPin);
    });
}

TokenStatus OpUnblockUserPinRemote(std::string_view readerName, ResponseSource& source,
                                   SecretView newPin) {
    StartOperation();
    if (readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, Hold::ExclusiveWithReset, [&](CardHandle* card) {
        SerialNumber serial{};
        TokenStatus result = TokenGetSerialNumber(card, serial.data());
        if (result != TokenStatus::Ok) return result;
        ChallengeBlock challenge{};
        result = TokenGetChallenge(card, challenge.data());
        if (result != TokenStatus::Ok) return result;
        source.Challenge(serial, challenge);
        ChallengeBlock response{};
        for (;;) {
            const ResponseSource::Wait wait = source.Await(kResponseWaitSliceMs, response);
            if (wait == ResponseSource::Wait::Answered) break;
            if (wait == ResponseSource::Wait::Ended) return TokenStatus::Timeout;
            // A token pulled out meanwhile ends the wait as it ends any operation.
            result = CardKeepAlive(card);
            if (result != TokenStatus::Ok) return result;
        }
        result = TokenExternalAuthenticate(card, response.data());
        if (result != TokenStatus::Ok) return result;
        return ResetCounterAndSetPin(card, newPin);
    });
}

TokenStatus OpChangeAdminPassword(std::string_view readerName, SecretView currentPassword,
                                  SecretView newPassword) {
    return OpChangeAdminKey(readerName, AdminSecret{currentPassword, {}},
                            AdminSecret{newPassword, {}}, nullptr);
}

TokenStatus OpChangeAdminKey(std::string_view readerName, const AdminSecret& current,
                             const AdminSecret& fresh, std::string* keyCheck) {
    StartOperation();
    if (keyCheck != nullptr) keyCheck->clear();
    if (!Given(current) || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, Hold::ExclusiveWithReset, [&](CardHandle* card) {
        AdminKeys keys(card);
        SecretBytes currentKey;
        SecretBytes newKey;
        TokenStatus result = keys.Resolve(current, currentKey);
        if (result == TokenStatus::Ok) result = keys.Resolve(fresh, newKey);
        if (result != TokenStatus::Ok) return result;
        result = TokenVerify(card, kAdminKeyReference, currentKey.data(), currentKey.size());
        if (result != TokenStatus::Ok) return result;
        result = Changing(card, [&] {
            return TokenChangeReferenceData(card, kAdminKeyReference, newKey.data(),
                                            newKey.size());
        });
        if (result == TokenStatus::Ok && keyCheck != nullptr) {
            *keyCheck = KeyCheckValue(newKey.view());
        }
        return result;
    });
}

namespace {

// One counter of the status reading: a blocked secret is a reading of its own, not a failure.
TokenStatus ReadCounter(CardHandle* card, std::uint8_t reference, std::uint32_t& tries,
                        bool& blocked) {
    constexpr std::uint16_t kSwBlocked = 0x6983;
    constexpr std::uint16_t kSwNoTriesLeft = 0x63C0;
    const TokenStatus result = TokenGetTriesLeft(card, reference, &tries);
    if (result == TokenStatus::StatusWordError && card->statusWord == kSwBlocked) {
        tries = 0;
        blocked = true;
        return TokenStatus::Ok;
    }
    blocked = result == TokenStatus::Ok && card->statusWord == kSwNoTriesLeft;
    return result;
}

}  // namespace

TokenStatus OpGetStatus(std::string_view readerName, TokenReading* reading) {
    StartOperation();
    if (reading == nullptr || readerName.empty()) return TokenStatus::CommandFailed;
    *reading = {};
    TokenReading read;
    const TokenStatus result = RunOnToken(readerName, Hold::Shared, [&](CardHandle* card) {
        TokenStatus step = TokenGetSerialNumber(card, read.serial.data());
        if (step == TokenStatus::Ok) {
            step = ReadCounter(card, kUserPinReference, read.userTries, read.userBlocked);
        }
        if (step == TokenStatus::Ok) {
            step = ReadCounter(card, kAdminKeyReference, read.adminTries, read.adminBlocked);
        }
        return step;
    });
    if (result == TokenStatus::Ok) *reading = read;
    return result;
}
