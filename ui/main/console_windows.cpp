#include <windows.h>

#include <cstdio>

#include "ui/main/console.h"

namespace ui {

namespace {

bool Usable(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void UseParentConsole() {
    const bool out = Usable(STD_OUTPUT_HANDLE);
    const bool err = Usable(STD_ERROR_HANDLE);
    if (out && err) return;                             // a pipe, a file, or a console given to us
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from no console
    // The C streams were set up without a console: they are pointed at it now.
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace ui
