#include <cstdio>
#include <string>

#include "card/secure_memory.h"
#include "cli/terminal.h"
#include "cli/tool.h"

int main(int argc, char** argv) {
    cli::PrepareTerminal();
    if (!ProtectProcess()) {
        const std::string warning =
            std::string("tirva-token: память для ПИН и паролей не закреплена в ОЗУ (") +
            cli::kLockedMemoryLimit + "); они могут попасть в файл подкачки.\n";
        cli::WriteText(stderr, warning);
    }
    return cli::Main(cli::CommandLineArguments(argc, argv));
}
