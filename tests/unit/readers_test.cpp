// The watch that waits for the readers and their cards to change (ReaderWatch), on the fake
// PC/SC. One look at them (CardListReaderStates) is tested with the card session.
#include <chrono>
#include <future>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

// ---- The watch ----------------------------------------------------------------------------

class ReaderWatchTest : public FakePcscTest {
protected:
    // WaitForChange on a thread of its own, as the window runs it.
    std::future<bool> Wait(ReaderWatch& watch, ReaderLook& look) {
        return std::async(std::launch::async, [&] { return watch.WaitForChange(look); });
    }

    // Until the watch waits in SCardGetStatusChange (bounded, so a fault fails, not hangs).
    static bool Waiting() {
        for (int i = 0; i < 1000; ++i) {
            int waiting = 0;
            fake::Read([&](const fake::Pcsc& w) { waiting = w.waiting; });
            if (waiting == 1) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static bool Ended(std::future<bool>& f) { return f.wait_for(10s) == std::future_status::ready; }
};

TEST_F(ReaderWatchTest, ReportsReadersCardsAndTheServiceAsTheyChange) {
    fake::World().readers = {"Reader A"};
    // The operations' state, which the watch must leave alone.
    SharedPcscContext = 0;
    LastStatusWord = 0x6983;
    ReaderLook look;
    {
        ReaderWatch watch(10);
        // What the window showed differs from what is there: reported at once.
        EXPECT_TRUE(watch.WaitForChange(look));
        EXPECT_EQ(look, (ReaderLook{0, {{"Reader A", false}}}));

        struct Step {
            const char* what;
            std::function<void(fake::Pcsc&)> change;
            ReaderLook expected;
        };
        const Step steps[] = {
            {"a card arrives",
             [](fake::Pcsc& w) {
                 w.readerStates = {{"Reader A", SCARD_STATE_PRESENT}};
             },
             {0, {{"Reader A", true}}}},
            {"a reader arrives",
             [](fake::Pcsc& w) {
                 w.readers = {"Reader A", "Reader B"};
             },
             {0, {{"Reader A", true}, {"Reader B", false}}}},
            {"a reader leaves with its card",
             [](fake::Pcsc& w) {
                 w.readers = {"Reader B"};
                 w.readerStates.clear();
             },
             {0, {{"Reader B", false}}}},
            {"the last reader leaves",
             [](fake::Pcsc& w) {
                 w.readers.clear();
                 w.listResult = SCARD_E_NO_READERS_AVAILABLE;
             },
             {0x8010002E, {}}},
            {"a reader arrives in an empty service",
             [](fake::Pcsc& w) {
                 w.readers = {"Reader C"};
                 w.listResult = SCARD_S_SUCCESS;
             },
             {0, {{"Reader C", false}}}},
            {"the service stops",
             [](fake::Pcsc& w) {
                 w.establishResult = SCARD_E_NO_SERVICE;
                 w.serviceResult = SCARD_F_COMM_ERROR;
             },
             {0x8010001D, {}}},
        };
        for (const Step& step : steps) {
            auto waited = Wait(watch, look);
            ASSERT_TRUE(Waiting()) << step.what;
            fake::Change(step.change);
            ASSERT_TRUE(Ended(waited)) << step.what;
            EXPECT_TRUE(waited.get()) << step.what;
            EXPECT_EQ(look, step.expected) << step.what;
        }

        // While the service is missing the watch asks again and again, quietly, until it is
        // back; the change it then sees is the one reported.
        auto waited = Wait(watch, look);
        fake::Read([](const fake::Pcsc& w) { EXPECT_EQ(w.openContexts, 0); });
        while (fake::Calls("SCardEstablishContext") < 12) std::this_thread::sleep_for(5ms);
        fake::Change([](fake::Pcsc& w) {
            w.establishResult = SCARD_S_SUCCESS;
            w.serviceResult = SCARD_S_SUCCESS;
            w.readers = {"Reader D"};
            w.readerStates = {{"Reader D", SCARD_STATE_PRESENT | SCARD_STATE_MUTE}};
        });
        ASSERT_TRUE(Ended(waited));
        EXPECT_TRUE(waited.get());
        EXPECT_EQ(look, (ReaderLook{0, {{"Reader D", true}}}));
    }
    EXPECT_EQ(SharedPcscContext, 0);
    EXPECT_EQ(LastStatusWord, 0x6983);
    EXPECT_EQ(fake::World().openContexts, 0);
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
}

TEST_F(ReaderWatchTest, CancelEndsTheWaitInProgress) {
    fake::World().readers = {"Reader A"};
    ReaderWatch watch;  // the default interval: only SCardCancel ends the wait soon
    ReaderLook look{0, {{"Reader A", false}}};
    auto waited = Wait(watch, look);
    ASSERT_TRUE(Waiting());
    watch.Cancel();
    ASSERT_TRUE(Ended(waited));
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(fake::World().cancelledWaits, 1);
    EXPECT_EQ(look, (ReaderLook{0, {{"Reader A", false}}}));  // untouched
    EXPECT_FALSE(watch.WaitForChange(look)) << "cancelled for good";
}

TEST_F(ReaderWatchTest, CancelEndsThePauseWhileTheServiceIsMissing) {
    fake::World().establishResult = SCARD_E_NO_SERVICE;
    ReaderWatch watch(60'000);
    ReaderLook look{0x8010001D, {}};
    auto waited = Wait(watch, look);
    while (fake::Calls("SCardEstablishContext") < 1) std::this_thread::sleep_for(5ms);
    watch.Cancel();
    ASSERT_TRUE(Ended(waited));
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(fake::Calls("SCardEstablishContext"), 1);
}

}  // namespace
