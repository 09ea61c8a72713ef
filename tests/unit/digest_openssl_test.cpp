// PBKDF2 on Linux beside OpenSSL's own: the same keys for passwords either side of HMAC's
// block length (a longer key is hashed first), empty passwords and salts, and outputs across
// block boundaries. And, unlike OpenSSL's, nothing of it on OpenSSL's ordinary heap: every
// allocation OpenSSL makes is counted, from the program's start, so this test has a main of
// its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keys/digest.h"
#include "secrets/secure_memory.h"

namespace {

std::atomic<std::size_t> allocations{0};

void* Allocate(std::size_t size, const char*, int) {
    ++allocations;
    return std::malloc(size);
}
void* Reallocate(void* p, std::size_t size, const char*, int) {
    ++allocations;
    return std::realloc(p, size);
}
void Free(void* p, const char*, int) { std::free(p); }

// `length` bytes that differ from one length and seed to the next.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 37 * i);
    return bytes;
}

std::vector<std::uint8_t> Theirs(const std::vector<std::uint8_t>& password,
                                 const std::vector<std::uint8_t>& salt, int iterations,
                                 std::size_t length) {
    static const char kEmpty = 0;
    std::vector<std::uint8_t> key(length);
    const char* pass = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(length), key.data()) != 1) {
        return {};
    }
    return key;
}

TEST(Pbkdf2Sha256OpenSsl, SameKeysAsOpenSsl) {
    for (std::size_t passwordLength : {0, 1, 16, 63, 64, 65, 200}) {
        for (std::size_t saltLength : {0, 24, 100}) {
            for (std::uint32_t iterations : {1, 2, 7}) {
                for (std::size_t length : {1, 16, 31, 32, 33, 64, 100}) {
                    const auto password = Pattern(passwordLength, 1);
                    const auto salt = Pattern(saltLength, 2);
                    std::vector<std::uint8_t> key(length);
                    ASSERT_TRUE(Pbkdf2Sha256(password, salt, iterations, key.data(), key.size()));
                    EXPECT_EQ(key, Theirs(password, salt, static_cast<int>(iterations), length))
                        << "password " << passwordLength << " bytes, salt " << saltLength << ", "
                        << iterations << " rounds, " << length << " bytes out";
                }
            }
        }
    }
    // As many rounds as a token's key takes.
    const auto password = Pattern(40, 3);
    const auto salt = Pattern(24, 4);
    std::vector<std::uint8_t> key(16);
    ASSERT_TRUE(Pbkdf2Sha256(password, salt, 600000, key.data(), key.size()));
    EXPECT_EQ(key, Theirs(password, salt, 600000, key.size()));
}

TEST(Pbkdf2Sha256OpenSsl, NothingOnOpenSslsOrdinaryHeap) {
    ASSERT_TRUE(SecretMemoryLocked()) << "the locked heap is needed: " << SecretMemoryLimit();
    const auto password = Pattern(40, 5);
    const auto salt = Pattern(24, 6);
    std::vector<std::uint8_t> key(16);
    const std::size_t before = allocations;
    ASSERT_TRUE(Pbkdf2Sha256(password, salt, 1000, key.data(), key.size()));
    EXPECT_EQ(allocations - before, 0u);
    // The count sees OpenSSL's own PBKDF2, which keeps its state there.
    const std::size_t beforeTheirs = allocations;
    EXPECT_EQ(Theirs(password, salt, 1000, key.size()), key);
    EXPECT_GT(allocations - beforeTheirs, 0u);
}

}  // namespace

int main(int argc, char** argv) {
    // Before OpenSSL allocates anything, or it keeps its own functions.
    if (CRYPTO_set_mem_functions(Allocate, Reallocate, Free) != 1) {
        std::fprintf(stderr, "OpenSSL allocated memory before main\n");
        return 1;
    }
    ProtectProcess();  // as the programs do: the locked heap allowed
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
