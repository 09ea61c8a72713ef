// --trace: what each APDU line shows, and the card session's hook that feeds it, on the fake
// PC/SC.
#include "cli/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct CommandCase {
    const char* what;
    const char* command;
    const char* shown;
};

// With INS 20, 24, 2C or 82, only the five header bytes are printed and the rest becomes a count:
// the 21-byte key change shows 5 bytes and "[16 bytes hidden]". A command of five bytes or fewer
// has nothing to hide and is shown whole, without brackets. The other commands keep their data, as
// SELECT does.
const CommandCase kCommandCases[] = {
    {"SELECT", "00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52",
     "> 00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"},
    {"VERIFY with a PIN", "00 20 00 01 08 31 32 33 34 00 00 00 00",
     "> 00 20 00 01 08 [8 bytes hidden]"},
    {"VERIFY without data", "00 20 00 03 00", "> 00 20 00 03 00"},
    {"EXTERNAL AUTHENTICATE", "00 82 00 03 08 01 02 03 04 05 06 07 08",
     "> 00 82 00 03 08 [8 bytes hidden]"},
    {"CHANGE REFERENCE DATA of the key",
     "00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 40 43 43 45 45",
     "> 00 24 01 03 10 [16 bytes hidden]"},
    {"CHANGE REFERENCE DATA of a short PIN", "00 24 01 01 02 35 36",
     "> 00 24 01 01 02 [2 bytes hidden]"},
    {"RESET RETRY COUNTER without data", "00 2C 03 01 00", "> 00 2C 03 01 00"},
    {"RESET RETRY COUNTER with a code and a PIN", "00 2C 00 01 04 31 32 33 34",
     "> 00 2C 00 01 04 [4 bytes hidden]"},
    // The length shown is what follows the header, whatever Lc claims.
    {"VERIFY whose Lc lies", "00 20 00 01 02 31 32 33 34", "> 00 20 00 01 02 [4 bytes hidden]"},
    {"another class, same INS", "80 20 00 01 04 31 32 33 34", "> 80 20 00 01 04 [4 bytes hidden]"},
    {"GET CHALLENGE", "00 84 00 00 08", "> 00 84 00 00 08"},
    {"serial number", "80 FE 06 00 07", "> 80 FE 06 00 07"},
    {"GET RESPONSE", "00 C0 00 00 07", "> 00 C0 00 00 07"},
    {"a case 1 command", "00 20 00 01", "> 00 20 00 01"},
};

class FormatCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FormatCommandTest, ShowsTheCommandWithItsSecretsHidden) {
    const Bytes command = Hex(GetParam().command);
    EXPECT_EQ(cli::FormatCommand(command), GetParam().shown);
}

// GoogleTest accepts only letters, digits and underscores in these names, and the labels in the
// table contain spaces, so the index is used: SELECT runs as Case0. A row inserted higher up
// renumbers those below it.
INSTANTIATE_TEST_SUITE_P(Commands, FormatCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(FormatResponseTest, ShowsTheAnswerOrWhyThereWasNone) {
    EXPECT_EQ(cli::FormatResponse(Hex("90 00"), 0), "< 90 00");
    EXPECT_EQ(cli::FormatResponse(Hex("12 34 56 78 9A BC DE 90 00"), 0),
              "< 12 34 56 78 9A BC DE 90 00");
    // Success with no bytes leaves the bare marker, with no trailing space.
    EXPECT_EQ(cli::FormatResponse({}, 0), "<");
    EXPECT_EQ(cli::FormatResponse({}, AsPcscCode(SCARD_E_TIMEOUT)),
              "< no answer: PC/SC error 0x8010000A");
}

// The token's challenge: its length and status word only.
TEST(FormatResponseTest, AHiddenAnswerShowsItsLengthAndStatusWord) {
    // Ten bytes came back: the last two are the status word and stay readable, the eight before
    // them are only counted.
    EXPECT_EQ(cli::FormatResponse(Hex("16 03 EB DF 1C 8A 2E 72 90 00"), 0, true),
              "< [8 bytes hidden] 90 00");
    // The status word is the whole answer here, so no "[0 bytes hidden]" may appear.
    EXPECT_EQ(cli::FormatResponse(Hex("61 08"), 0, true), "< 61 08");
    EXPECT_EQ(cli::FormatResponse({}, AsPcscCode(SCARD_E_TIMEOUT), true),
              "< no answer: PC/SC error 0x8010000A");
}

// ---- The hook in the card session ---------------------------------------------------------

struct Exchange {
    Bytes command;
    Bytes response;
    PcscCode result;
};
// Record has no context parameter, so what it sees goes to this shared vector, which SetUp empties
// for each test.
std::vector<Exchange> seen;

void Record(std::span<const std::uint8_t> command, std::span<const std::uint8_t> response,
            PcscCode result) {
    // The spans only view the caller's buffers, and the tests read the entries after the call has
    // returned, so the bytes are copied.
    seen.push_back({{command.begin(), command.end()}, {response.begin(), response.end()}, result});
}

class TraceHookTest : public FakePcscTest {
protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        seen.clear();
        CardTrace = Record;
    }
    void TearDown() override {
        // Unhooked before the base fixture is torn down, so nothing done there is recorded and
        // later tests do not inherit the hook.
        CardTrace = nullptr;
        FakePcscTest::TearDown();
    }
};

TEST_F(TraceHookTest, SeesTheGetResponseAsAnExchangeOfItsOwn) {
    CardHandle* card = ConnectedCard(SCARD_PROTOCOL_T0);
    // Under T=0, 61 07 means seven bytes are waiting; GET RESPONSE then asks for them with 07 as
    // its last byte.
    Script({{Hex("80 FE 06 00 00"), Hex("61 07")},
            {Hex("00 C0 00 00 07"), Hex("01 02 03 04 05 06 07 90 00")}});
    std::uint8_t serial[7] = {};
    ASSERT_EQ(TokenGetSerialNumber(card, serial), TokenStatus::Ok);
    // Fatal on a wrong count, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, Hex("80 FE 06 00 00"));
    EXPECT_EQ(seen[0].response, Hex("61 07"));
    EXPECT_EQ(seen[1].command, Hex("00 C0 00 00 07"));
    EXPECT_EQ(seen[1].response, Hex("01 02 03 04 05 06 07 90 00"));
    EXPECT_EQ(seen[1].result, 0u);
}

TEST_F(TraceHookTest, SeesAFailedExchangeWithItsCodeAndNoAnswer) {
    CardHandle* card = ConnectedCard();
    Script({{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), {}, SCARD_E_TIMEOUT}});
    EXPECT_EQ(TokenSelectApplet(card), TokenStatus::Timeout);
    // Exactly one entry: a SELECT repeated after the timeout would show up here as a second.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].response.empty());
    EXPECT_EQ(seen[0].result, AsPcscCode(SCARD_E_TIMEOUT));
}

}  // namespace
