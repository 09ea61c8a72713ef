// tirva-token: the command-line companion of the desktop program. It runs the same token
// operations, applies the credential dialog's rules with its messages and reports the
// window's texts.
#pragma once

namespace cli {

// Exit statuses besides 0 and the TokenStatus codes 1 to 12.
inline constexpr int kExitUsage = 64;    // a bad command line; nothing was done
inline constexpr int kExitRefused = 65;  // the secrets given were refused; nothing was sent

int Main(int argc, char** argv);

}  // namespace cli
