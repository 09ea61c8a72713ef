// The fixture of every test on the fake PC/SC: a fresh world before each test, and after
// it the proof that the script was followed and everything opened was closed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "card/card.h"
#include "fake_pcsc.h"

inline void PrintTo(TokenStatus status, std::ostream* os) {
    *os << static_cast<int>(status) << " (" << TokenStatusName(status) << ")";
}

using fake::Bytes;
using fake::Hex;

class FakePcscTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        LastStatusWord = 0;
        SharedPcscContext = 0;
    }

    void TearDown() override {
        CloseCard();
        const fake::Pcsc& w = fake::World();
        EXPECT_THAT(w.errors, ::testing::IsEmpty());
        EXPECT_EQ(w.nextStep, w.script.size()) << "not every scripted command was sent";
        EXPECT_EQ(w.openContexts, 0) << "a PC/SC context was left open";
        EXPECT_EQ(w.openCards, 0) << "a card connection was left open";
        EXPECT_EQ(w.openTransactions, 0) << "a transaction was left open";
        EXPECT_EQ(w.openAllocations, 0) << "service memory was not freed";
        EXPECT_EQ(SharedPcscContext, 0);
    }

    // A reader with a card in it, as the service will report it.
    static void InsertCard(const char* reader = "Reader 0", DWORD protocol = SCARD_PROTOCOL_T1) {
        fake::InsertCard(reader, protocol);
    }

    // A connected card for tests of the layers above the session; closed by TearDown.
    CardHandle* ConnectedCard(DWORD protocol = SCARD_PROTOCOL_T1) {
        InsertCard("Reader 0", protocol);
        card_ = CardCreate("Reader 0");
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(CardConnect("Reader 0", card_), TokenStatus::Ok);
        return card_;
    }

    void CloseCard() {
        if (card_ == nullptr) return;
        CardDisconnect(card_);
        CardFree(card_);
        card_ = nullptr;
        CardReleaseContext();
    }

    static void Script(std::initializer_list<fake::Step> steps) {
        auto& script = fake::World().script;
        script.insert(script.end(), steps);
    }

    CardHandle* card_ = nullptr;
};
