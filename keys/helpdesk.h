// The administrator away from the token: the codes of the helpdesk unblock (the token's
// challenge read out by the holder, the answer typed back), per-token administrator keys
// derived from one master secret and the token's serial number, and the key check value
// that names a key without revealing it. These formats are shared with other tools: they
// change only under a new label.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "secrets/secret.h"

using CodeBlock = std::array<std::uint8_t, 8>;

// "1603 EBDF 1C8A 2E72 06": the 8 bytes as four groups of four upper-case hex digits, a
// space, and a check of two: the first byte of SHA-256 over the challenge, or over the
// challenge followed by the response. Empty when the hash cannot be computed.
std::string FormatChallengeCode(const CodeBlock& challenge);
std::string FormatResponseCode(const CodeBlock& challenge, const CodeBlock& response);

enum class CodeReading {
    Ok,
    Malformed,   // not 18 hex digits, with spaces or dashes at most between them
    WrongCheck,  // mistyped, or (a response) made for another challenge
};
// Either case; spaces and dashes anywhere between the digits; blanks around the code.
CodeReading ReadChallengeCode(std::string_view text, CodeBlock& challenge);
CodeReading ReadResponseCode(std::string_view text, const CodeBlock& challenge,
                             CodeBlock& response);

constexpr std::size_t kMasterSecretMinCharacters = 16;
constexpr std::uint32_t kAdminKeyIterations = 600000;
inline constexpr char kAdminKeyLabel[] = "TIRVA-ADMIN-KEY-1";

enum class MasterSecretProblem { None, NotUtf8, TooShort, ControlCharacter };
// At least 16 characters of UTF-8 text, none of them a control character.
MasterSecretProblem CheckMasterSecret(std::span<const std::uint8_t> utf8);

// The token's administrator key: PBKDF2-HMAC-SHA-256 over the master secret's UTF-8 bytes,
// salted with the label and the 7 serial bytes, 600 000 rounds, 16 bytes, each byte then
// given odd parity. False (and `key` empty) when the master secret breaks the rules above
// or the library fails.
bool DeriveAdminKey(std::span<const std::uint8_t> masterSecret,
                    std::span<const std::uint8_t, 7> serial, SecretBytes& key);

// The master secret's own check value: the check value of the key it gives for the serial
// number 00 00 00 00 00 00 00, which no token has. An organisation records it when the master
// secret is made; a master typed or piped later is known right (not mistyped, not mangled on
// its way, not another one) when it gives the same value. Empty when no key can be derived.
std::string MasterCheckValue(std::span<const std::uint8_t> masterSecret);

// The first 3 bytes of the key's two-key triple-DES encryption of 8 zero bytes, as 6
// upper-case hex digits; empty when `key` is not 16 bytes or the cipher fails.
std::string KeyCheckValue(std::span<const std::uint8_t> key);
