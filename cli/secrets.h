// Reading secrets: from the terminal without echo, or from standard input one per line. A
// secret never passes through the command line, the environment or a growing buffer.
#pragma once

#include <cstddef>
#include <span>

#include "secrets/secret.h"

namespace cli {

enum class ReadResult {
    Ok,
    Ended,           // end of input (Ctrl-D at the prompt) before a line came
    TooLong,         // a line longer than any PIN or password could be
    NotWindows1251,  // not UTF-8, or a character that Windows-1251 lacks
    Control,         // a control character (NUL, tab, escape, ...): no key types it
};

// How a line read is taken: as a PIN or password the token receives (DecodeSecret), or as
// the UTF-8 bytes typed (a master secret), only a byte order mark before it and a CR at its
// end dropped.
enum class LineForm { Secret, Utf8 };

// How often a refused entry (a secret, a code) is asked for on a terminal.
inline constexpr int kTerminalAttempts = 3;

// The longest line taken, in bytes: generously above 16 Cyrillic letters in UTF-8.
inline constexpr std::size_t kLineCapacity = 1024;

// One line as read (its LF already dropped) in the form the token receives: UTF-8 decoded,
// then the credential rule for characters (rules/rules.h: a CR at its end dropped, control
// characters refused, Windows-1251). `out` is empty unless Ok.
ReadResult DecodeSecret(std::span<const char> line, SecretBytes& out);

// Lines of a descriptor, read a block at a time into locked memory (secrets/secure_memory.h);
// what a block holds beyond the line waits there for the next call. A line is given up as
// soon as it passes kLineCapacity, without reading on to its end. Wiped when destroyed.
class LineReader {
public:
    explicit LineReader(int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, decoded by DecodeSecret. A read that a signal interrupts is retried
    // unless `interruptible`; then Ended comes back and `interrupted()` is true.
    ReadResult Next(SecretBytes& out, bool interruptible = false, LineForm form = LineForm::Secret);
    bool interrupted() const { return interrupted_; }

private:
    struct Storage;
    int fd_;
    Storage* storage_;
    bool interrupted_ = false;
};

// True when standard input is a terminal that can be asked without echo.
bool StandardInputIsTerminal();
// Whether text piped into standard input may have reached it with characters replaced by "?"
// on the way: Windows' PowerShell encodes what it pipes to a program in $OutputEncoding, ASCII
// unless set. False wherever pipes carry bytes as they are.
bool PipedInputMayBeMangled();

// Prints `prompt` on standard error and reads one line from the terminal with echo off; the
// terminal's settings come back on every way out, a signal included.
ReadResult PromptSecret(const char* prompt, SecretBytes& out, LineForm form = LineForm::Secret);
// Reads the next line of standard input (its end of line, LF or CR LF, dropped).
ReadResult ReadSecretLine(SecretBytes& out, LineForm form = LineForm::Secret);

}  // namespace cli
