#include <cstring>

#include "card/card.h"
#include "secrets/secure_memory.h"

namespace {

constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint8_t kInsExternalAuthenticate = 0x82;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kInsResetRetryCounter = 0x2C;
constexpr std::uint8_t kInsSerialNumber = 0xFE;

constexpr char kAppletName[] = "TIRVA_MINIDR";
constexpr std::size_t kAppletNameLength = sizeof kAppletName - 1;  // sent without the NUL
constexpr std::size_t kMaxData = 255;                              // short APDU

// A command that carries a secret (a PIN, a key, a cryptogram) is built in the locked heap,
// which core files leave out and which is never swapped, not on the stack, where a core taken
// while the command is in flight would find it; wiped however the command ends.
class CommandBuffer {
public:
    static constexpr std::size_t kSize = 5 + kMaxData;

    CommandBuffer() : bytes(static_cast<std::uint8_t*>(SecureAlloc(kSize))) {}
    ~CommandBuffer() { SecureFree(bytes, kSize); }
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    // False when no memory was left for it.
    explicit operator bool() const { return bytes != nullptr; }

    void Header(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                std::uint8_t p3) {
        bytes[0] = cla;
        bytes[1] = ins;
        bytes[2] = p1;
        bytes[3] = p2;
        bytes[4] = p3;
        length = 5;
    }
    void Data(const std::uint8_t* data, std::size_t n) {
        std::memcpy(bytes + length, data, n);
        length += n;
    }

    std::uint8_t* const bytes;
    std::size_t length = 0;
};

// How a credential's presentation reads the token's answer.
TokenStatus ReadPresentation(CardHandle* card, TokenStatus result) {
    return ReadSecretWord(result, card->statusWord).status;
}

// GET CHALLENGE, then EXTERNAL AUTHENTICATE with the cryptogram. A refused challenge is
// reported as it is: only the authentication's answer can mean a wrong or blocked key.
TokenStatus AuthenticateAdmin(CardHandle* card, const std::uint8_t* password) {
    // P3 08: the challenge's length
    const std::uint8_t getChallenge[] = {kClaIso, kInsGetChallenge, 0x00, 0x00, kChallengeLength};
    // The cryptogram is made in place, in the command that carries it: in the locked heap,
    // with no copy of it elsewhere.
    CommandBuffer command;
    if (!command) return TokenStatus::OutOfMemory;
    std::uint8_t* challenge = command.bytes + 5;
    std::uint32_t m = kChallengeLength;
    TokenStatus result = CardTransmit(card, getChallenge, sizeof getChallenge, challenge, &m);
    if (result != TokenStatus::Ok) return result;

    result = ComputeAdminCryptogram(challenge, static_cast<std::uint8_t>(m), password);
    if (result != TokenStatus::Ok) return result;

    // P2 03: the administrator key
    command.Header(kClaIso, kInsExternalAuthenticate, 0x00, kAdminKeyReference,
                   static_cast<std::uint8_t>(m));
    command.length += m;
    return ReadPresentation(card, CardTransmit(card, command.bytes, command.length));
}

}  // namespace

SecretWord ReadSecretWord(TokenStatus result, std::uint16_t statusWord) {
    SecretWord word;
    word.status = result;
    const bool answered = result == TokenStatus::Ok || result == TokenStatus::StatusWordError ||
                          result == TokenStatus::WrongPin || result == TokenStatus::PinBlocked;
    if (!answered) return word;
    if ((statusWord & 0xFFF0) == kSwNoTriesLeft) {
        word.status = TokenStatus::WrongPin;
        word.triesLeft = statusWord & 0x000F;
        word.blocked = *word.triesLeft == 0;
    } else if (statusWord == kSwBlocked) {
        word.status = TokenStatus::PinBlocked;
        word.triesLeft = 0;
        word.blocked = true;
    }
    return word;
}

TokenStatus TokenSelectApplet(CardHandle* card) {
    // P1 04: select by DF name; P2 0C: no response data
    std::uint8_t command[5 + kAppletNameLength] = {kClaIso, kInsSelect, 0x04, 0x0C,
                                                   kAppletNameLength};
    std::memcpy(command + 5, kAppletName, kAppletNameLength);
    return CardTransmit(card, command, sizeof command);
}

TokenStatus TokenVerify(CardHandle* card, std::uint8_t reference, const std::uint8_t* credential,
                        std::size_t length) {
    if ((credential != nullptr) != (length != 0) || length > kMaxData) {
        return TokenStatus::InvalidParameter;
    }
    if (reference != kUserPinReference && reference != kAdminKeyReference) {
        return TokenStatus::InvalidParameter;
    }
    if (reference == kAdminKeyReference) {
        // The key is the first 16 bytes; a shorter credential must not be read past its end.
        if (length < kAdminKeyLength) return TokenStatus::InvalidParameter;
        return AuthenticateAdmin(card, credential);
    }
    CommandBuffer command;
    if (!command) return TokenStatus::OutOfMemory;
    command.Header(kClaIso, kInsVerify, 0x00, kUserPinReference, static_cast<std::uint8_t>(length));
    if (length != 0) command.Data(credential, length);
    return ReadPresentation(card, CardTransmit(card, command.bytes, command.length));
}

TokenStatus TokenChangeReferenceData(CardHandle* card, std::uint8_t reference,
                                     const std::uint8_t* value, std::size_t length) {
    if (value == nullptr || length == 0 || length > kMaxData) return TokenStatus::InvalidParameter;
    CommandBuffer command;
    if (!command) return TokenStatus::OutOfMemory;
    // P1 01: the data field holds only the new value; the old one was proven just before
    command.Header(kClaIso, kInsChangeReferenceData, 0x01, reference,
                   static_cast<std::uint8_t>(length));
    command.Data(value, length);
    if (reference == kAdminKeyReference) {
        // The key as the token stores it, so that it matches what answers the challenge.
        for (std::size_t i = 5; i < command.length; ++i) {
            command.bytes[i] = DesAdjustParity(command.bytes[i]);
        }
    }
    return CardTransmit(card, command.bytes, command.length);
}

TokenStatus TokenResetRetryCounter(CardHandle* card) {
    // P1 03: reset the counter without a new value; P2 01: the user PIN
    const std::uint8_t command[] = {kClaIso, kInsResetRetryCounter, 0x03, kUserPinReference, 0x00};
    return CardTransmit(card, command, sizeof command);
}

TokenStatus TokenGetSerialNumber(CardHandle* card, std::uint8_t* serial) {
    if (serial == nullptr) return TokenStatus::InvalidParameter;
    // Under T=0 the token answers 61 07 and CardTransmit fetches the bytes.
    const std::uint8_t le = card != nullptr && card->activeProtocol == SCARD_PROTOCOL_T0
                                ? 0x00
                                : static_cast<std::uint8_t>(kSerialNumberLength);
    const std::uint8_t command[] = {kClaProprietary, kInsSerialNumber, 0x06, 0x00, le};
    std::uint8_t answer[kSerialNumberLength] = {};
    std::uint32_t length = sizeof answer;
    TokenStatus result = CardTransmit(card, command, sizeof command, answer, &length);
    if (result != TokenStatus::Ok) return result;
    if (length < kSerialNumberLength) return TokenStatus::CommandFailed;
    std::memcpy(serial, answer, kSerialNumberLength);
    return TokenStatus::Ok;
}

TokenStatus TokenGetChallenge(CardHandle* card, std::uint8_t* challenge) {
    if (challenge == nullptr) return TokenStatus::InvalidParameter;
    const std::uint8_t command[] = {kClaIso, kInsGetChallenge, 0x00, 0x00, kChallengeLength};
    std::uint32_t m = kChallengeLength;
    const TokenStatus result = CardTransmit(card, command, sizeof command, challenge, &m);
    if (result != TokenStatus::Ok) return result;
    return m == kChallengeLength ? TokenStatus::Ok : TokenStatus::CommandFailed;
}

TokenStatus TokenExternalAuthenticate(CardHandle* card, const std::uint8_t* cryptogram) {
    if (cryptogram == nullptr) return TokenStatus::InvalidParameter;
    CommandBuffer command;
    if (!command) return TokenStatus::OutOfMemory;
    // P2 03: the administrator key
    command.Header(kClaIso, kInsExternalAuthenticate, 0x00, kAdminKeyReference, kChallengeLength);
    command.Data(cryptogram, kChallengeLength);
    return ReadPresentation(card, CardTransmit(card, command.bytes, command.length));
}

TokenStatus TokenGetTriesLeft(CardHandle* card, std::uint8_t reference, std::uint32_t* count) {
    if (count == nullptr) return TokenStatus::InvalidParameter;
    // VERIFY without data asks for the tries left instead of presenting anything.
    const std::uint8_t command[] = {kClaIso, kInsVerify, 0x00, reference, 0x00};
    TokenStatus result = CardTransmit(card, command, sizeof command);
    *count = 0;
    if (result != TokenStatus::StatusWordError) return result;
    // 63Cx answers the question; 69 83 stays its refusal.
    const SecretWord word = ReadSecretWord(result, card->statusWord);
    if (word.status != TokenStatus::WrongPin) return result;
    *count = *word.triesLeft;
    return TokenStatus::Ok;
}
