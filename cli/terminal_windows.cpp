// The terminal on Windows: the console's input mode for the echo, a console control handler
// that gives the echo back on Ctrl-C, Ctrl-Break and closing. Keys are read as UTF-16 and
// handed on as UTF-8, so a Cyrillic secret arrives alike whatever the console's code page;
// redirected input is taken as the bytes it is (UTF-8, like on Linux).
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cli/secrets.h"
#include "cli/terminal.h"

namespace cli {

namespace {

constexpr wchar_t kEndOfInput = 0x1A;  // Ctrl-Z, the console's end of input

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool IsConsole(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The input mode to give back should the process be interrupted while echo is off.
std::atomic<bool> silenced{false};
std::atomic<DWORD> savedMode{0};

BOOL WINAPI Interrupted(DWORD) {
    if (silenced.exchange(false)) SetConsoleMode(Input(), savedMode.load());
    return FALSE;  // the next handler, in the end the default one, takes its usual effect
}

void AddCodePoint(LineBuffer& line, char32_t c) {
    if (c < 0x80) {
        line.Add(static_cast<char>(c));
    } else if (c < 0x800) {
        line.Add(static_cast<char>(0xC0 | (c >> 6)));
        line.Add(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        line.Add(static_cast<char>(0xE0 | (c >> 12)));
        line.Add(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        line.Add(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        line.Add(static_cast<char>(0xF0 | (c >> 18)));
        line.Add(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        line.Add(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        line.Add(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One line from the console, one UTF-16 unit at a time so that nothing beyond it is taken.
// A lone surrogate becomes a byte that is no UTF-8, which the decoder then refuses.
enum class LineEnd { Line, End, Interrupted };

LineEnd ReadConsoleLine(HANDLE input, LineBuffer& line) {
    wchar_t high = 0;
    bool first = true;
    for (;;) {
        wchar_t unit = 0;
        DWORD count = 0;
        if (!ReadConsoleW(input, &unit, 1, &count, nullptr)) return LineEnd::End;
        if (count == 0) return LineEnd::Interrupted;  // Ctrl-C or Ctrl-Break ended the read
        if (first && unit == kEndOfInput) {
            // The rest of the line (its CR LF) goes too.
            while (ReadConsoleW(input, &unit, 1, &count, nullptr) && count == 1 && unit != L'\n') {
            }
            return LineEnd::End;
        }
        first = false;
        if (high != 0 && (unit < 0xDC00 || unit > 0xDFFF)) {
            line.Add('\xFF');
            high = 0;
        }
        if (unit == L'\n') break;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high == 0) {
                line.Add('\xFF');
            } else {
                AddCodePoint(
                    line, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00));
                high = 0;
            }
        } else {
            AddCodePoint(line, unit);
        }
    }
    if (!line.overflow && line.size > 0 && line.bytes[line.size - 1] == '\r') --line.size;
    return LineEnd::Line;
}

// Redirected input, one byte at a time.
LineEnd ReadFileLine(HANDLE input, LineBuffer& line) {
    for (;;) {
        char c = 0;
        DWORD count = 0;
        if (!ReadFile(input, &c, 1, &count, nullptr) || count == 0) {
            return line.size > 0 || line.overflow ? LineEnd::Line : LineEnd::End;
        }
        if (c == '\n') break;
        line.Add(c);
    }
    if (!line.overflow && line.size > 0 && line.bytes[line.size - 1] == '\r') --line.size;
    return LineEnd::Line;
}

// Standard error as UTF-16 on a console, the UTF-8 bytes elsewhere.
void WriteError(const char* text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    const int length = static_cast<int>(std::strlen(text));
    DWORD mode = 0;
    if (IsConsole(error, mode)) {
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
        if (units > 0) {
            auto* wide = static_cast<wchar_t*>(
                std::calloc(static_cast<std::size_t>(units), sizeof(wchar_t)));
            if (wide != nullptr) {
                MultiByteToWideChar(CP_UTF8, 0, text, length, wide, units);
                DWORD written = 0;
                WriteConsoleW(error, wide, static_cast<DWORD>(units), &written, nullptr);
                std::free(wide);
                return;
            }
        }
    }
    DWORD written = 0;
    WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr);
}

UINT outputCodePage = 0;
void RestoreOutputCodePage() { SetConsoleOutputCP(outputCodePage); }

}  // namespace

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return IsConsole(Input(), mode);
}

bool ReadInputLine(LineBuffer& line) {
    const HANDLE input = Input();
    DWORD mode = 0;
    LineEnd end;
    do {
        end = IsConsole(input, mode) ? ReadConsoleLine(input, line) : ReadFileLine(input, line);
    } while (end == LineEnd::Interrupted);
    return end == LineEnd::Line;
}

bool ReadTerminalLine(const char* prompt, LineBuffer& line) {
    const HANDLE input = Input();
    for (;;) {
        DWORD saved = 0;
        if (!IsConsole(input, saved)) return false;
        savedMode = saved;
        silenced = true;
        SetConsoleCtrlHandler(Interrupted, TRUE);
        // What was typed before the prompt showed is not taken for the secret.
        FlushConsoleInputBuffer(input);
        SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                  ENABLE_PROCESSED_INPUT);
        WriteError(prompt);
        const LineEnd end = ReadConsoleLine(input, line);
        if (silenced.exchange(false)) SetConsoleMode(input, saved);
        SetConsoleCtrlHandler(Interrupted, FALSE);
        WriteError("\n");  // the Enter that was not echoed

        if (end == LineEnd::Interrupted) {
            // The handlers end the process unless one of them took the interrupt: ask again.
            line.Clear();
            continue;
        }
        return end == LineEnd::Line;
    }
}

void PrepareTerminal() {
    // Output is UTF-8 throughout; the console shows it as such once told so, and is given
    // its own code page back at exit.
    outputCodePage = GetConsoleOutputCP();  // 0 without a console
    if (outputCodePage != 0 && outputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        std::atexit(RestoreOutputCodePage);
    }
}

}  // namespace cli
