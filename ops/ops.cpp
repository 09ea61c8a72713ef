#include "ops/ops.h"

namespace {

// Closes, in reverse order, what the frame opened, however the operation ends. Results of
// the closing calls never change the operation's result.
class OpenedSession {
public:
    explicit OpenedSession(CardHandle* card) : card_(card) {}
    OpenedSession(const OpenedSession&) = delete;
    OpenedSession& operator=(const OpenedSession&) = delete;
    ~OpenedSession() {
        if (inTransaction_) CardEndTransaction(card_);
        CardDisconnect(card_);
        CardFree(card_);
        if (hasContext_) CardReleaseContext();
    }
    void ContextEstablished() { hasContext_ = true; }
    void TransactionHeld() { inTransaction_ = true; }

private:
    CardHandle* card_;
    bool hasContext_ = false;
    bool inTransaction_ = false;
};

// Opens the card in `readerName` inside one transaction, selects the applet and runs
// `commands`, which stop at their first failure. The status word of a refused selection
// or command becomes LastStatusWord.
template <class Commands>
TokenStatus RunOnToken(std::string_view readerName, Commands&& commands) {
    CardHandle* card = CardCreate(readerName);
    if (card == nullptr) return TokenStatus::OutOfMemory;
    OpenedSession session(card);

    SCARDCONTEXT context = 0;
    if (AsPcscCode(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context)) != 0) {
        return TokenStatus::CommandFailed;
    }
    SharedPcscContext = context;
    session.ContextEstablished();

    TokenStatus result = CardConnect(readerName, card);
    if (result != TokenStatus::Ok) return result;

    if (CardBeginTransaction(card) != TokenStatus::Ok) {
        // Another application may have reset the card: ride it out for a while.
        result = CardRecoverTransaction(card);
        if (result != TokenStatus::Ok) return result;
    }
    session.TransactionHeld();

    result = TokenSelectApplet(card);
    if (result == TokenStatus::Ok) result = commands(card);
    if (result != TokenStatus::Ok) LastStatusWord = card->statusWord;
    return result;
}

}  // namespace

TokenStatus OpGetTriesLeft(std::string_view readerName, int selector, std::uint32_t* count) {
    LastStatusWord = 0;
    if (count == nullptr || readerName.empty()) return TokenStatus::CommandFailed;
    *count = 0;
    const std::uint8_t reference = selector == 0 ? kUserPinReference : kAdminKeyReference;
    return RunOnToken(readerName,
                      [&](CardHandle* card) { return TokenGetTriesLeft(card, reference, count); });
}

TokenStatus OpGetSerialNumber(std::string_view readerName, SerialNumber* serial) {
    LastStatusWord = 0;
    if (readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, [&](CardHandle* card) {
        return TokenGetSerialNumber(card, serial != nullptr ? serial->data() : nullptr);
    });
}

TokenStatus OpChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin) {
    LastStatusWord = 0;
    if (currentPin.empty() || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, [&](CardHandle* card) {
        TokenStatus result =
            TokenVerify(card, kUserPinReference, currentPin.data(), currentPin.size());
        if (result != TokenStatus::Ok) return result;
        return TokenChangeReferenceData(card, kUserPinReference, newPin.data(), newPin.size());
    });
}

TokenStatus OpUnblockUserPin(std::string_view readerName, SecretView adminPassword,
                             SecretView newPin) {
    LastStatusWord = 0;
    if (adminPassword.empty() || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, [&](CardHandle* card) {
        TokenStatus result =
            TokenVerify(card, kAdminKeyReference, adminPassword.data(), adminPassword.size());
        if (result != TokenStatus::Ok) return result;
        result = TokenResetRetryCounter(card);
        if (result != TokenStatus::Ok || newPin.empty()) return result;
        return TokenChangeReferenceData(card, kUserPinReference, newPin.data(), newPin.size());
    });
}

TokenStatus OpChangeAdminPassword(std::string_view readerName, SecretView currentPassword,
                                  SecretView newPassword) {
    LastStatusWord = 0;
    if (currentPassword.empty() || readerName.empty()) return TokenStatus::CommandFailed;
    return RunOnToken(readerName, [&](CardHandle* card) {
        TokenStatus result =
            TokenVerify(card, kAdminKeyReference, currentPassword.data(), currentPassword.size());
        if (result != TokenStatus::Ok) return result;
        return TokenChangeReferenceData(card, kAdminKeyReference, newPassword.data(),
                                        newPassword.size());
    });
}
