// The virtual token through the real stack: raw PC/SC calls, pcscd, vpcd, the bridge. Runs
// in the private PC/SC world (scripts/pcsc-world.sh) with nothing in vpcd's readers yet.
#include <gtest/gtest.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "sim.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;

constexpr auto kTimeout = 10s;

// SELECT by application name, asking for no data back: the fifth byte, 0C, is the length of the
// twelve name characters that follow and must change with them.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x0C, 0x0C, 'T', 'I', 'R', 'V',
                       'A',  '_',  'M',  'I',  'N',  'I', 'D', 'R'};
// The same command in two forms. Under T=0 the last byte is zero and the token answers 61 07, data
// waiting; under T=1 it asks for the seven bytes directly.
const Bytes kSerialT0 = {0x80, 0xFE, 0x06, 0x00, 0x00};
const Bytes kSerialT1 = {0x80, 0xFE, 0x06, 0x00, 0x07};
// Its last byte repeats the count from the 61 07 answer.
const Bytes kGetResponse7 = {0x00, 0xC0, 0x00, 0x00, 0x07};
const std::array<std::uint8_t, 7> kSerial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07};
// Must stay equal to kSerial followed by the success status 90 00.
const Bytes kSerialAndOk = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x90, 0x00};

// Returns the reader names, or an empty list when either call fails. The first call, without a
// buffer, asks how many characters are needed.
std::vector<std::string> ListReaders(SCARDCONTEXT context) {
    DWORD length = 0;
    if (SCardListReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS) return {};
    std::string names(length, '\0');
    if (SCardListReaders(context, nullptr, names.data(), &length) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> readers;
    // The names come as a multi-string: each ends in a zero, and an empty name ends the list.
    // "Virtual PCD 00 00" has 17 characters, so the second name begins at 18, and the zero at 36
    // stops the loop.
    for (std::size_t at = 0; at < names.size() && names[at] != '\0';) {
        readers.emplace_back(names.c_str() + at);
        at += readers.back().size() + 1;
    }
    return readers;
}

// Runs two tokens side by side, T=0 in the first reader and T=1 in the second. The tests talk to
// them over one context and one card connection at a time, which Connect opens and Transmit uses.
class RealStack : public ::testing::Test {
protected:
    void SetUp() override {
        sim::TokenState state;
        state.serial = kSerial;
        // The applets are replaced before Start, so pcscd reads the ATR of the right protocol from
        // the first. Both tokens get the same serial number, so one expected answer serves both.
        tokens_[0].With([&](sim::Applet& a) { a = sim::Applet(sim::Protocol::T0, state); });
        tokens_[1].With([&](sim::Applet& a) { a = sim::Applet(sim::Protocol::T1, state); });
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_),
                  SCARD_S_SUCCESS);
        // Both links are started before either card is waited for, and the waits then cover the
        // time pcscd takes to notice.
        for (auto& token : tokens_) ASSERT_TRUE(token.Start(kTimeout));
        ASSERT_TRUE(e2e::WaitForCard(e2e::kReader0, true, kTimeout));
        ASSERT_TRUE(e2e::WaitForCard(e2e::kReader1, true, kTimeout));
    }

    void TearDown() override {
        // Zero means no connection: a test that disconnects by itself must set card_ back to zero,
        // or the handle would be closed twice. Connection and context go before the tokens are
        // stopped.
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_ != 0) SCardReleaseContext(context_);
        for (auto& token : tokens_) token.Stop();
        // The next test starts with empty readers, not with a card about to go.
        EXPECT_TRUE(e2e::WaitForCard(e2e::kReader0, false, kTimeout));
        EXPECT_TRUE(e2e::WaitForCard(e2e::kReader1, false, kTimeout));
    }

    // Connects as the tool does: shared, either protocol.
    DWORD Connect(const std::string& reader) {
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol),
                  SCARD_S_SUCCESS);
        // Kept for TransmitResult, which must name the protocol of the connection with each
        // command.
        protocol_ = protocol;
        return protocol;
    }

    LONG TransmitResult(const Bytes& command, Bytes& response) {
        // Room for 256 data bytes and the two status bytes, the longest answer to a short command.
        response.assign(258, 0);
        DWORD length = static_cast<DWORD>(response.size());
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        const LONG rv =
            SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                          response.data(), &length);
        // Cuts the buffer to what arrived, and to nothing after a failure, so a caller that
        // ignores the result does not take the zero fill for an answer.
        response.resize(rv == SCARD_S_SUCCESS ? length : 0);
        return rv;
    }

    // For commands that must get through; a test that expects a failure uses TransmitResult.
    Bytes Transmit(const Bytes& command) {
        Bytes response;
        EXPECT_EQ(TransmitResult(command, response), SCARD_S_SUCCESS);
        return response;
    }

    std::vector<sim::Header> Log(int token) {
        // A copy of the command headers the token has seen, in order.
        return tokens_[token].With([](sim::Applet& a) { return a.log(); });
    }

    // The index picks the reader: ports kVpcdPort and the next belong to vpcd's first and second.
    sim::VpcdBridge tokens_[2] = {sim::VpcdBridge(sim::Applet(), sim::kVpcdPort),
                                  sim::VpcdBridge(sim::Applet(), sim::kVpcdPort + 1)};
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

TEST_F(RealStack, ListsBothVirtualReaders) {
    const auto readers = ListReaders(context_);
    EXPECT_NE(std::find(readers.begin(), readers.end(), e2e::kReader0), readers.end());
    EXPECT_NE(std::find(readers.begin(), readers.end(), e2e::kReader1), readers.end());
}

TEST_F(RealStack, PicksTheProtocolThatTheAtrIndicates) {
    struct Row {
        // A reference to the constant in world.h, which outlives the rows.
        const std::string& reader;
        DWORD protocol;
        Bytes atr;
    };
    const Row rows[] = {
        {e2e::kReader0, SCARD_PROTOCOL_T0, Bytes(sim::kAtrT0.begin(), sim::kAtrT0.end())},
        {e2e::kReader1, SCARD_PROTOCOL_T1, Bytes(sim::kAtrT1.begin(), sim::kAtrT1.end())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reader);
        EXPECT_EQ(Connect(row.reader), row.protocol);
        Bytes atr(MAX_ATR_SIZE);
        DWORD atrLength = static_cast<DWORD>(atr.size());
        DWORD state = 0;
        DWORD protocol = 0;
        // The name is not wanted: with no buffer given, the call just reports its length here.
        DWORD nameLength = 0;
        ASSERT_EQ(
            SCardStatus(card_, nullptr, &nameLength, &state, &protocol, atr.data(), &atrLength),
            SCARD_S_SUCCESS);
        // The buffer has room for the longest ATR, so it is cut to the reported length before the
        // comparison.
        atr.resize(atrLength);
        EXPECT_EQ(atr, row.atr);
        EXPECT_EQ(SCardDisconnect(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        // Lets the next row connect anew, and keeps TearDown from closing this handle again.
        card_ = 0;
    }
}

// Nothing between the tool and the token completes a 61xx: the GET RESPONSE the token sees
// is the one the client sent.
TEST_F(RealStack, ReadsTheSerialUnderT0ByGetResponse) {
    ASSERT_EQ(Connect(e2e::kReader0), static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // Cleared after connecting, so the log holds nothing but the commands sent below.
    tokens_[0].With([](sim::Applet& a) { a.ClearLog(); });
    EXPECT_EQ(Transmit(kSelect), (Bytes{0x90, 0x00}));
    // 61 07 says that seven bytes are waiting to be fetched.
    EXPECT_EQ(Transmit(kSerialT0), (Bytes{0x61, 0x07}));
    EXPECT_EQ(Transmit(kGetResponse7), kSerialAndOk);
    // The log keeps the first four bytes of each command, so the length byte 07 of the GET
    // RESPONSE does not appear.
    EXPECT_EQ(Log(0),
              (std::vector<sim::Header>{
                  {0x00, 0xA4, 0x04, 0x0C}, {0x80, 0xFE, 0x06, 0x00}, {0x00, 0xC0, 0x00, 0x00}}));
}

TEST_F(RealStack, ReadsTheSerialUnderT1Directly) {
    ASSERT_EQ(Connect(e2e::kReader1), static_cast<DWORD>(SCARD_PROTOCOL_T1));
    tokens_[1].With([](sim::Applet& a) { a.ClearLog(); });
    EXPECT_EQ(Transmit(kSelect), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Transmit(kSerialT1), kSerialAndOk);
    // Two headers and no third: the data came with the answer, without a GET RESPONSE.
    EXPECT_EQ(Log(1),
              (std::vector<sim::Header>{{0x00, 0xA4, 0x04, 0x0C}, {0x80, 0xFE, 0x06, 0x00}}));
}

// A command that the token leaves unanswered yields no response bytes (vpcd reports a
// link lost mid-command as success with an empty response) and takes the card out;
// starting the bridge again puts it back.
TEST_F(RealStack, DroppedLinkGivesNoResponseAndRemovesTheCard) {
    ASSERT_EQ(Connect(e2e::kReader1), static_cast<DWORD>(SCARD_PROTOCOL_T1));
    // From now on the token drops its link when a command with instruction byte 84 arrives;
    // SELECT, with A4, still works.
    tokens_[1].With([](sim::Applet& a) { a.faults().dropOnIns = 0x84; });
    EXPECT_EQ(Transmit(kSelect), (Bytes{0x90, 0x00}));
    Bytes response;
    // The result is left unchecked, since the empty response is what tells of the lost link;
    // TransmitResult gives an empty one after an error too.
    TransmitResult({0x00, 0x84, 0x00, 0x00, 0x08}, response);
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(tokens_[1].connected());
    // SELECT worked on this handle a moment ago, and now fails because the card is gone.
    EXPECT_NE(TransmitResult(kSelect, response), SCARD_S_SUCCESS);
    EXPECT_TRUE(e2e::WaitForCard(e2e::kReader1, false, kTimeout));

    // The fault is lifted before the restart, so the token comes back answering normally.
    tokens_[1].With([](sim::Applet& a) { a.faults().dropOnIns.reset(); });
    ASSERT_TRUE(tokens_[1].Start(kTimeout));
    EXPECT_TRUE(e2e::WaitForCard(e2e::kReader1, true, kTimeout));
    // The handle belongs to the card that was taken out, and a returned card needs a new
    // connection.
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
    EXPECT_EQ(Connect(e2e::kReader1), static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(Transmit(kSelect), (Bytes{0x90, 0x00}));
}

}  // namespace
