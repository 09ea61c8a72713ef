// Runs in a private PC/SC world without pcscd (pcsc-world.sh --no-pcscd).
#include <gtest/gtest.h>
#include <winscard.h>

TEST(WorldWithoutPcscd, ClientsFindNoService) {
    SCARDCONTEXT context = 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    EXPECT_EQ(rv, SCARD_E_NO_SERVICE);
    if (rv == SCARD_S_SUCCESS) SCardReleaseContext(context);
}
