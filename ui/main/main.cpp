#include "secrets/secure_memory.h"
#include "ui/main/app.h"

int main(int argc, char** argv) {
    // Before anything else exists: no core file and no debugger may see a typed secret. When
    // pages cannot be locked the window still works; its secrets are wiped all the same.
    ProtectProcess();
    if (const std::optional<int> status = AnswerInfoOptions(argc, argv)) return *status;
    CUnblockPKCS11App app(argc, argv);
    app.InitInstance();
    return 0;
}
