#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>

#include "card/card.h"

namespace {

constexpr std::size_t kBlock = 8;

// Key material and intermediate blocks are wiped whichever way the computation ends.
template <std::size_t N>
struct WipedBytes {
    std::uint8_t bytes[N] = {};
    ~WipedBytes() { OPENSSL_cleanse(bytes, N); }
};

struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::uint8_t DesAdjustParity(std::uint8_t b) {
    return std::popcount(b) % 2 == 0 ? static_cast<std::uint8_t>(b ^ 0x01) : b;
}

TokenStatus ComputeAdminCryptogram(std::uint8_t* challenge, std::uint8_t m,
                                   const std::uint8_t* password) {
    if ((challenge == nullptr && m != 0) || password == nullptr) return TokenStatus::PinBlocked;

    WipedBytes<kAdminKeyLength> key;  // K1 K2; K3 = K1 is implied by the cipher
    for (std::size_t i = 0; i < kAdminKeyLength; ++i) key.bytes[i] = DesAdjustParity(password[i]);

    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context) return TokenStatus::PinBlocked;
    // Padding stays on (PKCS #5): a challenge that is not one block long is padded out.
    if (EVP_EncryptInit_ex2(context.get(), cipher.get(), key.bytes, nullptr, nullptr) != 1) {
        return TokenStatus::PinBlocked;
    }

    WipedBytes<256 + kBlock> work;  // m + 8 - (m mod 8) bytes at most
    int written = 0;
    int finished = 0;
    if (m != 0 && EVP_EncryptUpdate(context.get(), work.bytes, &written, challenge, m) != 1) {
        return TokenStatus::PinBlocked;
    }
    if (EVP_EncryptFinal_ex(context.get(), work.bytes + written, &finished) != 1) {
        return TokenStatus::PinBlocked;
    }
    if (static_cast<std::size_t>(written + finished) < m) return TokenStatus::PinBlocked;
    if (m != 0) std::memcpy(challenge, work.bytes, m);
    return TokenStatus::Ok;
}
