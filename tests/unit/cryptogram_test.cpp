/*
 * Checks the triple DES answer to a card's challenge, and the parity adjustment of DES key bytes,
 * without a card or reader. ComputeAdminCryptogram works in place: the buffer that brings the
 * challenge in carries the cryptogram out, so the tests build a fresh buffer for each computation.
 * Single blocks are compared with known answers first, and the test of other lengths then builds
 * its expected values from such single-block calls. The last tests cover an empty challenge and
 * missing arguments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "card/card.h"
#include "fake_pcsc.h"

namespace {

using fake::Bytes;
using fake::Hex;

// Bit 0 is set or cleared so that the byte has an odd number of ones. 0x03 has one 1 in its upper
// seven bits, so bit 0 is cleared and gives 0x02; 0x30 has two there, so bit 0 is set and gives
// 0x31.
TEST(DesAdjustParity, GivesTheTabledValues) {
    const std::pair<std::uint8_t, std::uint8_t> table[] = {
        {0x00, 0x01}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x02}, {0x30, 0x31},
        {0x41, 0x40}, {0x7F, 0x7F}, {0x80, 0x80}, {0xFE, 0xFE}, {0xFF, 0xFE},
    };
    for (const auto& [in, out] : table) {
        // The cast to int makes the stream print a number, since a std::uint8_t would be printed
        // as a character.
        EXPECT_EQ(DesAdjustParity(in), out) << std::hex << int{in};
    }
}

TEST(DesAdjustParity, MapsAll256BytesOntoThe128OddOnesTwiceEach) {
    std::map<std::uint8_t, int> seen;
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t adjusted = DesAdjustParity(static_cast<std::uint8_t>(b));
        EXPECT_EQ(std::popcount(adjusted) % 2, 1);
        EXPECT_EQ(adjusted & 0xFE, b & 0xFE) << "only bit 0 may change";
        ++seen[adjusted];
    }
    EXPECT_EQ(seen.size(), 128u);
    // Two inputs that differ in bit 0 alone, such as 0x02 and 0x03, meet in one value, hence 128
    // values seen twice each.
    for (const auto& [value, times] : seen) EXPECT_EQ(times, 2) << int{value};
}

struct KnownAnswer {
    const char* key;  // K1 K2
    const char* plain;
    const char* cipher;
};

// Two-key triple DES known answers: a classic K1 != K2 vector, and entries of the
// NIST SP 800-20 variable-plaintext and variable-key tables (K1 = K2 there).
const KnownAnswer kKnownAnswers[] = {
    {"0123456789ABCDEF FEDCBA9876543210", "0123456789ABCDE7", "7F1D0A77826B8AFF"},
    {"0101010101010101 0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101 0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101 0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"8001010101010101 8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
};

TEST(ComputeAdminCryptogram, MatchesPublishedKnownAnswers) {
    for (const auto& v : kKnownAnswers) {
        const Bytes key = Hex(v.key);
        Bytes block = Hex(v.plain);
        // A length of 8 gives the plain encryption of that one block, with no trace of padding in
        // the result.
        ASSERT_EQ(ComputeAdminCryptogram(block.data(), 8, key.data()), TokenStatus::Ok);
        EXPECT_EQ(block, Hex(v.cipher)) << v.key << " / " << v.plain;
    }
}

TEST(ComputeAdminCryptogram, IgnoresTheParityBitsOfThePassword) {
    // Every byte of the known key with bit 0 flipped: the same DES key.
    Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
    for (auto& b : key) b ^= 0x01;
    const Bytes before = key;
    Bytes block = Hex("0123456789ABCDE7");
    ASSERT_EQ(ComputeAdminCryptogram(block.data(), 8, key.data()), TokenStatus::Ok);
    EXPECT_EQ(block, Hex("7F1D0A77826B8AFF"));
    EXPECT_EQ(key, before) << "the password is not changed";
}

TEST(ComputeAdminCryptogram, UsesTheSecondKeyHalf) {
    Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
    // Byte 12 lies in K2, which is bytes 8 to 15. The flipped bit must not be bit 0, which is
    // parity and would leave the cryptogram as it was.
    key[12] ^= 0x10;
    Bytes block = Hex("0123456789ABCDE7");
    ASSERT_EQ(ComputeAdminCryptogram(block.data(), 8, key.data()), TokenStatus::Ok);
    EXPECT_NE(block, Hex("7F1D0A77826B8AFF"));
}

TEST(ComputeAdminCryptogram, PadsOtherLengthsAndKeepsAsManyBytes) {
    const Bytes key = Hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes message = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 10 20 30");
    for (std::uint8_t m : {1, 3, 7, 9, 16, 19}) {
        // The expected value from single blocks: the message padded per PKCS #5.
        Bytes padded(message.begin(), message.begin() + m);
        // The padding is 1 to 8 bytes, each holding the count. For m = 3 it is five bytes of 0x05,
        // and for m = 16 a whole extra block of eight 0x08.
        const std::uint8_t pad = 8 - m % 8;
        padded.insert(padded.end(), pad, pad);
        Bytes expected;
        // Blocks are encrypted independently, with no chaining from one to the next, so joining
        // single-block results gives the expected value.
        for (std::size_t i = 0; i < padded.size(); i += 8) {
            Bytes block(padded.begin() + i, padded.begin() + i + 8);
            ASSERT_EQ(ComputeAdminCryptogram(block.data(), 8, key.data()), TokenStatus::Ok);
            expected.insert(expected.end(), block.begin(), block.end());
        }
        // Cutting back to m bytes drops the tail of the last block. For m = 19, 24 bytes are
        // computed and 19 kept, so the result could not be decrypted in full.
        expected.resize(m);

        // The buffer holds exactly m bytes, so the padded form must be built elsewhere: writing it
        // here would run past the end.
        Bytes challenge(message.begin(), message.begin() + m);
        ASSERT_EQ(ComputeAdminCryptogram(challenge.data(), m, key.data()), TokenStatus::Ok);
        EXPECT_EQ(challenge, expected) << "m = " << int{m};
    }
}

TEST(ComputeAdminCryptogram, AnEmptyChallengeStaysEmpty) {
    const Bytes key(16, 0x31);
    // A null challenge is accepted when the length is 0, in contrast to the next test, where a
    // null pointer with length 8 is refused.
    EXPECT_EQ(ComputeAdminCryptogram(nullptr, 0, key.data()), TokenStatus::Ok);
}

TEST(ComputeAdminCryptogram, MissingArgumentsGivePinBlocked) {
    const Bytes key(16, 0x31);
    Bytes block = Hex("0123456789ABCDE7");
    EXPECT_EQ(ComputeAdminCryptogram(nullptr, 8, key.data()), TokenStatus::PinBlocked);
    EXPECT_EQ(ComputeAdminCryptogram(block.data(), 8, nullptr), TokenStatus::PinBlocked);
    // The refusal for the missing key comes before anything is written to the challenge.
    EXPECT_EQ(block, Hex("0123456789ABCDE7"));
}

}  // namespace
