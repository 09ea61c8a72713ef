// The memory for secrets, as each platform provides it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "secrets/secure_memory.h"

namespace {

TEST(SecureEqual, ComparesEveryByte) {
    const unsigned char a[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        std::vector<unsigned char> b;
        std::size_t size;
        bool equal;
    };
    // The size argument decides how much is compared: the arrays ending in 8 and 9 differ at size
    // 8 but are equal at size 7, and size 0 is equal whatever the bytes. 0x85 differs from 5 in
    // the top bit alone.
    const Row table[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, 8, true},     {{0, 2, 3, 4, 5, 6, 7, 8}, 8, false},
        {{1, 2, 3, 4, 5, 6, 7, 9}, 8, false},    {{1, 2, 3, 4, 5, 6, 7, 9}, 7, true},
        {{1, 2, 3, 4, 0x85, 6, 7, 8}, 8, false}, {{9}, 0, true},
    };
    for (const auto& row : table) {
        EXPECT_EQ(SecureEqual(a, row.b.data(), row.size), row.equal) << row.size;
    }
}

TEST(SecureWipe, LeavesNoByteOfTheSecret) {
    unsigned char secret[37];
    std::memset(secret, 0x5A, sizeof secret);
    SecureWipe(secret, sizeof secret);
    // Asks only that the old value is gone, not which value replaces it.
    for (unsigned char b : secret) EXPECT_NE(b, 0x5A);
}

TEST(SecureAlloc, GivesZeroFilledBlocksFromTheLockedHeapWhileItHasRoom) {
    ProtectProcess();
    // Without locked pages InSecureMemory has nothing to confirm, so the test is skipped.
    if (!SecretMemoryLocked()) GTEST_SKIP() << "pages cannot be locked here";
    int stackByte = 0;
    EXPECT_FALSE(InSecureMemory(nullptr));
    EXPECT_FALSE(InSecureMemory(&stackByte));

    // Until the locked heap is full, then from the ordinary one; every block usable.
    std::vector<unsigned char*> blocks;
    bool overflowed = false;
    // The loop ends with the first block from outside the locked heap, which is also kept for
    // freeing. The limit of 8192 blocks, about 2 MB, stops it if the heap never fills.
    for (int i = 0; i < 8192 && !overflowed; ++i) {
        auto* p = static_cast<unsigned char*>(SecureAlloc(255));
        ASSERT_NE(p, nullptr);
        for (int j = 0; j < 255; ++j) ASSERT_EQ(p[j], 0) << "block " << i << " byte " << j;
        // Marks the block, so that a reused one that was not wiped would show 0xA7 below.
        std::memset(p, 0xA7, 255);
        overflowed = !InSecureMemory(p);
        blocks.push_back(p);
    }
    EXPECT_TRUE(overflowed) << "the locked heap is bounded";
    EXPECT_GT(blocks.size(), 64u) << "room for many secrets";
    EXPECT_TRUE(InSecureMemory(blocks.front()));
    for (unsigned char* p : blocks) SecureFree(p, 255);

    // Freed blocks come back wiped.
    auto* again = static_cast<unsigned char*>(SecureAlloc(255));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(InSecureMemory(again));
    for (int j = 0; j < 255; ++j) ASSERT_EQ(again[j], 0) << j;
    SecureFree(again, 255);
    // Freeing null must be accepted.
    SecureFree(nullptr, 255);
}

TEST(SecureAlloc, TakesLargerBlocksToo) {
    ProtectProcess();
    auto* big = static_cast<unsigned char*>(SecureAlloc(1500));
    ASSERT_NE(big, nullptr);
    for (int j = 0; j < 1500; ++j) ASSERT_EQ(big[j], 0) << j;
    std::memset(big, 0x11, 1500);
    auto* small = static_cast<unsigned char*>(SecureAlloc(8));
    ASSERT_NE(small, nullptr);
    // Two ranges are apart when one ends at or before the start of the other; which comes first is
    // left open.
    EXPECT_TRUE(small + 8 <= big || big + 1500 <= small) << "blocks do not overlap";
    SecureFree(small, 8);
    SecureFree(big, 1500);
}

}  // namespace
