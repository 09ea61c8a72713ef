// Linked into the benchmark build of the desktop program with the linker's
// --wrap=SCardBeginTransaction: when the benchmark has armed the gate "begin" (probe.h), the
// operation's next transaction waits before it begins until the benchmark has done what it
// needs under it (reset the card), and again after it (pull the token), so that the window's
// operation meets the reconnect budget on the real stack at a moment of the benchmark's
// choosing. Unarmed, the call goes straight through.
#include <winscard.h>

#include "probe.h"

extern "C" LONG __real_SCardBeginTransaction(SCARDHANDLE card);

extern "C" LONG __wrap_SCardBeginTransaction(SCARDHANDLE card) {
    if (!probe::TakeGate("begin")) return __real_SCardBeginTransaction(card);
    probe::PassGate("begin-held", 0);
    const LONG rv = __real_SCardBeginTransaction(card);
    probe::PassGate("begin-returned", rv);
    return rv;
}
