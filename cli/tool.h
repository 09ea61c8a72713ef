// tirva-token: the command-line companion of the desktop program. It runs the same token
// operations, applies the credential dialog's rules with its messages and reports the
// window's texts.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Exit statuses besides 0 and the TokenStatus codes 1 to 12, by their <sysexits.h> names and
// values (spelt out here: Windows has no such header, so it must not be included as well), and
// one of the tool's own.
inline constexpr int EX_USAGE = 64;    // a bad command line, or no one reader to work on;
                                       // nothing was done
inline constexpr int EX_DATAERR = 65;  // the secrets given were refused; nothing was sent
inline constexpr int EX_IOERR = 74;    // the result could not be written
// A changing command was sent and no answer came: the token may have changed. The CLI's own
// status; the card layer's result codes keep their meanings.
inline constexpr int kExitMayHaveChanged = 13;
// Another program kept the token past the wait, so nothing was sent: any command, read or change.
inline constexpr int kExitInUse = 14;

// `arguments` in UTF-8, the program's name first (cli::CommandLineArguments).
int Main(const std::vector<std::string>& arguments);

}  // namespace cli
