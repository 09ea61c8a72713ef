// The platform's PC/SC header, and the few calls that carry a reader's name, under names of
// our own that take and give names in UTF-8 on every platform. pcsc-lite's names are UTF-8
// already (card/pcsc_posix.cpp). Windows has each such call twice: A, in the system's ANSI
// code page (1251 on a Russian Windows; a name in any other script comes back as question
// marks and cannot be found again), and W, in UTF-16; the Windows build calls the W forms and
// converts here (card/pcsc_windows.cpp), where the original called the A forms. The
// attribute numbers come from winscard.h on Windows and reader.h on pcsc-lite. Widths differ
// too: pcsc-lite's LONG and DWORD are 64 bits on x86-64, Windows' 32 bits; card.h compares
// codes as 32-bit values.
#pragma once

#include <winscard.h>

#include <string>

#ifndef _WIN32
#include <reader.h>
#endif

// A reader's state for PcscGetStatusChange: szReader is UTF-8.
#ifdef _WIN32
using PcscReaderState = SCARD_READERSTATEA;
#else
using PcscReaderState = SCARD_READERSTATE;
#endif

// SCardListReaders of every group into `names`: the multi-string as the service reported it,
// within the length it reported, in UTF-8. The service's allocation is freed here; when only
// that fails, its code comes back with the names.
LONG PcscListReaders(SCARDCONTEXT context, std::string& names);
LONG PcscConnect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol);
// SCardStatus without the reader's names: the state, the protocol and the ATR.
LONG PcscStatus(SCARDHANDLE card, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength);
LONG PcscGetStatusChange(SCARDCONTEXT context, DWORD timeout, PcscReaderState* states, DWORD count);

// Windows stops its smart-card service when the last reader is unplugged and starts it again
// with the next one (Windows 8 and later), so there a service that does not answer is an
// ordinary machine with no reader. pcscd runs whether readers are plugged in or not: without
// it, the set-up is at fault.
#ifdef _WIN32
inline constexpr bool kPcscServiceStopsWithoutReaders = true;
#else
inline constexpr bool kPcscServiceStopsWithoutReaders = false;
#endif
