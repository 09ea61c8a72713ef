// The helpdesk's codes and the per-token administrator keys, against answers computed
// outside this code (Python's hashlib for SHA-256 and PBKDF2, the openssl command for
// triple DES).
#include "keys/helpdesk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card.h"

namespace {

CodeBlock Block(std::string_view hex) {
    CodeBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return block;
}

std::vector<std::uint8_t> Utf8(std::string_view text) { return {text.begin(), text.end()}; }

const CodeBlock kChallenge = Block("1603EBDF1C8A2E72");

TEST(HelpdeskCodes, ChallengeAndResponseAsPublished) {
    EXPECT_EQ(FormatChallengeCode(kChallenge), "1603 EBDF 1C8A 2E72 06");

    // The token's answer under the factory password, computed as the unblock computes it.
    CodeBlock response = kChallenge;
    const char password[] = "0123456789ABCDEF";
    ASSERT_EQ(
        ComputeAdminCryptogram(response.data(), 8, reinterpret_cast<const std::uint8_t*>(password)),
        TokenStatus::Ok);
    EXPECT_EQ(FormatResponseCode(kChallenge, response), "1C94 440D 736A D864 6A");

    const CodeBlock other = Block("0011223344556677");
    EXPECT_EQ(FormatChallengeCode(other), "0011 2233 4455 6677 D1");
    EXPECT_EQ(FormatResponseCode(other, Block("E0835C400C48B037")), "E083 5C40 0C48 B037 79");
}

TEST(HelpdeskCodes, ReadsEveryWayOfTypingAChallenge) {
    const char* typed[] = {
        "1603 EBDF 1C8A 2E72 06",     "1603EBDF1C8A2E7206",         "1603ebdf1c8a2e7206",
        "  1603-EBDF-1C8A-2E72-06\t", "16 03 eb df 1c 8a 2e 72 06", "1603--EBDF  1C8A 2E72 06",
        "1603 EBDF 1C8A 2E72 06\r\n",
    };
    for (const char* text : typed) {
        CodeBlock challenge{};
        EXPECT_EQ(ReadChallengeCode(text, challenge), CodeReading::Ok) << text;
        EXPECT_EQ(challenge, kChallenge) << text;
    }
}

TEST(HelpdeskCodes, RefusesMalformedAndMistypedCodes) {
    struct Case {
        const char* text;
        CodeReading reading;
    } cases[] = {
        {"", CodeReading::Malformed},
        {"1603 EBDF 1C8A 2E72 0", CodeReading::Malformed},    // 17 digits
        {"1603 EBDF 1C8A 2E72 066", CodeReading::Malformed},  // 19 digits
        {"1603 EBDF 1C8A 2E72 0G", CodeReading::Malformed},   // not hex
        {"-1603 EBDF 1C8A 2E72 06", CodeReading::Malformed},  // a dash before the digits
        {"1603 EBDF 1C8A 2E72 06-", CodeReading::Malformed},  // and after them
        {"1603_EBDF_1C8A_2E72_06", CodeReading::Malformed},   // another separator
        {"1603 EBDF 1C8A 2E72 07", CodeReading::WrongCheck},  // the check mistyped
        {"1603 EBDF 1C8A 2E73 06", CodeReading::WrongCheck},  // a digit mistyped
        {"6031 EBDF 1C8A 2E72 06", CodeReading::WrongCheck},  // two digits swapped
    };
    for (const Case& c : cases) {
        CodeBlock challenge = Block("A5A5A5A5A5A5A5A5");
        EXPECT_EQ(ReadChallengeCode(c.text, challenge), c.reading) << c.text;
        EXPECT_EQ(challenge, Block("A5A5A5A5A5A5A5A5")) << "changed by " << c.text;
    }
}

TEST(HelpdeskCodes, AResponseIsCheckedAgainstItsChallenge) {
    CodeBlock response{};
    EXPECT_EQ(ReadResponseCode("1c94-440d-736a-d864-6a", kChallenge, response), CodeReading::Ok);
    EXPECT_EQ(response, Block("1C94440D736AD864"));

    // A mistyped digit, and the right answer to another challenge: caught before anything
    // would reach the token, and nothing delivered.
    for (const char* text : {"1C94 440D 736A D865 6A", "E083 5C40 0C48 B037 79"}) {
        CodeBlock untouched{};
        EXPECT_EQ(ReadResponseCode(text, kChallenge, untouched), CodeReading::WrongCheck) << text;
        EXPECT_EQ(untouched, CodeBlock{}) << text;
    }
    EXPECT_EQ(ReadResponseCode("1C94 440D 736A D864", kChallenge, response),
              CodeReading::Malformed);
}

TEST(AdminKeys, DerivedAsComputedElsewhere) {
    struct Case {
        const char* master;
        const char* serial;
        const char* key;
        const char* kcv;
    } cases[] = {
        {"Пример мастер-секрета 2026", "0123456789ABCD", "13FEEFDC43B6C82FA8A47A2A194F7592",
         "7F6B0E"},
        // One serial byte more: another key.
        {"Пример мастер-секрета 2026", "0123456789ABCE", "7057E6133D7C76E038497F76C8C7D5FD",
         "E52783"},
        {"0123456789abcdef", "123456789ABCDE", "62679DF87613346B2680BA94707F76B6", "A11D09"},
        {"Sixteen chars!!!", "00000000000000", "FE20C72C08A74F9BB062E01F6B16BC85", "70BA10"},
        {"ЖжЖжЖжЖжЖжЖжЖжЖжЖж", "FFFFFFFFFFFFFF", "92DA671549E3D9B91F329BE37C25DAA8", "0CB50C"},
        {"A long master secret of a large organisation, kept in two safes — 2026/12",
         "123456789ABCDE", "80D6D9BAEF23BF5780E554F14F37619E", "781A89"},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 7> serial{};
        for (std::size_t i = 0; i < serial.size(); ++i) {
            serial[i] =
                static_cast<std::uint8_t>(std::stoi(std::string(c.serial + 2 * i, 2), nullptr, 16));
        }
        SecretBytes key;
        ASSERT_TRUE(DeriveAdminKey(Utf8(c.master), serial, key)) << c.master;
        EXPECT_EQ(FormatHex(key.view()), c.key) << c.master;
        EXPECT_EQ(KeyCheckValue(key.view()), c.kcv) << c.master;
    }
}

// A master secret's own check value is the check value of its key for the serial no token has,
// 00 00 00 00 00 00 00 (computed elsewhere: Python's hashlib, OpenSSL's DES-EDE); one that
// breaks the rules has none.
TEST(AdminKeys, MasterCheckValueAsComputedElsewhere) {
    EXPECT_EQ(MasterCheckValue(Utf8("Пример мастер-секрета 2026")), "4CA5B8");
    EXPECT_EQ(MasterCheckValue(Utf8("Другой мастер-секрет, длинный")), "FC298C");
    EXPECT_EQ(MasterCheckValue(Utf8("Sixteen chars!!!")), "70BA10");
    EXPECT_EQ(MasterCheckValue(Utf8("короткий")), "");
}

TEST(AdminKeys, CheckValueOfAPasswordKey) {
    // The factory password's key: its parity bits are set as the cryptogram sets them.
    const std::string password = "0123456789ABCDEF";
    EXPECT_EQ(KeyCheckValue(Utf8(password)), "33C4CB");
    EXPECT_EQ(KeyCheckValue(Utf8("0123456789ABCDE")), "");
}

TEST(AdminKeys, MasterSecretRules) {
    struct Case {
        std::string text;
        MasterSecretProblem problem;
    } cases[] = {
        {"Sixteen chars!!!", MasterSecretProblem::None},
        {"Fifteen chars!!", MasterSecretProblem::TooShort},
        {"ЖжЖжЖжЖжЖжЖжЖжЖжЖж", MasterSecretProblem::None},   // 16 characters, 32 bytes
        {"ЖжЖжЖжЖжЖжЖжЖжЖ", MasterSecretProblem::TooShort},  // 30 bytes, 15 characters
        {"", MasterSecretProblem::TooShort},
        {"Sixteen chars!!!\n", MasterSecretProblem::ControlCharacter},
        {"Sixteen\tchars!!!", MasterSecretProblem::ControlCharacter},
        {"Sixteen chars!!!\x7F", MasterSecretProblem::ControlCharacter},
        {"Sixteen chars!!!\xC2\x85", MasterSecretProblem::ControlCharacter},  // NEL, a C1 control
        {"Sixteen chars!!!\xFF", MasterSecretProblem::NotUtf8},
        {"Sixteen chars!!!\xD0", MasterSecretProblem::NotUtf8},          // cut short
        {"Sixteen chars!!!\xC0\xAF", MasterSecretProblem::NotUtf8},      // overlong '/'
        {"Sixteen chars!!!\xED\xA0\x80", MasterSecretProblem::NotUtf8},  // a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckMasterSecret(Utf8(c.text)), c.problem) << c.text;
    }
    SecretBytes key;
    const std::array<std::uint8_t, 7> serial{};
    key.Append(1);
    EXPECT_FALSE(DeriveAdminKey(Utf8("Fifteen chars!!"), serial, key));
    EXPECT_TRUE(key.empty());
}

}  // namespace
