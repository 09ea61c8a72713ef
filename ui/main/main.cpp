#include "ui/main/app.h"

int main(int argc, char** argv) {
    CUnblockPKCS11App app(argc, argv);
    app.InitInstance();
    return 0;
}
