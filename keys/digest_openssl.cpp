// SHA-256 and PBKDF2 from OpenSSL. PBKDF2 is built here on SHA-256's low-level context, not
// taken whole from OpenSSL: its PBKDF2 keeps a copy of the password, and HMAC's inner and
// outer states, on its ordinary heap for the whole derivation, and those states give PBKDF2
// under the password for any salt. Here they live in the locked heap and are wiped after.
// SHA256_Init and the rest are deprecated, but theirs is the only SHA-256 whose state can be
// placed in memory of ours (EVP allocates its own).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "keys/digest.h"
#include "secrets/secure_memory.h"

bool Sha256(std::span<const std::uint8_t> data, std::uint8_t* digest) {
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == kSha256Length;
}

namespace {

// All the derivation holds that is worth the password: the key's block XOR a pad, the inner
// and outer states (SHA-256 after those blocks), the working state, the last U and the sum T.
struct Pbkdf2State {
    std::uint8_t pad[SHA256_CBLOCK];
    SHA256_CTX inner;
    SHA256_CTX outer;
    SHA256_CTX work;
    std::uint8_t u[kSha256Length];
    std::uint8_t t[kSha256Length];
};

// One block of the locked heap (or, where it could not be locked, of the ordinary one),
// zero-filled, wiped and freed at the end of the scope.
class LockedState {
public:
    LockedState() : state_(static_cast<Pbkdf2State*>(SecureAlloc(sizeof(Pbkdf2State)))) {}
    ~LockedState() { SecureFree(state_, sizeof(Pbkdf2State)); }
    LockedState(const LockedState&) = delete;
    LockedState& operator=(const LockedState&) = delete;
    Pbkdf2State* get() const { return state_; }

private:
    Pbkdf2State* state_;
};

// Keys the inner and outer states with `password`, as HMAC does: a key longer than a block
// is hashed first.
bool Key(Pbkdf2State& s, std::span<const std::uint8_t> password) {
    if (password.size() > sizeof s.pad) {
        if (SHA256_Init(&s.work) != 1 ||
            SHA256_Update(&s.work, password.data(), password.size()) != 1 ||
            SHA256_Final(s.pad, &s.work) != 1) {
            return false;
        }
    } else if (!password.empty()) {
        std::memcpy(s.pad, password.data(), password.size());
    }
    for (std::uint8_t& b : s.pad) b ^= 0x36;
    if (SHA256_Init(&s.inner) != 1 || SHA256_Update(&s.inner, s.pad, sizeof s.pad) != 1) {
        return false;
    }
    for (std::uint8_t& b : s.pad) b ^= 0x36 ^ 0x5C;
    const bool keyed =
        SHA256_Init(&s.outer) == 1 && SHA256_Update(&s.outer, s.pad, sizeof s.pad) == 1;
    SecureWipe(s.pad, sizeof s.pad);
    return keyed;
}

// U = HMAC(first ‖ second), from copies of the keyed states. `first` may be U itself.
bool Hmac(Pbkdf2State& s, std::span<const std::uint8_t> first,
          std::span<const std::uint8_t> second = {}) {
    std::memcpy(&s.work, &s.inner, sizeof s.work);
    if (SHA256_Update(&s.work, first.data(), first.size()) != 1 ||
        SHA256_Update(&s.work, second.data(), second.size()) != 1 ||
        SHA256_Final(s.u, &s.work) != 1) {
        return false;
    }
    std::memcpy(&s.work, &s.outer, sizeof s.work);
    return SHA256_Update(&s.work, s.u, sizeof s.u) == 1 && SHA256_Final(s.u, &s.work) == 1;
}

}  // namespace

bool Pbkdf2Sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations, std::uint8_t* out, std::size_t outLength) {
    // Blocks are numbered in 32 bits.
    const std::size_t blocks = outLength / kSha256Length + (outLength % kSha256Length != 0);
    if (iterations == 0 || blocks > 0xFFFFFFFF) return false;
    const LockedState locked;
    if (locked.get() == nullptr) return false;
    Pbkdf2State& s = *locked.get();
    if (!Key(s, password)) return false;
    for (std::uint32_t block = 1; outLength > 0; ++block) {
        const std::uint8_t number[4] = {
            static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        if (!Hmac(s, salt, number)) return false;
        std::memcpy(s.t, s.u, sizeof s.t);
        for (std::uint32_t i = 1; i < iterations; ++i) {
            if (!Hmac(s, s.u)) return false;
            for (std::size_t k = 0; k < sizeof s.t; ++k) s.t[k] ^= s.u[k];
        }
        const std::size_t taken = std::min(outLength, kSha256Length);
        std::memcpy(out, s.t, taken);
        out += taken;
        outLength -= taken;
    }
    return true;
}
