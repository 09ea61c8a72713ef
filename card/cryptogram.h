// The administrator's cryptogram: the answer to the token's challenge under the password.
#pragma once

#include <cstdint>

#include "card/status.h"

std::uint8_t DesAdjustParity(std::uint8_t b);

// Encrypts the m-byte challenge in place with two-key triple DES (ECB) under the
// parity-adjusted 16-byte password. Any failure: PinBlocked, challenge untouched.
TokenStatus ComputeAdminCryptogram(std::uint8_t* challenge, std::uint8_t m,
                                   const std::uint8_t* password /* 16 bytes */);
