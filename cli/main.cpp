#include "cli/terminal.h"
#include "cli/tool.h"
#include "secrets/secure_memory.h"

int main(int argc, char** argv) {
    cli::PrepareTerminal();
    // The locked heap comes with the first secret; whether it could be locked is said right
    // before one is read, not on every run.
    ProtectProcess();
    const std::vector<std::string> arguments = cli::CommandLineArguments(argc, argv);
    cli::HideChallengeCode(argc, argv);
    return cli::Main(arguments);
}
