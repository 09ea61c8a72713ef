// The floor: a bare PC/SC client that makes, for each operation, the same PC/SC calls with
// the same command APDUs as the tool, and nothing else. No result codes, no card record, no
// wiping; one cipher object kept for the whole run. What remains is what the operation cannot
// avoid: the round trips through pcscd to the token, and one triple-DES block.
#pragma once

#include <cstdint>
#include <span>

namespace bench {

using Secret = std::span<const std::uint8_t>;

// Each returns true when every call succeeded and the token answered as the operation
// expects on a fresh token; false on anything else.
bool FloorGetTriesLeft(const char* reader, std::uint8_t reference, std::uint32_t* count);
bool FloorGetSerialNumber(const char* reader, std::uint8_t* serial /* 7 bytes */);
bool FloorChangeUserPin(const char* reader, Secret currentPin, Secret newPin);
bool FloorUnblockUserPin(const char* reader, Secret adminPassword, Secret newPin);
bool FloorChangeAdminPassword(const char* reader, Secret currentPassword, Secret newPassword);
// The helpdesk unblock with the answer at hand at once: the serial, the challenge answered,
// the counter reset, the new PIN.
bool FloorUnblockUserPinRemote(const char* reader, Secret adminPassword, Secret newPin);

}  // namespace bench
