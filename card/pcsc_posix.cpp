// pcsc-lite: names are UTF-8 already, so the calls are pcsc-lite's own.
#include <new>

#include "card/pcsc.h"

LONG PcscListReaders(SCARDCONTEXT context, std::string& names) {
    names.clear();
    char* multi = nullptr;
    // With this value the library allocates the list itself and stores its address through the
    // second-last argument, hence the cast of &multi; `length` then receives the real size.
    DWORD length = SCARD_AUTOALLOCATE;
    LONG rv = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&multi), &length);
    if (rv != SCARD_S_SUCCESS || multi == nullptr) return rv;
    try {
        // The length is needed because NULs separate the names: from "A\0B\0\0", 5 characters, a
        // plain C-string copy would keep only "A".
        names.assign(multi, length);
    } catch (const std::bad_alloc&) {
        // Caught here so that the list is still freed below.
        rv = SCARD_E_NO_MEMORY;
    }
    const LONG freed = SCardFreeMemory(context, multi);
    // An earlier failure outranks the result of freeing.
    return rv != SCARD_S_SUCCESS ? rv : freed;
}

LONG PcscConnect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) {
    return SCardConnect(context, reader, shareMode, protocols, card, activeProtocol);
}

LONG PcscStatus(SCARDHANDLE card, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength) {
    return SCardStatus(card, nullptr, nullptr, state, protocol, atr, atrLength);
}

LONG PcscGetStatusChange(SCARDCONTEXT context, DWORD timeout, PcscReaderState* states,
                         DWORD count) {
    return SCardGetStatusChange(context, timeout, states, count);
}
