#include <csignal>
#include <cstdio>

#include "card/secure_memory.h"
#include "cli/tool.h"

int main(int argc, char** argv) {
    if (!ProtectProcess()) {
        std::fputs(
            "tirva-token: память для ПИН и паролей не закреплена в ОЗУ (RLIMIT_MEMLOCK); "
            "они могут попасть в файл подкачки.\n",
            stderr);
    }
    // A reader that went away is a failed write, reported with exit status 74, rather than
    // a death half-way through an operation that may already have changed the token.
    std::signal(SIGPIPE, SIG_IGN);
    return cli::Main(argc, argv);
}
