#include <bit>
#include <cstring>

#include "card/card.h"
#include "card/des_ede.h"
#include "secrets/secure_memory.h"

namespace {

constexpr std::size_t kBlock = 8;

// Key material and intermediate blocks live in the locked heap, out of core files and swap,
// and are wiped whichever way the computation ends.
template <std::size_t N>
struct LockedBytes {
    std::uint8_t* const bytes = static_cast<std::uint8_t*>(SecureAlloc(N));
    LockedBytes() = default;
    LockedBytes(const LockedBytes&) = delete;
    LockedBytes& operator=(const LockedBytes&) = delete;
    ~LockedBytes() { SecureFree(bytes, N); }
};

}  // namespace

std::uint8_t DesAdjustParity(std::uint8_t b) {
    return std::popcount(b) % 2 == 0 ? static_cast<std::uint8_t>(b ^ 0x01) : b;
}

TokenStatus ComputeAdminCryptogram(std::uint8_t* challenge, std::uint8_t m,
                                   const std::uint8_t* password) {
    if ((challenge == nullptr && m != 0) || password == nullptr) return TokenStatus::PinBlocked;

    const LockedBytes<kAdminKeyLength> key;  // K1 K2; K3 = K1
    if (key.bytes == nullptr) return TokenStatus::PinBlocked;
    for (std::size_t i = 0; i < kAdminKeyLength; ++i) key.bytes[i] = DesAdjustParity(password[i]);

    // PKCS #5 padding: a challenge that is not whole blocks long is padded out, and one of
    // whole blocks gets a block of padding, which is encrypted and then dropped.
    const LockedBytes<256 + kBlock> work;  // m + 8 - (m mod 8) bytes at most
    if (work.bytes == nullptr) return TokenStatus::PinBlocked;
    const std::size_t padding = kBlock - m % kBlock;
    const std::size_t length = m + padding;
    if (m != 0) std::memcpy(work.bytes, challenge, m);
    std::memset(work.bytes + m, static_cast<int>(padding), padding);

    if (!EncryptDesEde(key.bytes, work.bytes, length)) return TokenStatus::PinBlocked;
    if (m != 0) std::memcpy(challenge, work.bytes, m);
    return TokenStatus::Ok;
}
