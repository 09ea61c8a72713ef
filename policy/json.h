// A small JSON writer and the UTF-8 checks it rests on, for the documents the policy and the
// audit record write (tirva-token policy --json, the audit file's lines). Plain C++, so the
// Windows edition has it without Qt. Whatever bytes a text holds (a reader's name is what its
// driver says), the output is valid UTF-8 on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool IsUtf8(std::string_view text);

// True when `text` holds a control character: C0 (tab included), DEL or C1 (U+0080 to
// U+009F). Bytes that are not UTF-8 are not looked at.
bool HasControl(std::string_view text);

// A text from outside as every sink shows it alike: C0 controls, DEL and bytes that are no
// UTF-8 become \xHH, C1 controls \u00HH, the rest stays. The result is valid UTF-8 without
// controls.
std::string Printable(std::string_view text);

// `text` as a JSON string, quotes included: '"' and '\' escaped, every control character
// (C0, DEL, C1) as \uXXXX or its short escape, U+2028 and U+2029 as \u2028 and \u2029 (line
// breaks to JavaScript), and each byte that is no UTF-8 as U+FFFD.
std::string Quote(std::string_view text);

// One JSON object, its members in the order added, written compactly.
class Object {
public:
    Object& String(std::string_view name, std::string_view value);
    Object& Number(std::string_view name, std::int64_t value);
    Object& Bool(std::string_view name, bool value);
    Object& Null(std::string_view name);
    // `value` is a JSON text already (a nested object or an array).
    Object& Raw(std::string_view name, std::string_view value);
    std::string Text() const { return text_ + "}"; }

private:
    void Name(std::string_view name);
    std::string text_ = "{";
};

// A JSON array of strings.
std::string StringArray(const auto& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        if (out.size() > 1) out += ',';
        out += Quote(text);
    }
    return out + "]";
}

}  // namespace json
