// Reading secrets: from the terminal without echo, or from standard input one per line. A
// secret never passes through the command line, the environment or a growing buffer.
#pragma once

#include "card/secret.h"

namespace cli {

enum class ReadResult {
    Ok,
    Ended,           // end of input (Ctrl-D at the prompt) before a line came
    TooLong,         // a line longer than any PIN or password could be
    NotWindows1251,  // not UTF-8, or a character that Windows-1251 lacks
};

// True when standard input is a terminal that can be asked without echo.
bool StandardInputIsTerminal();

// Prints `prompt` on standard error and reads one line from the terminal with echo off; the
// terminal's settings come back on every way out, a signal included.
ReadResult PromptSecret(const char* prompt, SecretBytes& out);
// Reads the next line of standard input (its end of line, LF or CR LF, dropped).
ReadResult ReadSecretLine(SecretBytes& out);

}  // namespace cli
