// SHA-256 and PBKDF2 from OpenSSL.
#include <openssl/evp.h>

#include <limits>

#include "card/digest.h"

// `digest` must have room for kSha256Length bytes; the length check confirms that SHA-256 filled
// exactly that many.
bool Sha256(std::span<const std::uint8_t> data, std::uint8_t* digest) {
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == kSha256Length;
}

bool Pbkdf2Sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations, std::uint8_t* out, std::size_t outLength) {
    // OpenSSL takes these lengths and the iteration count as int, so anything larger is refused
    // before the casts below could change its value.
    constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (password.size() > kIntMax || salt.size() > kIntMax || outLength > kIntMax ||
        iterations == 0 || iterations > static_cast<std::uint32_t>(kIntMax)) {
        return false;
    }
    // A password of no bytes still needs a valid pointer.
    static const char kEmpty = 0;
    const char* pass = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
    // The output is built in 32-byte HMAC-SHA-256 blocks, each costing the full iteration count:
    // 48 bytes take two blocks, twice the work of 32.
    return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(outLength), out) == 1;
}
