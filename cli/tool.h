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

}  // namespace cli
