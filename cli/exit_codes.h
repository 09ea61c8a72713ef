// tirva-token's exit statuses besides 0 and the TokenStatus codes 1 to 12 (ExitCode in parts.h
// maps those). Here on their own, so that the commands that return them do not include the
// dispatcher that calls them.
#pragma once

#include "rules/outcome.h"

namespace cli {

// By their <sysexits.h> names and values (spelt out here: Windows has no such header, so it
// must not be included as well).
inline constexpr int EX_USAGE = 64;    // a bad command line, or no one reader to work on;
                                       // nothing was done
inline constexpr int EX_DATAERR = 65;  // the secrets given were refused; nothing was sent
inline constexpr int EX_IOERR = 74;    // the result could not be written
// A changing command was sent and no answer came: the token may have changed. The CLI's own
// status; the card layer's result codes keep their meanings.
inline constexpr int kExitMayHaveChanged = 13;
// Another program kept the token past the wait, so nothing was sent: any command, read or change.
inline constexpr int kExitInUse = outcome::kInUseCode;
// The HSM holding the master key failed at a step (JSON hsmStep); nothing was sent to the token.
// Never 11 or 12: their texts speak of the token's PIN, not of the HSM's.
inline constexpr int kExitHsmFailed = 15;

}  // namespace cli
