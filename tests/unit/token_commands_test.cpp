/*
 * Runs the token's card commands against a scripted PC/SC layer, with no reader or card present. A
 * script lists the exchanges in order, each pairing command bytes with their answer and, where the
 * exchange itself is to fail, a PC/SC error code. A test connects, scripts, calls the command
 * function and compares the TokenStatus it returns, at times also the status word kept in the card
 * handle. Tests that walk a table with a card reset the fake before a row and close the card after
 * it, so that rows share no state. The last test feeds results and status words straight to their
 * reader.
 */
#include <optional>

#include "fixture.h"

namespace {

using ::testing::ElementsAre;

// `a` is taken by value and extended, so the shared constants passed in stay as they are:
// Cat(kChallenge, 90 00) gives ten bytes while kChallenge keeps its eight.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fifth byte, 0C, is the length of the name after it, twelve bytes; a different name needs a
// different length here.
const Bytes kSelect = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
// The closing 08 asks for eight bytes, one triple-DES block.
const Bytes kGetChallenge = Hex("00 84 00 00 08");
// A published two-key triple-DES known answer: K1 0123456789ABCDEF, K2 FEDCBA9876543210.
const Bytes kAdminPassword = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const Bytes kChallenge = Hex("01 23 45 67 89 AB CD E7");
// What kChallenge becomes under kAdminPassword. It is a fixed value and not one computed by
// ComputeAdminCryptogram, so an error in the cipher cannot cancel itself out in the tests that use
// it.
const Bytes kCryptogram = Hex("7F 1D 0A 77 82 6B 8A FF");

class TokenCommandTest : public FakePcscTest {};

// SELECT presents no secret, so 63 C2 stays a plain StatusWordError here, although the same word
// after VERIFY means a wrong PIN.
TEST_F(TokenCommandTest, SelectSendsTheAppletNameAndPassesTheResultOn) {
    const std::pair<const char*, TokenStatus> cases[] = {
        {"90 00", TokenStatus::Ok},
        {"6A 82", TokenStatus::StatusWordError},
        {"63 C2", TokenStatus::StatusWordError},
    };
    for (const auto& [answer, expected] : cases) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        Script({{kSelect, Hex(answer)}});
        EXPECT_EQ(TokenSelectApplet(card), expected) << answer;
        // The shift binds tighter than the or: 63 C2 becomes 0x6300 | 0xC2 = 0x63C2, first byte
        // high.
        EXPECT_EQ(card->statusWord, Hex(answer)[0] << 8 | Hex(answer)[1]);
        CloseCard();
    }
}

// ---- VERIFY of the user PIN ---------------------------------------------------------------

TEST_F(TokenCommandTest, VerifySendsThePinAsItsDataAndReadsTheAnswer) {
    // The rows stand on both sides of each boundary: 63 C0 and 63 CF are the ends of the counter
    // range, 63 00 and 63 D1 lie outside it, and 69 84 is the neighbour of the blocked word 69 83.
    const std::pair<const char*, TokenStatus> cases[] = {
        {"90 00", TokenStatus::Ok},
        {"63 C2", TokenStatus::WrongPin},
        {"63 C0", TokenStatus::WrongPin},
        {"63 CF", TokenStatus::WrongPin},
        {"69 83", TokenStatus::PinBlocked},
        {"6A 88", TokenStatus::StatusWordError},
        {"69 84", TokenStatus::StatusWordError},
        {"63 00", TokenStatus::StatusWordError},
        {"63 D1", TokenStatus::StatusWordError},
    };
    const Bytes pin = Hex("31 32 33 34");
    for (const auto& [answer, expected] : cases) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        Script({{Hex("00 20 00 01 04 31 32 33 34"), Hex(answer)}});
        EXPECT_EQ(TokenVerify(card, 1, pin.data(), pin.size()), expected) << answer;
        EXPECT_EQ(card->statusWord, Hex(answer)[0] << 8 | Hex(answer)[1]);
        CloseCard();
    }
}

// The length comes from the argument and not from a terminator: all eight bytes go out, with 08 as
// the length byte, though the last four are zero.
TEST_F(TokenCommandTest, VerifySendsZeroBytesInsideThePin) {
    CardHandle* card = ConnectedCard();
    const Bytes pin = Hex("31 32 33 34 00 00 00 00");
    Script({{Hex("00 20 00 01 08 31 32 33 34 00 00 00 00"), Hex("90 00")}});
    EXPECT_EQ(TokenVerify(card, 1, pin.data(), pin.size()), TokenStatus::Ok);
}

TEST_F(TokenCommandTest, VerifyPassesPcscFailuresOnUnread) {
    CardHandle* card = ConnectedCard();
    const Bytes pin = Hex("31 32 33 34");
    // The first exchange is there to put 63 C2 into the card's record; the second has no answer
    // bytes, only the PC/SC error.
    Script({{Hex("00 20 00 01 04 31 32 33 34"), Hex("63 C2")},
            {Hex("00 20 00 01 04 31 32 33 34"), {}, SCARD_E_TIMEOUT}});
    EXPECT_EQ(TokenVerify(card, 1, pin.data(), pin.size()), TokenStatus::WrongPin);
    // The stale 63C2 in the record must not turn a time-out into a wrong PIN.
    EXPECT_EQ(TokenVerify(card, 1, pin.data(), pin.size()), TokenStatus::Timeout);
}

// References other than 1 and 3 are refused. Pointer and length must agree: a pointer with length
// 0 and a null pointer with length 4 both fail. For reference 3 the value must also be present and
// hold at least 16 bytes, so 15 is the nearest refused length.
TEST_F(TokenCommandTest, VerifyRefusesBadArgumentsWithoutSending) {
    CardHandle* card = ConnectedCard();
    const Bytes pin(16, 0x31);
    EXPECT_EQ(TokenVerify(card, 2, pin.data(), 4), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenVerify(card, 0, pin.data(), 4), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenVerify(card, 1, pin.data(), 0), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenVerify(card, 1, nullptr, 4), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenVerify(card, 3, nullptr, 0), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenVerify(card, 3, pin.data(), 15), TokenStatus::InvalidParameter);
    // 256 is the first length that no longer fits the single length byte. The temporary buffer
    // lives until the end of the whole expression, so the pointer is valid during the call.
    EXPECT_EQ(TokenVerify(card, 1, Bytes(256, 0x31).data(), 256), TokenStatus::InvalidParameter);
    // Nothing was transmitted, so a refused call cannot cost one of the card's tries.
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

// Null with length 0 is the one accepted call without a value, and for reference 1 only. The
// answer 63 C3 is still reported as WrongPin; TokenGetTriesLeft sends the same five bytes but
// takes that answer as a count with Ok.
TEST_F(TokenCommandTest, VerifyWithoutACredentialSendsTheBareHeader) {
    CardHandle* card = ConnectedCard();
    Script({{Hex("00 20 00 01 00"), Hex("63 C3")}});
    EXPECT_EQ(TokenVerify(card, 1, nullptr, 0), TokenStatus::WrongPin);
}

// ---- Administrator authentication ---------------------------------------------------------

TEST_F(TokenCommandTest, AdminAnswersTheChallengeWithTheCryptogram) {
    const std::pair<const char*, TokenStatus> cases[] = {
        {"90 00", TokenStatus::Ok},
        {"63 C9", TokenStatus::WrongPin},
        {"63 C0", TokenStatus::WrongPin},
        {"69 83", TokenStatus::PinBlocked},
        {"69 85", TokenStatus::StatusWordError},
    };
    for (const auto& [answer, expected] : cases) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        Script({{kGetChallenge, Cat(kChallenge, Hex("90 00"))},
                {Cat(Hex("00 82 00 03 08"), kCryptogram), Hex(answer)}});
        EXPECT_EQ(TokenVerify(card, 3, kAdminPassword.data(), kAdminPassword.size()), expected)
            << answer;
        CloseCard();
    }
}

// Under T=0 the card first answers 61 08, eight bytes waiting, and the challenge arrives only
// through a GET RESPONSE for exactly that many.
TEST_F(TokenCommandTest, AdminFetchesATZeroChallengeWithGetResponse) {
    CardHandle* card = ConnectedCard(SCARD_PROTOCOL_T0);
    Script({{kGetChallenge, Hex("61 08")},
            {Hex("00 C0 00 00 08"), Cat(kChallenge, Hex("90 00"))},
            {Cat(Hex("00 82 00 03 08"), kCryptogram), Hex("90 00")}});
    EXPECT_EQ(TokenVerify(card, 3, kAdminPassword.data(), kAdminPassword.size()), TokenStatus::Ok);
}

// Eighteen bytes are given, yet the cryptogram is the one for the first sixteen: AA BB must have
// no influence and cause no refusal.
TEST_F(TokenCommandTest, AdminUsesOnlyTheFirstSixteenBytes) {
    CardHandle* card = ConnectedCard();
    Bytes longer = Cat(kAdminPassword, Hex("AA BB"));
    Script({{kGetChallenge, Cat(kChallenge, Hex("90 00"))},
            {Cat(Hex("00 82 00 03 08"), kCryptogram), Hex("90 00")}});
    EXPECT_EQ(TokenVerify(card, 3, longer.data(), longer.size()), TokenStatus::Ok);
}

// At this point no key has been presented, so 63 C1 and 69 83 can say nothing about one. Reading
// them as usual would tell the user of a wrong or blocked password that was never tried. The
// script ends here because no cryptogram may follow.
TEST_F(TokenCommandTest, ARefusedChallengeIsNeverReadAsAWrongOrBlockedKey) {
    for (const char* answer : {"69 85", "63 C1", "69 83"}) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        Script({{kGetChallenge, Hex(answer)}});
        EXPECT_EQ(TokenVerify(card, 3, kAdminPassword.data(), kAdminPassword.size()),
                  TokenStatus::StatusWordError)
            << answer;
        CloseCard();
    }
}

TEST_F(TokenCommandTest, AChallengeLongerThanEightBytesIsRefused) {
    CardHandle* card = ConnectedCard();
    // Ten data bytes are two more than the block holds, and the call must end without a second
    // exchange.
    Script({{kGetChallenge, Cat(Bytes(10, 0x11), Hex("90 00"))}});
    EXPECT_EQ(TokenVerify(card, 3, kAdminPassword.data(), kAdminPassword.size()),
              TokenStatus::InvalidParameter);
}

TEST_F(TokenCommandTest, AShortChallengeIsAnsweredWithAsManyPaddedCryptogramBytes) {
    // Four bytes padded with 04 04 04 04 form one block; its encryption's first four
    // bytes are sent.
    const Bytes shortChallenge = Hex("01 23 45 67");
    // The padding is 8 - 4 = 4 bytes, each with the value 4.
    Bytes block = Cat(shortChallenge, Hex("04 04 04 04"));
    // Encrypts in place: `block` goes in as the padded challenge and comes out as the cryptogram.
    // This is an ASSERT because the script below is built from the result.
    ASSERT_EQ(ComputeAdminCryptogram(block.data(), 8, kAdminPassword.data()), TokenStatus::Ok);
    CardHandle* card = ConnectedCard();
    Script({{kGetChallenge, Cat(shortChallenge, Hex("90 00"))},
            {Cat(Hex("00 82 00 03 04"), Bytes(block.begin(), block.begin() + 4)), Hex("90 00")}});
    EXPECT_EQ(TokenVerify(card, 3, kAdminPassword.data(), kAdminPassword.size()), TokenStatus::Ok);
}

// ---- CHANGE REFERENCE DATA, RESET RETRY COUNTER --------------------------------------------

TEST_F(TokenCommandTest, ChangeSendsTheUserPinUnchanged) {
    CardHandle* card = ConnectedCard();
    const Bytes pin = Hex("30 31 32 33 00 00 00 00");
    Script({{Hex("00 24 01 01 08 30 31 32 33 00 00 00 00"), Hex("90 00")}});
    EXPECT_EQ(TokenChangeReferenceData(card, 1, pin.data(), pin.size()), TokenStatus::Ok);
}

TEST_F(TokenCommandTest, ChangeGivesANewAdminKeyOddParityOnACopy) {
    CardHandle* card = ConnectedCard();
    // "0123456789ABCDEF" in ASCII: 30 31 ... 46; each even-parity byte has bit 0 flipped.
    const Bytes password = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    const Bytes before = password;
    // The length 10 is hexadecimal for sixteen. 30 has two set bits and becomes 31, 31 has three
    // and stays; likewise 41 becomes 40 and 42 becomes 43.
    Script({{Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46"), Hex("90 00")}});
    EXPECT_EQ(TokenChangeReferenceData(card, 3, password.data(), password.size()), TokenStatus::Ok);
    // The caller's buffer must not show the parity change, which belongs to the copy that is sent.
    EXPECT_EQ(password, before);
}

// After VERIFY the first two words would mean a wrong and a blocked PIN; here all three stay
// StatusWordError, and the caller has to look at the status word for more.
TEST_F(TokenCommandTest, ChangeInterpretsNoStatusWord) {
    for (const char* answer : {"63 C2", "69 83", "6A 80"}) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        const Bytes pin = Hex("31 32 33 34");
        Script({{Hex("00 24 01 01 04 31 32 33 34"), Hex(answer)}});
        EXPECT_EQ(TokenChangeReferenceData(card, 1, pin.data(), pin.size()),
                  TokenStatus::StatusWordError)
            << answer;
        CloseCard();
    }
}

// Unlike VERIFY, a change has no form without a value, so a zero length is refused even with a
// valid pointer.
TEST_F(TokenCommandTest, ChangeRefusesAMissingOrOversizedValue) {
    CardHandle* card = ConnectedCard();
    const Bytes big(256, 0x31);
    EXPECT_EQ(TokenChangeReferenceData(card, 1, nullptr, 4), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenChangeReferenceData(card, 1, big.data(), 0), TokenStatus::InvalidParameter);
    EXPECT_EQ(TokenChangeReferenceData(card, 1, big.data(), 256), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

TEST_F(TokenCommandTest, ResetRetryCounterNamesTheUserPin) {
    CardHandle* card = ConnectedCard();
    // The two calls use up the two steps in turn; the command carries no PIN, only the reference
    // 01 and a zero length.
    Script({{Hex("00 2C 03 01 00"), Hex("90 00")}, {Hex("00 2C 03 01 00"), Hex("69 82")}});
    EXPECT_EQ(TokenResetRetryCounter(card), TokenStatus::Ok);
    EXPECT_EQ(TokenResetRetryCounter(card), TokenStatus::StatusWordError);
    EXPECT_EQ(card->statusWord, 0x6982);
}

// ---- Serial number ------------------------------------------------------------------------

const Bytes kSerial = Hex("10 20 30 40 50 60 70");

// T=0 sends 00 as the last byte and learns the length from 61 07; the T=1 form in the next test
// asks for 07 at once.
TEST_F(TokenCommandTest, SerialUnderTZeroIsFetchedWithGetResponse) {
    CardHandle* card = ConnectedCard(SCARD_PROTOCOL_T0);
    Script({{Hex("80 FE 06 00 00"), Hex("61 07")},
            {Hex("00 C0 00 00 07"), Cat(kSerial, Hex("90 00"))}});
    std::uint8_t serial[7] = {};
    EXPECT_EQ(TokenGetSerialNumber(card, serial), TokenStatus::Ok);
    EXPECT_EQ(Bytes(serial, serial + 7), kSerial);
}

TEST_F(TokenCommandTest, SerialUnderTOneAsksForSevenBytes) {
    struct Case {
        Bytes answer;
        TokenStatus expected;
    };
    // Too few bytes and too many are told apart: six give CommandFailed, eight give
    // InvalidParameter. 63 C1 gets no special reading, as no secret is involved.
    const Case cases[] = {
        {Cat(kSerial, Hex("90 00")), TokenStatus::Ok},
        {Cat(Hex("10 20 30 40 50 60"), Hex("90 00")), TokenStatus::CommandFailed},
        {Cat(Hex("10 20 30 40 50 60 70 80"), Hex("90 00")), TokenStatus::InvalidParameter},
        {Hex("90 00"), TokenStatus::CommandFailed},
        {Hex("6A 82"), TokenStatus::StatusWordError},
        {Hex("63 C1"), TokenStatus::StatusWordError},
    };
    for (const auto& c : cases) {
        fake::Reset();
        CardHandle* card = ConnectedCard(SCARD_PROTOCOL_T1);
        Script({{Hex("80 FE 06 00 07"), c.answer}});
        std::uint8_t serial[7];
        // The filler differs from every byte of kSerial, so a partial copy would show up below.
        std::fill(std::begin(serial), std::end(serial), 0xEE);
        EXPECT_EQ(TokenGetSerialNumber(card, serial), c.expected) << fake::ToHex(c.answer);
        // On failure the caller's buffer must be untouched, also when six correct bytes had
        // arrived.
        EXPECT_EQ(Bytes(serial, serial + 7),
                  c.expected == TokenStatus::Ok ? kSerial : Bytes(7, 0xEE));
        CloseCard();
    }
}

TEST_F(TokenCommandTest, SerialNeedsAPlaceToGo) {
    CardHandle* card = ConnectedCard();
    EXPECT_EQ(TokenGetSerialNumber(card, nullptr), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

// ---- Tries left ---------------------------------------------------------------------------

TEST_F(TokenCommandTest, TriesLeftReadsTheCountFromSixtyThreeCx) {
    struct Case {
        std::uint8_t reference;
        fake::Step step;
        TokenStatus expected;
        std::uint32_t count;
    };
    // 90 00 counts as Ok with 0, the same pair as 63 C0, so the count alone does not tell the two
    // apart. Reference 2, which TokenVerify refuses, is sent to the card here and the card's own
    // refusal is returned.
    const Case cases[] = {
        {1, {Hex("00 20 00 01 00"), Hex("63 CA")}, TokenStatus::Ok, 10},
        {3, {Hex("00 20 00 03 00"), Hex("63 C3")}, TokenStatus::Ok, 3},
        {1, {Hex("00 20 00 01 00"), Hex("63 C0")}, TokenStatus::Ok, 0},
        {1, {Hex("00 20 00 01 00"), Hex("90 00")}, TokenStatus::Ok, 0},
        {1, {Hex("00 20 00 01 00"), Hex("69 83")}, TokenStatus::StatusWordError, 0},
        {1, {Hex("00 20 00 01 00"), Hex("6A 88")}, TokenStatus::StatusWordError, 0},
        {2, {Hex("00 20 00 02 00"), Hex("6A 88")}, TokenStatus::StatusWordError, 0},
        {1, {Hex("00 20 00 01 00"), {}, SCARD_E_TIMEOUT}, TokenStatus::Timeout, 0},
    };
    for (const auto& c : cases) {
        fake::Reset();
        CardHandle* card = ConnectedCard();
        Script({c.step});
        // 77 appears in no row, so the comparison proves that the count is written in every case,
        // with 0 on failure.
        std::uint32_t count = 77;
        EXPECT_EQ(TokenGetTriesLeft(card, c.reference, &count), c.expected)
            << fake::ToHex(c.step.response);
        EXPECT_EQ(count, c.count);
        CloseCard();
    }
}

TEST_F(TokenCommandTest, TriesLeftNeedsAPlaceForTheCount) {
    CardHandle* card = ConnectedCard();
    EXPECT_EQ(TokenGetTriesLeft(card, 1, nullptr), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

// ---- A secret's status word ---------------------------------------------------------------

TEST(ReadSecretWord, TellsTheTriesLeftAndTheBlockFromTheWordAlone) {
    constexpr TokenStatus kOk = TokenStatus::Ok;
    constexpr TokenStatus kSw = TokenStatus::StatusWordError;
    constexpr TokenStatus kWrong = TokenStatus::WrongPin;
    constexpr TokenStatus kBlocked = TokenStatus::PinBlocked;
    struct Row {
        // The first two fields go in; the remaining three are what must come out.
        TokenStatus result;
        std::uint16_t statusWord;
        TokenStatus status;
        // Empty means the word says nothing about tries, which is different from 0, none left.
        std::optional<std::uint32_t> triesLeft;
        bool blocked;
    };
    const Row table[] = {
        // 63Cx, refused: x tries left, the last one spent at 63 C0.
        {kSw, 0x63C0, kWrong, 0, true},
        {kSw, 0x63C1, kWrong, 1, false},
        {kSw, 0x63C2, kWrong, 2, false},
        {kSw, 0x63C3, kWrong, 3, false},
        {kSw, 0x63C4, kWrong, 4, false},
        {kSw, 0x63C5, kWrong, 5, false},
        {kSw, 0x63C6, kWrong, 6, false},
        {kSw, 0x63C7, kWrong, 7, false},
        {kSw, 0x63C8, kWrong, 8, false},
        {kSw, 0x63C9, kWrong, 9, false},
        {kSw, 0x63CA, kWrong, 10, false},
        {kSw, 0x63CB, kWrong, 11, false},
        {kSw, 0x63CC, kWrong, 12, false},
        {kSw, 0x63CD, kWrong, 13, false},
        {kSw, 0x63CE, kWrong, 14, false},
        {kSw, 0x63CF, kWrong, 15, false},
        // 69 83: blocked, none left.
        {kSw, 0x6983, kBlocked, 0, true},
        // Words that tell nothing of a secret keep the command's result.
        {kOk, 0x9000, kOk, std::nullopt, false},
        {kOk, 0x6107, kOk, std::nullopt, false},
        {kSw, 0x6A82, kSw, std::nullopt, false},
        {kSw, 0x6A88, kSw, std::nullopt, false},
        {kSw, 0x6984, kSw, std::nullopt, false},
        {kSw, 0x6982, kSw, std::nullopt, false},
        {kSw, 0x6300, kSw, std::nullopt, false},
        {kSw, 0x63D1, kSw, std::nullopt, false},
        {kSw, 0x53C2, kSw, std::nullopt, false},
        // A question's count already taken as Ok still says whether none is left.
        {kOk, 0x63C0, kWrong, 0, true},
        {kOk, 0x63C3, kWrong, 3, false},
        // A result that is already the word's reading reads the same again.
        {kWrong, 0x63C2, kWrong, 2, false},
        {kWrong, 0x63C0, kWrong, 0, true},
        {kBlocked, 0x6983, kBlocked, 0, true},
        // No answer: the word is a previous command's, and stays unread.
        {TokenStatus::Timeout, 0x63C2, TokenStatus::Timeout, std::nullopt, false},
        {TokenStatus::Timeout, 0x6983, TokenStatus::Timeout, std::nullopt, false},
        {TokenStatus::ReaderNotFound, 0x63C0, TokenStatus::ReaderNotFound, std::nullopt, false},
        {TokenStatus::CommandFailed, 0x6983, TokenStatus::CommandFailed, std::nullopt, false},
        {TokenStatus::InvalidParameter, 0x63C1, TokenStatus::InvalidParameter, std::nullopt, false},
    };
    for (const Row& row : table) {
        // Names the failing row by its result and its word in hexadecimal, since many rows differ
        // in one digit only.
        SCOPED_TRACE(::testing::Message()
                     << TokenStatusName(row.result) << " " << std::hex << row.statusWord);
        const SecretWord word = ReadSecretWord(row.result, row.statusWord);
        EXPECT_EQ(word.status, row.status);
        EXPECT_EQ(word.triesLeft, row.triesLeft);
        EXPECT_EQ(word.blocked, row.blocked);
    }
}

}  // namespace
