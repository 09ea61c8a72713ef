// The platform's PC/SC header under one set of names. Windows has each call that takes a
// string twice, A (narrow) and W (wide), and its generic name follows UNICODE, which Qt's
// build defines; the code calls the A names, which on pcsc-lite (narrow only, no suffix) are
// mapped here. The attribute numbers come from winscard.h on Windows and reader.h on
// pcsc-lite. Widths differ too: pcsc-lite's LONG and DWORD are 64 bits on x86-64, Windows'
// 32 bits; card.h compares codes as 32-bit values.
#pragma once

#include <winscard.h>

#ifndef _WIN32
#include <reader.h>

#define SCardListReadersA SCardListReaders
#define SCardConnectA SCardConnect
#define SCardStatusA SCardStatus
#define SCardGetStatusChangeA SCardGetStatusChange
#define SCARD_READERSTATEA SCARD_READERSTATE
#endif
