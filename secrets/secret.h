// SecretBytes: an owning buffer for a PIN or password. Each object owns one block of locked
// memory for its whole life (secrets/secure_memory.h): never reallocated or handed on, so no
// stray copy is left anywhere, and wiped when cleared, moved from and destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A secret as the token receives it: counted bytes, zero bytes inside included.
using SecretView = std::span<const std::uint8_t>;

class SecretBytes {
public:
    static constexpr std::size_t kCapacity = 255;  // the most a short APDU carries

    SecretBytes();
    explicit SecretBytes(std::span<const std::uint8_t> bytes);  // cut at kCapacity
    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;  // copies, then wipes the source
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    const std::uint8_t* data() const { return bytes_; }
    std::uint8_t* data() { return bytes_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    SecretView view() const { return {bytes_, size_}; }

    bool Append(std::uint8_t b);  // false when full
    void Clear();                 // wipes and empties

    // Constant-time for equal lengths.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

private:
    std::uint8_t* bytes_;  // kCapacity bytes
    std::size_t size_ = 0;
};
