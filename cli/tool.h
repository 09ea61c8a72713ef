// tirva-token: the command-line companion of the desktop program. It runs the same token
// operations, applies the credential dialog's rules with its messages and reports the
// window's texts.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_codes.h"  // what Main returns

namespace cli {

// `arguments` in UTF-8, the program's name first (cli::CommandLineArguments).
int Main(const std::vector<std::string>& arguments);

// Once the arguments are copied: a challenge code given after respond is overwritten in the
// process's own command line, which the journal copies into every record's _CMDLINE (and ps
// shows), where the audit record itself never carries a challenge. Every argument after
// "respond" that is not an option becomes asterisks of its length.
void HideChallengeCode(int argc, char** argv);

}  // namespace cli
