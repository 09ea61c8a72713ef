// What the audit record takes from the platform: one file per platform (platform_posix.cpp
// with OpenSSL, platform_windows.cpp with CNG).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "audit/audit.h"

namespace audit::platform {

// False on any failure of the library.
bool Sha256(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& digest);
bool RandomBytes(std::span<std::uint8_t> out);
Identity CurrentIdentity();

}  // namespace audit::platform
