// The terminal under the secret prompts, one small file per platform: termios and signals on
// POSIX (terminal_posix.cpp), the console's input mode on Windows (terminal_windows.cpp).
// Besides these, each file defines StandardInputIsTerminal (cli/secrets.h); the prompt itself,
// the same everywhere, is PromptSecret in secrets.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Reads what descriptor `fd` has ready, at most `size` bytes, into `buffer`: the bytes as they
// come, or, from a Windows console, the keys typed as UTF-8 (never a character cut in two).
// Returns the number of bytes, 0 at the end of the input, or -1 when it cannot be read;
// `interrupted` tells a read broken off by a signal or Ctrl-C, which may be retried.
std::ptrdiff_t ReadSome(int fd, char* buffer, std::size_t size, bool& interrupted);

// Writes UTF-8 `text` whole to `stream` (stdout or stderr) and flushes it; false when it did
// not all arrive. A Windows console gets it as UTF-16, so no character is cut between writes
// and shown as two wrong ones, whatever the console's code page.
bool WriteText(std::FILE* stream, std::string_view text);

// Writes a prompt's text (UTF-8) to standard error, whole even while a signal breaks into it.
void WritePromptText(const char* text);

// One prompt's hold on the terminal of standard input, one at a time: its settings saved, a
// guard set against interrupts (POSIX: the signals that stop or end the program are caught,
// so that the settings come back first; Windows: a console control handler that gives the
// echo back for good), the echo off and what was typed before the prompt dropped. Destroyed,
// it gives the settings back, then lifts the guard.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // False when there is no terminal to ask on, or an interrupt is already ending the
    // program: then nothing was changed, and nothing is to be read.
    bool held() const { return held_; }
    // Whether an interrupt came since the echo went off (POSIX: a signal was caught).
    bool Interrupted() const;

private:
    bool held_ = false;
};

// After a prompt that an interrupt broke off has given the terminal back: the interrupt takes
// its usual effect (POSIX: the signal caught is raised again; Ctrl-\ ends the program without
// a core, which would hold what was typed). Returns when the program goes on, continued
// after a stop, or where a handler took the interrupt: then the prompt is asked again.
void ActOnInterruptedPrompt();

// The command line's arguments in UTF-8, the program's name first. Windows hands main its
// arguments in the ANSI code page, which lacks most characters (a reader's Cyrillic name would
// arrive as question marks): there they come from the wide command line instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// While the program waits for a token that another program holds: should the user interrupt
// it (Ctrl-C, or a signal or console event that ends it), `text` is written to standard error
// before the program ends as the interrupt would have it. nullptr: no longer. A signal that
// was ignored when the program started stays ignored. Safe from any thread.
void SayWhenInterrupted(const char* text);

// While a program waits for an answer with the token held: an interrupt (Ctrl-C, a signal or
// console event that would end the program) is only noted while one of these lives, so that
// the program can let the token go first, and then end as the interrupt would have it.
class InterruptNote {
public:
    InterruptNote();
    ~InterruptNote();
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;
    // Whether an interrupt came. Safe from any thread.
    static bool Noted();
    // Ends the program as the interrupt noted would have.
    [[noreturn]] static void EndAsInterrupted();
};

// First thing in main: output as the program means it (UTF-8 on the Windows console; a write
// to a closed pipe is an error to report, not a signal that kills).
void PrepareTerminal();

// Standard output as bytes from here on, line ends as written: CSV's CRLF, which Windows'
// text mode would make CR CR LF. Elsewhere output is bytes already.
void StandardOutputAsBytes();

}  // namespace cli
