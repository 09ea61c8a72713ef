// A descheduled tool, for the race test: preloaded into tirva-token (LD_PRELOAD), or linked
// into a test program, it pauses right after each SCardEndTransaction returns, as a loaded
// machine may pause a program between the end of its transaction and its disconnect; and, if
// asked, right before it too.
//
//   TIRVA_PAUSE_AFTER_END_MS   the pause after (default 150)
//   TIRVA_PAUSE_BEFORE_END_MS  the pause before (default 0)
#include <dlfcn.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void Pause(const char* variable, long fallback) {
    const char* text = std::getenv(variable);
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : fallback;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    using End = LONG (*)(SCARDHANDLE, DWORD);
    static const auto real = reinterpret_cast<End>(dlsym(RTLD_NEXT, "SCardEndTransaction"));
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    Pause("TIRVA_PAUSE_BEFORE_END_MS", 0);
    const LONG rv = real(card, disposition);
    Pause("TIRVA_PAUSE_AFTER_END_MS", 150);
    return rv;
}
