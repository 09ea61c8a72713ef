/*
 * Tests the conversion between bytes and hexadecimal text, in both directions and then against
 * each other. FormatHex joins upper-case pairs with an optional separator, ParseHex fills a buffer
 * whose size fixes how many bytes the text must hold, and HexDigitValue gives one character's
 * value or -1.
 */
#include "hex/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace {

TEST(FormatHex, WritesTwoUpperCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0A, 0x7F, 0x80, 0xFF, 0x12};
    EXPECT_EQ(FormatHex(bytes), "000A7F80FF12");
    EXPECT_EQ(FormatHex(bytes, ' '), "00 0A 7F 80 FF 12");
    EXPECT_EQ(FormatHex(std::span(bytes, 1), ' '), "00");
    // No bytes give no text, and the single byte above gives no separator, so separators stand
    // between bytes and not after them.
    EXPECT_EQ(FormatHex({}, ' '), "");
}

struct ParseCase {
    const char* text;
    const char* skipped;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: refused
};

TEST(ParseHex, ReadsExactlyTheBytesAskedFor) {
    const ParseCase cases[] = {
        {"0A7f80", "", std::vector<std::uint8_t>{0x0A, 0x7F, 0x80}},
        {"ffFFff", "", std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}},
        {"0A 7F 80", " ", std::vector<std::uint8_t>{0x0A, 0x7F, 0x80}},
        {" 0 A7-F80 ", " -", std::vector<std::uint8_t>{0x0A, 0x7F, 0x80}},
        {"0A 7F 80", "", std::nullopt},    // a space not allowed here
        {"0A-7F-80", " ", std::nullopt},   // nor a dash
        {"0A7F8", "", std::nullopt},       // a digit short
        {"0A7F800", "", std::nullopt},     // a digit over
        {"0A7F80 00", " ", std::nullopt},  // a byte over
        {"0G7F80", "", std::nullopt},      // not a digit
        {"", "", std::nullopt},
        {"   ", " ", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        // The buffer of three bytes asks for six digits: five, seven or eight are refused even
        // when they are good digits.
        std::array<std::uint8_t, 3> out{};
        const bool read = ParseHex(c.text, out, c.skipped);
        EXPECT_EQ(read, c.bytes.has_value()) << '"' << c.text << '"';
        if (read && c.bytes) {
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), *c.bytes) << c.text;
        }
    }
}

TEST(ParseHex, ReadsWhatFormatHexWrites) {
    std::array<std::uint8_t, 256> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 256> back{};
    ASSERT_TRUE(ParseHex(FormatHex(all, ' '), back, " "));
    EXPECT_EQ(back, all);
}

TEST(HexDigitValue, KnowsSixteenDigitsInEitherCase) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    // '/' and ':' stand right beside the digits in ASCII, '@' and '`' right before the letters,
    // 'G' and 'g' right after the last ones taken, so a range wrong by one shows here.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1);
}

}  // namespace
