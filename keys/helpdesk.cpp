/*
 * Spells 8-byte blocks as codes with a check byte, reads them back, and turns a master secret and
 * a serial number into a token's key. A response's check covers its challenge too, so reading one
 * needs the challenge it answers. The key derivation first puts the master secret through
 * CheckMasterSecret, and the master's own check value comes from the same derivation with a serial
 * of zeros.
 */
#include "keys/helpdesk.h"

#include <cstring>

#include "card/card.h"
#include "card/des_ede.h"
#include "keys/digest.h"
#include "secrets/secure_memory.h"

namespace {

// One byte catches most slips but not all: a random wrong code still passes about once in 256.
bool CheckByte(std::span<const std::uint8_t> data, std::uint8_t& check) {
    std::uint8_t digest[kSha256Length];
    if (!Sha256(data, digest)) return false;
    check = digest[0];
    return true;
}

// Four groups of two bytes, then the check byte: "1603 EBDF 1C8A 2E72 06".
std::string Format(const CodeBlock& block, std::uint8_t check) {
    std::string code;
    for (std::size_t i = 0; i < block.size(); i += 2) {
        // Each group brings its own space, so the last one already parts the block from the check.
        code += FormatHex(std::span(block).subspan(i, 2)) + ' ';
    }
    return code + FormatHex({&check, 1});
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The 9 bytes a code spells (8 of the block, 1 of the check), or false: spaces or dashes may
// stand between its digits, not before the first or after the last.
bool Spelled(std::string_view text, std::array<std::uint8_t, 9>& bytes) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    // ParseHex would pass over a dash at either end, so the ends are tested here.
    if (text.empty() || HexDigitValue(text.front()) < 0 || HexDigitValue(text.back()) < 0) {
        return false;
    }
    return ParseHex(text, bytes, " -");
}

}  // namespace

std::string FormatChallengeCode(const CodeBlock& challenge) {
    std::uint8_t check = 0;
    if (!CheckByte(challenge, check)) return {};
    return Format(challenge, check);
}

std::string FormatResponseCode(const CodeBlock& challenge, const CodeBlock& response) {
    std::uint8_t both[16];
    // Challenge first, then response: ReadResponseCode hashes the same order, and the two must
    // stay alike.
    std::memcpy(both, challenge.data(), 8);
    std::memcpy(both + 8, response.data(), 8);
    std::uint8_t check = 0;
    const bool hashed = CheckByte(both, check);
    SecureWipe(both, sizeof both);
    if (!hashed) return {};
    return Format(response, check);
}

CodeReading ReadChallengeCode(std::string_view text, CodeBlock& challenge) {
    std::array<std::uint8_t, 9> bytes{};
    if (!Spelled(text, bytes)) return CodeReading::Malformed;
    CodeBlock block;
    std::memcpy(block.data(), bytes.data(), 8);
    std::uint8_t check = 0;
    // A hash that could not be computed is reported as a wrong check too; `challenge` is written
    // only on Ok.
    if (!CheckByte(block, check) || check != bytes[8]) return CodeReading::WrongCheck;
    challenge = block;
    return CodeReading::Ok;
}

CodeReading ReadResponseCode(std::string_view text, const CodeBlock& challenge,
                             CodeBlock& response) {
    std::array<std::uint8_t, 9> bytes{};
    if (!Spelled(text, bytes)) {
        // ParseHex may have stored digits of the response before it stopped.
        SecureWipe(bytes.data(), bytes.size());
        return CodeReading::Malformed;
    }
    std::uint8_t both[16];
    std::memcpy(both, challenge.data(), 8);
    std::memcpy(both + 8, bytes.data(), 8);
    std::uint8_t check = 0;
    const bool matches = CheckByte(both, check) && check == bytes[8];
    if (matches) std::memcpy(response.data(), bytes.data(), 8);
    SecureWipe(both, sizeof both);
    SecureWipe(bytes.data(), bytes.size());
    return matches ? CodeReading::Ok : CodeReading::WrongCheck;
}

MasterSecretProblem CheckMasterSecret(std::span<const std::uint8_t> utf8) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint8_t lead = utf8[i];
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return MasterSecretProblem::NotUtf8;
        }
        // The whole sequence must fit before its later bytes are read: a lead byte E2 at the very
        // end asks for 3 bytes and is refused.
        if (i + length > utf8.size()) return MasterSecretProblem::NotUtf8;
        for (std::size_t k = 1; k < length; ++k) {
            if ((utf8[i + k] & 0xC0) != 0x80) return MasterSecretProblem::NotUtf8;
            // Each later byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
            code = code << 6 | (utf8[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by the sequence's length: C0 80 spells 0 in two bytes, below the 0x80 that two
        // bytes must reach.
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return MasterSecretProblem::NotUtf8;
        }
        // This takes in tab and line feed, so a line break left at the end of a piped secret is
        // refused.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            return MasterSecretProblem::ControlCharacter;
        }
        ++characters;
        i += length;
    }
    // Code points are counted, not bytes: sixteen two-byte letters are 32 bytes and just enough.
    return characters < kMasterSecretMinCharacters ? MasterSecretProblem::TooShort
                                                   : MasterSecretProblem::None;
}

bool DeriveAdminKey(std::span<const std::uint8_t> masterSecret,
                    std::span<const std::uint8_t, 7> serial, SecretBytes& key) {
    // Cleared before the first check, so a refused secret leaves no earlier key behind.
    key.Clear();
    if (CheckMasterSecret(masterSecret) != MasterSecretProblem::None) return false;
    // Less the terminating zero: 17 label bytes and 7 of the serial make a salt of 24.
    constexpr std::size_t kLabelLength = sizeof kAdminKeyLabel - 1;
    std::uint8_t salt[kLabelLength + 7];
    std::memcpy(salt, kAdminKeyLabel, kLabelLength);
    std::memcpy(salt + kLabelLength, serial.data(), serial.size());
    // Derived straight into the key's locked memory.
    for (std::size_t i = 0; i < kAdminKeyLength; ++i) key.Append(0);
    if (!Pbkdf2Sha256(masterSecret, salt, kAdminKeyIterations, key.data(), kAdminKeyLength)) {
        key.Clear();
        return false;
    }
    for (std::size_t i = 0; i < kAdminKeyLength; ++i)
        key.data()[i] = DesAdjustParity(key.data()[i]);
    return true;
}

std::string MasterCheckValue(std::span<const std::uint8_t> masterSecret) {
    constexpr std::uint8_t kNoTokensSerial[7] = {};
    SecretBytes key;
    // This costs the full number of rounds, as much as deriving a real token's key.
    if (!DeriveAdminKey(masterSecret, kNoTokensSerial, key)) return {};
    return KeyCheckValue(key.view());
}

std::string KeyCheckValue(std::span<const std::uint8_t> key) {
    if (key.size() != kAdminKeyLength) return {};
    std::uint8_t parity[kAdminKeyLength];
    // Parity is set on a copy, so a key gives the same value whether or not its parity bits were
    // set before.
    for (std::size_t i = 0; i < kAdminKeyLength; ++i) parity[i] = DesAdjustParity(key[i]);
    std::uint8_t block[8] = {};
    const bool encrypted = EncryptDesEde(parity, block, sizeof block);
    SecureWipe(parity, sizeof parity);
    if (!encrypted) return {};
    return FormatHex(std::span<const std::uint8_t>(block, 3));
}
