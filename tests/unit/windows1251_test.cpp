// The Windows-1251 form of typed text, as each platform's encoder gives it, against the code
// page's published table.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "rules/rules.h"
#include "secrets/secret.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(const SecretBytes& secret) { return {secret.data(), secret.data() + secret.size()}; }

struct Encoded {
    const char16_t* text;
    Bytes bytes;
};

TEST(ToWindows1251, GivesTheCodePagesBytes) {
    const Encoded table[] = {
        {u"ABCxyz 09", {0x41, 0x42, 0x43, 0x78, 0x79, 0x7A, 0x20, 0x30, 0x39}},
        {u"йцук", {0xE9, 0xF6, 0xF3, 0xEA}},
        {u"ЯёЖю12", {0xDF, 0xB8, 0xC6, 0xFE, 0x31, 0x32}},
        {u"Ёё№€", {0xA8, 0xB8, 0xB9, 0x88}},
        {u"\u00A0§©«»°±µ¶·", {0xA0, 0xA7, 0xA9, 0xAB, 0xBB, 0xB0, 0xB1, 0xB5, 0xB6, 0xB7}},
        {u"Ґґ", {0xA5, 0xB4}},
        {u"", {}},
    };
    for (const auto& row : table) {
        SecretBytes out;
        out.Append(0x55);  // what was there before goes
        const QString text = QString::fromUtf16(row.text);
        ASSERT_TRUE(ToWindows1251(text, out)) << text.toStdString();
        EXPECT_EQ(BytesOf(out), row.bytes) << text.toStdString();
    }
}

TEST(ToWindows1251, RefusesWhatTheCodePageLacksRatherThanSendAStandIn) {
    // é and ä have best-fit stand-ins (e, a) that must not be used; the others have none.
    const char16_t* table[] = {u"é", u"12ä4",       u"Ω",        u"中",
                               u"☺", u"\U0001F600", u"ab\xD800", u"\xDC00z"};
    for (const char16_t* row : table) {
        SecretBytes out;
        out.Append(0x55);
        const QString text = QString::fromUtf16(row);
        EXPECT_FALSE(ToWindows1251(text, out)) << text.toStdString();
        EXPECT_TRUE(out.empty()) << text.toStdString();
    }
}

TEST(ToWindows1251, TakesAsManyCharactersAsASecretHolds) {
    SecretBytes out;
    ASSERT_TRUE(ToWindows1251(QString(SecretBytes::kCapacity, u'ж'), out));
    EXPECT_EQ(out.size(), SecretBytes::kCapacity);
    EXPECT_EQ(out.data()[0], 0xE6);
    EXPECT_FALSE(ToWindows1251(QString(SecretBytes::kCapacity + 1, u'ж'), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
