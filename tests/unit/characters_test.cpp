// The one rule for the characters of a secret, which the credential dialog and tirva-token
// both apply: what is taken, what is dropped and what is refused, and in which words.
#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "secrets/secret.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using credentials::Characters;

// Copies the secret's bytes into a vector, which EXPECT_EQ can compare and print on failure. The
// range runs from data() for size() bytes, so a zero byte inside would be kept and an empty secret
// gives an empty vector.
Bytes BytesOf(const SecretBytes& secret) { return {secret.data(), secret.data() + secret.size()}; }

// A refused text has empty bytes here, because the test also requires that a refusal leaves
// nothing in the output. A taken text has one Windows-1251 byte per character kept: "пин1" becomes
// EF E8 ED 31.
struct Row {
    const char* what;
    QString text;
    Characters result;
    Bytes bytes;  // the token's bytes when taken
};

// Each row goes through SecretFromText and then through the two helpers, so that the combined
// function and its parts can't drift apart. The row with omega before a tab fixes the precedence:
// the control character decides the result, although omega alone would give NotWindows1251.
TEST(SecretFromText, TakesDropsAndRefusesByOneRule) {
    const Row table[] = {
        {"digits", u"1234"_qs, Characters::Ok, {0x31, 0x32, 0x33, 0x34}},
        {"Cyrillic", u"пин1"_qs, Characters::Ok, {0xEF, 0xE8, 0xED, 0x31}},
        {"the euro sign, 0x88", u"€1"_qs, Characters::Ok, {0x88, 0x31}},
        {"a no-break space, 0xA0", u"1\u00A02"_qs, Characters::Ok, {0x31, 0xA0, 0x32}},
        // A copied line's one line break at its end is no part of the secret.
        {"a final LF", u"1234\n"_qs, Characters::Ok, {0x31, 0x32, 0x33, 0x34}},
        {"a final CR LF", u"1234\r\n"_qs, Characters::Ok, {0x31, 0x32, 0x33, 0x34}},
        {"a final CR", u"1234\r"_qs, Characters::Ok, {0x31, 0x32, 0x33, 0x34}},
        {"a line break alone", u"\n"_qs, Characters::Ok, {}},
        {"nothing", QString(), Characters::Ok, {}},
        // Any other control character refuses the whole text.
        {"a line break inside", u"12\n34"_qs, Characters::Control, {}},
        {"two final LFs", u"1234\n\n"_qs, Characters::Control, {}},
        {"CR CR LF", u"1234\r\r\n"_qs, Characters::Control, {}},
        {"LF CR", u"1234\n\r"_qs, Characters::Control, {}},
        {"a tab", u"\t1234"_qs, Characters::Control, {}},
        {"NUL", QString(QChar(0)) + u"123"_qs, Characters::Control, {}},
        {"escape", u"12\x1b[34"_qs, Characters::Control, {}},
        {"DEL", u"12\x7f"_qs, Characters::Control, {}},
        {"C1 U+0080", u"12\u0080"_qs, Characters::Control, {}},
        {"C1 U+0085, next line", u"12\u0085"_qs, Characters::Control, {}},
        {"C1 U+0098, which would become the byte 0x98", u"12\u0098"_qs, Characters::Control, {}},
        {"C1 U+009F", u"12\u009F"_qs, Characters::Control, {}},
        {"a control before one Windows-1251 lacks", u"Ω\t"_qs, Characters::Control, {}},
        {"omega", u"12Ω"_qs, Characters::NotWindows1251, {}},
        {"a CJK character", u"中"_qs, Characters::NotWindows1251, {}},
        {"a lone surrogate", QString(QChar(0xD800)), Characters::NotWindows1251, {}},
    };
    for (const Row& row : table) {
        SecretBytes out(Bytes{0x55});  // what was there before goes, whatever the outcome
        EXPECT_EQ(credentials::SecretFromText(row.text, out), row.result) << row.what;
        // The output starts as the single byte 0x55, so a refusal or an empty text that left it
        // untouched would fail against the empty bytes of its row.
        EXPECT_EQ(BytesOf(out), row.bytes) << row.what;
        // The line break has to come off before the search for control characters. "1234\r\n"
        // loses both characters and passes, while "1234\r\r\n" loses its final CR LF and is
        // refused for the CR that remains.
        EXPECT_EQ(credentials::HasControlCharacter(credentials::WithoutFinalLineBreak(row.text)),
                  row.result == Characters::Control)
            << row.what;
    }
}

// The letter 'a' takes one byte in Windows-1251, so kCapacity of them fill the secret exactly.
TEST(SecretFromText, TakesAsManyCharactersAsASecretHolds) {
    SecretBytes out;
    const QString full(static_cast<qsizetype>(SecretBytes::kCapacity), u'a');
    EXPECT_EQ(credentials::SecretFromText(full, out), Characters::Ok);
    EXPECT_EQ(out.size(), SecretBytes::kCapacity);
    // The final CR LF doesn't count towards the length: the text is two characters over the
    // capacity, yet it is taken.
    EXPECT_EQ(credentials::SecretFromText(full + u"\r\n"_qs, out), Characters::Ok);
    // One real character too many refuses the whole text instead of cutting it short. The output
    // still held a full secret from the call before, so the check for empty below shows that it
    // was cleared.
    EXPECT_EQ(credentials::SecretFromText(full + u'a', out), Characters::TooLong);
    EXPECT_TRUE(out.empty());
}

TEST(CharactersRefusalText, SaysWhyInTheDialogsWords) {
    // An accepted text has no message, and the result is a null pointer rather than an empty
    // string, so a caller must test it before using it as text.
    EXPECT_EQ(credentials::CharactersRefusalText(Characters::Ok), nullptr);
    EXPECT_STREQ(credentials::CharactersRefusalText(Characters::Control),
                 "ПИН и пароль не могут содержать управляющие символы (перевод строки, "
                 "табуляцию и подобные)! Допустимы буквы, цифры и знаки препинания.");
    EXPECT_STREQ(credentials::CharactersRefusalText(Characters::NotWindows1251),
                 "ПИН и пароль могут содержать только символы кодировки Windows-1251: "
                 "латинские и русские буквы, цифры и знаки препинания!");
    // The limit is written out as 255 in the expected words and not taken from
    // SecretBytes::kCapacity, so a change of the capacity must be matched here by hand.
    EXPECT_STREQ(credentials::CharactersRefusalText(Characters::TooLong),
                 "ПИН и пароль не могут быть длиннее 255 символов!");
}

}  // namespace
