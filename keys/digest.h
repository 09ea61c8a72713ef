// The hashes the helpdesk's codes and the per-token administrator keys need, from the
// platform's crypto library: one file per platform (digest_openssl.cpp, digest_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t kSha256Length = 32;

// False on any failure of the library.
bool Sha256(std::span<const std::uint8_t> data, std::uint8_t* digest /* 32 bytes */);
// PBKDF2 with HMAC-SHA-256. What it keeps that is worth the password (HMAC's states under
// it, the running blocks) is in the locked heap while it runs, and wiped after.
bool Pbkdf2Sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::uint32_t iterations, std::uint8_t* out, std::size_t outLength);
