// A wait for a token that another program holds: what the card layer says of it, from which
// thread, and that once the user gave the wait up nothing reaches the token.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

// What the hook heard, and on which thread.
struct Heard {
    CardWaitEvent event;
    std::thread::id thread;
};
std::mutex heardMutex;
std::condition_variable heardChanged;
std::vector<Heard> heard;

void Record(CardWaitEvent event) {
    std::lock_guard lock(heardMutex);
    heard.push_back({event, std::this_thread::get_id()});
    heardChanged.notify_all();
}

// Holds the named PC/SC call, as PC/SC holds it while another program has the card, until
// the hook has said Busy (or 20 s have passed: then the test fails on what was heard).
void HoldUntilBusy(std::string_view call) {
    fake::World().beforeWait = [call = std::string(call)](std::string_view now) {
        if (now != call) return;
        std::unique_lock lock(heardMutex);
        heardChanged.wait_for(lock, 20s, [] { return !heard.empty(); });
    };
}

class CardWaitTest : public FakePcscTest {
protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        heard.clear();
        CardWait = Record;
        CardWaitAbandoned = false;
    }
    void TearDown() override {
        CardWait = nullptr;
        CardWaitAbandoned = false;
        FakePcscTest::TearDown();
    }
    std::vector<CardWaitEvent> Events() const {
        std::vector<CardWaitEvent> events;
        for (const Heard& h : heard) events.push_back(h.event);
        return events;
    }
};

// Each call that PC/SC makes wait while another program holds the card: Busy once it has
// waited a while, from a thread other than the waiting one, then Over from the caller once
// the call is back, and the call's own result is kept.
TEST_F(CardWaitTest, AWaitForTheTokenIsToldOfThenItsEnd) {
    for (const char* call : {"SCardConnect", "SCardBeginTransaction", "SCardReconnect"}) {
        fake::Reset();
        heard.clear();
        InsertCard();
        CardHandle* card = CardCreate("Reader 0");
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext),
                  SCARD_S_SUCCESS);
        if (std::string_view(call) != "SCardConnect") {
            ASSERT_EQ(CardConnect("Reader 0", card), TokenStatus::Ok);
        }
        HoldUntilBusy(call);
        TokenStatus result = TokenStatus::CommandFailed;
        if (std::string_view(call) == "SCardConnect") {
            result = CardConnect("Reader 0", card);
        } else if (std::string_view(call) == "SCardBeginTransaction") {
            result = CardBeginTransaction(card);
        } else {
            card->lastPcscResult = AsPcscCode(SCARD_W_RESET_CARD);  // another program reset it
            result = CardRecoverTransaction(card);
        }
        EXPECT_EQ(result, TokenStatus::Ok) << call;
        ASSERT_EQ(Events(), (std::vector<CardWaitEvent>{CardWaitEvent::Busy, CardWaitEvent::Over}))
            << call;
        EXPECT_NE(heard[0].thread, std::this_thread::get_id()) << call << ": Busy";
        EXPECT_EQ(heard[1].thread, std::this_thread::get_id()) << call << ": Over";
        if (std::string_view(call) != "SCardConnect") CardEndTransaction(card);
        CardDisconnect(card);
        CardFree(card);
        CardReleaseContext();
        fake::World().beforeWait = nullptr;
    }
}

// A token that is free is taken at once, with nothing said.
TEST_F(CardWaitTest, NothingIsSaidOfATokenThatIsFree) {
    CardHandle* card = ConnectedCard();
    EXPECT_EQ(CardBeginTransaction(card), TokenStatus::Ok);
    EXPECT_EQ(CardEndTransaction(card), TokenStatus::Ok);
    EXPECT_TRUE(heard.empty());
}

// Given up: no further wait is begun, and no command is sent, whatever the state.
TEST_F(CardWaitTest, OnceTheWaitIsGivenUpNothingIsSent) {
    CardHandle* card = ConnectedCard();
    CardWaitAbandoned = true;
    EXPECT_EQ(CardBeginTransaction(card), TokenStatus::CommandFailed);
    EXPECT_EQ(card->lastPcscResult, AsPcscCode(SCARD_E_CANCELLED));
    EXPECT_EQ(TokenSelectApplet(card), TokenStatus::CommandFailed);
    EXPECT_EQ(card->lastPcscResult, AsPcscCode(SCARD_E_CANCELLED));
    EXPECT_EQ(fake::Calls("SCardBeginTransaction"), 0);
    EXPECT_EQ(fake::Calls("SCardTransmit"), 0);
}

}  // namespace
