/*
 * Holds a short secret in a fixed buffer inside the object and wipes that buffer whenever the
 * value is replaced, moved from or destroyed. Copying and moving both duplicate the bytes, and a
 * move then clears its source.
 */
#include "card/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : size_(std::min(bytes.size(), kCapacity)) {
    // Input beyond kCapacity is cut off.
    if (size_ != 0) std::memcpy(bytes_, bytes.data(), size_);  // an empty span may have no data
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : SecretBytes(other.view()) {
    other.Clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Wiping first matters when the new value is shorter: 4 bytes over 12 would leave 8 old
        // ones behind.
        Clear();
        size_ = other.size_;
        std::memcpy(bytes_, other.bytes_, size_);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this check a self-move would erase the value.
    if (this != &other) {
        *this = static_cast<const SecretBytes&>(other);
        other.Clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

bool SecretBytes::Append(std::uint8_t b) {
    if (size_ == kCapacity) return false;
    bytes_[size_++] = b;
    return true;
}

void SecretBytes::Clear() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size_ == b.size_ && CRYPTO_memcmp(a.bytes_, b.bytes_, a.size_) == 0;
}
