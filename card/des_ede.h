// The one cipher the administrator cryptogram needs, from the platform's crypto library:
// one file per platform (cryptogram_openssl.cpp, cryptogram_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Encrypts `length` bytes (a multiple of 8) in place, each 8-byte block on its own (ECB),
// with two-key triple DES under K1 K2 (K3 = K1), the 16 key bytes as given (parity bits
// already set). Copies of the key it makes are wiped. False on any failure of the library,
// `data` then in an unspecified state.
bool EncryptDesEde(const std::uint8_t* key /* 16 bytes */, std::uint8_t* data, std::size_t length);
