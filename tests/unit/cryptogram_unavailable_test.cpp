// Runs with an OpenSSL configuration that loads no provider able to encrypt, as on a
// system whose crypto library is broken or locked down.
#include <gtest/gtest.h>

#include "card/card.h"
#include "fake_pcsc.h"

namespace {

TEST(ComputeAdminCryptogram, WithoutACipherGivesPinBlockedAndLeavesTheChallenge) {
    const fake::Bytes key = fake::Hex("0123456789ABCDEF FEDCBA9876543210");
    fake::Bytes challenge = fake::Hex("0123456789ABCDE7");
    EXPECT_EQ(ComputeAdminCryptogram(challenge.data(), 8, key.data()), TokenStatus::PinBlocked);
    EXPECT_EQ(challenge, fake::Hex("0123456789ABCDE7"));
}

}  // namespace
