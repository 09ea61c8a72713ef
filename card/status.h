// Result codes: what every token operation returns, its text for the user, and the PC/SC
// results they come from. Nothing in card/ throws; every outcome is a TokenStatus.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "card/pcsc.h"
#include "hex/hex.h"  // the status texts' and their callers' hex

enum class TokenStatus : std::int32_t {
    Ok = 0,
    CommandFailed = 1,
    InvalidContext = 2,
    InvalidParameter = 3,
    OutOfMemory = 4,
    StatusWordError = 5,
    Timeout = 6,
    ReaderNotFound = 7,
    BufferTooSmall = 8,
    NoReaders = 9,
    NoService = 10,
    WrongPin = 11,
    PinBlocked = 12,
};

// PC/SC codes are compared as 32-bit values: pcsc-lite's LONG is 64 bits wide on x86-64.
using PcscCode = std::uint32_t;
constexpr PcscCode AsPcscCode(LONG rv) { return static_cast<PcscCode>(rv); }

TokenStatus MapPcscError(PcscCode code);

// The user's text for a result (UTF-8); code 5 shows LastStatusWord as it is now.
std::string TokenResultText(TokenStatus status);
// The same text, code 5 showing `statusWord`: for a result held as a value (ops/ops.h).
std::string TokenResultText(TokenStatus status, std::uint16_t statusWord);
const char* TokenStatusName(TokenStatus status);  // the enumerator's name, for diagnostics

// Status word of the last failing command of the last operation, or 0.
extern std::uint16_t LastStatusWord;

// The one process-wide PC/SC context of the running operation, 0 when none.
extern SCARDCONTEXT SharedPcscContext;
