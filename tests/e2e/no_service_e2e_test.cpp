// Without a running pcscd: run inside scripts/pcsc-world.sh --no-pcscd.
#include <gtest/gtest.h>

#include "card/card.h"
#include "ops/ops.h"

namespace {

TEST(NoService, TheReaderListReportsTheMissingService) {
    // The list starts non-empty, so finding it empty afterwards shows that the call itself cleared
    // it.
    std::vector<std::string> readers = {"stale"};
    EXPECT_EQ(CardListReaders(readers), 0x8010001Du);
    EXPECT_TRUE(readers.empty());
}

TEST(NoService, EveryOperationFailsToEstablishItsContext) {
    const std::vector<std::uint8_t> pin(8, '1');
    const std::vector<std::uint8_t> admin(16, 'A');
    // A non-zero start, so the zero expected below must have been written by OpGetTriesLeft
    // although it failed.
    std::uint32_t count = 5;
    SerialNumber serial{};
    EXPECT_EQ(OpGetTriesLeft("Virtual PCD 00 00", 0, &count), TokenStatus::CommandFailed);
    EXPECT_EQ(count, 0u) << "cleared once the inputs were found good";
    EXPECT_EQ(OpGetSerialNumber("Virtual PCD 00 00", &serial), TokenStatus::CommandFailed);
    EXPECT_EQ(OpChangeUserPin("Virtual PCD 00 00", pin, pin), TokenStatus::CommandFailed);
    EXPECT_EQ(OpUnblockUserPin("Virtual PCD 00 00", admin, {}), TokenStatus::CommandFailed);
    EXPECT_EQ(OpChangeAdminPassword("Virtual PCD 00 00", admin, admin),
              TokenStatus::CommandFailed);
    // No command got as far as a card, so there is no status word to keep, and a context that
    // could not be established must not stay behind in the shared variable.
    EXPECT_EQ(LastStatusWord, 0);
    EXPECT_EQ(SharedPcscContext, 0);
}

}  // namespace
