// Token operations: one per user action. Each opens its own PC/SC context, connection and
// transaction, runs its commands and closes everything before it returns. They are not
// re-entrant: LastStatusWord and SharedPcscContext are process-wide.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "card/card.h"

// A secret as the token receives it: counted bytes, zero bytes inside included.
using SecretView = std::span<const std::uint8_t>;

using SerialNumber = std::array<std::uint8_t, kSerialNumberLength>;

// selector 0: the user PIN; any other value: the administrator password.
TokenStatus OpGetTriesLeft(std::string_view readerName, int selector, std::uint32_t* count);
TokenStatus OpGetSerialNumber(std::string_view readerName, SerialNumber* serial);

TokenStatus OpChangeUserPin(std::string_view readerName, SecretView currentPin, SecretView newPin);
// An empty newPin resets the retry counter only.
TokenStatus OpUnblockUserPin(std::string_view readerName, SecretView adminPassword,
                             SecretView newPin);
TokenStatus OpChangeAdminPassword(std::string_view readerName, SecretView currentPassword,
                                  SecretView newPassword);
