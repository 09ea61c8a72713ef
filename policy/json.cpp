/*
 * Walks text one UTF-8 sequence at a time and builds JSON from the result. Decode is the step
 * under the checks, Printable and Quote: it gives a sequence's length, or 0 for a bad byte, at
 * which IsUtf8 stops while the others step over that one byte and go on. Object appends each
 * member to one growing string, with names and string values passing through Quote, so Raw is the
 * way in for text that is not escaped here. Text() adds the closing brace to a copy, so members
 * can still be added afterwards.
 */
#include "policy/json.h"

#include <cstdio>

namespace json {

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 when the bytes there are
// not UTF-8 (RFC 3629's table: no overlong forms, no surrogates, at most U+10FFFF).
std::size_t Decode(std::string_view text, std::size_t at, char32_t& c) {
    // Callers pass `at` below text.size(), so byte(0) exists; the later bytes are read only after
    // the length check below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char b = byte(0);
    if (b < 0x80) {
        c = b;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        if (b == 0xE0) low = 0xA0;   // overlong
        if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xF0) low = 0x90;   // overlong
        if (b == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        // 80 to BF can only continue a sequence, C0 and C1 could only start overlong forms, and F5
        // to FF would lie past U+10FFFF.
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        // Each further byte adds six bits: C3 A9 starts as 0x03, then (0x03 << 6) | 0x29 gives
        // U+00E9.
        c = (c << 6) | (next & 0x3F);
    }
    return length;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void AppendEscape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

bool IsUtf8(std::string_view text) {
    char32_t c = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Decode(text, at, c);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool HasControl(std::string_view text) {
    char32_t c = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Decode(text, at, c);
        if (length != 0 && IsControl(c)) return true;
        at += length == 0 ? 1 : length;
    }
    return false;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t c = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Decode(text, at, c);
        // The length is tested first because c means nothing when it is 0. The controls named here
        // are one byte long, so a step of one fits every case.
        if (length == 0 || c < 0x20 || c == 0x7F) {
            AppendEscape(out, "\\x%02X", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (c >= 0x80 && c <= 0x9F) {
            AppendEscape(out, "\\u%04X", static_cast<unsigned>(c));
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    char32_t c = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Decode(text, at, c);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++at;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (IsControl(c) || c == 0x2028 || c == 0x2029) {
                    AppendEscape(out, "\\u%04x", static_cast<unsigned>(c));
                } else {
                    out.append(text, at, length);
                }
        }
        at += length;
    }
    return out + "\"";
}

void Object::Name(std::string_view name) {
    // A lone opening brace has size 1, so the first member gets no comma. Names are not compared:
    // one added twice is written twice.
    if (text_.size() > 1) text_ += ',';
    text_ += Quote(name);
    text_ += ':';
}

Object& Object::String(std::string_view name, std::string_view value) {
    Name(name);
    text_ += Quote(value);
    return *this;
}

Object& Object::Number(std::string_view name, std::int64_t value) {
    Name(name);
    text_ += std::to_string(value);
    return *this;
}

Object& Object::Bool(std::string_view name, bool value) {
    Name(name);
    text_ += value ? "true" : "false";
    return *this;
}

Object& Object::Null(std::string_view name) {
    Name(name);
    text_ += "null";
    return *this;
}

Object& Object::Raw(std::string_view name, std::string_view value) {
    Name(name);
    text_ += value;
    return *this;
}

}  // namespace json
