// Which key a key source gives for a token: a password's is itself, a master secret's is the
// token's own, derived with its serial number. The derived keys are those computed outside
// this code (Python's hashlib.pbkdf2_hmac, odd parity) that helpdesk_test.cpp holds too.
#include "keys/key_source.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::array<std::uint8_t, 7> Serial(std::string_view hex) {
    std::array<std::uint8_t, 7> serial{};
    for (std::size_t i = 0; i < serial.size(); ++i) {
        serial[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return serial;
}

const std::vector<std::uint8_t> kMaster = Bytes("Пример мастер-секрета 2026");

// As typed, every byte kept (a zero byte inside, bytes whose parity the cryptogram would
// adjust), with or without a serial number: the same key for every token.
TEST(KeySource, APasswordIsItsOwnKey) {
    const std::vector<std::uint8_t> password = {0x30, 0x00, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                                0x38, 0x39, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE};
    const KeySource source = KeySource::Password(password);
    EXPECT_FALSE(source.perToken());
    EXPECT_TRUE(source.given());
    const std::array<std::uint8_t, 7> serial = Serial("0123456789ABCD");
    for (const std::span<const std::uint8_t> given :
         {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(serial)}) {
        SecretBytes key(Bytes("stale"));
        ASSERT_TRUE(DeriveKey(source, given, key));
        EXPECT_EQ(std::vector<std::uint8_t>(key.view().begin(), key.view().end()), password);
    }
    EXPECT_FALSE(KeySource::Password({}).given());
}

TEST(KeySource, AMasterSecretGivesEachTokenItsOwnKey) {
    const KeySource source = KeySource::Master(kMaster);
    EXPECT_TRUE(source.perToken());
    const struct {
        const char* serial;
        const char* key;
    } cases[] = {
        {"0123456789ABCD", "13FEEFDC43B6C82FA8A47A2A194F7592"},
        {"0123456789ABCE", "7057E6133D7C76E038497F76C8C7D5FD"},  // one serial byte more
    };
    for (const auto& c : cases) {
        const std::array<std::uint8_t, 7> serial = Serial(c.serial);
        SecretBytes key;
        ASSERT_TRUE(DeriveKey(source, serial, key)) << c.serial;
        EXPECT_EQ(FormatHex(key.view()), c.key) << c.serial;
    }
}

// No serial number (or not 7 bytes of one) for a per-token source, or a master secret that
// breaks the rules: no key, and none left from before.
TEST(KeySource, NoKeyWithoutItsSerialOrFromABadMaster) {
    const std::array<std::uint8_t, 7> serial = Serial("0123456789ABCD");
    const std::vector<std::uint8_t> shortMaster = Bytes("короткий");
    const struct {
        const char* name;
        KeySource source;
        std::span<const std::uint8_t> serial;
    } cases[] = {
        {"no serial", KeySource::Master(kMaster), {}},
        {"6 serial bytes", KeySource::Master(kMaster), std::span(serial).first(6)},
        {"a master too short", KeySource::Master(shortMaster), serial},
    };
    for (const auto& c : cases) {
        SecretBytes key(Bytes("stale"));
        EXPECT_FALSE(DeriveKey(c.source, c.serial, key)) << c.name;
        EXPECT_TRUE(key.empty()) << c.name;
    }
}

}  // namespace
