// How status writes a reading: RFC 4180 fields and rows, the text's lines, the JSON keys.
#include "cli/status.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace {

// The serial mixes bytes with a leading zero digit, letters, 00 and FF, so that each byte must
// come out as two upper-case digits: 01020AFF00107F. Text, CSV and JSON tests share it; changing a
// field changes expected strings in all three.
const TokenReading kReading{{0x01, 0x02, 0x0A, 0xFF, 0x00, 0x10, 0x7F}, 3, false, 0, true};

TEST(StatusCsv, QuotesAFieldOnlyWhenItHoldsACommaAQuoteOrALineBreak) {
    // A lone quote becomes four characters: the opening quote, the doubled one and the closing
    // one.
    const std::pair<const char*, const char*> cases[] = {
        {"Virtual PCD 00 00", "Virtual PCD 00 00"},
        {"", ""},
        {"Acme, Inc. 00 00", "\"Acme, Inc. 00 00\""},
        {"The \"Best\" Reader", "\"The \"\"Best\"\" Reader\""},
        {"\"", "\"\"\"\""},
        {"Two\r\nLines", "\"Two\r\nLines\""},
        {"Carriage\rReturn", "\"Carriage\rReturn\""},
        {"Line\nFeed", "\"Line\nFeed\""},
        {"Tab\tand 'single' quotes; semicolon", "Tab\tand 'single' quotes; semicolon"},
        {"Кириллица", "Кириллица"},
    };
    for (const auto& [field, written] : cases) EXPECT_EQ(cli::CsvField(field), written) << field;
}

// A spreadsheet takes a cell beginning with =, +, - or @ for a formula, which a reader's name
// (whatever its driver calls it) must not become: such a cell gets a ' first, then is quoted
// as any other.
TEST(StatusCsv, AFieldThatWouldBeAFormulaBeginsWithAQuote) {
    // Only the first character counts, so "Reader = 1" and "A-B" stay bare. The apostrophe goes in
    // before quoting: =1,2 becomes '=1,2, whose comma then wraps the whole of it.
    const std::pair<const char*, const char*> cases[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1 Reader", "'+1 Reader"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=1,2", "\"'=1,2\""},
        {"Reader = 1", "Reader = 1"},
        {"A-B", "A-B"},
        {"'quoted", "'quoted"},
    };
    for (const auto& [field, written] : cases) EXPECT_EQ(cli::CsvField(field), written) << field;
    EXPECT_EQ(cli::StatusCsvRow("=cmd|' /C calc'!A0", std::nullopt, std::nullopt),
              "'=cmd|' /C calc'!A0,,,,,,\r\n");
}

TEST(StatusCsv, RowsEndInCrLfWithTheReadingOrOnlyWhatIsKnown) {
    EXPECT_STREQ(cli::kStatusCsvHeader,
                 "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n");
    EXPECT_EQ(cli::StatusCsvRow("Reader, \"A\"", 0, kReading),
              "\"Reader, \"\"A\"\"\",01020AFF00107F,3,false,0,true,0\r\n");
    // A zero serial still takes all fourteen digits, and a count of 10 is written in decimal.
    EXPECT_EQ(cli::StatusCsvRow("R", 0, TokenReading{{}, 0, true, 10, false}),
              "R,00000000000000,0,true,10,false,0\r\n");
    // With no code the last column stays empty, not 0, which is what a successful reading writes.
    EXPECT_EQ(cli::StatusCsvRow("Empty 00 01", std::nullopt, std::nullopt),
              "Empty 00 01,,,,,,\r\n");
    EXPECT_EQ(cli::StatusCsvRow("Failed", 6, std::nullopt), "Failed,,,,,,6\r\n");
}

TEST(StatusText, TellsEachCounterAndABlockedOneWithItsText) {
    // The user PIN is not blocked, so "U blocked." must not appear; the other text follows its own
    // counter on the same line.
    EXPECT_EQ(cli::StatusText(kReading, "U blocked.", "A blocked."),
              "Серийный номер: 01020AFF00107F\n"
              "Попыток предъявления ПИН Пользователя: 3\n"
              "Попыток предъявления пароля Администратора: 0. A blocked.");
    // The tab follows each line break, so the first line is never indented.
    EXPECT_EQ(cli::ContinuedLines("one\ntwo\nthree"), "one\n\ttwo\n\tthree");
    EXPECT_EQ(cli::ContinuedLines("one"), "one");
}

TEST(StatusJson, AddsTheReadingsKeys) {
    QJsonObject object;
    cli::AddStatusJson(object, kReading);
    // Whole objects are compared, so an extra key fails as surely as a missing one.
    EXPECT_EQ(object, (QJsonObject{{"serial", "01020AFF00107F"},
                                   {"userTries", 3},
                                   {"userBlocked", false},
                                   {"adminTries", 0},
                                   {"adminBlocked", true}}));
}

}  // namespace
