// The terminal on Windows: the console's input mode for the echo, a console control handler
// that gives the echo back, for good, on Ctrl-C, Ctrl-Break and closing. Keys are read as
// UTF-16 and handed on as UTF-8, so a Cyrillic secret arrives alike whatever the console's code
// page; redirected input is taken as the bytes it is (UTF-8, like on Linux). The arguments,
// too, come as UTF-16.
// clang-format off
#include <fcntl.h>  // _O_BINARY
#include <io.h>
#include <windows.h>
#include <shellapi.h>  // after windows.h, which it needs
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "cli/secrets.h"
#include "cli/terminal.h"
#include "secrets/secure_memory.h"

namespace cli {

namespace {

constexpr wchar_t kEndOfInput = 0x1A;  // Ctrl-Z, the console's end of input at a line's start

HANDLE Handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool IsConsole(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The input mode to give back should the process be interrupted while echo is off. The
// handler runs on a thread of its own while the prompt's thread goes on: each switches the
// echo only under `echoLock`, and once the handler has given the echo back the prompt never
// takes it away again, since the process is about to end with the echo as the user left it.
std::mutex echoLock;
bool silenced = false;     // under echoLock: the prompt took the echo away
bool echoIsFinal = false;  // under echoLock: the handler gave it back for good
DWORD savedMode = 0;       // under echoLock

BOOL WINAPI EchoBackOnInterrupt(DWORD) {
    {
        std::lock_guard lock(echoLock);
        if (silenced) SetConsoleMode(Handle(0), savedMode);
        silenced = false;
        echoIsFinal = true;
    }
    return FALSE;  // the next handler, in the end the default one, takes its usual effect
}

// Takes the echo away for a prompt; false once the handler has given it back for good.
bool Silence(HANDLE input, DWORD saved) {
    std::lock_guard lock(echoLock);
    if (echoIsFinal) return false;
    savedMode = saved;
    silenced = true;
    SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                              ENABLE_PROCESSED_INPUT);
    return true;
}

void GiveEchoBack(HANDLE input) {
    std::lock_guard lock(echoLock);
    if (silenced) SetConsoleMode(input, savedMode);
    silenced = false;
}

std::size_t PutCodePoint(char* to, char32_t c) {
    if (c < 0x80) {
        to[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        to[0] = static_cast<char>(0xC0 | (c >> 6));
        to[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        to[0] = static_cast<char>(0xE0 | (c >> 12));
        to[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    to[0] = static_cast<char>(0xF0 | (c >> 18));
    to[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    to[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    to[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

bool IsHigh(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether the console's next key begins a line (where Ctrl-Z ends the input).
bool atLineStart = true;

// Keys from the console, one UTF-16 unit at a time so that nothing beyond the line is taken,
// up to and including its end of line. A lone surrogate becomes a byte that is no UTF-8,
// which the decoder then refuses.
std::ptrdiff_t ReadConsoleKeys(HANDLE input, char* buffer, std::size_t size, bool& interrupted) {
    std::size_t n = 0;
    auto next = [&](wchar_t& unit) -> int {  // 1 a unit, 0 interrupted, -1 failed
        DWORD count = 0;
        if (!ReadConsoleW(input, &unit, 1, &count, nullptr)) return -1;
        return count == 1 ? 1 : 0;
    };
    while (size - n >= 4) {  // room for the longest character
        wchar_t unit = 0;
        int got = next(unit);
        if (got == 1 && IsHigh(unit)) {
            const wchar_t high = unit;
            got = next(unit);
            if (got == 1 && IsLow(unit)) {
                n += PutCodePoint(buffer + n, 0x10000 + ((char32_t(high) - 0xD800) << 10) +
                                                  (char32_t(unit) - 0xDC00));
                atLineStart = false;
                continue;
            }
            buffer[n++] = '\xFF';
        }
        if (got == 0) {
            SecureWipe(buffer, n);
            interrupted = true;  // Ctrl-C or Ctrl-Break ended the read
            return -1;
        }
        if (got < 0) return n > 0 ? static_cast<std::ptrdiff_t>(n) : -1;
        if (atLineStart && unit == kEndOfInput && n == 0) {
            // The rest of the line (its CR LF) goes too.
            while (next(unit) == 1 && unit != L'\n') {
            }
            return 0;
        }
        if (IsLow(unit)) {
            buffer[n++] = '\xFF';
        } else {
            n += PutCodePoint(buffer + n, unit);
        }
        atLineStart = unit == L'\n';
        if (atLineStart) break;
    }
    return static_cast<std::ptrdiff_t>(n);
}

// UTF-8 as UTF-16 to a console; false when `handle` is none.
bool WriteConsoleText(HANDLE handle, std::string_view text) {
    DWORD mode = 0;
    if (!IsConsole(handle, mode)) return false;
    const int length = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (units <= 0) return length == 0;
    auto* wide =
        static_cast<wchar_t*>(std::calloc(static_cast<std::size_t>(units), sizeof(wchar_t)));
    if (wide == nullptr) return false;
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide, units);
    DWORD written = 0;
    const bool ok = WriteConsoleW(handle, wide, static_cast<DWORD>(units), &written, nullptr) &&
                    written == static_cast<DWORD>(units);
    std::free(wide);
    return ok;
}

UINT outputCodePage = 0;
void RestoreOutputCodePage() { SetConsoleOutputCP(outputCodePage); }

}  // namespace

std::ptrdiff_t ReadSome(int fd, char* buffer, std::size_t size, bool& interrupted) {
    interrupted = false;
    const HANDLE input = Handle(fd);
    DWORD mode = 0;
    if (IsConsole(input, mode)) return ReadConsoleKeys(input, buffer, size, interrupted);
    if (input == INVALID_HANDLE_VALUE) return -1;
    DWORD count = 0;
    if (!ReadFile(input, buffer, static_cast<DWORD>(size), &count, nullptr)) {
        // The writing end of a pipe closed: the end of the input.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(count);
}

namespace {

std::atomic<const char*> interruptText{nullptr};

BOOL WINAPI SayAndEnd(DWORD) {
    if (const char* text = interruptText.load()) WriteText(stderr, text);
    return FALSE;  // the default handler ends the process, as it would have
}

}  // namespace

void SayWhenInterrupted(const char* text) {
    const bool was = interruptText.exchange(text) != nullptr;
    if (text != nullptr && !was) SetConsoleCtrlHandler(SayAndEnd, TRUE);
    if (text == nullptr && was) SetConsoleCtrlHandler(SayAndEnd, FALSE);
}

namespace {

std::atomic<bool> noted{false};

BOOL WINAPI Note(DWORD) {
    noted = true;
    return TRUE;  // taken: the program lets the token go, then ends
}

}  // namespace

InterruptNote::InterruptNote() { SetConsoleCtrlHandler(Note, TRUE); }

InterruptNote::~InterruptNote() { SetConsoleCtrlHandler(Note, FALSE); }

bool InterruptNote::Noted() { return noted.load(); }

void InterruptNote::EndAsInterrupted() {
    std::fflush(nullptr);
    // What the console's default handler ends a program with on Ctrl-C.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return IsConsole(Handle(0), mode);
}

bool PipedInputMayBeMangled() { return GetFileType(Handle(0)) == FILE_TYPE_PIPE; }

void WritePromptText(const char* text) { WriteText(stderr, text); }

EchoOff::EchoOff() {
    const HANDLE input = Handle(0);
    DWORD saved = 0;
    if (!IsConsole(input, saved)) return;
    SetConsoleCtrlHandler(EchoBackOnInterrupt, TRUE);
    // What was typed before the prompt showed is not taken for the secret.
    FlushConsoleInputBuffer(input);
    atLineStart = true;
    if (!Silence(input, saved)) {
        // An interrupt is ending the process: no further prompt, and no echo taken.
        SetConsoleCtrlHandler(EchoBackOnInterrupt, FALSE);
        return;
    }
    held_ = true;
}

EchoOff::~EchoOff() {
    if (!held_) return;
    GiveEchoBack(Handle(0));
    SetConsoleCtrlHandler(EchoBackOnInterrupt, FALSE);
}

// A Ctrl-C or Ctrl-Break shows as a read broken off; the handler notes nothing more.
bool EchoOff::Interrupted() const { return false; }

// The handlers have ended the process already, unless one of them took the interrupt.
void ActOnInterruptedPrompt() {}

void StandardOutputAsBytes() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool WriteText(std::FILE* stream, std::string_view text) {
    if (std::fflush(stream) != 0) return false;
    DWORD mode = 0;
    const HANDLE handle = Handle(_fileno(stream));
    if (IsConsole(handle, mode)) return WriteConsoleText(handle, text);
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, '\0');
        if (bytes > 0) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), bytes, nullptr, nullptr);
        }
        argument.pop_back();  // the terminator
        arguments.push_back(std::move(argument));
    }
    LocalFree(wide);
    return arguments;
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
