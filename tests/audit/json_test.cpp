// The JSON writer's strings and the UTF-8 checks under it, against RFC 8259's escapes and
// RFC 3629's table of well-formed UTF-8 written out by hand.
#include "policy/json.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Feeds byte strings to the JSON helpers and compares the results with literals written out by
// hand, so a changed escape or replacement shows up as an exact mismatch. The table type below
// drives Quote through one parameterized test, while IsUtf8, Printable and the object builder have
// plain tests. The groups lean on each other: Printable's output is fed back into HasControl and
// IsUtf8, and the array text goes into the object as a raw member.
struct QuoteCase {
    const char* what;
    std::string text;
    std::string json;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesExactly) { EXPECT_EQ(json::Quote(GetParam().text), GetParam().json); }

// Here a malformed sequence yields one U+FFFD (EF BF BD) per byte: C0 AF gives two, ED A0 80
// three. The C0 case passes length 3 because its text starts with a NUL.
INSTANTIATE_TEST_SUITE_P(
    Strings, QuoteTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"slash stays", "/etc/tirva", R"("/etc/tirva")"},
        QuoteCase{"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        QuoteCase{"other C0", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        QuoteCase{"DEL", "\x7f", R"("\u007f")"},
        QuoteCase{"C1 NEL and CSI", "\xC2\x85\xC2\x9B", R"("\u0085\u009b")"},
        QuoteCase{"U+00A0 stays", "\xC2\xA0", "\"\xC2\xA0\""},
        QuoteCase{"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        QuoteCase{"Cyrillic stays", "Считыватель", "\"Считыватель\""},
        QuoteCase{"four-byte stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuoteCase{"stray byte", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
        QuoteCase{"truncated sequence", "\xD0", "\"\xEF\xBF\xBD\""},
        QuoteCase{"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        QuoteCase{"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        QuoteCase{"past U+10FFFF", "\xF4\x90\x80\x80",
                  "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const auto& info) {
        // GoogleTest accepts just letters, digits and underscores in these names, so "U+00A0
        // stays" becomes U_00A0_stays; names must also stay unique.
        std::string name;
        for (const char c : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Utf8Test, WellFormedOnly) {
    EXPECT_TRUE(json::IsUtf8(""));
    EXPECT_TRUE(json::IsUtf8("ascii"));
    EXPECT_TRUE(json::IsUtf8("\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
    for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
                            "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xFE"}) {
        EXPECT_FALSE(json::IsUtf8(bad)) << testing::PrintToString(std::string(bad));
    }
}

TEST(PrintableTest, ControlsAndStrayBytesBecomeVisible) {
    EXPECT_EQ(json::Printable("Virtual PCD 00 00"), "Virtual PCD 00 00");
    EXPECT_EQ(json::Printable("a\x1b[2Jb"), "a\\x1B[2Jb");
    // DEL and the undecodable FF come out as bytes, but C2 9B decodes to U+009B and is shown as a
    // code point.
    EXPECT_EQ(json::Printable("\x7f\xC2\x9B\xFF"), "\\x7F\\u009B\\xFF");
    EXPECT_EQ(json::Printable("Считыватель\n"), "Считыватель\\x0A");
    EXPECT_FALSE(json::HasControl(json::Printable("\x01\x7f\xC2\x80\xFF")));
    EXPECT_TRUE(json::IsUtf8(json::Printable("\xC0\xAF\xED\xA0\x80")));
}

TEST(ObjectTest, MembersInOrderCompactly) {
    json::Object object;
    object.String("s", "x\"y")
        .Number("n", -42)
        .Bool("t", true)
        .Bool("f", false)
        .Null("z")
        .Raw("a", json::StringArray(std::vector<std::string>{"p", "q\\"}));
    // Raw inserts text that is already JSON, so the array keeps its brackets and is not quoted
    // again.
    EXPECT_EQ(object.Text(), R"({"s":"x\"y","n":-42,"t":true,"f":false,"z":null,"a":["p","q\\"]})");
    EXPECT_EQ(json::Object().Text(), "{}");
    EXPECT_EQ(json::StringArray(std::vector<std::string>{}), "[]");
}

}  // namespace
