/*
 * Bytes are written as hex digits and read back, with one digit lookup whose -1 marks whatever is
 * not a digit.
 */
#include "hex/hex.h"

std::string FormatHex(std::span<const std::uint8_t> bytes, char separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        if (separator != '\0' && !text.empty()) text += separator;
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool ParseHex(std::string_view text, std::span<std::uint8_t> out, std::string_view skipped) {
    std::size_t digits = 0;
    for (const char c : text) {
        const int value = HexDigitValue(c);
        if (value < 0) {
            if (skipped.find(c) == std::string_view::npos) return false;
            continue;
        }
        // Tested before `out` is indexed, so one digit too many is refused instead of written past
        // the end.
        if (digits == 2 * out.size()) return false;
        std::uint8_t& byte = out[digits / 2];
        // The first digit of a pair overwrites the byte, the second is ORed in: "A7" gives 0xA0,
        // then 0xA7.
        byte = digits % 2 == 0 ? static_cast<std::uint8_t>(value << 4)
                               : static_cast<std::uint8_t>(byte | value);
        ++digits;
    }
    return digits == 2 * out.size();
}
