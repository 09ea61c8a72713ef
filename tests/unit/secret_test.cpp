/*
 * Tests the fixed-capacity buffer for secrets: what it stores, how it compares, and that moving
 * from it or clearing it leaves zeros behind. The wiping tests look at the storage itself, since a
 * size of zero would not show that the bytes are gone.
 */
#include "secrets/secret.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies by length, not up to a terminator, so zero bytes inside the secret are compared too.
std::vector<std::uint8_t> Bytes(const SecretBytes& s) { return {s.data(), s.data() + s.size()}; }

TEST(SecretBytes, KeepsZeroBytesAsData) {
    const std::uint8_t pin[] = {'1', '2', 0, 0, '5'};
    SecretBytes secret(pin);
    EXPECT_EQ(Bytes(secret), std::vector<std::uint8_t>(pin, pin + 5));
}

TEST(SecretBytes, MovingWipesTheSource) {
    const std::uint8_t pin[] = {'1', '2', '3', '4'};
    SecretBytes from(pin);
    // Taken before the move, so that the old storage can be read afterwards.
    const std::uint8_t* storage = from.data();
    SecretBytes to(std::move(from));
    EXPECT_EQ(Bytes(to), std::vector<std::uint8_t>(pin, pin + 4));
    EXPECT_TRUE(from.empty());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(storage[i], 0) << i;

    SecretBytes assigned;
    assigned = std::move(to);
    EXPECT_TRUE(to.empty());
    EXPECT_EQ(Bytes(assigned), std::vector<std::uint8_t>(pin, pin + 4));
}

TEST(SecretBytes, ClearWipesEveryByte) {
    SecretBytes secret;
    for (std::uint8_t b : {'a', 'b', 'c'}) EXPECT_TRUE(secret.Append(b));
    secret.Clear();
    EXPECT_TRUE(secret.empty());
    // Reads beyond size(), which is now 0, through the whole capacity.
    for (std::size_t i = 0; i < SecretBytes::kCapacity; ++i) ASSERT_EQ(secret.data()[i], 0);
}

TEST(SecretBytes, RefusesToGrowPastItsCapacity) {
    SecretBytes secret;
    for (std::size_t i = 0; i < SecretBytes::kCapacity; ++i) ASSERT_TRUE(secret.Append('x'));
    EXPECT_FALSE(secret.Append('x'));
    EXPECT_EQ(secret.size(), SecretBytes::kCapacity);
}

TEST(SecretBytes, ComparesLengthAndBytes) {
    const std::uint8_t a[] = {'1', '2', '3', '4'};
    const std::uint8_t b[] = {'1', '2', '3', '5'};
    // Differs from a only by a trailing zero, which must still count as a different length.
    const std::uint8_t padded[] = {'1', '2', '3', '4', 0};
    EXPECT_TRUE(SecretBytes(a) == SecretBytes(a));
    EXPECT_FALSE(SecretBytes(a) == SecretBytes(b));
    EXPECT_FALSE(SecretBytes(a) == SecretBytes(padded));
}

}  // namespace
