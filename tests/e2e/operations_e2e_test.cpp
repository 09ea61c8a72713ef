// The five operations through the real pcscd, its vpcd driver and the virtual token, once
// under T=0 and once under T=1. Run inside scripts/pcsc-world.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "card/card.h"
#include "ops/ops.h"
#include "sim.h"

namespace {

using ::testing::Contains;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as they stand, with no terminator and no padding: "5678" gives four bytes.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The user PIN as the credential dialog hands it over for a verification or change.
Bytes PaddedPin(std::string_view typed) {
    Bytes pin = Text(typed);
    // Fills with zero bytes up to eight: "4321" becomes 34 33 32 31 00 00 00 00. Text longer than
    // eight characters would be cut.
    pin.resize(8, 0);
    return pin;
}

const Bytes kFactoryPin = PaddedPin(sim::kFactoryUserPin);
// Passed as typed, without the zero fill that the PIN gets.
const Bytes kFactoryAdmin = Text(sim::kFactoryAdminPassword);

// One row of the test parameters. The port and the reader name belong together: the bridge links
// to the port, and pcscd then shows the card under that reader name, so a mismatched pair would
// make SetUp wait in vain.
struct Token {
    sim::Protocol protocol;
    std::uint16_t port;
    const char* reader;
};

const Token kTokens[] = {
    {sim::Protocol::T0, sim::kVpcdPort, "Virtual PCD 00 00"},
    {sim::Protocol::T1, sim::kVpcdPort + 1, "Virtual PCD 00 01"},
};

// Waits until pcscd reports a card in the reader (or no longer reports one).
bool WaitForCard(const char* reader, bool present) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != 0) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader;
    // With UNAWARE the first call returns at once with the present state, so a card that came
    // before the wait began is noticed too.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asks in slices of half a second: a slice that times out is no success and just leads to
        // the next look at the deadline, so the wait can overrun its ten seconds by about one
        // slice.
        if (SCardGetStatusChange(context, 500, &state, 1) == SCARD_S_SUCCESS) {
            const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (hasCard == present) {
                reached = true;
                break;
            }
            // The state just seen becomes the known one, so the next call sleeps until something
            // differs. Left at UNAWARE, each call would return at once and the loop would spin.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
    }
    SCardReleaseContext(context);
    return reached;
}

// Gives each test a running token in the parameter's reader. Tests act through the Op functions
// with reader_ and look inside the token, or prepare it, through bridge_->With.
class OperationsE2eTest : public ::testing::TestWithParam<Token> {
protected:
    void SetUp() override {
        const Token& token = GetParam();
        // A new applet for each test, so used-up tries and changed secrets do not reach the next
        // one.
        bridge_ = std::make_unique<sim::VpcdBridge>(sim::Applet(token.protocol), token.port);
        ASSERT_TRUE(bridge_->Start(std::chrono::seconds(10))) << "vpcd did not accept the token";
        // Start tells that vpcd took the link, but pcscd notices the card a little later; an
        // operation sent in between would find an empty reader.
        ASSERT_TRUE(WaitForCard(token.reader, true)) << "pcscd did not see the token";
        reader_ = token.reader;
    }

    void TearDown() override {
        // Checked after each test: an operation must have given its shared context back by the
        // time it returns, whether it succeeded or failed.
        EXPECT_EQ(SharedPcscContext, 0);
        bridge_->Stop();
        // Waits for the card to go, since otherwise the next SetUp could take this test's card for
        // its own.
        WaitForCard(reader_.c_str(), false);
    }

    sim::TokenState State() {
        // The lambda returns by value, so tests compare a snapshot that later commands do not
        // alter.
        return bridge_->With([](sim::Applet& applet) { return applet.state(); });
    }

    // Selector 0 asks about the user PIN and 1 about the administrator's password.
    std::uint32_t Tries(int selector) {
        // 99 is not a count the token would give, so an Ok that left the count unwritten would
        // show.
        std::uint32_t count = 99;
        EXPECT_EQ(OpGetTriesLeft(reader_, selector, &count), TokenStatus::Ok);
        return count;
    }

    std::unique_ptr<sim::VpcdBridge> bridge_;
    std::string reader_;
};

TEST_P(OperationsE2eTest, ReadsTheSerialNumber) {
    SerialNumber serial{};
    ASSERT_EQ(OpGetSerialNumber(reader_, &serial), TokenStatus::Ok);
    EXPECT_EQ(serial, sim::kFactorySerial);
    // After a success the variable holds 0 rather than the token's 9000.
    EXPECT_EQ(LastStatusWord, 0);
}

TEST_P(OperationsE2eTest, AsksForTheTriesOfBothSecrets) {
    EXPECT_EQ(Tries(0), static_cast<std::uint32_t>(sim::kFactoryUserTries));
    EXPECT_EQ(Tries(1), static_cast<std::uint32_t>(sim::kFactoryAdminTries));
}

TEST_P(OperationsE2eTest, ChangesTheUserPin) {
    const Bytes newPin = PaddedPin("4321");
    ASSERT_EQ(OpChangeUserPin(reader_, kFactoryPin, newPin), TokenStatus::Ok);
    const auto pin = State().userPin;
    // The token keeps all eight bytes, so the comparison is with the zero-filled form and not with
    // "4321".
    EXPECT_EQ(Bytes(pin.begin(), pin.end()), newPin);
    // The old PIN is refused now, which costs a try. The next line verifies the new one and puts
    // the factory PIN back.
    EXPECT_EQ(OpChangeUserPin(reader_, kFactoryPin, kFactoryPin), TokenStatus::WrongPin);
    EXPECT_EQ(OpChangeUserPin(reader_, newPin, kFactoryPin), TokenStatus::Ok);
}

TEST_P(OperationsE2eTest, AWrongPinCountsDownToBlocked) {
    const Bytes wrong = PaddedPin("0000");
    // The last digit of 63Cx is the number of tries left: 2, 1, then 0. The attempt that uses up
    // the last try still counts as a wrong PIN; the block shows from the next command on.
    for (std::uint16_t sw : {0x63C2, 0x63C1, 0x63C0}) {
        EXPECT_EQ(OpChangeUserPin(reader_, wrong, wrong), TokenStatus::WrongPin);
        EXPECT_EQ(LastStatusWord, sw);
        EXPECT_EQ(TokenResultText(TokenStatus::WrongPin), "Неправильный ПИН");
    }
    // Even the right PIN is refused once the counter is at zero, and the result changes from
    // WrongPin to PinBlocked.
    EXPECT_EQ(OpChangeUserPin(reader_, kFactoryPin, kFactoryPin), TokenStatus::PinBlocked);
    EXPECT_EQ(LastStatusWord, 0x6983);

    std::uint32_t count = 99;
    // On a blocked PIN the query itself is answered with 6983, which here is a status word error
    // and not PinBlocked; the count goes from 99 to 0 all the same.
    EXPECT_EQ(OpGetTriesLeft(reader_, 0, &count), TokenStatus::StatusWordError);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TokenResultText(TokenStatus::StatusWordError), "Ошибка SW команды: 6983");
    EXPECT_EQ(State().userPin, sim::PaddedPin(sim::kFactoryUserPin)) << "the PIN is unchanged";
}

TEST_P(OperationsE2eTest, UnblocksWithoutANewPin) {
    // Sets the counter directly, so the test starts from a blocked PIN without spending three
    // wrong attempts first.
    bridge_->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    // An empty new PIN asks for the counter to be restored and nothing else, so the old PIN must
    // still work below.
    ASSERT_EQ(OpUnblockUserPin(reader_, kFactoryAdmin, {}), TokenStatus::Ok);
    EXPECT_EQ(Tries(0), static_cast<std::uint32_t>(sim::kFactoryUserTries));
    EXPECT_EQ(OpChangeUserPin(reader_, kFactoryPin, kFactoryPin), TokenStatus::Ok)
        << "the old PIN still verifies";
}

TEST_P(OperationsE2eTest, UnblocksAndSetsANewPinThatThenVerifies) {
    bridge_->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    // The unblock hands the new PIN over as typed; a later verification zero-fills it to 8.
    ASSERT_EQ(OpUnblockUserPin(reader_, kFactoryAdmin, Text("5678")), TokenStatus::Ok);
    EXPECT_EQ(Tries(0), static_cast<std::uint32_t>(sim::kFactoryUserTries));
    // Shows that the four bytes sent by the unblock and the eight sent here stand for the same
    // PIN. Changing it to itself leaves the token as it was for the next check.
    EXPECT_EQ(OpChangeUserPin(reader_, PaddedPin("5678"), PaddedPin("5678")), TokenStatus::Ok);
    EXPECT_EQ(OpChangeUserPin(reader_, kFactoryPin, kFactoryPin), TokenStatus::WrongPin);
}

TEST_P(OperationsE2eTest, AWrongAdminPasswordIsAWrongPin) {
    const Bytes wrong = Text("FEDCBA9876543210");
    EXPECT_EQ(OpUnblockUserPin(reader_, wrong, {}), TokenStatus::WrongPin);
    // The status word carries the tries left in its last digit, so after one failure it is the
    // factory count less one.
    EXPECT_EQ(LastStatusWord, 0x63C0 | (sim::kFactoryAdminTries - 1));
    EXPECT_EQ(Tries(1), static_cast<std::uint32_t>(sim::kFactoryAdminTries - 1));
    bridge_->With([](sim::Applet& applet) { applet.state().adminTries = 0; });
    // With no tries left, the right password gets PinBlocked, so the counter is looked at before
    // the password.
    EXPECT_EQ(OpUnblockUserPin(reader_, kFactoryAdmin, {}), TokenStatus::PinBlocked);
}

TEST_P(OperationsE2eTest, ChangesTheAdminPasswordSoThatOnlyTheNewOneAuthenticates) {
    // Sixteen characters, the same length as the wrong password used in the test above.
    const Bytes newAdmin = Text("Qwerty-12345678!");
    ASSERT_EQ(OpChangeAdminPassword(reader_, kFactoryAdmin, newAdmin), TokenStatus::Ok);
    // The token holds a key made from the password and not its text, so the expected value goes
    // through sim::AdminKey.
    EXPECT_EQ(State().adminKey, sim::AdminKey("Qwerty-12345678!"));
    EXPECT_EQ(OpUnblockUserPin(reader_, kFactoryAdmin, {}), TokenStatus::WrongPin);
    EXPECT_EQ(OpUnblockUserPin(reader_, newAdmin, {}), TokenStatus::Ok);
}

TEST_P(OperationsE2eTest, ReportsAnAbsentApplet) {
    bridge_->With([](sim::Applet& applet) { applet.state().appletPresent = false; });
    std::uint32_t count = 0;
    SerialNumber serial{};
    EXPECT_EQ(OpGetSerialNumber(reader_, &serial), TokenStatus::StatusWordError);
    // 6A82 is ISO 7816's "file or application not found". It must reach LastStatusWord and the
    // message text unchanged, whichever operation met it.
    EXPECT_EQ(LastStatusWord, 0x6A82);
    EXPECT_EQ(OpGetTriesLeft(reader_, 0, &count), TokenStatus::StatusWordError);
    EXPECT_EQ(OpChangeUserPin(reader_, kFactoryPin, kFactoryPin), TokenStatus::StatusWordError);
    EXPECT_EQ(OpUnblockUserPin(reader_, kFactoryAdmin, {}), TokenStatus::StatusWordError);
    EXPECT_EQ(LastStatusWord, 0x6A82);
    EXPECT_EQ(TokenResultText(TokenStatus::StatusWordError), "Ошибка SW команды: 6A82");
}

TEST_P(OperationsE2eTest, ReportsAReaderThatPcscdDoesNotKnow) {
    std::uint32_t count = 0;
    // The fixture's token is in its reader meanwhile, so the failure comes from the name alone.
    EXPECT_EQ(OpGetTriesLeft("No Such Reader 00 00", 0, &count), TokenStatus::ReaderNotFound);
    EXPECT_EQ(TokenResultText(TokenStatus::ReaderNotFound), "Считыватель токена не найден");
}

TEST_P(OperationsE2eTest, ListsTheVirtualReaders) {
    std::vector<std::string> readers;
    ASSERT_EQ(CardListReaders(readers), 0u);
    // Looks for the two names instead of comparing the whole list. Both are expected although just
    // one of the readers holds a token in each run.
    EXPECT_THAT(readers, Contains("Virtual PCD 00 00"));
    EXPECT_THAT(readers, Contains("Virtual PCD 00 01"));
}

TEST_P(OperationsE2eTest, ConnectsWithTheTokensProtocol) {
    // The protocol pcscd chose decides the serial command's form; under T=0 the data
    // come by GET RESPONSE.
    bridge_->With([](sim::Applet& applet) { applet.ClearLog(); });
    SerialNumber serial{};
    ASSERT_EQ(OpGetSerialNumber(reader_, &serial), TokenStatus::Ok);
    // The log is copied out under With, so it can be searched after the bridge goes on.
    const auto log = bridge_->With([](sim::Applet& applet) { return applet.log(); });
    const sim::Header getResponse = {0x00, 0xC0, 0x00, 0x00};
    const bool fetched = std::find(log.begin(), log.end(), getResponse) != log.end();
    // The equality checks both ways: under T=0 a GET RESPONSE must have been sent, and under T=1
    // one in the log is a failure.
    EXPECT_EQ(fetched, GetParam().protocol == sim::Protocol::T0);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, OperationsE2eTest, ::testing::ValuesIn(kTokens),
                         [](const auto& info) {
                             // Names the runs by protocol, so a failure reads T0 or T1 and not a
                             // row number.
                             return info.param.protocol == sim::Protocol::T0 ? "T0" : "T1";
                         });

}  // namespace
