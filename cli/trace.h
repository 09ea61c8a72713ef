// --trace: every command and response APDU on standard error, for support. The data of a
// command that carries a secret or the proof of one is shown only by its length, and so is
// the token's challenge: with the proof that answers it, it would let a password be guessed
// offline.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "card/card.h"

namespace cli {

// "> " and the command in hex. VERIFY, CHANGE REFERENCE DATA, EXTERNAL AUTHENTICATE and
// RESET RETRY COUNTER keep their header and Lc; what follows becomes "[n bytes hidden]".
std::string FormatCommand(std::span<const std::uint8_t> command);
// "< " and the response in hex; when the exchange failed, its PC/SC code instead. `hidden`
// (the token's challenge) shows the data only by its length, the status word as it is.
std::string FormatResponse(std::span<const std::uint8_t> response, PcscCode result,
                           bool hidden = false);

// Sets the card session's trace hook to print both lines to standard error.
void TraceToStandardError();

}  // namespace cli
