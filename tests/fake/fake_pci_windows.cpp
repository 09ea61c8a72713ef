// winscard's protocol control blocks. winscard.h declares them dllimport, so code that names
// them reads their addresses from the import pointers __imp_g_rgSCard*Pci: the fake provides
// those, pointing at blocks of its own.
#include "card/pcsc.h"

namespace {
const SCARD_IO_REQUEST t0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST t1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST rawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}  // namespace

extern "C" {
const SCARD_IO_REQUEST* __imp_g_rgSCardT0Pci = &t0Pci;
const SCARD_IO_REQUEST* __imp_g_rgSCardT1Pci = &t1Pci;
const SCARD_IO_REQUEST* __imp_g_rgSCardRawPci = &rawPci;
}
