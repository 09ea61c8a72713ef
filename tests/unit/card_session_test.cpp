/*
 * Runs the card session functions (listing readers, connecting, transactions and recovery,
 * exchanges) against a fake PC/SC layer and checks both what they return and which PC/SC calls
 * they make. A test scripts the fake through fake::World(), calls one of the functions, then reads
 * the same object for the calls, open handles and sleeps it recorded. Two more pieces of state are
 * shared: SharedPcscContext, which connecting needs but listing leaves alone, and card_, the
 * fixture's current card record. Loops that compare call counts or recorded lists start or end a
 * round with fake::Reset(), because those records otherwise add up from case to case.
 */
#include "card/pcsc.h"
#include "fixture.h"

namespace {

using fake::Attribute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keys into the fake's attribute map: the card's answer to reset, and the information field sizes
// of the card and of the reader side.
constexpr DWORD kAtrAttribute = SCARD_ATTR_ATR_STRING;
constexpr DWORD kIfscAttribute = SCARD_ATTR_CURRENT_IFSC;
constexpr DWORD kIfsdAttribute = SCARD_ATTR_CURRENT_IFSD;

// ---- Reader list --------------------------------------------------------------------------

class CardListReadersTest : public FakePcscTest {};

// The order must be the one PC/SC gives, not sorted: B is listed before A here. Listing opens a
// context of its own in system scope, so it works before any shared context exists and leaves that
// one at zero.
TEST_F(CardListReadersTest, ListsEveryNameInOrderThroughItsOwnSystemContext) {
    fake::World().readers = {"Reader B (1234)", "Reader A", "Токен 00 00"};
    // The stale entry shows that the output vector is replaced and not appended to; the tests
    // below use it the same way.
    std::vector<std::string> readers = {"stale"};
    EXPECT_EQ(CardListReaders(readers), 0u);
    EXPECT_THAT(readers, ElementsAre("Reader B (1234)", "Reader A", "Токен 00 00"));
    EXPECT_THAT(fake::World().establishScopes, ElementsAre(SCARD_SCOPE_SYSTEM));
    EXPECT_EQ(SharedPcscContext, 0) << "the operations' context is not touched";
}

// A multi-string is a run of names, each ended by a zero byte, with an empty name closing the
// list. For "A\0B\0\0" the parser takes A, then B, then meets the empty name and stops. A buffer
// that ends early has to stop it as well.
TEST_F(CardListReadersTest, ParsesTheMultiString) {
    struct Case {
        // Built with an explicit length, since a plain literal would be cut at its first zero byte
        // and lose the terminators under test.
        std::string raw;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {std::string("\0", 1), {}},
        {std::string("", 0), {}},
        {std::string("A\0\0", 3), {"A"}},
        {std::string("A\0B\0\0", 5), {"A", "B"}},
        {std::string("A\0\0B\0\0", 6), {"A"}},  // an empty name ends the list
        {std::string("A\0B", 3), {"A", "B"}},   // no final terminator: read no further
    };
    for (const auto& c : cases) {
        // This is overwritten on each round and no call counts are compared, so the loop needs no
        // reset.
        fake::World().rawReaders = c.raw;
        std::vector<std::string> readers;
        EXPECT_EQ(CardListReaders(readers), 0u);
        EXPECT_EQ(readers, c.names) << fake::ToHex(Bytes(c.raw.begin(), c.raw.end()));
    }
}

// The return value is the unmapped PC/SC code of the stage that failed. Once a context has been
// established it must be released whatever fails later, so the only case without a release is the
// one where establishing itself fails.
TEST_F(CardListReadersTest, HandsBackRawPcscCodes) {
    struct Case {
        LONG establish, list, free;
        // Written as a 32-bit number in the table, so that the expected value is the same on each
        // platform although the width and sign of LONG differ.
        PcscCode expected;
        int releases;
    };
    const Case cases[] = {
        {SCARD_E_NO_SERVICE, 0, 0, 0x8010001D, 0},
        {0, SCARD_E_NO_READERS_AVAILABLE, 0, 0x8010002E, 1},
        {0, SCARD_E_SERVICE_STOPPED, 0, 0x8010001E, 1},
        {0, 0, SCARD_E_INVALID_HANDLE, 0x80100003, 1},
    };
    for (const auto& c : cases) {
        fake::Reset();
        fake::World().readers = {"Reader"};
        fake::World().establishResult = c.establish;
        fake::World().listResult = c.list;
        fake::World().freeResult = c.free;
        std::vector<std::string> readers = {"stale"};
        EXPECT_EQ(CardListReaders(readers), c.expected);
        EXPECT_EQ(fake::Calls("SCardReleaseContext"), c.releases);
        EXPECT_EQ(fake::World().openContexts, 0);
        // By the time freeing fails the names have been copied out, so the caller gets an error
        // code and a filled list together. After the earlier failures the list is emptied, stale
        // entry included.
        if (c.free != 0) {
            EXPECT_THAT(readers, ElementsAre("Reader")) << "names gathered before the free stay";
        } else {
            EXPECT_THAT(readers, IsEmpty());
        }
    }
}

// Windows stops its smart-card service with the last reader: where readers are looked for,
// its absence is no reader there, and stays an error where pcscd should always run.
TEST(NoServiceMeansNoReadersTest, OnlyTheServicesAbsenceAndOnlyWhereItStopsWithoutReaders) {
    struct Case {
        PcscCode code;
        // Passed in explicitly so that both platforms' rules are tested on either one: the same
        // 0x8010001D means no readers when this is true and an error when it is false.
        bool windows;  // the service stops without readers
        bool noReaders;
    };
    const Case cases[] = {
        {0x8010001D, true, true},    // SCARD_E_NO_SERVICE
        {0x8010001E, true, true},    // SCARD_E_SERVICE_STOPPED
        {0x8010001D, false, false},  // pcscd is not running: an error
        {0x8010001E, false, false},
        {0x8010002E, true, false},  // SCARD_E_NO_READERS_AVAILABLE is itself
        {0x80100017, true, false},  // SCARD_E_READER_UNAVAILABLE
        {0x80100003, true, false},  // SCARD_E_INVALID_HANDLE
        {0, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NoServiceMeansNoReaders(c.code, c.windows), c.noReaders)
            << std::hex << c.code << (c.windows ? " on Windows" : " on Linux");
    }
#ifdef _WIN32
    // With the second argument left out, the answer follows the platform the test is built for.
    EXPECT_TRUE(NoServiceMeansNoReaders(0x8010001D));
#else
    EXPECT_FALSE(NoServiceMeansNoReaders(0x8010001D));
#endif
}

// ---- Which readers hold a card ------------------------------------------------------------

class CardListReaderStatesTest : public FakePcscTest {};

// A card counts as present by the PRESENT bit alone: in use or mute makes no difference, so a card
// that does not answer is still reported. "Empty" has no entry in readerStates and "Gone" has only
// UNAVAILABLE, so both come back without a card, yet both stay in the list at their place.
TEST_F(CardListReaderStatesTest, TellsEachReaderWithOrWithoutACardWithoutWaiting) {
    fake::Pcsc& w = fake::World();
    w.readers = {"Empty", "Card (1234)", "Mute card", "Gone"};
    w.readerStates = {{"Card (1234)", SCARD_STATE_PRESENT | SCARD_STATE_INUSE},
                      {"Mute card", SCARD_STATE_PRESENT | SCARD_STATE_MUTE},
                      {"Gone", SCARD_STATE_UNAVAILABLE}};
    std::vector<ReaderState> readers = {{"stale", true}};
    EXPECT_EQ(CardListReaderStates(readers), 0u);
    // Stops the test on a wrong count, because the loop below indexes a table of exactly four
    // entries.
    ASSERT_EQ(readers.size(), 4u);
    const std::pair<const char*, bool> expected[] = {
        {"Empty", false}, {"Card (1234)", true}, {"Mute card", true}, {"Gone", false}};
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(readers[i].name, expected[i].first);
        EXPECT_EQ(readers[i].cardPresent, expected[i].second) << expected[i].first;
    }
    EXPECT_THAT(w.statusChangeTimeouts, ElementsAre(0u)) << "one call, no waiting";
    EXPECT_THAT(w.establishScopes, ElementsAre(SCARD_SCOPE_SYSTEM));
    EXPECT_EQ(SharedPcscContext, 0) << "the operations' context is not touched";
}

// Unlike a failed free in CardListReaders, each failure here leaves the list empty, even when the
// names were already known. A time-out from the zero-wait call is passed on as an error and not
// taken to mean "nothing changed".
TEST_F(CardListReaderStatesTest, HandsBackRawPcscCodesWithNoReaders) {
    struct Case {
        LONG establish, list, statusChange;
        PcscCode expected;
        int statusChanges;
    };
    const Case cases[] = {
        {SCARD_E_NO_SERVICE, 0, 0, 0x8010001D, 0},
        {0, SCARD_E_NO_READERS_AVAILABLE, 0, 0x8010002E, 0},
        {0, 0, SCARD_E_SERVICE_STOPPED, 0x8010001E, 1},
        {0, 0, SCARD_E_TIMEOUT, 0x8010000A, 1},
    };
    for (const auto& c : cases) {
        fake::Reset();
        fake::World().readers = {"Reader"};
        fake::World().readerStates = {{"Reader", SCARD_STATE_PRESENT}};
        fake::World().establishResult = c.establish;
        fake::World().listResult = c.list;
        fake::World().statusChangeResult = c.statusChange;
        std::vector<ReaderState> readers = {{"stale", true}};
        EXPECT_EQ(CardListReaderStates(readers), c.expected);
        EXPECT_THAT(readers, IsEmpty());
        EXPECT_EQ(fake::Calls("SCardGetStatusChange"), c.statusChanges);
        // In the last two cases the context and the names have been obtained before the status
        // call fails, so these two checks show that the error path gives both back.
        EXPECT_EQ(fake::World().openContexts, 0);
        EXPECT_EQ(fake::World().openAllocations, 0);
    }
}

// Names pass the PC/SC seam in UTF-8 whatever the platform's own form: on Windows the W calls
// in UTF-16, not the A calls, whose ANSI code page would turn Cyrillic into question marks.
TEST_F(CardListReaderStatesTest, ACyrillicReaderIsListedWatchedAndConnectedByItsName) {
    // The same string goes through listing, the state query and connecting. A conversion that lost
    // characters in any of the three would break the match by name.
    const std::string cyrillic = "Считыватель Тирва 00 00";
    fake::Pcsc& w = fake::World();
    w.readers = {"Reader A", cyrillic, "Тирва «Ч1» (№ 5)"};
    w.readerStates = {{cyrillic, SCARD_STATE_PRESENT}};
    std::vector<std::string> names;
    EXPECT_EQ(CardListReaders(names), 0u);
    EXPECT_THAT(names, ElementsAre("Reader A", cyrillic, "Тирва «Ч1» (№ 5)"));

    std::vector<ReaderState> readers;
    EXPECT_EQ(CardListReaderStates(readers), 0u);
    EXPECT_THAT(readers, ElementsAre(ReaderState{"Reader A", false}, ReaderState{cyrillic, true},
                                     ReaderState{"Тирва «Ч1» (№ 5)", false}));

    w.atr = Hex("3B 80 80 01 01");
    w.attributes[kAtrAttribute] = {SCARD_S_SUCCESS, w.atr};
    // The two listing calls above ran without the shared context, but CardConnect needs it, so it
    // is established only at this point.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext),
              SCARD_S_SUCCESS);
    card_ = CardCreate(cyrillic);
    EXPECT_EQ(CardConnect(cyrillic, card_), TokenStatus::Ok);
    EXPECT_THAT(w.connectedReaders, ElementsAre(cyrillic));
}

// A lone zero byte is a valid list with no names. That is a success with an empty result, and the
// state query is skipped because there is no reader to ask about.
TEST_F(CardListReaderStatesTest, AnEmptyListAsksForNoStates) {
    fake::World().rawReaders = std::string("\0", 1);
    std::vector<ReaderState> readers = {{"stale", true}};
    EXPECT_EQ(CardListReaderStates(readers), 0u);
    EXPECT_THAT(readers, IsEmpty());
    EXPECT_EQ(fake::Calls("SCardGetStatusChange"), 0);
}

// ---- Connection ---------------------------------------------------------------------------

class CardConnectTest : public FakePcscTest {
protected:
    // CardConnect refuses to work without the shared context, so each test of this class starts
    // with one in user scope.
    void SetUp() override {
        FakePcscTest::SetUp();
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
    }
    // The context is released here only when the test leaves no record behind. When card_ is still
    // set, neither the record nor the context is touched before the base class runs its own
    // tear-down.
    void TearDown() override {
        if (card_ == nullptr) CardReleaseContext();
        FakePcscTest::TearDown();
    }
    // The record is created for "Reader 0" whatever name is passed on, so Connect("") exercises
    // the fallback to the record's own name. The record goes into card_ before connecting, which
    // lets a test inspect it after a failure.
    TokenStatus Connect(std::string_view name = "Reader 0") {
        card_ = CardCreate("Reader 0");
        return CardConnect(name, card_);
    }
};

// Both protocols are offered and the one reported back decides activeProtocol and sendPci. The
// mode is shared, so other applications may reset the card, which is what the recovery tests below
// deal with.
TEST_F(CardConnectTest, ConnectsSharedOfferingBothProtocolsAndFillsTheRecord) {
    InsertCard("Reader 0", SCARD_PROTOCOL_T1);
    // The sizes arrive as four bytes, lowest first: FE 00 00 00 is 254 and 20 00 00 00 is 32. They
    // differ so that a mix-up of the two fields would show.
    fake::World().attributes[kIfscAttribute] = {0, Hex("FE 00 00 00")};
    fake::World().attributes[kIfsdAttribute] = {0, Hex("20 00 00 00")};
    ASSERT_EQ(Connect(), TokenStatus::Ok);
    EXPECT_THAT(fake::World().connectedReaders, ElementsAre("Reader 0"));
    EXPECT_THAT(fake::World().connectShareModes, ElementsAre(SCARD_SHARE_SHARED));
    EXPECT_THAT(fake::World().connectProtocols, ElementsAre(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_NE(card_->card, 0);
    EXPECT_EQ(card_->activeProtocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(card_->sendPci, SCARD_PCI_T1);
    EXPECT_EQ(card_->shareMode, SCARD_SHARE_SHARED);
    // The atr field is a fixed array, so only its first atrLength bytes are meaningful.
    EXPECT_EQ(Bytes(card_->atr.begin(), card_->atr.begin() + card_->atrLength),
              Hex("3B 80 80 01 01"));
    EXPECT_EQ(card_->ifsc, 254u);
    EXPECT_EQ(card_->ifsd, 32u);
}

// SCardTransmit needs the protocol header that matches the active protocol. The test above covers
// T=1, this one T=0.
TEST_F(CardConnectTest, ChoosesTheSendPciByTheActiveProtocol) {
    InsertCard("Reader 0", SCARD_PROTOCOL_T0);
    ASSERT_EQ(Connect(), TokenStatus::Ok);
    EXPECT_EQ(card_->sendPci, SCARD_PCI_T0);
}

// An empty name is an error only because the record was created with an empty name too; otherwise
// the record's name would be used. Both refusals come before SCardConnect is reached.
TEST_F(CardConnectTest, RefusesBadArgumentsBeforeAnyCall) {
    InsertCard();
    EXPECT_EQ(CardConnect("Reader 0", nullptr), TokenStatus::InvalidParameter);
    card_ = CardCreate("");
    EXPECT_EQ(CardConnect("", card_), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
}

TEST_F(CardConnectTest, RefusesAHandleThatIsAlreadyConnected) {
    // A second connection would overwrite the first card handle, which then stays open.
    InsertCard();
    ASSERT_EQ(Connect(), TokenStatus::Ok);
    // Kept to show that the refused calls leave the first connection in place: the same handle,
    // one SCardConnect and one open card. An empty name is refused as well, so the fallback to the
    // record's name is no way round the check.
    const SCARDHANDLE first = card_->card;
    EXPECT_EQ(CardConnect("Reader 0", card_), TokenStatus::InvalidParameter);
    EXPECT_EQ(CardConnect("", card_), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardConnect"), 1);
    EXPECT_EQ(card_->card, first);
    EXPECT_EQ(fake::World().openCards, 1);
}

// The fake records the name that reached SCardConnect, which shows that the empty argument was
// replaced and not passed through.
TEST_F(CardConnectTest, UsesTheRecordsNameWhenGivenNone) {
    InsertCard();
    ASSERT_EQ(Connect(""), TokenStatus::Ok);
    EXPECT_THAT(fake::World().connectedReaders, ElementsAre("Reader 0"));
}

TEST_F(CardConnectTest, NeedsTheSharedContext) {
    InsertCard();
    CardReleaseContext();
    card_ = CardCreate("Reader 0");
    EXPECT_EQ(CardConnect("Reader 0", card_), TokenStatus::InvalidContext);
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
    // The record is dropped and the context established again because the tear-down releases the
    // context when card_ is null, and this test has already released the one from SetUp.
    CardFree(card_);
    card_ = nullptr;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
}

// The new name is stored in the record before the attempt, so it survives the failure. The caller
// gets the mapped status, while lastPcscResult holds the raw code.
TEST_F(CardConnectTest, MapsAFailedConnectionAndKeepsTheNewName) {
    InsertCard("Reader 0");
    card_ = CardCreate("Reader 0");
    EXPECT_EQ(CardConnect("Reader 9", card_), TokenStatus::ReaderNotFound);
    EXPECT_EQ(card_->readerName, "Reader 9");
    EXPECT_EQ(card_->card, 0);
    EXPECT_EQ(card_->lastPcscResult, AsPcscCode(SCARD_E_UNKNOWN_READER));

    // The failed attempt left the handle at zero, so the record does not count as connected and
    // the same one can be tried again.
    fake::World().connectResult = SCARD_E_SHARING_VIOLATION;
    EXPECT_EQ(CardConnect("Reader 0", card_), TokenStatus::CommandFailed);
    EXPECT_EQ(card_->card, 0);
}

// Thirty-three bytes is the longest ATR that ISO 7816-3 allows. The check compares the whole
// array, so it also fixes the array's size at exactly 33.
TEST_F(CardConnectTest, AcceptsAnAtrOfThirtyThreeBytes) {
    InsertCard();
    const Bytes atr(33, 0x3B);
    fake::World().attributes[kAtrAttribute] = {0, atr};
    ASSERT_EQ(Connect(), TokenStatus::Ok);
    EXPECT_EQ(card_->atrLength, 33u);
    EXPECT_EQ(Bytes(card_->atr.begin(), card_->atr.end()), atr);
}

// SCardConnect has already succeeded when the ATR is read, so a failed read must undo the
// connection or the handle would stay open. The status returned is the one for the read, not for
// the disconnect that follows. An ATR of 34 bytes is one more than the record holds, hence
// BufferTooSmall.
TEST_F(CardConnectTest, AFailedAtrReadResetsTheCardAndReportsTheReadsCode) {
    struct Case {
        Attribute attribute;
        TokenStatus expected;
    };
    const Case cases[] = {
        {{0, Bytes(34, 0x3B)}, TokenStatus::BufferTooSmall},
        {{SCARD_W_REMOVED_CARD, {}}, TokenStatus::CommandFailed},
        {{SCARD_E_TIMEOUT, {}}, TokenStatus::Timeout},
    };
    for (const auto& c : cases) {
        // A fresh fake for each case, as disconnectDispositions is compared as a whole list and
        // must hold this round's single reset.
        fake::Reset();
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
        InsertCard();
        fake::World().attributes[kAtrAttribute] = c.attribute;
        card_ = CardCreate("Reader 0");
        EXPECT_EQ(CardConnect("Reader 0", card_), c.expected);
        EXPECT_EQ(card_->card, 0);
        EXPECT_THAT(fake::World().disconnectDispositions, ElementsAre(SCARD_RESET_CARD));
        EXPECT_EQ(fake::World().openCards, 0);
        CardFree(card_);
        card_ = nullptr;
        CardReleaseContext();
    }
    // The last round released the context, and the tear-down releases one again because card_ is
    // null.
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
}

TEST_F(CardConnectTest, TakesTheAtrFromTheCardStatusWhenTheDriverDoesNotServeIt) {
    InsertCard();
    fake::World().attributes[kAtrAttribute] = {SCARD_E_UNSUPPORTED_FEATURE, {}};
    // Set after InsertCard so that it replaces that helper's ATR. Being a different value, it
    // proves that the bytes came from the card status.
    fake::World().atr = Hex("3B 02 14 50");
    ASSERT_EQ(Connect(), TokenStatus::Ok);
    EXPECT_EQ(Bytes(card_->atr.begin(), card_->atr.begin() + card_->atrLength), Hex("3B 02 14 50"));
}

// A driver need not serve the ATR attribute, and says so in its own words: pcsc-lite's vpcd
// with SCARD_E_UNSUPPORTED_FEATURE, Windows with ERROR_NOT_SUPPORTED (its documentation),
// other drivers with other codes. Each takes the ATR from SCardStatus; what tells of the card
// itself stands, without a second call.
TEST_F(CardConnectTest, TakesTheAtrFromTheCardStatusWhenTheDriverDeclinesTheAttribute) {
    struct Case {
        const char* what;
        std::uint32_t refusal;
        TokenStatus expected;  // Ok: the ATR came from SCardStatus
    };
    // The first nine refusals lead to SCardStatus; the other nine concern the card, the reader,
    // the service or sharing and end the connection. The 0x8010 prefix cannot decide this:
    // 0x8010001F falls back while 0x80100069 does not, and plain system codes such as 0x32 fall
    // back too.
    const Case cases[] = {
        {"SCARD_E_UNSUPPORTED_FEATURE", 0x8010001F, TokenStatus::Ok},
        {"ERROR_NOT_SUPPORTED", 0x00000032, TokenStatus::Ok},
        {"ERROR_INVALID_FUNCTION", 0x00000001, TokenStatus::Ok},
        {"ERROR_INVALID_PARAMETER", 0x00000057, TokenStatus::Ok},
        {"ERROR_GEN_FAILURE", 0x0000001F, TokenStatus::Ok},
        {"SCARD_E_INVALID_PARAMETER", 0x80100004, TokenStatus::Ok},
        {"SCARD_E_INVALID_VALUE", 0x80100011, TokenStatus::Ok},
        {"SCARD_F_INTERNAL_ERROR", 0x80100001, TokenStatus::Ok},
        {"SCARD_E_NOT_TRANSACTED", 0x80100016, TokenStatus::Ok},
        {"SCARD_W_RESET_CARD", 0x80100068, TokenStatus::CommandFailed},
        {"SCARD_W_REMOVED_CARD", 0x80100069, TokenStatus::CommandFailed},
        {"SCARD_E_NO_SMARTCARD", 0x8010000C, TokenStatus::CommandFailed},
        {"SCARD_W_UNPOWERED_CARD", 0x80100067, TokenStatus::CommandFailed},
        {"SCARD_W_UNRESPONSIVE_CARD", 0x80100066, TokenStatus::CommandFailed},
        {"SCARD_E_READER_UNAVAILABLE", 0x80100017, TokenStatus::ReaderNotFound},
        {"SCARD_E_NO_SERVICE", 0x8010001D, TokenStatus::NoService},
        {"SCARD_E_SERVICE_STOPPED", 0x8010001E, TokenStatus::NoService},
        {"SCARD_E_SHARING_VIOLATION", 0x8010000B, TokenStatus::CommandFailed},
    };
    for (const Case& c : cases) {
        fake::Reset();
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
        InsertCard();
        fake::World().attributes[kAtrAttribute] = {static_cast<LONG>(c.refusal), {}};
        fake::World().atr = Hex("3B 02 14 50");
        card_ = CardCreate("Reader 0");
        EXPECT_EQ(CardConnect("Reader 0", card_), c.expected) << c.what;
        // Ok stands for the fallback here, because the attribute read fails in each case and
        // SCardStatus is then the only source of an ATR.
        const bool fellBack = c.expected == TokenStatus::Ok;
        EXPECT_EQ(fake::Calls("SCardStatus"), fellBack ? 1 : 0) << c.what;
        if (fellBack) {
            EXPECT_EQ(Bytes(card_->atr.begin(), card_->atr.begin() + card_->atrLength),
                      Hex("3B 02 14 50"))
                << c.what;
            EXPECT_NE(card_->card, 0) << c.what;
        } else {
            EXPECT_EQ(card_->card, 0) << c.what;
            EXPECT_THAT(fake::World().disconnectDispositions, ElementsAre(SCARD_RESET_CARD));
            // The refusal stays the last result, not the disconnect's success.
            EXPECT_EQ(card_->lastPcscResult, c.refusal) << c.what;
        }
        CloseCard();
        EXPECT_EQ(fake::World().openCards, 0) << c.what;
    }
}

// The fallback is the last source for the ATR. When it fails too, the connection is closed and the
// handle cleared, just as after a refusal that is final at once.
TEST_F(CardConnectTest, AFailedCardStatusAfterAnUnservedAtrFailsTheConnection) {
    InsertCard();
    fake::World().attributes[kAtrAttribute] = {SCARD_E_UNSUPPORTED_FEATURE, {}};
    fake::World().statusResult = SCARD_E_NO_SMARTCARD;
    EXPECT_EQ(Connect(), TokenStatus::CommandFailed);
    EXPECT_EQ(card_->card, 0);
    EXPECT_EQ(fake::World().openCards, 0);
}

// A size is accepted from 1 to 256, and anything else becomes 128 without failing the connection.
// Bytes are read lowest first: 00 01 00 00 is 256 and is kept, 01 01 00 00 is 257 and is not. 00
// 00 00 01 is 16777216 and falls back to 128; read in the wrong order it would pass as 1. A single
// byte FE gives 254, so the bytes the driver did not write must count as zero.
TEST_F(CardConnectTest, InformationFieldSizesOutsideOneTo256BecomeTheDefault) {
    struct Case {
        // With no value the attribute is left unset in the fake, which stands for a driver that
        // does not report it.
        std::optional<Attribute> reported;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 128},
        {Attribute{SCARD_E_INSUFFICIENT_BUFFER, {}}, 128},
        {Attribute{0, Hex("00 00 00 00")}, 128},
        {Attribute{0, Hex("01 01 00 00")}, 128},  // 257
        {Attribute{0, Hex("00 01 00 00")}, 256},
        {Attribute{0, Hex("01 00 00 00")}, 1},
        {Attribute{0, Hex("FE")}, 254},  // a driver that answers with one byte
        {Attribute{0, Hex("00 00 00 01")}, 128},
    };
    for (const auto& c : cases) {
        // Each case runs once for each of the two sizes while the other stays unset. The other
        // must then be 128, which shows that one bad or good value does not leak into its
        // neighbour.
        for (DWORD attribute : {kIfscAttribute, kIfsdAttribute}) {
            fake::Reset();
            SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
            InsertCard();
            if (c.reported) fake::World().attributes[attribute] = *c.reported;
            card_ = CardCreate("Reader 0");
            ASSERT_EQ(CardConnect("Reader 0", card_), TokenStatus::Ok);
            const std::uint32_t size = attribute == kIfscAttribute ? card_->ifsc : card_->ifsd;
            const std::uint32_t other = attribute == kIfscAttribute ? card_->ifsd : card_->ifsc;
            EXPECT_EQ(size, c.expected) << "attribute " << std::hex << attribute;
            EXPECT_EQ(other, 128u);
            CloseCard();
        }
    }
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
}

// ---- Disconnect, transactions, context ----------------------------------------------------

class CardSessionTest : public FakePcscTest {};

// A zero handle marks the record as unconnected, so the second and third calls succeed without
// reaching PC/SC. The single recorded reset proves it.
TEST_F(CardSessionTest, DisconnectResetsTheCardOnceAndIsIdempotent) {
    CardHandle* card = ConnectedCard();
    EXPECT_EQ(CardDisconnect(card), TokenStatus::Ok);
    EXPECT_EQ(card->card, 0);
    EXPECT_EQ(CardDisconnect(card), TokenStatus::Ok);
    EXPECT_EQ(CardDisconnect(card), TokenStatus::Ok);
    EXPECT_THAT(fake::World().disconnectDispositions, ElementsAre(SCARD_RESET_CARD));
    EXPECT_EQ(CardDisconnect(nullptr), TokenStatus::InvalidParameter);
}

// The handle is cleared even though PC/SC reported an error, so a later disconnect cannot use it
// again. The error itself is still mapped and returned.
TEST_F(CardSessionTest, AFailedDisconnectStillForgetsTheHandle) {
    CardHandle* card = ConnectedCard();
    fake::World().disconnectResult = SCARD_E_READER_UNAVAILABLE;
    EXPECT_EQ(CardDisconnect(card), TokenStatus::ReaderNotFound);
    EXPECT_EQ(card->card, 0);
}

// A missing record and a record without a connection are told apart: InvalidParameter for the
// first, InvalidContext for the second. The empty call log also shows that creating and freeing an
// unconnected record makes no PC/SC call.
TEST_F(CardSessionTest, TransactionCallsNeedARecordAndAConnection) {
    EXPECT_EQ(CardBeginTransaction(nullptr), TokenStatus::InvalidParameter);
    EXPECT_EQ(CardEndTransaction(nullptr), TokenStatus::InvalidParameter);
    EXPECT_EQ(CardRecoverTransaction(nullptr), TokenStatus::InvalidParameter);
    CardHandle* unconnected = CardCreate("Reader 0");
    EXPECT_EQ(CardBeginTransaction(unconnected), TokenStatus::InvalidContext);
    EXPECT_EQ(CardEndTransaction(unconnected), TokenStatus::InvalidContext);
    CardFree(unconnected);
    EXPECT_TRUE(fake::World().calls.empty());
}

// Unlike its neighbours, CardBeginTransaction does not map its failure: a missing service gives
// CommandFailed here, where CardRecoverTransaction would give NoService. The raw code stays in
// lastPcscResult, and recovery decides by it.
TEST_F(CardSessionTest, BeginReportsEveryFailureAsOneAndKeepsThePcscCode) {
    CardHandle* card = ConnectedCard();
    // A queue of results used one per call: the first begin fails, and the second finds the queue
    // empty and succeeds.
    fake::World().beginResults = {SCARD_E_NO_SERVICE};
    EXPECT_EQ(CardBeginTransaction(card), TokenStatus::CommandFailed);
    EXPECT_EQ(card->lastPcscResult, AsPcscCode(SCARD_E_NO_SERVICE));
    EXPECT_EQ(CardBeginTransaction(card), TokenStatus::Ok);
    EXPECT_EQ(CardEndTransaction(card), TokenStatus::Ok);
    EXPECT_THAT(fake::World().endDispositions, ElementsAre(SCARD_LEAVE_CARD));
}

// Ending a transaction does map its error, so a time-out is reported as Timeout and not as the
// single CommandFailed that beginning uses.
TEST_F(CardSessionTest, EndMapsItsFailure) {
    CardHandle* card = ConnectedCard();
    ASSERT_EQ(CardBeginTransaction(card), TokenStatus::Ok);
    fake::World().endResult = SCARD_E_TIMEOUT;
    EXPECT_EQ(CardEndTransaction(card), TokenStatus::Timeout);
}

// A context whose release failed is forgotten all the same, so SharedPcscContext is zero after
// either outcome and a new one can be established. A missing service is reported as CommandFailed
// here, not as NoService.
TEST_F(CardSessionTest, ReleaseContextClearsTheContextWhateverTheResult) {
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
    EXPECT_EQ(CardReleaseContext(), TokenStatus::Ok);
    EXPECT_EQ(SharedPcscContext, 0);

    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext);
    fake::World().releaseResult = SCARD_E_NO_SERVICE;
    EXPECT_EQ(CardReleaseContext(), TokenStatus::CommandFailed);
    EXPECT_EQ(SharedPcscContext, 0);
}

// ---- Recovering a transaction after another application reset the card -------------------

class CardRecoverTest : public FakePcscTest {
protected:
    // Brings a card to the state recovery starts from: connected, with the code of a failed begin
    // in lastPcscResult. The call log is cleared at the end so that a test sees only the calls
    // that recovery makes.
    CardHandle* CardWithFailedBegin(LONG beginFailure) {
        CardHandle* card = ConnectedCard();
        fake::World().beginResults = {beginFailure};
        EXPECT_EQ(CardBeginTransaction(card), TokenStatus::CommandFailed);
        fake::World().calls.clear();
        return card;
    }
    // A successful recovery returns with the transaction still held, so it is ended here before
    // the base class tears down the connection.
    void TearDown() override {
        if (fake::World().openTransactions != 0) CardEndTransaction(card_);
        FakePcscTest::TearDown();
    }
};

// Of the codes tried in this class, only SCARD_W_RESET_CARD makes recovery reconnect. For these
// others it maps the stored code and returns without a PC/SC call or a sleep. This is also where
// the caller learns the specific status that CardBeginTransaction held back.
TEST_F(CardRecoverTest, OtherFailuresAreMappedAtOnceWithoutRetrying) {
    const std::pair<LONG, TokenStatus> cases[] = {
        {SCARD_E_SHARING_VIOLATION, TokenStatus::CommandFailed},
        {SCARD_E_NO_SERVICE, TokenStatus::NoService},
        {SCARD_E_TIMEOUT, TokenStatus::Timeout},
        {SCARD_W_REMOVED_CARD, TokenStatus::CommandFailed},
    };
    for (const auto& [failure, expected] : cases) {
        CardHandle* card = CardWithFailedBegin(failure);
        EXPECT_EQ(CardRecoverTransaction(card), expected);
        EXPECT_TRUE(fake::World().calls.empty());
        EXPECT_TRUE(fake::World().sleeps.empty());
        CloseCard();
        fake::Reset();
    }
}

// The reconnect has to come first, as PC/SC refuses a begin on a handle whose card was reset by
// someone else. The first attempt is made at once, without a sleep, and success leaves one
// transaction open for the caller.
TEST_F(CardRecoverTest, ReconnectsLeavingTheCardAndHoldsTheTransaction) {
    CardHandle* card = CardWithFailedBegin(SCARD_W_RESET_CARD);
    fake::World().protocol = SCARD_PROTOCOL_T0;  // the reconnect refreshes the protocol
    EXPECT_EQ(CardRecoverTransaction(card), TokenStatus::Ok);
    EXPECT_THAT(fake::World().calls, ElementsAre("SCardReconnect", "SCardBeginTransaction"));
    EXPECT_EQ(fake::World().openTransactions, 1);
    EXPECT_EQ(card->activeProtocol, SCARD_PROTOCOL_T0);
    EXPECT_EQ(card->sendPci, SCARD_PCI_T1) << "the send PCI chosen at connection stays";
    EXPECT_TRUE(fake::World().sleeps.empty());
}

// Attempts one and two fail at the reconnect. Attempt three reconnects, but its begin meets
// another reset. Attempt four finds both queues empty and succeeds. That makes four reconnects,
// two begins and a 200 ms sleep after each of the three failures.
TEST_F(CardRecoverTest, SucceedsAfterSomeFailedAttempts) {
    CardHandle* card = CardWithFailedBegin(SCARD_W_RESET_CARD);
    fake::World().reconnectResults = {SCARD_E_NO_SMARTCARD, SCARD_E_NO_SMARTCARD, 0};
    fake::World().beginResults = {SCARD_W_RESET_CARD};
    EXPECT_EQ(CardRecoverTransaction(card), TokenStatus::Ok);
    EXPECT_EQ(fake::Calls("SCardReconnect"), 4);
    EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 2);
    EXPECT_THAT(fake::World().sleeps, ElementsAre(200u, 200u, 200u));
}

// The status returned is that of the last attempt, whether its reconnect or its begin failed. The
// queues hold 30 failures for 25 attempts, so they cannot run dry and turn into a success before
// the time is up.
TEST_F(CardRecoverTest, GivesUpAfterFiveSecondsWithTheLastAttemptsOutcome) {
    struct Case {
        std::deque<LONG> reconnects;
        std::deque<LONG> begins;
        TokenStatus expected;
    };
    const Case cases[] = {
        {std::deque<LONG>(30, SCARD_E_TIMEOUT), {}, TokenStatus::Timeout},
        {std::deque<LONG>(30, SCARD_E_NO_SERVICE), {}, TokenStatus::NoService},
        {{}, std::deque<LONG>(30, SCARD_W_RESET_CARD), TokenStatus::CommandFailed},
    };
    for (const auto& c : cases) {
        CardHandle* card = CardWithFailedBegin(SCARD_W_RESET_CARD);
        // This start is 4096 ms before the 32-bit wrap. Start plus 5000 would wrap to 904, and
        // comparing the clock with that would end the loop at once, so the elapsed time has to be
        // an unsigned difference.
        fake::World().now = 0xFFFFF000;  // the tick counter wraps during the loop
        fake::World().reconnectResults = c.reconnects;
        fake::World().beginResults = c.begins;
        EXPECT_EQ(CardRecoverTransaction(card), c.expected);
        EXPECT_EQ(fake::Calls("SCardReconnect"), 25) << "one attempt every 200 ms for 5 s";
        EXPECT_EQ(fake::World().openTransactions, 0);
        CloseCard();
        fake::Reset();
    }
}

// For 24 attempts the reconnect works and the begin fails; on the 25th and last the reconnect
// itself times out. Timeout must win over the begin failures before it, which would have given
// CommandFailed. The numbers depend on the 25 attempts checked above.
TEST_F(CardRecoverTest, ALastReconnectFailureIsMapped) {
    CardHandle* card = CardWithFailedBegin(SCARD_W_RESET_CARD);
    std::deque<LONG> reconnects(24, 0);
    reconnects.push_back(SCARD_E_TIMEOUT);
    fake::World().reconnectResults = reconnects;
    fake::World().beginResults = std::deque<LONG>(24, SCARD_W_RESET_CARD);
    EXPECT_EQ(CardRecoverTransaction(card), TokenStatus::Timeout);
}

// ---- Exchanges ----------------------------------------------------------------------------

class CardTransmitTest : public FakePcscTest {};

// One exchange as the caller sees it, with the steps the card side plays. A step pairs the command
// expected from CardTransmit with the answer to give and, optionally, a PC/SC error.
struct TransmitCase {
    const char* name;
    DWORD protocol;
    std::vector<fake::Step> steps;
    std::optional<std::uint32_t> capacity;  // none: no response buffer
    TokenStatus result;
    // The expected value in the record afterwards: the last status word received, or 0 when none
    // came. A GET RESPONSE that brings no status word therefore leaves the 61xx before it.
    std::uint16_t statusWord;
    Bytes delivered;  // when the result is Ok and a buffer was given
    // On success this is the number of data bytes delivered; on failure the caller's length keeps
    // the capacity it came in with. It is not checked when there is no buffer.
    std::uint32_t lengthAfter;
};

// The ISO 7816-4 GET CHALLENGE command with Le 08, asking for eight bytes, which is why most cases
// offer a capacity of 8.
const Bytes kCommand = Hex("00 84 00 00 08");
const Bytes kEight = Hex("01 02 03 04 05 06 07 08");

// After a bare 61xx the rest is fetched with GET RESPONSE, whose Le is the smaller of xx and the
// capacity. With 61 10 and room for 8 it asks for 08; with 61 05 it asks for 05. An xx of 00 means
// 256, so 61 00 gives 08 against a capacity of 8, and without a buffer gives 256, which is written
// as Le 00.
std::vector<TransmitCase> TransmitCases() {
    // Builds a card answer: the data followed by the two status bytes.
    auto with = [](Bytes data, const char* sw) {
        Bytes r = std::move(data);
        Bytes s = Hex(sw);
        r.insert(r.end(), s.begin(), s.end());
        return r;
    };
    // Only one GET RESPONSE is sent: a second 61xx that arrives with data is delivered as Ok with
    // 0x6104 left in the record. A 61xx that follows data in the first answer is an error instead,
    // and so is 6Cxx. Data longer than the capacity is refused whole and not cut: ten bytes
    // against 7 give InvalidParameter although the card said 9000. The last case needs room for
    // 258 bytes, 256 of data and the status word.
    return {
        {"data and 9000",
         SCARD_PROTOCOL_T1,
         {{kCommand, with(kEight, "90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         kEight,
         8},
        {"bare 9000 delivers nothing",
         SCARD_PROTOCOL_T1,
         {{kCommand, Hex("90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         {},
         0},
        {"61 08 fetched with Le 08",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 08")}, {Hex("00 C0 00 00 08"), with(kEight, "90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         kEight,
         8},
        {"61 10 against a capacity of 8 asks for 8",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 10")}, {Hex("00 C0 00 00 08"), with(kEight, "90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         kEight,
         8},
        {"61 05 against a capacity of 8 asks for 5",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 05")}, {Hex("00 C0 00 00 05"), with(Hex("01 02 03 04 05"), "90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         Hex("01 02 03 04 05"),
         5},
        {"61 00 against a capacity of 8 asks for 8",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 00")}, {Hex("00 C0 00 00 08"), with(kEight, "90 00")}},
         8,
         TokenStatus::Ok,
         0x9000,
         kEight,
         8},
        {"61 00 without a length asks for 256",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 00")}, {Hex("00 C0 00 00 00"), Hex("90 00")}},
         std::nullopt,
         TokenStatus::Ok,
         0x9000,
         {},
         0},
        {"61 10 without a length asks for 16",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 10")}, {Hex("00 C0 00 00 10"), Hex("90 00")}},
         std::nullopt,
         TokenStatus::Ok,
         0x9000,
         {},
         0},
        {"GET RESPONSE with data and 61xx delivers them",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 08")}, {Hex("00 C0 00 00 08"), with(kEight, "61 04")}},
         8,
         TokenStatus::Ok,
         0x6104,
         kEight,
         8},
        {"GET RESPONSE refused",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 08")}, {Hex("00 C0 00 00 08"), Hex("6A 82")}},
         8,
         TokenStatus::StatusWordError,
         0x6A82,
         {},
         8},
        {"GET RESPONSE failing in PC/SC",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 08")}, {Hex("00 C0 00 00 08"), {}, SCARD_E_TIMEOUT}},
         8,
         TokenStatus::Timeout,
         0x6108,
         {},
         8},
        {"data then 61xx is an error, no GET RESPONSE",
         SCARD_PROTOCOL_T0,
         {{kCommand, with(Hex("01 02"), "61 08")}},
         8,
         TokenStatus::StatusWordError,
         0x6108,
         {},
         8},
        {"6Cxx is not resent",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("6C 08")}},
         8,
         TokenStatus::StatusWordError,
         0x6C08,
         {},
         8},
        {"other status word",
         SCARD_PROTOCOL_T1,
         {{kCommand, with(kEight, "6A 82")}},
         8,
         TokenStatus::StatusWordError,
         0x6A82,
         {},
         8},
        {"more data than capacity",
         SCARD_PROTOCOL_T1,
         {{kCommand, with(Bytes(10, 0xAA), "90 00")}},
         7,
         TokenStatus::InvalidParameter,
         0x9000,
         {},
         7},
        {"PC/SC time-out",
         SCARD_PROTOCOL_T1,
         {{kCommand, {}, SCARD_E_TIMEOUT}},
         8,
         TokenStatus::Timeout,
         0,
         {},
         8},
        {"PC/SC removed card",
         SCARD_PROTOCOL_T1,
         {{kCommand, {}, SCARD_W_REMOVED_CARD}},
         8,
         TokenStatus::CommandFailed,
         0,
         {},
         8},
        // An answer without a status word is a failure, not an empty success.
        {"one byte back",
         SCARD_PROTOCOL_T1,
         {{kCommand, Hex("90")}},
         8,
         TokenStatus::CommandFailed,
         0,
         {},
         8},
        {"nothing back",
         SCARD_PROTOCOL_T1,
         {{kCommand, {}}},
         8,
         TokenStatus::CommandFailed,
         0,
         {},
         8},
        {"GET RESPONSE with one byte back",
         SCARD_PROTOCOL_T0,
         {{kCommand, Hex("61 08")}, {Hex("00 C0 00 00 08"), Hex("90")}},
         8,
         TokenStatus::CommandFailed,
         0x6108,
         {},
         8},
        {"data without a buffer are dropped",
         SCARD_PROTOCOL_T1,
         {{kCommand, with(kEight, "90 00")}},
         std::nullopt,
         TokenStatus::Ok,
         0x9000,
         {},
         0},
        {"256 data bytes fit the receive buffer",
         SCARD_PROTOCOL_T1,
         {{kCommand, with(Bytes(256, 0x55), "90 00")}},
         256,
         TokenStatus::Ok,
         0x9000,
         Bytes(256, 0x55),
         256},
    };
}

TEST_F(CardTransmitTest, ExchangesAsTheCardAnswers) {
    for (const auto& c : TransmitCases()) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        CardHandle* card = ConnectedCard(c.protocol);
        fake::World().script = c.steps;
        // Filled with 0xEE so that any byte written on a failure shows up. It holds at least one
        // byte even when the case has no capacity.
        Bytes buffer(std::max<std::uint32_t>(c.capacity.value_or(0), 1), 0xEE);
        std::uint32_t length = c.capacity.value_or(0);
        // Without a capacity the call leaves out both the buffer and the length, which is the form
        // for commands whose data the caller does not want.
        TokenStatus result = c.capacity ? CardTransmit(card, kCommand.data(), kCommand.size(),
                                                       buffer.data(), &length)
                                        : CardTransmit(card, kCommand.data(), kCommand.size());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(card->statusWord, c.statusWord);
        // Each scripted step must have been used, so a GET RESPONSE that was expected but not sent
        // fails here.
        EXPECT_EQ(fake::World().nextStep, c.steps.size());
        if (c.capacity) {
            EXPECT_EQ(length, c.lengthAfter);
            // Compares only the delivered part, which is empty for the failing cases; those are
            // covered by the check of the whole buffer below.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.delivered.size()), c.delivered);
            if (result != TokenStatus::Ok) {
                EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << "nothing copied on failure";
            }
        }
        // The header is checked for each exchange, so a GET RESPONSE must carry the same one as
        // the command before it.
        for (auto* pci : fake::World().sendPcis) {
            EXPECT_EQ(pci, c.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1);
        }
        EXPECT_THAT(fake::World().errors, IsEmpty());
        CloseCard();
    }
}

// The second exchange brings no answer, so statusWord still tells of the first while
// lastPcscResult already tells of the second. A caller must look at the returned status before it
// trusts either.
TEST_F(CardTransmitTest, KeepsTheLastStatusWordWhenAnExchangeFailsWithoutAnswer) {
    CardHandle* card = ConnectedCard();
    Script({{kCommand, Hex("6A 88")}, {kCommand, {}, SCARD_E_TIMEOUT}});
    // Set once for both calls: the first one fails, and a failure leaves the length as it was.
    std::uint32_t length = 8;
    std::uint8_t buffer[8];
    EXPECT_EQ(CardTransmit(card, kCommand.data(), kCommand.size(), buffer, &length),
              TokenStatus::StatusWordError);
    EXPECT_EQ(CardTransmit(card, kCommand.data(), kCommand.size(), buffer, &length),
              TokenStatus::Timeout);
    EXPECT_EQ(card->statusWord, 0x6A88);
    EXPECT_EQ(card->lastPcscResult, AsPcscCode(SCARD_E_TIMEOUT));
}

TEST_F(CardTransmitTest, RefusesBadArgumentsWithoutAnExchange) {
    // One byte short of the four-byte header (CLA, INS, P1, P2) that a command needs at least.
    const std::uint8_t three[] = {0x00, 0xA4, 0x04};
    EXPECT_EQ(CardTransmit(nullptr, kCommand.data(), kCommand.size()),
              TokenStatus::InvalidParameter);
    CardHandle* unconnected = CardCreate("Reader 0");
    EXPECT_EQ(CardTransmit(unconnected, kCommand.data(), kCommand.size()),
              TokenStatus::InvalidContext);
    // The same unconnected record now gives InvalidParameter, so the command is checked before the
    // connection.
    EXPECT_EQ(CardTransmit(unconnected, three, sizeof three), TokenStatus::InvalidParameter);
    CardFree(unconnected);
    CardHandle* card = ConnectedCard();
    EXPECT_EQ(CardTransmit(card, three, sizeof three), TokenStatus::InvalidParameter);
    // A null command is refused even though the length given with it would be long enough.
    EXPECT_EQ(CardTransmit(card, nullptr, 5), TokenStatus::InvalidParameter);
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

}  // namespace
