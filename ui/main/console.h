// Where --help and --version print. On Windows the window is a GUI program, which gets no
// console: started from one (cmd.exe, PowerShell) with its output not redirected, it prints
// on that console. Elsewhere standard output is always the terminal's or the redirection's.
// One small file per platform implements this.
#pragma once

namespace ui {

// Before anything is printed; leaves a redirected standard output as it is.
void UseParentConsole();

}  // namespace ui
