// The terminal under the secret prompts, one small file per platform: termios and signals on
// POSIX (terminal_posix.cpp), the console's input mode on Windows (terminal_windows.cpp).
// Lines come back as UTF-8 bytes, whatever the platform's terminal speaks.
#pragma once

#include <cstddef>

#include "card/secure_memory.h"

namespace cli {

// Generously above 16 Cyrillic letters in UTF-8; anything longer is no PIN or password.
constexpr std::size_t kLineCapacity = 1024;

// A line as read, wiped on every way out.
struct LineBuffer {
    char bytes[kLineCapacity] = {};
    std::size_t size = 0;
    bool overflow = false;
    ~LineBuffer() { SecureWipe(bytes, sizeof bytes); }
    void Clear() {
        SecureWipe(bytes, sizeof bytes);
        size = 0;
        overflow = false;
    }
    void Add(char c) {
        if (size < kLineCapacity) {
            bytes[size++] = c;
        } else {
            overflow = true;
        }
    }
};

// Reads the next line of standard input, its end of line (LF or CR LF) dropped, taking
// nothing beyond it from the input and leaving no copy in a library buffer. False at the end
// of the input before a line came.
bool ReadInputLine(LineBuffer& line);

// Prints `prompt` on standard error and reads one line from the terminal with echo off; the
// terminal's settings come back on every way out, an interrupt included. False at the end of
// the input (Ctrl-D, Ctrl-Z) before a line came.
bool ReadTerminalLine(const char* prompt, LineBuffer& line);

// First thing in main: makes the terminal show the program's UTF-8 output as such (a no-op
// where terminals speak UTF-8 already).
void PrepareTerminal();

}  // namespace cli
