// The token's command set: one function per APDU the applet takes, on a connected session,
// and the one reading of what a secret's status words say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "card/session.h"
#include "card/status.h"

constexpr std::uint8_t kUserPinReference = 1;
constexpr std::uint8_t kAdminKeyReference = 3;
constexpr std::size_t kAdminKeyLength = 16;
constexpr std::size_t kSerialNumberLength = 7;

// What a secret's status words tell: 63Cx, x tries left (63 C0: none); 69 83, blocked.
constexpr std::uint16_t kSwBlocked = 0x6983;
constexpr std::uint16_t kSwNoTriesLeft = 0x63C0;

// The one reading of those words, for a command that presents a secret or asks for its tries.
struct SecretWord {
    // The result as a presentation reads it: WrongPin for 63Cx, PinBlocked for 69 83, else
    // the command's own.
    TokenStatus status = TokenStatus::Ok;
    // Where the word tells them: x for 63Cx, none (0) for 69 83.
    std::optional<std::uint32_t> triesLeft;
    // No tries left (63 C0), or 69 83.
    bool blocked = false;
};
// `result` is the command's: a word is read only when the token answered (Ok, StatusWordError)
// or when the result is already this reading of it (WrongPin, PinBlocked); any other result
// leaves `statusWord` unread, since it may be a previous command's.
SecretWord ReadSecretWord(TokenStatus result, std::uint16_t statusWord);

TokenStatus TokenSelectApplet(CardHandle* card);
TokenStatus TokenVerify(CardHandle* card, std::uint8_t reference, const std::uint8_t* credential,
                        std::size_t length);
TokenStatus TokenChangeReferenceData(CardHandle* card, std::uint8_t reference,
                                     const std::uint8_t* value, std::size_t length);
TokenStatus TokenResetRetryCounter(CardHandle* card);
TokenStatus TokenGetSerialNumber(CardHandle* card, std::uint8_t* serial /* 7 bytes */);
TokenStatus TokenGetTriesLeft(CardHandle* card, std::uint8_t reference, std::uint32_t* count);
// The administrator's authentication in two halves, for an answer computed elsewhere: the
// token's 8-byte challenge, then EXTERNAL AUTHENTICATE with the 8-byte cryptogram. The
// challenge holds only until the token's next command.
constexpr std::size_t kChallengeLength = 8;
TokenStatus TokenGetChallenge(CardHandle* card, std::uint8_t* challenge /* 8 bytes */);
TokenStatus TokenExternalAuthenticate(CardHandle* card, const std::uint8_t* cryptogram /* 8 */);
