// SHA-256 and PBKDF2 from Windows' CNG (bcrypt.dll). PBKDF2 is built here on CNG's HMAC,
// not taken from BCryptDeriveKeyPBKDF2, which keeps HMAC's states under the password (they
// give PBKDF2 under it for any salt) in memory of its choosing: an HMAC hash object lives in
// the buffer its caller gives, here in the locked heap, with the running blocks beside it.
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "keys/digest.h"
#include "secrets/secure_memory.h"

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr) BCryptDestroyHash(handle);
    }
};

constexpr auto kUlongMax = static_cast<std::size_t>(std::numeric_limits<ULONG>::max());

}  // namespace

bool Sha256(std::span<const std::uint8_t> data, std::uint8_t* digest) {
    if (data.size() > kUlongMax) return false;
    Algorithm algorithm;
    if (!Succeeded(
            BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        algorithm.handle = nullptr;
        return false;
    }
    Hash hash;
    if (!Succeeded(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
        hash.handle = nullptr;
        return false;
    }
    return Succeeded(BCryptHashData(hash.handle, const_cast<PUCHAR>(data.data()),
                                    static_cast<ULONG>(data.size()), 0)) &&
           Succeeded(BCryptFinishHash(hash.handle, digest, kSha256Length, 0));
}

namespace {

// `size` bytes of the locked heap (or, where it could not be locked, of the ordinary one),
// zero-filled, wiped and freed at the end of the scope.
class Locked {
public:
    explicit Locked(std::size_t size)
        : bytes_(static_cast<std::uint8_t*>(SecureAlloc(size))), size_(size) {}
    ~Locked() { SecureFree(bytes_, size_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    std::uint8_t* data() const { return bytes_; }

private:
    std::uint8_t* bytes_;
    std::size_t size_;
};

bool Update(BCRYPT_HASH_HANDLE hash, const std::uint8_t* data, std::size_t size) {
    return size == 0 ||
           Succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0));
}

}  // namespace

bool Pbkdf2Sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations, std::uint8_t* out, std::size_t outLength) {
    // Blocks are numbered in 32 bits.
    const std::size_t blocks = outLength / kSha256Length + (outLength % kSha256Length != 0);
    if (password.size() > kUlongMax || salt.size() > kUlongMax || iterations == 0 ||
        blocks > 0xFFFFFFFF) {
        return false;
    }
    Algorithm algorithm;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        algorithm.handle = nullptr;
        return false;
    }
    DWORD objectLength = 0;
    ULONG written = 0;
    if (!Succeeded(BCryptGetProperty(algorithm.handle, BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                                     &written, 0)) ||
        objectLength == 0) {
        return false;
    }
    // The hash object, keyed once: reusable, each BCryptFinishHash returns it to the keyed
    // state. U and T beside it. Declared before the hash, so destroyed after it.
    const Locked object(objectLength);
    const Locked running(2 * kSha256Length);
    if (object.data() == nullptr || running.data() == nullptr) return false;
    std::uint8_t* const u = running.data();
    std::uint8_t* const t = running.data() + kSha256Length;
    // A password of no bytes still needs a valid pointer.
    static const UCHAR kEmpty = 0;
    Hash prf;
    if (!Succeeded(BCryptCreateHash(
            algorithm.handle, &prf.handle, object.data(), objectLength,
            password.empty() ? const_cast<PUCHAR>(&kEmpty) : const_cast<PUCHAR>(password.data()),
            static_cast<ULONG>(password.size()), BCRYPT_HASH_REUSABLE_FLAG))) {
        prf.handle = nullptr;
        return false;
    }
    for (std::uint32_t block = 1; outLength > 0; ++block) {
        const std::uint8_t number[4] = {
            static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        if (!Update(prf.handle, salt.data(), salt.size()) ||
            !Update(prf.handle, number, sizeof number) ||
            !Succeeded(BCryptFinishHash(prf.handle, u, kSha256Length, 0))) {
            return false;
        }
        std::memcpy(t, u, kSha256Length);
        for (std::uint32_t i = 1; i < iterations; ++i) {
            if (!Update(prf.handle, u, kSha256Length) ||
                !Succeeded(BCryptFinishHash(prf.handle, u, kSha256Length, 0))) {
                return false;
            }
            for (std::size_t k = 0; k < kSha256Length; ++k) t[k] ^= u[k];
        }
        const std::size_t taken = std::min(outLength, kSha256Length);
        std::memcpy(out, t, taken);
        out += taken;
        outLength -= taken;
    }
    return true;
}
