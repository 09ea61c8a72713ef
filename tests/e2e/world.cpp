/*
 * Waits for a usable card to come to a reader or leave it: opens a PC/SC context of its own, asks
 * pcscd for the state until it matches or the deadline passes, and releases the context again.
 */
#include "world.h"

#include <winscard.h>

#include <algorithm>

namespace e2e {

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the wait is zero; a negative number would turn into a huge one as a
        // DWORD.
        const LONG rv = SCardGetStatusChange(
            context, static_cast<DWORD>(std::max<long>(left.count(), 0)), &state, 1);
        if (rv != SCARD_S_SUCCESS) break;  // SCARD_E_TIMEOUT included
        // SCARD_STATE_MUTE: vpcd has a link but no answer yet; not a usable card.
        const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                             (state.dwEventState & SCARD_STATE_MUTE) == 0;
        if (hasCard == present) {
            reached = true;
            break;
        }
        // Tells pcscd what is known already, so the next call sleeps until that changes.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    SCardReleaseContext(context);
    return reached;
}

}  // namespace e2e
