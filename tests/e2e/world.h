// Helpers for tests that run in the private PC/SC world (scripts/pcsc-world.sh): the names
// of vpcd's readers and a bounded wait for a token to come or go.
#pragma once

#include <chrono>
#include <string>

namespace e2e {

// vpcd's two readers; a VpcdBridge on sim::kVpcdPort serves the first, on the next port
// the second.
inline const std::string kReader0 = "Virtual PCD 00 00";
inline const std::string kReader1 = "Virtual PCD 00 01";

// Waits until pcscd reports a card in the reader (present) or none (!present). False when
// that did not happen within the timeout, or PC/SC failed.
bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout);

}  // namespace e2e
