// Bytes as hex digits, the one way the program writes and reads them: serial numbers, check
// values, status words, the helpdesk's codes, the trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Two upper-case digits per byte, `separator` between bytes unless it is '\0'.
std::string FormatHex(std::span<const std::uint8_t> bytes, char separator = '\0');

// One hex digit's value, either case; -1 for any other character.
int HexDigitValue(char c);

// Exactly out.size() bytes written as hex digits, either case. The characters in `skipped` may
// stand anywhere among the digits and are passed over; anything else, or too few or too many
// digits, gives false (`out` then holds nothing to rely on).
bool ParseHex(std::string_view text, std::span<std::uint8_t> out, std::string_view skipped = {});
