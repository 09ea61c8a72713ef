/*
 * Runs the token operations against a fake PC/SC layer and checks what they send, what they report
 * and what they close. A test prepares the fake's world, gives it a script of expected commands
 * with their answers, runs an operation by reader name, then compares the result, the status word
 * and the recorded calls. The state in fake::World() and the global LastStatusWord are shared by
 * consecutive runs, so a table test resets the fake before each case, and the card and script must
 * be set after that reset.
 */
#include <algorithm>
#include <functional>
#include <optional>

#include "fixture.h"
#include "ops/ops.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first sequence is taken by value and extended as a copy, so constants such as kPin can be
// joined to a header without being altered.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr char kReader[] = "Reader 0";
// SELECT by name: the length byte 0C announces the twelve name bytes after it. The scripts put
// this command ahead of an operation's own, since the applet must be selected before it can answer
// them.
const Bytes kSelect = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
const Bytes kOk = Hex("90 00");

// The user PIN as the credential dialog hands it over: typed characters, zero-filled to 8.
const Bytes kPin = Hex("31 32 33 34 00 00 00 00");
// Five digits and three zero bytes. The zeros count as part of the PIN sent: the length byte in
// kChangePin is 08, not 05.
const Bytes kNewPin = Hex("35 36 37 38 39 00 00 00");
// VERIFY with reference 01, the user PIN, and eight data bytes. The same header ending in 00, with
// no data, asks for the tries left instead.
const Bytes kVerifyPin = Cat(Hex("00 20 00 01 08"), kPin);
// The data is the new PIN alone, without the current one. Permission has to come from the command
// before it in the same transaction: kVerifyPin in a PIN change, the administrator's proof in an
// unblock.
const Bytes kChangePin = Cat(Hex("00 24 01 01 08"), kNewPin);

// Administrator: a published two-key triple-DES known answer.
const Bytes kAdmin = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const Bytes kGetChallenge = Hex("00 84 00 00 08");
// Eight challenge bytes and the status word 90 00. The last challenge byte is E7, where kAdmin has
// EF at the same place, so the two constants are close but not interchangeable.
const Bytes kChallengeAnswer = Hex("01 23 45 67 89 AB CD E7 90 00");
// EXTERNAL AUTHENTICATE with reference 03, the administrator's, and the challenge above encrypted
// under kAdmin. The eight bytes belong to that pair: with another key or challenge they must be
// computed anew.
const Bytes kExternalAuthenticate = Hex("00 82 00 03 08 7F 1D 0A 77 82 6B 8A FF");
// Resets the try counter of reference 01, the user PIN, and carries no data. It sets no PIN, which
// is why an unblock with a new PIN sends a change command after it.
const Bytes kResetCounter = Hex("00 2C 03 01 00");

class OperationTest : public FakePcscTest {
protected:
    // The base class prepares the fake first; the card then goes in under T=1. This runs once per
    // test, so a test with several cases has to prepare the later ones itself.
    void SetUp() override {
        FakePcscTest::SetUp();
        InsertCard(kReader, SCARD_PROTOCOL_T1);
    }

    // A fresh token in kReader that answers the selection, then `afterSelection`.
    static void FreshToken(const std::vector<fake::Step>& afterSelection) {
        // The reset discards what the previous run left in the fake, the card included, so the
        // card is inserted again after it and not before.
        fake::Reset();
        InsertCard(kReader);
        auto& script = fake::World().script;
        script = {{kSelect, kOk}};
        script.insert(script.end(), afterSelection.begin(), afterSelection.end());
    }

    // Call this once the operation has returned. Besides the open handles it checks that the
    // script was used to its last step, so a script with a step too many fails here: a failure
    // case must list the failing command and nothing beyond it.
    static void ExpectOperationClosedEverything() {
        const auto& w = fake::World();
        EXPECT_EQ(w.openContexts, 0);
        EXPECT_EQ(w.openCards, 0);
        EXPECT_EQ(w.openTransactions, 0);
        EXPECT_EQ(SharedPcscContext, 0);
        EXPECT_THAT(w.errors, IsEmpty());
        EXPECT_EQ(w.nextStep, w.script.size());
    }
};

// ---- Input checks -------------------------------------------------------------------------

TEST_F(OperationTest, EmptyInputsFailAtOnceWithoutTouchingPcsc) {
    // 77 is a marker that no answer in these tests would produce, so finding it at the end proves
    // that the count was not written.
    std::uint32_t count = 77;
    SerialNumber serial{};
    TokenReading reading;
    // Covers absent readers, places for a result and current secrets. An absent new secret or a
    // null place for the serial number is not in this table, because those are noticed later, with
    // the card connected, and give InvalidParameter.
    const std::pair<const char*, std::function<TokenStatus()>> cases[] = {
        {"status, no reader", [&] { return ops::GetStatus("", &reading).status; }},
        {"status, no place", [&] { return ops::GetStatus(kReader, nullptr).status; }},
        {"tries, no reader", [&] { return OpGetTriesLeft("", 0, &count); }},
        {"tries, no place", [&] { return OpGetTriesLeft(kReader, 0, nullptr); }},
        {"serial, no reader", [&] { return OpGetSerialNumber("", &serial); }},
        {"change PIN, no reader", [&] { return OpChangeUserPin("", kPin, kNewPin); }},
        {"change PIN, no current PIN", [&] { return OpChangeUserPin(kReader, {}, kNewPin); }},
        {"unblock, no reader", [&] { return OpUnblockUserPin("", kAdmin, kNewPin); }},
        {"unblock, no password", [&] { return OpUnblockUserPin(kReader, {}, kNewPin); }},
        {"change admin, no reader", [&] { return OpChangeAdminPassword("", kAdmin, kAdmin); }},
        {"change admin, no password", [&] { return OpChangeAdminPassword(kReader, {}, kAdmin); }},
    };
    for (const auto& [name, run] : cases) {
        LastStatusWord = 0x6A82;  // left by an earlier operation
        EXPECT_EQ(run(), TokenStatus::CommandFailed) << name;
        EXPECT_EQ(LastStatusWord, 0) << name;
    }
    EXPECT_EQ(count, 77u) << "a failed input check leaves the count alone";
    EXPECT_THAT(fake::World().calls, IsEmpty());
}

// ---- The frame, on the tries query --------------------------------------------------------

struct FrameCase {
    const char* name;
    // Alters the fake before the operation starts. Null leaves it as it is: a card inserted in
    // kReader and PC/SC calls that succeed.
    std::function<void(fake::Pcsc&)> arrange;
    std::vector<fake::Step> script;
    TokenStatus result;
    // The last word the token gave, or 0 when it gave none or the operation succeeded.
    std::uint16_t lastStatusWord;
    std::vector<std::string> closing;  // the PC/SC calls after the last transmit or connect
};

// The tries query is a single command, which makes it a plain subject for the frame around it:
// context, connection, ATR, transaction, selection. The cases break one stage after another, and
// the expected closing calls show that the stages reached are undone and the others are left
// alone.
std::vector<FrameCase> FrameCases() {
    const fake::Step select{kSelect, kOk};
    const fake::Step query{Hex("00 20 00 01 00"), Hex("63 C3")};
    // The opening in reverse: transaction, connection, context. A case that fails before its
    // transaction begins lists a shorter tail, without SCardEndTransaction.
    const std::vector<std::string> fullClose = {"SCardEndTransaction", "SCardDisconnect",
                                                "SCardReleaseContext"};
    return {
        {"success", nullptr, {select, query}, TokenStatus::Ok, 0, fullClose},
        {"establishing the context fails, mapped to nothing",
         [](fake::Pcsc& w) { w.establishResult = SCARD_E_NO_SERVICE; },
         {},
         TokenStatus::CommandFailed,
         0,
         {"SCardEstablishContext"}},
        {"the reader is unknown",
         [](fake::Pcsc& w) { w.readers = {"Another reader"}; },
         {},
         TokenStatus::ReaderNotFound,
         0,
         {"SCardConnect", "SCardReleaseContext"}},
        {"the connection is refused",
         [](fake::Pcsc& w) { w.connectResult = SCARD_E_SHARING_VIOLATION; },
         {},
         TokenStatus::CommandFailed,
         0,
         {"SCardConnect", "SCardReleaseContext"}},
        {"the ATR cannot be read",
         [](fake::Pcsc& w) {
             // An ATR has at most 33 bytes, so 34 is one too many. The attribute call itself
             // succeeds with code 0, yet the operation must stop with BufferTooSmall and
             // disconnect before it begins a transaction.
             w.attributes[0x00090303] = {0, Bytes(34, 0x3B)};
         },
         {},
         TokenStatus::BufferTooSmall,
         0,
         {"SCardGetAttrib", "SCardDisconnect", "SCardReleaseContext"}},
        {"the transaction is refused, no retry",
         [](fake::Pcsc& w) { w.beginResults = {SCARD_E_SHARING_VIOLATION}; },
         {},
         TokenStatus::CommandFailed,
         0,
         {"SCardBeginTransaction", "SCardDisconnect", "SCardReleaseContext"}},
        {"the card was reset, and the recovery holds",
         [](fake::Pcsc& w) { w.beginResults = {SCARD_W_RESET_CARD}; },
         {select, query},
         TokenStatus::Ok,
         0,
         fullClose},
        {"the card was reset, and the reconnect keeps failing",
         [](fake::Pcsc& w) {
             w.beginResults = {SCARD_W_RESET_CARD};
             // One report of a reset starts the recovery, and the forty refused reconnects let it
             // run until it gives up by itself. No transaction was ever held, so the closing
             // begins with the disconnect.
             w.reconnectResults = std::deque<LONG>(40, SCARD_E_NO_SMARTCARD);
         },
         {},
         TokenStatus::CommandFailed,
         0,
         {"SCardReconnect", "SCardDisconnect", "SCardReleaseContext"}},
        {"the applet is absent",
         nullptr,
         {{kSelect, Hex("6A 82")}},
         TokenStatus::StatusWordError,
         0x6A82,
         fullClose},
        {"the selection fails in PC/SC",
         nullptr,
         {{kSelect, {}, SCARD_W_REMOVED_CARD}},
         TokenStatus::CommandFailed,
         0,
         fullClose},
        {"the command is refused",
         nullptr,
         {select, {Hex("00 20 00 01 00"), Hex("69 83")}},
         TokenStatus::StatusWordError,
         0x6983,
         fullClose},
        {"the command times out: the selection's word stays",
         nullptr,
         {select, {Hex("00 20 00 01 00"), {}, SCARD_E_TIMEOUT}},
         TokenStatus::Timeout,
         0x9000,
         fullClose},
        {"closing failures change nothing",
         [](fake::Pcsc& w) {
             // All three closing calls fail after the count was read. The result stays Ok with the
             // count 3, and a failed end of the transaction must not keep the disconnect and the
             // release from being tried.
             w.endResult = SCARD_E_TIMEOUT;
             w.disconnectResult = SCARD_E_NO_SERVICE;
             w.releaseResult = SCARD_E_NO_SERVICE;
         },
         {select, query},
         TokenStatus::Ok,
         0,
         fullClose},
    };
}

TEST_F(OperationTest, TheFrameUndoesExactlyWhatItOpened) {
    for (const auto& c : FrameCases()) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        InsertCard(kReader);
        if (c.arrange) c.arrange(fake::World());
        fake::World().script = c.script;
        // A leftover word that no case expects: a case that expects 0 passes only if the operation
        // cleared it.
        LastStatusWord = 0x1234;
        std::uint32_t count = 77;
        EXPECT_EQ(OpGetTriesLeft(kReader, 0, &count), c.result);
        EXPECT_EQ(LastStatusWord, c.lastStatusWord);
        // 3 is the low digit of 63 C3. A failure gives 0 and not 77, even when the context could
        // not be established: once the inputs have passed their check, the count is cleared before
        // anything can go wrong in PC/SC.
        EXPECT_EQ(count, c.result == TokenStatus::Ok ? 3u : 0u);
        ExpectOperationClosedEverything();
        const auto& calls = fake::World().calls;
        // This has to stop the test if it fails, because the next line steps back from the end by
        // the length of the closing list and would leave the vector when fewer calls were made.
        ASSERT_GE(calls.size(), c.closing.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - c.closing.size(), calls.end()), c.closing);
        EXPECT_THAT(fake::World().establishScopes, ElementsAre(SCARD_SCOPE_USER));
        for (bool inTransaction : fake::World().sentInTransaction) EXPECT_TRUE(inTransaction);
    }
}

TEST_F(OperationTest, TheFrameFreesItsHandleWhenTheContextCannotBeHad) {
    fake::World().establishResult = SCARD_E_NO_SERVICE;
    // With the applet selected a null place gives InvalidParameter. CommandFailed shows that the
    // context is asked for first and the place was not yet looked at.
    EXPECT_EQ(OpGetSerialNumber(kReader, nullptr), TokenStatus::CommandFailed);
    EXPECT_EQ(fake::Calls("SCardReleaseContext"), 0) << "nothing to release";
    ExpectOperationClosedEverything();
}

TEST_F(OperationTest, TwoOperationsInARowAreIndependent) {
    // The first operation uses one step, its refused selection; the second begins again with a
    // selection of its own. Selector 1 asks with reference 03, and 63 C9 gives nine tries.
    Script({{kSelect, Hex("6A 82")}, {kSelect, kOk}, {Hex("00 20 00 03 00"), Hex("63 C9")}});
    std::uint32_t count = 0;
    EXPECT_EQ(OpGetTriesLeft(kReader, 1, &count), TokenStatus::StatusWordError);
    EXPECT_EQ(LastStatusWord, 0x6A82);
    EXPECT_EQ(OpGetTriesLeft(kReader, 1, &count), TokenStatus::Ok);
    // Success leaves 0, so neither the 6A 82 of the first operation nor the 63 C9 just received
    // stays behind.
    EXPECT_EQ(LastStatusWord, 0);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(fake::Calls("SCardEstablishContext"), 2);
    EXPECT_EQ(fake::Calls("SCardReleaseContext"), 2);
    EXPECT_EQ(fake::Calls("SCardConnect"), 2);
    EXPECT_EQ(fake::Calls("SCardDisconnect"), 2);
}

// ---- Tries left and serial number ---------------------------------------------------------

TEST_F(OperationTest, TriesLeftAsksForTheSelectedReference) {
    struct Case {
        int selector;
        const char* command;
        const char* answer;
        TokenStatus result;
        std::uint32_t count;
        std::uint16_t lastStatusWord;
    };
    // Selector 0 asks for reference 01, the user PIN; 1, 7 and -1 alike ask for 03, the
    // administrator's. The count is the low digit of the second answer byte, so 63 CA gives 10.
    // The answer 90 00 holds no number and gives Ok with 0, while 69 83 is an error with 0.
    const Case cases[] = {
        {0, "00 20 00 01 00", "63 C3", TokenStatus::Ok, 3, 0},
        {0, "00 20 00 01 00", "63 C0", TokenStatus::Ok, 0, 0},
        {0, "00 20 00 01 00", "90 00", TokenStatus::Ok, 0, 0},
        {0, "00 20 00 01 00", "69 83", TokenStatus::StatusWordError, 0, 0x6983},
        {1, "00 20 00 03 00", "63 CA", TokenStatus::Ok, 10, 0},
        {7, "00 20 00 03 00", "63 C1", TokenStatus::Ok, 1, 0},
        {-1, "00 20 00 03 00", "63 C2", TokenStatus::Ok, 2, 0},
    };
    for (const auto& c : cases) {
        fake::Reset();
        InsertCard(kReader);
        Script({{kSelect, kOk}, {Hex(c.command), Hex(c.answer)}});
        std::uint32_t count = 77;
        EXPECT_EQ(OpGetTriesLeft(kReader, c.selector, &count), c.result) << c.answer;
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(LastStatusWord, c.lastStatusWord);
        ExpectOperationClosedEverything();
    }
}

// The result as a value: the status word, the tries the token told and whether the secret is
// blocked, and the result's text, which names the status word whatever runs afterwards.
TEST_F(OperationTest, TheResultCarriesTheStatusWordAndTheTriesTheTokenTold) {
    struct Case {
        const char* name;
        std::function<OpResult()> run;
        std::vector<fake::Step> script;  // after the selection
        TokenStatus status;
        std::uint16_t statusWord;
        // Empty where the answer says nothing about tries, as when a change is refused with 6A 80.
        // The tries query gives a number in each case here, 0 for both 90 00 and 69 83.
        std::optional<std::uint32_t> triesLeft;
        // Needed beside the number, since 0 tries has two meanings: 63 C0 says that none are left
        // and sets this, 90 00 says that there was nothing to verify and does not.
        bool blocked;
        const char* text;
    };
    std::uint32_t count = 0;
    // Works on the count declared above by reference, so the count must outlive the table. The
    // change below uses constants alone and captures nothing.
    const auto tries = [&] { return ops::GetTriesLeft(kReader, Secret::UserPin, &count); };
    const auto change = [] { return ops::ChangeUserPin(kReader, kPin, kNewPin); };
    const Bytes query = Hex("00 20 00 01 00");
    const Case cases[] = {
        {"tries: 3", tries, {{query, Hex("63 C3")}}, TokenStatus::Ok, 0, 3u, false, ""},
        {"tries: none", tries, {{query, Hex("63 C0")}}, TokenStatus::Ok, 0, 0u, true, ""},
        {"tries: nothing to verify", tries, {{query, kOk}}, TokenStatus::Ok, 0, 0u, false, ""},
        {"tries: blocked",
         tries,
         {{query, Hex("69 83")}},
         TokenStatus::StatusWordError,
         0x6983,
         0u,
         true,
         "Ошибка SW команды: 6983"},
        {"wrong PIN, 2 left",
         change,
         {{kVerifyPin, Hex("63 C2")}},
         TokenStatus::WrongPin,
         0x63C2,
         2u,
         false,
         "Неправильный ПИН"},
        {"wrong PIN, none left",
         change,
         {{kVerifyPin, Hex("63 C0")}},
         TokenStatus::WrongPin,
         0x63C0,
         0u,
         true,
         "Неправильный ПИН"},
        {"PIN blocked",
         change,
         {{kVerifyPin, Hex("69 83")}},
         TokenStatus::PinBlocked,
         0x6983,
         0u,
         true,
         "ПИН заблокирован"},
        {"change refused",
         change,
         {{kVerifyPin, kOk}, {kChangePin, Hex("6A 80")}},
         TokenStatus::StatusWordError,
         0x6A80,
         std::nullopt,
         false,
         "Ошибка SW команды: 6A80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshToken(c.script);
        const OpResult result = c.run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.statusWord, c.statusWord);
        EXPECT_EQ(LastStatusWord, c.statusWord);
        EXPECT_EQ(result.triesLeft, c.triesLeft);
        EXPECT_EQ(result.blocked, c.blocked);
        LastStatusWord = 0x6A82;  // as the next operation might leave it
        EXPECT_EQ(result.text(), c.text);
        ExpectOperationClosedEverything();
    }
}

TEST_F(OperationTest, SerialNumberIsWrittenOnlyOnSuccess) {
    const Bytes serial7 = Hex("01 02 03 04 05 06 07");
    struct Case {
        Bytes answer;
        TokenStatus result;
        std::uint16_t lastStatusWord;
    };
    // Too little and too much data fail differently: six bytes give CommandFailed, eight give
    // InvalidParameter. Both keep 90 00 as the last word, for the token itself had reported
    // success.
    const Case cases[] = {
        {Cat(serial7, kOk), TokenStatus::Ok, 0},
        {Hex("01 02 03 04 05 06 90 00"), TokenStatus::CommandFailed, 0x9000},
        {Hex("01 02 03 04 05 06 07 08 90 00"), TokenStatus::InvalidParameter, 0x9000},
        {Hex("6D 00"), TokenStatus::StatusWordError, 0x6D00},
    };
    for (const auto& c : cases) {
        fake::Reset();
        InsertCard(kReader);
        Script({{kSelect, kOk}, {Hex("80 FE 06 00 07"), c.answer}});
        SerialNumber serial;
        // The filler makes a partial write visible. After a failure all seven bytes must still be
        // EE, also when the token did send six good ones.
        serial.fill(0xEE);
        EXPECT_EQ(OpGetSerialNumber(kReader, &serial), c.result) << fake::ToHex(c.answer);
        EXPECT_EQ(Bytes(serial.begin(), serial.end()),
                  c.result == TokenStatus::Ok ? serial7 : Bytes(7, 0xEE));
        EXPECT_EQ(LastStatusWord, c.lastStatusWord);
        ExpectOperationClosedEverything();
    }
}

TEST_F(OperationTest, SerialNumberUnderTZeroIsFetched) {
    // Under T=0 the query goes out with 00 in the place of the length. The token answers 61 07,
    // seven bytes waiting, and GET RESPONSE fetches them with the 07 taken from that answer.
    fake::World().protocol = SCARD_PROTOCOL_T0;
    Script({{kSelect, kOk},
            {Hex("80 FE 06 00 00"), Hex("61 07")},
            {Hex("00 C0 00 00 07"), Hex("A1 A2 A3 A4 A5 A6 A7 90 00")}});
    SerialNumber serial{};
    EXPECT_EQ(OpGetSerialNumber(kReader, &serial), TokenStatus::Ok);
    EXPECT_EQ(Bytes(serial.begin(), serial.end()), Hex("A1 A2 A3 A4 A5 A6 A7"));
}

TEST_F(OperationTest, SerialNumberWithoutAPlaceFailsAfterConnecting) {
    // The selection is the one step scripted: the place is checked after it and before the serial
    // number is asked for. The word left behind is therefore the selection's 90 00.
    Script({{kSelect, kOk}});
    EXPECT_EQ(OpGetSerialNumber(kReader, nullptr), TokenStatus::InvalidParameter);
    EXPECT_EQ(LastStatusWord, 0x9000);
}

// ---- The status reading -------------------------------------------------------------------

const Bytes kSerialQuery = Hex("80 FE 06 00 07");
const Bytes kStatusSerialAnswer = Hex("12 34 56 78 9A BC DE 90 00");
// A VERIFY without data presents no PIN. The token answers with the tries left, and asking does
// not use one up.
const Bytes kUserTriesQuery = Hex("00 20 00 01 00");
const Bytes kAdminTriesQuery = Hex("00 20 00 03 00");

// The selection, the serial number and both counters, in this order, on one shared connection
// in one transaction that leaves the card as it is.
TEST_F(OperationTest, StatusReadsSerialAndBothCountersInOneSharedTransaction) {
    Script({{kSelect, kOk},
            {kSerialQuery, kStatusSerialAnswer},
            {kUserTriesQuery, Hex("63 C3")},
            {kAdminTriesQuery, Hex("63 CA")}});
    TokenReading reading;
    EXPECT_EQ(ops::GetStatus(kReader, &reading).status, TokenStatus::Ok);
    const SerialNumber serial{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    // After the serial come the tries and the blocked flag of the user PIN, then the same two of
    // the administrator key. 63 C3 gives 3 and 63 CA gives 10.
    EXPECT_EQ(reading, (TokenReading{serial, 3, false, 10, false}));
    // The last answer was 63 CA, which for a counter query is no refusal, so success reports 0
    // here as elsewhere.
    EXPECT_EQ(LastStatusWord, 0);
    const auto& w = fake::World();
    EXPECT_THAT(w.sent, ElementsAre(kSelect, kSerialQuery, kUserTriesQuery, kAdminTriesQuery));
    EXPECT_THAT(w.sentInTransaction, ElementsAre(true, true, true, true));
    EXPECT_EQ(fake::Calls("SCardEstablishContext"), 1);
    EXPECT_EQ(fake::Calls("SCardConnect"), 1);
    EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 1);
    EXPECT_EQ(fake::Calls("SCardEndTransaction"), 1);
    EXPECT_THAT(w.connectShareModes, ElementsAre(SCARD_SHARE_SHARED));
    EXPECT_THAT(w.endDispositions, ElementsAre(SCARD_LEAVE_CARD));
    ExpectOperationClosedEverything();
}

// A blocked secret is read, not failed: 0 tries, blocked, and the other counter still read.
// Anything else that goes wrong stops the reading there with its result, and nothing of what
// was read before is claimed.
TEST_F(OperationTest, StatusTellsABlockedSecretAndClaimsNothingOfAFailedReading) {
    const SerialNumber serial{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    const fake::Step serialStep{kSerialQuery, kStatusSerialAnswer};
    struct Case {
        const char* name;
        std::vector<fake::Step> script;  // after the selection
        TokenStatus result;
        TokenReading reading;
        std::uint16_t lastStatusWord;
    };
    // A blocked secret answers 69 83 and the reading goes on to the next query. After another
    // refusal or a PC/SC failure the script ends at once, and the expected reading is empty
    // although the serial number had already arrived.
    const Case cases[] = {
        {"the user PIN blocked",
         {serialStep, {kUserTriesQuery, Hex("69 83")}, {kAdminTriesQuery, Hex("63 C9")}},
         TokenStatus::Ok,
         {serial, 0, true, 9, false},
         0},
        {"the administrator key blocked",
         {serialStep, {kUserTriesQuery, Hex("63 C1")}, {kAdminTriesQuery, Hex("69 83")}},
         TokenStatus::Ok,
         {serial, 1, false, 0, true},
         0},
        {"both blocked",
         {serialStep, {kUserTriesQuery, Hex("69 83")}, {kAdminTriesQuery, Hex("69 83")}},
         TokenStatus::Ok,
         {serial, 0, true, 0, true},
         0},
        {"no tries left, said as a count",
         {serialStep, {kUserTriesQuery, Hex("63 C0")}, {kAdminTriesQuery, Hex("63 CA")}},
         TokenStatus::Ok,
         {serial, 0, true, 10, false},
         0},
        {"the serial number refused",
         {{kSerialQuery, Hex("6D 00")}},
         TokenStatus::StatusWordError,
         {},
         0x6D00},
        {"the user counter refused otherwise",
         {serialStep, {kUserTriesQuery, Hex("6A 88")}},
         TokenStatus::StatusWordError,
         {},
         0x6A88},
        {"the administrator counter times out",
         {serialStep, {kUserTriesQuery, Hex("63 C3")}, {kAdminTriesQuery, {}, SCARD_E_TIMEOUT}},
         TokenStatus::Timeout,
         {},
         0x63C3},
        {"the token pulled out after the user counter",
         {serialStep,
          {kUserTriesQuery, Hex("69 83")},
          {kAdminTriesQuery, {}, SCARD_W_REMOVED_CARD}},
         TokenStatus::CommandFailed,
         {},
         0x6983},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshToken(c.script);
        TokenReading reading{serial, 7, true, 7, true};  // left by an earlier reading
        const OpResult result = ops::GetStatus(kReader, &reading);
        EXPECT_EQ(result.status, c.result);
        EXPECT_EQ(reading, c.reading);
        // The last word received, even when it belongs to a query that went well: if the
        // administrator query times out, that is the 63 C3 of the user counter before it. It does
        // not tell what failed; the status does.
        EXPECT_EQ(result.statusWord, c.lastStatusWord);
        EXPECT_EQ(LastStatusWord, c.lastStatusWord);
        ExpectOperationClosedEverything();
    }
    // Without the applet nothing but the selection is sent.
    FreshToken({});
    // Replaces the script that FreshToken made, in which the selection succeeds. The values of the
    // earlier reading must be cleared on this path too, where no query is sent.
    fake::World().script = {{kSelect, Hex("6A 82")}};
    TokenReading reading{serial, 7, true, 7, true};
    EXPECT_EQ(ops::GetStatus(kReader, &reading).status, TokenStatus::StatusWordError);
    EXPECT_EQ(reading, TokenReading{});
    EXPECT_EQ(LastStatusWord, 0x6A82);
    EXPECT_THAT(fake::World().sent, ElementsAre(kSelect));
}

// ---- Secret-changing operations -----------------------------------------------------------

struct SecretCase {
    const char* name;
    std::function<TokenStatus()> run;
    std::vector<fake::Step> script;  // after the selection
    TokenStatus result;
    // 0 after a success. If the last exchange brought no answer, or a check failed before the next
    // command, it is the word of the command before, such as the 90 00 of a good verification.
    std::uint16_t lastStatusWord;
};

std::vector<SecretCase> SecretCases() {
    const Bytes fourDigitPin = Hex("35 36 37 38");  // a new PIN of an unblock, as typed
    // One byte short of the 16 that a two-key triple-DES key takes. Its case has no step after the
    // selection, so the length must be checked before a challenge is asked for.
    const Bytes shortAdmin(kAdmin.begin(), kAdmin.begin() + 15);
    const Bytes newAdmin = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    // The bytes of newAdmin with the low bit adjusted to odd parity: 30 has two bits set and
    // becomes 31, 31 has three and stays, 33 has four and becomes 32. In the header 03 is the
    // administrator's reference and 10 the length, 16.
    const Bytes changeAdmin = Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46");
    const fake::Step challenge{kGetChallenge, kChallengeAnswer};
    // Makes the step for the administrator's proof with a chosen answer: 90 00 for accepted, 63 C4
    // for a wrong password with four tries left, 69 83 for blocked.
    const auto authenticated = [&](const char* answer) {
        return fake::Step{kExternalAuthenticate, Hex(answer)};
    };
    // These run after this function has returned, so they copy the locals they use. Capturing
    // fourDigitPin or newAdmin by reference would leave them pointing at vectors that no longer
    // exist.
    const auto changePin = [=] { return OpChangeUserPin(kReader, kPin, kNewPin); };
    const auto unblock = [=] { return OpUnblockUserPin(kReader, kAdmin, {}); };
    const auto unblockAndSet = [=] { return OpUnblockUserPin(kReader, kAdmin, fourDigitPin); };
    const auto changeAdminPassword = [=] {
        return OpChangeAdminPassword(kReader, kAdmin, newAdmin);
    };
    // The script of a refused operation ends with the refused command, so it has no step for a
    // command sent after the refusal. The order inside an operation is fixed too: proof first,
    // then the counter reset, then the new PIN, because the later commands depend on the right
    // gained by the first.
    return {
        // Changing the user PIN
        {"change PIN", changePin, {{kVerifyPin, kOk}, {kChangePin, kOk}}, TokenStatus::Ok, 0},
        {"change PIN, wrong PIN",
         changePin,
         {{kVerifyPin, Hex("63 C2")}},
         TokenStatus::WrongPin,
         0x63C2},
        {"change PIN, last try wrong",
         changePin,
         {{kVerifyPin, Hex("63 C0")}},
         TokenStatus::WrongPin,
         0x63C0},
        {"change PIN, blocked",
         changePin,
         {{kVerifyPin, Hex("69 83")}},
         TokenStatus::PinBlocked,
         0x6983},
        {"change PIN, verification refused otherwise",
         changePin,
         {{kVerifyPin, Hex("6A 88")}},
         TokenStatus::StatusWordError,
         0x6A88},
        {"change PIN, verification lost in PC/SC",
         changePin,
         {{kVerifyPin, {}, SCARD_W_REMOVED_CARD}},
         TokenStatus::CommandFailed,
         0x9000},
        {"change PIN, no new PIN",
         [=] { return OpChangeUserPin(kReader, kPin, {}); },
         {{kVerifyPin, kOk}},
         TokenStatus::InvalidParameter,
         0x9000},
        {"change PIN, change refused",
         changePin,
         {{kVerifyPin, kOk}, {kChangePin, Hex("6A 80")}},
         TokenStatus::StatusWordError,
         0x6A80},
        {"change PIN, change times out",
         changePin,
         {{kVerifyPin, kOk}, {kChangePin, {}, SCARD_E_TIMEOUT}},
         TokenStatus::Timeout,
         0x9000},
        {"change PIN, a shorter new PIN keeps its zero bytes",
         [=] { return OpChangeUserPin(kReader, kPin, Hex("39 38 37 36 00 00 00 00")); },
         {{kVerifyPin, kOk}, {Hex("00 24 01 01 08 39 38 37 36 00 00 00 00"), kOk}},
         TokenStatus::Ok,
         0},

        // Unblocking
        {"unblock without a new PIN",
         unblock,
         {challenge, authenticated("90 00"), {kResetCounter, kOk}},
         TokenStatus::Ok,
         0},
        {"unblock with a new PIN, sent as typed",
         unblockAndSet,
         {challenge,
          authenticated("90 00"),
          {kResetCounter, kOk},
          {Hex("00 24 01 01 04 35 36 37 38"), kOk}},
         TokenStatus::Ok,
         0},
        {"unblock, wrong password",
         unblockAndSet,
         {challenge, authenticated("63 C4")},
         TokenStatus::WrongPin,
         0x63C4},
        {"unblock, administrator blocked",
         unblockAndSet,
         {challenge, authenticated("69 83")},
         TokenStatus::PinBlocked,
         0x6983},
        {"unblock, challenge refused",
         unblockAndSet,
         {{kGetChallenge, Hex("69 85")}},
         TokenStatus::StatusWordError,
         0x6985},
        {"unblock, reset refused",
         unblockAndSet,
         {challenge, authenticated("90 00"), {kResetCounter, Hex("69 82")}},
         TokenStatus::StatusWordError,
         0x6982},
        {"unblock, new PIN refused after the reset",
         unblockAndSet,
         {challenge,
          authenticated("90 00"),
          {kResetCounter, kOk},
          {Hex("00 24 01 01 04 35 36 37 38"), Hex("67 00")}},
         TokenStatus::StatusWordError,
         0x6700},
        {"unblock, a password shorter than 16 bytes is not read past its end",
         [=] { return OpUnblockUserPin(kReader, shortAdmin, {}); },
         {},
         TokenStatus::InvalidParameter,
         0x9000},

        // Changing the administrator password
        {"change admin",
         changeAdminPassword,
         {challenge, authenticated("90 00"), {changeAdmin, kOk}},
         TokenStatus::Ok,
         0},
        {"change admin, wrong password",
         changeAdminPassword,
         {challenge, authenticated("63 C9")},
         TokenStatus::WrongPin,
         0x63C9},
        {"change admin, blocked",
         changeAdminPassword,
         {challenge, authenticated("69 83")},
         TokenStatus::PinBlocked,
         0x6983},
        {"change admin, change refused",
         changeAdminPassword,
         {challenge, authenticated("90 00"), {changeAdmin, Hex("69 82")}},
         TokenStatus::StatusWordError,
         0x6982},
        {"change admin, no new password",
         [=] { return OpChangeAdminPassword(kReader, kAdmin, {}); },
         {challenge, authenticated("90 00")},
         TokenStatus::InvalidParameter,
         0x9000},
    };
}

TEST_F(OperationTest, SecretChangesSendExactlyTheirCommandsAndStopAtTheFirstRefusal) {
    for (const auto& c : SecretCases()) {
        SCOPED_TRACE(c.name);
        FreshToken(c.script);
        // Neither 0 nor a word from the scripts, so a word left untouched by the operation fails
        // the next check.
        LastStatusWord = 0x1234;
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(LastStatusWord, c.lastStatusWord);
        ExpectOperationClosedEverything();
        for (bool inTransaction : fake::World().sentInTransaction) EXPECT_TRUE(inTransaction);
        // With a second transaction another program could get at the card between the proof and
        // the change, and the right gained by the proof might be lost or used by someone else.
        EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 1) << "one transaction for all steps";
    }
}

// ---- How the card is held while a secret is in force -------------------------------------

// The whole run of each secret-changing operation, call by call: the card connected for this
// operation alone, the transaction ended with a reset right after the last command (before
// the connection goes), whether the operation succeeded or a secret was refused.
TEST_F(OperationTest, SecretOperationsHoldTheCardAloneAndResetItAsTheirTransactionEnds) {
    const Bytes newAdmin = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    const fake::Step challenge{kGetChallenge, kChallengeAnswer};
    struct Case {
        const char* name;
        std::function<TokenStatus()> run;
        std::vector<fake::Step> script;  // after the selection
        TokenStatus result;
    };
    // Both ways out of an operation matter here. After a success the token still holds the right
    // that was proved, and after a refusal the operation leaves early, so the reset must not
    // depend on reaching the last command.
    const Case cases[] = {
        {"change PIN",
         [] { return OpChangeUserPin(kReader, kPin, kNewPin); },
         {{kVerifyPin, kOk}, {kChangePin, kOk}},
         TokenStatus::Ok},
        {"change PIN, wrong PIN",
         [] { return OpChangeUserPin(kReader, kPin, kNewPin); },
         {{kVerifyPin, Hex("63 C2")}},
         TokenStatus::WrongPin},
        {"unblock",
         [] { return OpUnblockUserPin(kReader, kAdmin, {}); },
         {challenge, {kExternalAuthenticate, kOk}, {kResetCounter, kOk}},
         TokenStatus::Ok},
        {"unblock, wrong password",
         [] { return OpUnblockUserPin(kReader, kAdmin, {}); },
         {challenge, {kExternalAuthenticate, Hex("63 C4")}},
         TokenStatus::WrongPin},
        {"change admin",
         [=] { return OpChangeAdminPassword(kReader, kAdmin, newAdmin); },
         {challenge,
          {kExternalAuthenticate, kOk},
          {Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46"), kOk}},
         TokenStatus::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshToken(c.script);
        EXPECT_EQ(c.run(), c.result);
        ExpectOperationClosedEverything();

        const auto& w = fake::World();
        // The three attribute reads belong to opening the connection and come before the
        // transaction. If opening changes, this list changes with it, and the begin must stay
        // ahead of the first transmit.
        std::vector<std::string> expected = {"SCardEstablishContext", "SCardConnect",
                                             "SCardGetAttrib",        "SCardGetAttrib",
                                             "SCardGetAttrib",        "SCardBeginTransaction"};
        // One transmit for each scripted step, the selection included: a PIN change has three, the
        // one refused for a wrong PIN two.
        expected.insert(expected.end(), w.script.size(), "SCardTransmit");
        expected.insert(expected.end(),
                        {"SCardEndTransaction", "SCardDisconnect", "SCardReleaseContext"});
        EXPECT_EQ(w.calls, expected);
        EXPECT_THAT(w.connectShareModes, ElementsAre(SCARD_SHARE_EXCLUSIVE));
        // A single end, with a reset. The reset makes the card forget the verified PIN or the
        // administrator's proof, so the next program to connect does not inherit it.
        EXPECT_THAT(w.endDispositions, ElementsAre(SCARD_RESET_CARD));
        // The disconnect asks for a reset as well, which still counts if the end of the
        // transaction should fail.
        EXPECT_THAT(w.disconnectDispositions, ElementsAre(SCARD_RESET_CARD));
        for (bool inTransaction : w.sentInTransaction) EXPECT_TRUE(inTransaction);
    }
}

// Should the begin still report the card reset, the recovery reconnects exclusively: riding
// the reset out does not give the card up to others.
TEST_F(OperationTest, ASecretOperationRidesOutAResetKeepingTheCardToItself) {
    // The begin reports the reset once and then succeeds. The selection follows the recovery, as
    // it has to: a card that was reset no longer has an applet selected by this operation.
    fake::World().beginResults = {SCARD_W_RESET_CARD};
    Script({{kSelect, kOk}, {kVerifyPin, kOk}, {kChangePin, kOk}});
    EXPECT_EQ(OpChangeUserPin(kReader, kPin, kNewPin), TokenStatus::Ok);
    EXPECT_THAT(fake::World().reconnectShareModes, ElementsAre(SCARD_SHARE_EXCLUSIVE));
    EXPECT_THAT(fake::World().endDispositions, ElementsAre(SCARD_RESET_CARD));
}

// The read-only operations present nothing: they share the card and leave it as it is.
TEST_F(OperationTest, ReadOnlyOperationsShareTheCardAndLeaveIt) {
    // Two operations run one after the other without a reset of the fake between them, each with
    // its own selection. That is why the lists checked below have two entries.
    Script({{kSelect, kOk}, {Hex("00 20 00 01 00"), Hex("63 C3")}});
    Script({{kSelect, kOk}, {Hex("80 FE 06 00 07"), Hex("01 02 03 04 05 06 07 90 00")}});
    std::uint32_t count = 0;
    SerialNumber serial{};
    EXPECT_EQ(OpGetTriesLeft(kReader, 0, &count), TokenStatus::Ok);
    EXPECT_EQ(OpGetSerialNumber(kReader, &serial), TokenStatus::Ok);
    const auto& w = fake::World();
    EXPECT_THAT(w.connectShareModes, ElementsAre(SCARD_SHARE_SHARED, SCARD_SHARE_SHARED));
    EXPECT_THAT(w.endDispositions, ElementsAre(SCARD_LEAVE_CARD, SCARD_LEAVE_CARD));
    // The disconnect asks for a reset in both kinds of operation. What sets the read-only ones
    // apart is the shared connection and a transaction that ends without a reset.
    EXPECT_THAT(w.disconnectDispositions, ElementsAre(SCARD_RESET_CARD, SCARD_RESET_CARD));
}

// Another program keeps a connection to the card: the exclusive connection is tried again
// every 20 ms for 2 s (on the fake's clock), then the operation gives up, having sent nothing,
// and says that another program kept the card. One that lets go in time is waited for.
TEST_F(OperationTest, ASecretOperationWaitsTwoSecondsForTheCardThenSaysAnotherProgramHasIt) {
    struct Case {
        const char* name;
        std::size_t refusals;  // SCARD_E_SHARING_VIOLATION answers before a connection
        TokenStatus result;
    };
    // 100 refusals are the limit: with a pause of 20 ms after each, attempt 101 falls at 2000 ms
    // and is still made. The 10000 of the last case are far more than can be used up, so it is the
    // time and not the list that ends it.
    const Case cases[] = {
        {"let go at once", 1, TokenStatus::Ok},
        {"let go within the two seconds", 100, TokenStatus::Ok},
        {"kept", 10000, TokenStatus::CommandFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        InsertCard(kReader);
        fake::World().connectResults.assign(c.refusals, SCARD_E_SHARING_VIOLATION);
        // A kept card gets no script, because nothing is sent to it and unused steps would fail
        // the closing check.
        if (c.result == TokenStatus::Ok) {
            Script({{kSelect, kOk}, {kVerifyPin, kOk}, {kChangePin, kOk}});
        }
        const OpResult result = ops::ChangeUserPin(kReader, kPin, kNewPin);
        EXPECT_EQ(result.status, c.result);

        const auto& w = fake::World();
        EXPECT_EQ(result.aftermath.cardInUse, c.result != TokenStatus::Ok);
        // False on both paths, for different reasons: either nothing was sent, or the change was
        // sent and answered.
        EXPECT_FALSE(result.aftermath.mayHaveChanged);
        for (std::uint32_t pause : w.sleeps) EXPECT_EQ(pause, 20u);
        if (c.result == TokenStatus::Ok) {
            EXPECT_EQ(fake::Calls("SCardConnect"), static_cast<int>(c.refusals) + 1);
        } else {
            // Attempts at 0, 20, ... 2000 ms: the last one at the end of the budget.
            EXPECT_EQ(fake::Calls("SCardConnect"), 101);
            EXPECT_EQ(w.now, 2000u);
            EXPECT_THAT(w.sent, IsEmpty());
            EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 0);
        }
        // Waiting must not weaken the request: the first attempt and the repeated ones all ask for
        // the card alone.
        for (DWORD mode : w.connectShareModes) EXPECT_EQ(mode, DWORD{SCARD_SHARE_EXCLUSIVE});
        ExpectOperationClosedEverything();
    }
}

// A secret operation elsewhere has the card to itself for a moment: a read-only operation
// waits for it, sharing the card as ever.
TEST_F(OperationTest, AReadOnlyOperationWaitsWhileAnotherHasTheCardAlone) {
    // Thirty refusals with 20 ms after each make 600 ms, and connection 31 succeeds. The call
    // count and the fake's clock below follow from these numbers.
    fake::World().connectResults.assign(30, SCARD_E_SHARING_VIOLATION);
    Script({{kSelect, kOk}, {Hex("00 20 00 01 00"), Hex("63 C3")}});
    std::uint32_t count = 0;
    EXPECT_EQ(OpGetTriesLeft(kReader, 0, &count), TokenStatus::Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fake::Calls("SCardConnect"), 31);
    for (DWORD mode : fake::World().connectShareModes) EXPECT_EQ(mode, DWORD{SCARD_SHARE_SHARED});
    EXPECT_EQ(fake::World().now, 600u);
}

// pcsc-lite can let another connection in beside an exclusive one (its count of connections
// is checked before its wait and raised after it); the transaction is then refused: that too
// is another program holding the card, with nothing sent.
TEST_F(OperationTest, ATransactionRefusedForSharingSaysAnotherProgramHasTheCard) {
    // The connection has succeeded by then, so this refusal takes another path than a refused
    // connection, yet it must set the same flag.
    fake::World().beginResults = {SCARD_E_SHARING_VIOLATION};
    OpResult result = ops::ChangeUserPin(kReader, kPin, kNewPin);
    EXPECT_EQ(result.status, TokenStatus::CommandFailed);
    EXPECT_TRUE(result.aftermath.cardInUse);
    EXPECT_THAT(fake::World().sent, IsEmpty());
    ExpectOperationClosedEverything();

    fake::Reset();
    InsertCard(kReader);
    // The counterpart: a begin that fails for want of a card must not be put down to another
    // program.
    fake::World().beginResults = {SCARD_E_NO_SMARTCARD};
    result = ops::ChangeUserPin(kReader, kPin, kNewPin);
    EXPECT_NE(result.status, TokenStatus::Ok);
    EXPECT_FALSE(result.aftermath.cardInUse);
}

// The same through the first call on the new connection: the ATR, refused because another
// connection holds the card. The connection is dropped and tried again, as a refused one is;
// one still refused when the two seconds are up says another program has the card.
TEST_F(OperationTest, AnAtrRefusedForSharingIsWaitedOutAsARefusedConnection) {
    constexpr DWORD kAtr = SCARD_ATTR_ATR_STRING;
    for (const bool letsGo : {true, false}) {
        SCOPED_TRACE(letsGo ? "lets go" : "keeps it");
        FreshToken({{kVerifyPin, kOk}, {kChangePin, kOk}});
        auto& w = fake::World();
        // While the holder keeps the card not even the selection is sent, so a remaining script
        // would fail the closing check.
        if (!letsGo) w.script.clear();
        // Kept aside because the next line puts a refusal in place of the good ATR, and the hook
        // below needs the bytes to restore it.
        const Bytes atr = w.attributes[kAtr].value;
        w.attributes[kAtr] = {SCARD_E_SHARING_VIOLATION, {}};
        int connects = 0;
        // The fake names the call to this hook before carrying it out. Three connections therefore
        // meet the refused ATR, and the fourth finds it restored by the time it reads it.
        // Connections are counted in both runs, but the ATR comes back in one of them.
        w.beforeWait = [&](std::string_view call) {
            // The holder lets go before the fourth connection.
            if (call == "SCardConnect" && ++connects == 4 && letsGo) {
                fake::World().attributes[kAtr] = {SCARD_S_SUCCESS, atr};
            }
        };
        const OpResult result = ops::ChangeUserPin(kReader, kPin, kNewPin);
        EXPECT_EQ(result.status, letsGo ? TokenStatus::Ok : TokenStatus::CommandFailed);
        EXPECT_EQ(result.aftermath.cardInUse, !letsGo);
        if (letsGo) {
            EXPECT_EQ(connects, 4);
        } else {
            EXPECT_THAT(w.sent, IsEmpty());
            // The same two seconds as for a refused connection: dropping the connection and trying
            // again must not start a new budget.
            EXPECT_EQ(w.now, 2000u);
        }
        // The hook refers to locals of this iteration, so it is taken out before they end; a later
        // call would otherwise write to variables that are gone.
        w.beforeWait = nullptr;
        ExpectOperationClosedEverything();
    }
}

TEST_F(OperationTest, AConnectionRefusedForAnotherReasonIsNotTriedAgain) {
    // The second refusal is of the kind that is waited out. One connection and no pause show that
    // the first refusal ended the matter and the second was never reached.
    fake::World().connectResults = {SCARD_E_NO_SMARTCARD, SCARD_E_SHARING_VIOLATION};
    const OpResult result = ops::ChangeUserPin(kReader, kPin, kNewPin);
    EXPECT_EQ(result.status, TokenStatus::CommandFailed);
    EXPECT_EQ(fake::Calls("SCardConnect"), 1);
    EXPECT_FALSE(result.aftermath.cardInUse);
    EXPECT_THAT(fake::World().sleeps, IsEmpty());
}

// ---- A change sent and not answered -------------------------------------------------------

// The token vanishes, the reader or the service goes, or a mangled answer comes, at one of the
// operation's commands. When that command changes the token, the outcome is unknown: the
// token may have carried it out. Before it, nothing was changed, as the result says.
TEST_F(OperationTest, AChangeSentAndNotAnsweredMayHaveChangedTheToken) {
    const Bytes unblockPin = Hex("35 36 37 38");
    const Bytes setUnblockPin = Cat(Hex("00 24 01 01 04"), unblockPin);
    const Bytes newAdmin = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    const Bytes changeAdmin = Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46");
    const fake::Step challenge{kGetChallenge, kChallengeAnswer};
    const fake::Step authenticated{kExternalAuthenticate, kOk};

    // Each operation's commands after the selection, and where its changes are.
    struct Run {
        const char* name;
        std::function<OpResult()> run;
        // Sent in this order after the selection. The answers and the two lists of flags are read
        // with the same index, so a command added here needs an entry in each of them.
        std::vector<Bytes> commands;
        std::vector<Bytes> answers;   // of a run that goes through
        std::vector<bool> changing;   // per command
        std::vector<bool> resetDone;  // per command: the reset was answered before it
    };
    // Verifying and authenticating are not marked as changes. The unblock with a new PIN has two:
    // if the answer to the reset is lost, the reset is in doubt; if the answer to the PIN change
    // is lost, the reset is certain and the PIN is in doubt.
    const Run runs[] = {
        {"change PIN",
         [] { return ops::ChangeUserPin(kReader, kPin, kNewPin); },
         {kVerifyPin, kChangePin},
         {kOk, kOk},
         {false, true},
         {false, false}},
        {"unblock",
         [] { return ops::UnblockUserPin(kReader, AdminSecret{KeySource::Password(kAdmin)}, {}); },
         {kGetChallenge, kExternalAuthenticate, kResetCounter},
         {kChallengeAnswer, kOk, kOk},
         {false, false, true},
         {false, false, false}},
        {"unblock with a new PIN",
         [=] {
             return ops::UnblockUserPin(kReader, AdminSecret{KeySource::Password(kAdmin)},
                                        unblockPin);
         },
         {kGetChallenge, kExternalAuthenticate, kResetCounter, setUnblockPin},
         {kChallengeAnswer, kOk, kOk, kOk},
         {false, false, true, true},
         {false, false, false, true}},
        {"change admin",
         [=] {
             return ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Password(kAdmin)},
                                        AdminSecret{KeySource::Password(newAdmin)}, nullptr);
         },
         {kGetChallenge, kExternalAuthenticate, changeAdmin},
         {kChallengeAnswer, kOk, kOk},
         {false, false, true},
         {false, false, false}},
    };
    // How the exchange fails: the PC/SC code (its result), or an answer without a status word.
    struct Failure {
        const char* name;
        LONG code;
        Bytes answer;
        TokenStatus result;
    };
    // In the first four PC/SC reports an error and there is no answer. In the last PC/SC reports
    // success, but a single byte is no status word. None of the five tells whether the token
    // carried the command out.
    const Failure failures[] = {
        {"no card", SCARD_E_NO_SMARTCARD, {}, TokenStatus::CommandFailed},
        {"card removed", SCARD_W_REMOVED_CARD, {}, TokenStatus::CommandFailed},
        {"reader gone", SCARD_E_READER_UNAVAILABLE, {}, TokenStatus::ReaderNotFound},
        {"service gone", SCARD_E_NO_SERVICE, {}, TokenStatus::NoService},
        {"one byte", SCARD_S_SUCCESS, Hex("90"), TokenStatus::CommandFailed},
    };
    for (const Run& r : runs) {
        // Each command of a run is broken once with each failure. The four runs have 2, 3, 4 and 3
        // commands, so with five failures this makes 60 operations.
        for (std::size_t at = 0; at < r.commands.size(); ++at) {
            for (const Failure& f : failures) {
                SCOPED_TRACE(std::string(r.name) + ", command " + std::to_string(at + 1) + ", " +
                             f.name);
                fake::Reset();
                InsertCard(kReader);
                auto& script = fake::World().script;
                script = {{kSelect, kOk}};
                // The commands before the broken one get their good answers. The script then ends
                // with the failure, so neither a repeat nor a further command has a step.
                for (std::size_t i = 0; i < at; ++i)
                    script.push_back({r.commands[i], r.answers[i]});
                script.push_back({r.commands[at], f.answer, f.code});
                const OpResult result = r.run();
                EXPECT_EQ(result.status, f.result);
                // For the unblock with a new PIN, this check and the next expect true and false at
                // command 3, the reset, then true and true at command 4, the new PIN. At commands
                // 1 and 2 both are false.
                EXPECT_EQ(result.aftermath.mayHaveChanged, r.changing[at]);
                EXPECT_EQ(result.aftermath.counterReset, r.resetDone[at]);
                EXPECT_FALSE(result.aftermath.cardInUse);
                ExpectOperationClosedEverything();
            }
        }
    }
}

TEST_F(OperationTest, AChangeTheTokenAnsweredIsKnown) {
    struct Case {
        const char* name;
        std::function<OpResult()> run;
        std::vector<fake::Step> script;  // after the selection
        TokenStatus result;
        bool counterReset;
    };
    const fake::Step challenge{kGetChallenge, kChallengeAnswer};
    const fake::Step authenticated{kExternalAuthenticate, kOk};
    // The length byte 04 and the four digits must match the PIN that unblockAndSet hands over
    // below, since an unblock sends its new PIN as given, without filling it up.
    const Bytes setPin = Hex("00 24 01 01 04 35 36 37 38");
    const auto unblockAndSet = [] {
        return ops::UnblockUserPin(kReader, AdminSecret{KeySource::Password(kAdmin)},
                                   Hex("35 36 37 38"));
    };
    // A refusal is an answer too: the token says that it did not make the change, so nothing is in
    // doubt. The counterReset flag follows the answer to the reset command alone and stays set
    // when the PIN after it is refused.
    const Case cases[] = {
        {"change PIN refused",
         [] { return ops::ChangeUserPin(kReader, kPin, kNewPin); },
         {{kVerifyPin, kOk}, {kChangePin, Hex("6A 80")}},
         TokenStatus::StatusWordError,
         false},
        {"change PIN without a new PIN: nothing sent",
         [] { return ops::ChangeUserPin(kReader, kPin, {}); },
         {{kVerifyPin, kOk}},
         TokenStatus::InvalidParameter,
         false},
        {"unblock, reset refused",
         unblockAndSet,
         {challenge, authenticated, {kResetCounter, Hex("69 82")}},
         TokenStatus::StatusWordError,
         false},
        {"unblock, new PIN refused after the reset: unblocked all the same",
         unblockAndSet,
         {challenge, authenticated, {kResetCounter, kOk}, {setPin, Hex("6A 80")}},
         TokenStatus::StatusWordError,
         true},
        {"unblock and set",
         unblockAndSet,
         {challenge, authenticated, {kResetCounter, kOk}, {setPin, kOk}},
         TokenStatus::Ok,
         true},
        {"unblock",
         [] { return ops::UnblockUserPin(kReader, AdminSecret{KeySource::Password(kAdmin)}, {}); },
         {challenge, authenticated, {kResetCounter, kOk}},
         TokenStatus::Ok,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshToken(c.script);
        const OpResult result = c.run();
        EXPECT_EQ(result.status, c.result);
        EXPECT_FALSE(result.aftermath.mayHaveChanged);
        EXPECT_EQ(result.aftermath.counterReset, c.counterReset);
        EXPECT_FALSE(result.aftermath.cardInUse);
        ExpectOperationClosedEverything();
    }
}

// An operation that fails its input check knows nothing of the token, and says so.
TEST_F(OperationTest, AnOperationRefusedBeforeTheTokenKnowsNothingOfIt) {
    std::uint32_t count = 0;
    // The empty reader name is enough for a refusal, so the null places and the empty new
    // administrator secret passed along with it do not come into play.
    const std::function<OpResult()> operations[] = {
        [&] { return ops::GetTriesLeft("", Secret::UserPin, &count); },
        [] { return ops::GetSerialNumber("", nullptr); },
        [] { return ops::ChangeUserPin("", kPin, kNewPin); },
        [] { return ops::UnblockUserPin("", AdminSecret{KeySource::Password(kAdmin)}, {}); },
        [] {
            return ops::ChangeAdminKey("", AdminSecret{KeySource::Password(kAdmin)}, {}, nullptr);
        },
    };
    for (const auto& run : operations) {
        LastStatusWord = 0x6A82;  // left by an earlier operation
        const OpResult result = run();
        EXPECT_EQ(result.status, TokenStatus::CommandFailed);
        EXPECT_EQ(result.statusWord, 0);
        EXPECT_EQ(LastStatusWord, 0);
        // No number at all, rather than 0: 0 would read as something the token had told, namely
        // that no tries are left.
        EXPECT_FALSE(result.triesLeft);
        EXPECT_FALSE(result.aftermath.mayHaveChanged);
        EXPECT_FALSE(result.aftermath.counterReset);
        EXPECT_FALSE(result.aftermath.cardInUse);
    }
}

TEST_F(OperationTest, SecretChangesCloseEverythingWhenTheAppletIsAbsent) {
    const std::function<TokenStatus()> operations[] = {
        [] { return OpChangeUserPin(kReader, kPin, kNewPin); },
        [] { return OpUnblockUserPin(kReader, kAdmin, kNewPin); },
        [] { return OpChangeAdminPassword(kReader, kAdmin, kAdmin); },
    };
    for (const auto& run : operations) {
        fake::Reset();
        InsertCard(kReader);
        // With the selection refused neither the PIN nor the password is presented, so a reader
        // holding some other card costs no try.
        Script({{kSelect, Hex("6A 82")}});
        EXPECT_EQ(run(), TokenStatus::StatusWordError);
        EXPECT_EQ(LastStatusWord, 0x6A82);
        // The text function is given the status alone, so the 6A82 comes from LastStatusWord and
        // is right only until the next operation runs. An OpResult keeps its own copy of the word
        // instead.
        EXPECT_EQ(TokenResultText(TokenStatus::StatusWordError), "Ошибка SW команды: 6A82");
        ExpectOperationClosedEverything();
    }
}

// ---- The helpdesk unblock ------------------------------------------------------------------

// The answer to the challenge 16 03 EB DF 1C 8A 2E 72 under the password "0123456789ABCDEF",
// as a helpdesk computes it elsewhere.
const Bytes kRemoteChallenge = Hex("16 03 EB DF 1C 8A 2E 72");
// The eight bytes as the token takes them. A code read out to a person has one check byte more, 6A
// for this answer, which is not sent to the token.
const Bytes kRemoteAnswer = Hex("1C 94 44 0D 73 6A D8 64");
const Bytes kSerialCommand = Hex("80 FE 06 00 07");
const Bytes kSerialAnswer = Hex("01 23 45 67 89 AB CD 90 00");

// Answers after `pending` waits, on the fake's clock, or ends the wait then.
class ScriptedSource : public ResponseSource {
public:
    ScriptedSource(int pending, std::optional<Bytes> answer)
        : pending_(pending), answer_(std::move(answer)) {}
    // Called when the operation has the serial number and the challenge in hand. It keeps both for
    // the test and notes how many SCardStatus calls were made so far, the base from which the
    // waits count.
    void Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) override {
        ++challenges;
        // The parameters have the same names as the members and hide them, so the members need
        // this->.
        this->serial = Bytes(serial.begin(), serial.end());
        this->challenge = Bytes(challenge.begin(), challenge.end());
        statusCallsAtChallenge = fake::Calls("SCardStatus");
    }
    Wait Await(std::uint32_t ms, ChallengeBlock& response) override {
        // The card was touched since the last wait, at most two seconds of waiting ago.
        if (waits > 0) {
            // One check of the card is due between two waits: when the third wait starts, two must
            // have been made since the challenge. A skipped check and a doubled one both fail
            // here.
            EXPECT_EQ(fake::Calls("SCardStatus"), statusCallsAtChallenge + waits);
        }
        EXPECT_LE(ms, 2000u);
        // Moves the fake's clock instead of sleeping, so the operation sees its time pass while
        // the test does not wait.
        fake::World().now += ms;
        ++waits;
        // The wait has been counted by now. With 5 pending waits and an answer, waits 1 to 5
        // return here and wait 6 delivers; with 3 and no answer, wait 4 ends it.
        if (waits <= pending_) return Wait::Pending;
        if (!answer_) return Wait::Ended;
        // The whole scripted answer is copied, so it must not be longer than the eight bytes of
        // the response.
        std::copy(answer_->begin(), answer_->end(), response.begin());
        return Wait::Answered;
    }

    int challenges = 0;
    int waits = 0;
    int statusCallsAtChallenge = 0;
    Bytes serial, challenge;

private:
    int pending_;
    std::optional<Bytes> answer_;
};

TEST_F(OperationTest, TheHelpdeskUnblockAsksForTheAnswerWhileItHoldsTheToken) {
    // The answer received goes out unchanged behind the authentication header, for this operation
    // has no administrator secret to compute one with. After it come the same two commands as in
    // an unblock with the password.
    FreshToken({{kSerialCommand, kSerialAnswer},
                {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                {Cat(Hex("00 82 00 03 08"), kRemoteAnswer), kOk},
                {kResetCounter, kOk},
                {Cat(Hex("00 24 01 01 08"), kNewPin), kOk}});
    ScriptedSource source(5, kRemoteAnswer);
    const OpResult result = ops::UnblockUserPinRemote(kReader, source, kNewPin);
    EXPECT_EQ(result.status, TokenStatus::Ok);
    EXPECT_EQ(source.challenges, 1);
    EXPECT_EQ(source.serial, Hex("01 23 45 67 89 AB CD"));
    EXPECT_EQ(source.challenge, kRemoteChallenge);
    EXPECT_EQ(source.waits, 6);
    // Five waits passed without an answer, and the card was checked after each. The sixth brought
    // the answer, which is sent without another check.
    EXPECT_EQ(fake::Calls("SCardStatus"), source.statusCallsAtChallenge + 5);
    EXPECT_TRUE(result.aftermath.counterReset);
    const auto& w = fake::World();
    EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 1)
        << "one transaction from challenge to answer";
    for (bool inTransaction : w.sentInTransaction) EXPECT_TRUE(inTransaction);
    EXPECT_THAT(w.connectShareModes, ElementsAre(SCARD_SHARE_EXCLUSIVE));
    EXPECT_THAT(w.endDispositions, ElementsAre(SCARD_RESET_CARD));
    ExpectOperationClosedEverything();
}

// No answer comes (time up, Ctrl-C, input ended), or the token goes meanwhile: nothing more is
// sent and everything is closed, the card reset.
TEST_F(OperationTest, TheHelpdeskUnblockSendsNothingMoreWhenTheWaitEnds) {
    // The script ends with the challenge: without an answer there is no proof to send, and the
    // counter reset and the new PIN depend on it.
    FreshToken({{kSerialCommand, kSerialAnswer}, {kGetChallenge, Cat(kRemoteChallenge, kOk)}});
    ScriptedSource ended(3, std::nullopt);
    const OpResult result = ops::UnblockUserPinRemote(kReader, ended, kNewPin);
    // The source tells that the wait has ended, not why, and the operation reports this as
    // Timeout.
    EXPECT_EQ(result.status, TokenStatus::Timeout);
    EXPECT_EQ(ended.waits, 4);
    EXPECT_FALSE(result.aftermath.mayHaveChanged);
    EXPECT_THAT(fake::World().endDispositions, ElementsAre(SCARD_RESET_CARD));
    ExpectOperationClosedEverything();

    FreshToken({{kSerialCommand, kSerialAnswer}, {kGetChallenge, Cat(kRemoteChallenge, kOk)}});
    // The check after the first wait finds the card gone, so the source is not asked again
    // although it would stay pending for 100 waits. The result is that of a removed card, not of a
    // wait that ran out.
    fake::World().statusResult = SCARD_W_REMOVED_CARD;
    ScriptedSource pulled(100, kRemoteAnswer);
    EXPECT_EQ(ops::UnblockUserPinRemote(kReader, pulled, {}).status, TokenStatus::CommandFailed);
    EXPECT_EQ(pulled.waits, 1);
    ExpectOperationClosedEverything();
}

// A refused answer is read as any administrator's proof: the tries left, or blocked.
TEST_F(OperationTest, TheHelpdeskUnblocksRefusedAnswerIsAWrongPassword) {
    const Bytes authenticate = Cat(Hex("00 82 00 03 08"), kRemoteAnswer);
    const std::pair<Bytes, TokenStatus> cases[] = {{Hex("63 C4"), TokenStatus::WrongPin},
                                                   {Hex("69 83"), TokenStatus::PinBlocked}};
    for (const auto& [answer, expected] : cases) {
        FreshToken({{kSerialCommand, kSerialAnswer},
                    {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                    {authenticate, answer}});
        ScriptedSource source(0, kRemoteAnswer);
        const OpResult result = ops::UnblockUserPinRemote(kReader, source, kNewPin);
        EXPECT_EQ(result.status, expected);
        // The first byte is the high one: 63 and C4 make 0x63C4. The word is kept on this failure
        // because the token itself gave it.
        EXPECT_EQ(result.statusWord, (answer[0] << 8) | answer[1]);
        EXPECT_EQ(LastStatusWord, result.statusWord);
        EXPECT_TRUE(result.blocked == (expected == TokenStatus::PinBlocked));
        // The low digit of 63 C4 is 4. The answer 69 83 holds no count and is read as 0 with the
        // blocked flag. Both concern the administrator key, not the user PIN being unblocked.
        EXPECT_EQ(result.triesLeft, expected == TokenStatus::WrongPin ? 4u : 0u);
        EXPECT_FALSE(result.aftermath.counterReset);
        ExpectOperationClosedEverything();
    }
}

// ---- Per-token administrator keys ----------------------------------------------------------

// The master secret "Пример мастер-секрета 2026" and the serial 01 23 45 67 89 AB CD give the
// key 13FEEFDC43B6C82FA8A47A2A194F7592 (PBKDF2-HMAC-SHA256 as Python's hashlib computes it,
// odd parity), whose check value is 7F6B0E; under it the challenge 16 03 EB DF 1C 8A 2E 72
// is answered 1D F2 77 32 D0 82 2B 01 (OpenSSL's DES-EDE).
const std::string kMaster = "Пример мастер-секрета 2026";
const Bytes kMasterBytes(kMaster.begin(), kMaster.end());
const Bytes kDiversifiedSerial = Hex("01 23 45 67 89 AB CD 90 00");
// Sent byte for byte as derived, since its parity is already odd; the password in newAdmin above
// has to be adjusted first.
const Bytes kDiversifiedKey = Hex("13 FE EF DC 43 B6 C8 2F A8 A4 7A 2A 19 4F 75 92");
const Bytes kDiversifiedAnswer = Hex("1D F2 77 32 D0 82 2B 01");

// The key comes from the serial read in the operation's own transaction, once however many
// secrets are derived from it.
TEST_F(OperationTest, AMasterSecretStandsForTheKeyDerivedFromTheTokensSerial) {
    // The serial number must come before the challenge is answered, since the key for that answer
    // is derived from it. With no new PIN given, the script ends at the counter reset.
    FreshToken({{kSerialCommand, kDiversifiedSerial},
                {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                {Cat(Hex("00 82 00 03 08"), kDiversifiedAnswer), kOk},
                {kResetCounter, kOk}});
    EXPECT_EQ(ops::UnblockUserPin(kReader, AdminSecret{KeySource::Master(kMasterBytes)}, {}).status,
              TokenStatus::Ok);
    ExpectOperationClosedEverything();
    EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 1);

    // From the factory password to the derived key, its check value told. The serial is
    // read as the keys are resolved, before the current one is presented.
    FreshToken({{kSerialCommand, kDiversifiedSerial},
                {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                {Cat(Hex("00 82 00 03 08"), Hex("1C 94 44 0D 73 6A D8 64")), kOk},
                {Cat(Hex("00 24 01 03 10"), kDiversifiedKey), kOk}});
    // The characters of 0123456789ABCDEF as bytes. This is the password behind kRemoteAnswer,
    // which is why the same eight bytes stand in the authentication step above.
    const Bytes factory = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    // The old text must be gone afterwards in either case: replaced by the new key's check value
    // on success, by an empty string on failure.
    std::string keyCheck = "stale";
    EXPECT_EQ(ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Password(factory)},
                                  AdminSecret{KeySource::Master(kMasterBytes)}, &keyCheck)
                  .status,
              TokenStatus::Ok);
    EXPECT_EQ(keyCheck, "7F6B0E");
    ExpectOperationClosedEverything();

    // Refused by the token: no check value is claimed.
    FreshToken({{kSerialCommand, kDiversifiedSerial},
                {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                {Cat(Hex("00 82 00 03 08"), kDiversifiedAnswer), Hex("63 C2")}});
    // The roles are exchanged: the key from the master secret is now the current one and answers
    // the challenge, and the factory password is the new one. The serial is needed all the same.
    EXPECT_EQ(ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Master(kMasterBytes)},
                                  AdminSecret{KeySource::Password(factory)}, &keyCheck)
                  .status,
              TokenStatus::WrongPin);
    // The string still held 7F6B0E from the change before, so an empty one shows that it was
    // cleared and not merely left alone.
    EXPECT_EQ(keyCheck, "");
    ExpectOperationClosedEverything();
}

// A key derived for the serial the inventory assigns goes to that token only: one reporting
// another serial is presented nothing (SELECT and the serial only), and the result tells the
// serial it reported and no status word, for no command was refused.
TEST_F(OperationTest, AMasterSecretMeantForAnotherSerialPresentsNothing) {
    // Differs from the reported serial in its last byte alone, CE against CD, so a comparison that
    // stopped early would miss it.
    const SerialNumber inventory = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCE};
    const SerialNumber reported = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    const Bytes factory = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    const std::function<OpResult()> operations[] = {
        [&] {
            return ops::UnblockUserPin(kReader,
                                       AdminSecret{KeySource::Master(kMasterBytes), inventory}, {});
        },
        [&] {
            std::string keyCheck = "stale";
            // Here it is the new secret that is meant for another token. The current password is
            // not presented either, because both keys are resolved before the authentication;
            // otherwise a proof would be made for a change that cannot follow.
            const OpResult result = ops::ChangeAdminKey(
                kReader, AdminSecret{KeySource::Password(factory)},
                AdminSecret{KeySource::Master(kMasterBytes), inventory}, &keyCheck);
            EXPECT_EQ(keyCheck, "");
            return result;
        },
    };
    for (const auto& operation : operations) {
        // Ends with the serial query, which is what the operation needs to notice the mismatch. A
        // challenge has no step here.
        FreshToken({{kSerialCommand, kDiversifiedSerial}});
        const OpResult result = operation();
        EXPECT_EQ(result.status, TokenStatus::InvalidParameter);
        EXPECT_TRUE(result.aftermath.serialMismatch);
        EXPECT_EQ(result.serial, reported);
        // The serial query was answered 90 00, so 0 is not simply the last word received: it was
        // cleared to keep the caller from blaming the token's answer.
        EXPECT_EQ(result.statusWord, 0);
        EXPECT_EQ(LastStatusWord, 0);
        EXPECT_EQ(fake::World().sent.size(), 2u);
        ExpectOperationClosedEverything();
    }

    // The serial it was meant for: the operation goes on, and tells the serial used.
    FreshToken({{kSerialCommand, kDiversifiedSerial},
                {kGetChallenge, Cat(kRemoteChallenge, kOk)},
                {Cat(Hex("00 82 00 03 08"), kDiversifiedAnswer), kOk},
                {kResetCounter, kOk}});
    const OpResult result =
        ops::UnblockUserPin(kReader, AdminSecret{KeySource::Master(kMasterBytes), reported}, {});
    EXPECT_EQ(result.status, TokenStatus::Ok);
    EXPECT_FALSE(result.aftermath.serialMismatch);
    EXPECT_EQ(result.serial, reported);
    ExpectOperationClosedEverything();
}

// A master secret that breaks the rules derives nothing, and nothing is presented.
TEST_F(OperationTest, AMasterSecretTooShortPresentsNothing) {
    FreshToken({{kSerialCommand, kDiversifiedSerial}});
    // Eight letters that take 16 bytes in UTF-8. The rule asks for 16 characters and not bytes, so
    // a check on the byte length would let this one pass.
    const std::string shortMaster = "короткий";
    const Bytes bytes(shortMaster.begin(), shortMaster.end());
    EXPECT_EQ(ops::UnblockUserPin(kReader, AdminSecret{KeySource::Master(bytes)}, {}).status,
              TokenStatus::CommandFailed);
    EXPECT_EQ(fake::World().sent.size(), 2u);  // SELECT and the serial only
    ExpectOperationClosedEverything();
}

// ---- The helpdesk's answer ------------------------------------------------------------------

// The answer to the challenge 16 03 EB DF 1C 8A 2E 72, as the token computes it for EXTERNAL
// AUTHENTICATE, worked out away from any token: under the factory password as typed (the
// answer above), and under the key the master secret gives for the serial the holder read out
// (the answer above for 01 23 45 67 89 AB CD; for 12 34 56 78 9A BC DE, the virtual token's,
// FF62... as OpenSSL's DES-EDE computes it). The codes' checks are SHA-256's first byte as
// Python's hashlib gives it; the check values those of the keys.
TEST_F(OperationTest, TheHelpdeskAnswersAsTheTokenComputes) {
    const Bytes factory = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
    const ChallengeBlock challenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};
    const SerialNumber diversified = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    const SerialNumber virtualToken = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    const struct {
        const char* name;
        KeySource source;
        // May be empty for a password, whose key is the same for any token. For a master secret
        // the serial is part of the derivation: the last two cases differ in it alone and give
        // different answers and check values.
        std::optional<SerialNumber> serial;
        // The eight answer bytes in groups of two and then the check byte, as in 1C94 440D 736A
        // D864 and 6A. The check covers the challenge as well, so a code meant for another
        // challenge is noticed when it is typed in.
        const char* response;
        const char* keyCheck;
    } cases[] = {
        {"the password", KeySource::Password(factory), std::nullopt, "1C94 440D 736A D864 6A",
         "33C4CB"},
        // A password's key is the same for every token.
        {"the password, a serial given", KeySource::Password(factory), virtualToken,
         "1C94 440D 736A D864 6A", "33C4CB"},
        {"the master secret", KeySource::Master(kMasterBytes), diversified,
         "1DF2 7732 D082 2B01 91", "7F6B0E"},
        {"the master secret, another serial", KeySource::Master(kMasterBytes), virtualToken,
         "FF62 BF5F AF09 3CF7 8B", "0616E2"},
    };
    for (const auto& c : cases) {
        const ops::ChallengeAnswer answer = ops::AnswerChallenge(c.source, c.serial, challenge);
        EXPECT_EQ(answer.status, TokenStatus::Ok) << c.name;
        EXPECT_EQ(answer.response, c.response) << c.name;
        EXPECT_EQ(answer.keyCheck, c.keyCheck) << c.name;
    }
    // The fixture has put a card into kReader, so an attempt to use it would have left calls
    // behind.
    EXPECT_THAT(fake::World().calls, IsEmpty()) << "the answer reached for a token";
}

// No key, no answer: a master secret without the serial its key is derived for, or one that
// breaks the rules, and a password too short to be a key. The command failed; nothing is
// claimed.
TEST_F(OperationTest, TheHelpdeskAnswersNothingWithoutAKey) {
    const std::string shortMaster = "короткий";
    const Bytes shortMasterBytes(shortMaster.begin(), shortMaster.end());
    // The factory password without its last character: 15 bytes, where the key takes 16.
    const Bytes shortPassword = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45");
    const SerialNumber serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    const ChallengeBlock challenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};
    const struct {
        const char* name;
        KeySource source;
        std::optional<SerialNumber> serial;
    } cases[] = {
        {"a master secret, no serial", KeySource::Master(kMasterBytes), std::nullopt},
        {"a master secret too short", KeySource::Master(shortMasterBytes), serial},
        {"a password of 15 bytes", KeySource::Password(shortPassword), std::nullopt},
        {"no password", KeySource::Password({}), std::nullopt},
    };
    for (const auto& c : cases) {
        const ops::ChallengeAnswer answer = ops::AnswerChallenge(c.source, c.serial, challenge);
        // The four causes share this one status, so a caller who wants to name the cause has to
        // check the secret and the serial before asking.
        EXPECT_EQ(answer.status, TokenStatus::CommandFailed) << c.name;
        EXPECT_FALSE(answer.ok()) << c.name;
        EXPECT_EQ(answer.response, "") << c.name;
        EXPECT_EQ(answer.keyCheck, "") << c.name;
    }
    EXPECT_THAT(fake::World().calls, IsEmpty()) << "the answer reached for a token";
}

// The user gives up while the operation waits for a token another program holds: the wait,
// when it ends, leads to no command at all, and everything opened is closed.
TEST_F(OperationTest, GivingUpTheWaitForTheTokenSendsNothing) {
    // Raises the flag in the middle of the begin, when the operation is already past any check
    // made earlier. Nothing makes the begin itself fail, so the flag has to be looked at again
    // after the wait and before the selection is sent.
    fake::World().beforeWait = [](std::string_view call) {
        if (call == "SCardBeginTransaction") CardWaitAbandoned = true;  // meanwhile, the user
    };
    const TokenStatus status = OpChangeUserPin(kReader, kPin, kNewPin);
    // The flag is global and outlives this test: left raised, it would make operations in later
    // tests give up as well.
    CardWaitAbandoned = false;
    EXPECT_EQ(status, TokenStatus::CommandFailed);
    // An empty list leaves out the selection too, and with it any chance that the PIN was tried
    // after the user had given up.
    EXPECT_THAT(fake::World().sent, IsEmpty());
    ExpectOperationClosedEverything();
}

}  // namespace
