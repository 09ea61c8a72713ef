/*
 * Keeps each secret in a fixed-size block of its own from the secure allocator. Copies and moves
 * alike duplicate the bytes, so no two objects share a block, and a moved-from object stays
 * usable, only empty.
 */
#include "secrets/secret.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "secrets/secure_memory.h"

namespace {

std::uint8_t* Allocate() {
    // Running out of memory for a 255-byte block leaves nothing sensible to do.
    auto* p = static_cast<std::uint8_t*>(SecureAlloc(SecretBytes::kCapacity));
    if (p == nullptr) std::terminate();
    return p;
}

}  // namespace

SecretBytes::SecretBytes() : bytes_(Allocate()) {}

// Input beyond the capacity is cut off without notice: 300 bytes leave the first 255.
SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : bytes_(Allocate()), size_(std::min(bytes.size(), kCapacity)) {
    if (size_ != 0) std::memcpy(bytes_, bytes.data(), size_);  // an empty span may have no data
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : SecretBytes(other.view()) {
    other.Clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Wipes the whole block, so a shorter new value leaves no tail of the old one.
        Clear();
        size_ = other.size_;
        if (size_ != 0) std::memcpy(bytes_, other.bytes_, size_);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        *this = static_cast<const SecretBytes&>(other);
        other.Clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { SecureFree(bytes_, kCapacity); }

bool SecretBytes::Append(std::uint8_t b) {
    if (size_ == kCapacity) return false;
    bytes_[size_++] = b;
    return true;
}

void SecretBytes::Clear() {
    SecureWipe(bytes_, kCapacity);
    size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    // Different lengths settle the answer before any byte is compared.
    return a.size_ == b.size_ && SecureEqual(a.bytes_, b.bytes_, a.size_);
}
