// winscard's W calls, with UTF-8 on our side of them: UTF-16 names from the service are
// converted to UTF-8, and ours to UTF-16 on the way in. Nothing here goes through the ANSI
// code page.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "card/pcsc.h"

namespace {

// UTF-16 to UTF-8; false when memory ran out. The service's names are well-formed UTF-16.
bool ToUtf8(std::wstring_view wide, std::string& utf8) {
    utf8.clear();
    if (wide.empty()) return true;
    const int units = static_cast<int>(wide.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    try {
        utf8.resize(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), bytes, nullptr, nullptr);
    return true;
}

// A NUL-terminated UTF-8 reader name to UTF-16, with the PC/SC result of the call it is for:
// bytes that are no UTF-8 name no reader there is.
LONG ToUtf16(const char* utf8, std::wstring& wide) {
    wide.clear();
    if (utf8 == nullptr || *utf8 == '\0') return SCARD_S_SUCCESS;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (units <= 0) return SCARD_E_UNKNOWN_READER;
    try {
        wide.resize(static_cast<std::size_t>(units));
    } catch (const std::bad_alloc&) {
        return SCARD_E_NO_MEMORY;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), units);
    wide.pop_back();  // the terminator, which the string keeps anyway
    return SCARD_S_SUCCESS;
}

}  // namespace

LONG PcscListReaders(SCARDCONTEXT context, std::string& names) {
    names.clear();
    wchar_t* multi = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    LONG rv = SCardListReadersW(context, nullptr, reinterpret_cast<wchar_t*>(&multi), &length);
    if (rv != SCARD_S_SUCCESS || multi == nullptr) return rv;
    // The NULs between the names and at the end convert as they are.
    if (!ToUtf8({multi, length}, names)) rv = SCARD_E_NO_MEMORY;
    const LONG freed = SCardFreeMemory(context, multi);
    return rv != SCARD_S_SUCCESS ? rv : freed;
}

LONG PcscConnect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) {
    std::wstring name;
    if (const LONG rv = ToUtf16(reader, name); rv != SCARD_S_SUCCESS) return rv;
    return SCardConnectW(context, name.c_str(), shareMode, protocols, card, activeProtocol);
}

LONG PcscStatus(SCARDHANDLE card, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength) {
    return SCardStatusW(card, nullptr, nullptr, state, protocol, atr, atrLength);
}

LONG PcscGetStatusChange(SCARDCONTEXT context, DWORD timeout, PcscReaderState* states,
                         DWORD count) {
    if (states == nullptr && count != 0) return SCARD_E_INVALID_PARAMETER;
    std::vector<std::wstring> names;
    std::vector<SCARD_READERSTATEW> wide;
    try {
        names.resize(count);
        wide.resize(count);
    } catch (const std::bad_alloc&) {
        return SCARD_E_NO_MEMORY;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (const LONG rv = ToUtf16(states[i].szReader, names[i]); rv != SCARD_S_SUCCESS) {
            return rv;
        }
        wide[i].szReader = names[i].c_str();
        wide[i].pvUserData = states[i].pvUserData;
        wide[i].dwCurrentState = states[i].dwCurrentState;
        wide[i].dwEventState = states[i].dwEventState;
    }
    const LONG rv = SCardGetStatusChangeW(context, timeout, wide.data(), count);
    // As the service leaves them, whatever the result: a failed call may have told which
    // reader it did not know.
    for (DWORD i = 0; i < count; ++i) {
        states[i].dwEventState = wide[i].dwEventState;
        states[i].cbAtr = wide[i].cbAtr;
        std::copy(std::begin(wide[i].rgbAtr), std::end(wide[i].rgbAtr), states[i].rgbAtr);
    }
    return rv;
}
