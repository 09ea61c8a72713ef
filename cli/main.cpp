#include <cstdio>

#include "card/secure_memory.h"
#include "cli/terminal.h"
#include "cli/tool.h"

int main(int argc, char** argv) {
    cli::PrepareTerminal();
    if (!ProtectProcess()) {
        cli::WriteText(
            stderr,
            "tirva-token: память для ПИН и паролей не закреплена в ОЗУ (RLIMIT_MEMLOCK); "
            "они могут попасть в файл подкачки.\n");
    }
    return cli::Main(argc, argv);
}
