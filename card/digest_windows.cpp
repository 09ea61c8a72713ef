// SHA-256 and PBKDF2 from Windows' CNG (bcrypt.dll).
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <limits>

#include "card/digest.h"

namespace {

// An NTSTATUS carries its severity in the top bits, so errors are negative while success and
// informational codes are not.
bool Succeeded(NTSTATUS status) { return status >= 0; }

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

// Declared after the Algorithm in Sha256, so it is destroyed first, while the provider it was
// created from is still open.
struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr) BCryptDestroyHash(handle);
    }
};

// ULONG is 32 bits on Windows, so without this limit a 64-bit size of 4294967296 would be cast to
// 0.
constexpr auto kUlongMax = static_cast<std::size_t>(std::numeric_limits<ULONG>::max());

}  // namespace

bool Sha256(std::span<const std::uint8_t> data, std::uint8_t* digest) {
    if (data.size() > kUlongMax) return false;
    Algorithm algorithm;
    if (!Succeeded(
            BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        // Cleared so that the destructor closes nothing after a failed open.
        algorithm.handle = nullptr;
        return false;
    }
    Hash hash;
    // No object buffer is passed, so CNG allocates its own, and no secret, which makes this a
    // plain hash.
    if (!Succeeded(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
        hash.handle = nullptr;
        return false;
    }
    return Succeeded(BCryptHashData(hash.handle, const_cast<PUCHAR>(data.data()),
                                    static_cast<ULONG>(data.size()), 0)) &&
           Succeeded(BCryptFinishHash(hash.handle, digest, kSha256Length, 0));
}

bool Pbkdf2Sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations, std::uint8_t* out, std::size_t outLength) {
    // Iterations need no upper limit here, since CNG takes a 64-bit count.
    if (password.size() > kUlongMax || salt.size() > kUlongMax || outLength > kUlongMax ||
        iterations == 0) {
        return false;
    }
    Algorithm algorithm;
    // PBKDF2 runs on HMAC, so the provider has to be opened with the HMAC flag.
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        algorithm.handle = nullptr;
        return false;
    }
    return Succeeded(BCryptDeriveKeyPBKDF2(
        algorithm.handle, const_cast<PUCHAR>(password.data()), static_cast<ULONG>(password.size()),
        const_cast<PUCHAR>(salt.data()), static_cast<ULONG>(salt.size()), iterations, out,
        static_cast<ULONG>(outLength), 0));
}
