/*
 * A reader driver for the Windows test world: vpcd's own driver, loaded and passed every
 * call, except that it also answers the ATR as SCARD_ATTR_ATR_STRING. vpcd answers only the
 * mandatory TAG_IFD_ATR and refuses the attribute, which pcsc-lite reports as its
 * SCARD_E_UNSUPPORTED_FEATURE, 0x8010001F; Wine passes that number on unchanged, and on
 * Windows it means SCARD_E_UNEXPECTED. Windows' own smart-card service always answers the
 * attribute, so the world answers it too rather than the program learning a Wine quirk.
 *
 * The driver to wrap is $TIRVA_VPCD_DRIVER, else vpcd's usual place.
 */
#include <ifdhandler.h>
#include <reader.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

/* Forwards each IFDH call to a second driver library through a table of function pointers,
   changing one argument in one call and nothing else. The library is opened lazily: whichever
   entry point is called first runs the load through ready(), and later calls reuse its outcome.
   The load is all or nothing, so a library that can't be opened or lacks one entry point makes
   every call here return IFD_COMMUNICATION_ERROR. */
#define INNER_DEFAULT "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"

/* Written only by load() and read only after ready() has returned nonzero. A load that stops
   halfway leaves some pointers set, so a non-null field alone doesn't mean the table is usable. */
static struct {
    RESPONSECODE (*create_by_name)(DWORD, LPSTR);
    RESPONSECODE (*create)(DWORD, DWORD);
    RESPONSECODE (*close)(DWORD);
    RESPONSECODE (*get)(DWORD, DWORD, PDWORD, PUCHAR);
    RESPONSECODE (*set)(DWORD, DWORD, DWORD, PUCHAR);
    RESPONSECODE (*protocol)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR);
    RESPONSECODE (*power)(DWORD, DWORD, PUCHAR, PDWORD);
    RESPONSECODE (*transmit)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD,
                             PSCARD_IO_HEADER);
    RESPONSECODE (*control)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD);
    RESPONSECODE (*presence)(DWORD);
} inner;
static int loaded;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void load(void)
{
    /* A variable set to the empty string counts as unset and gives the default path. */
    const char *path = getenv("TIRVA_VPCD_DRIVER");
    /* RTLD_LOCAL keeps the wrapped driver's IFDH names, the same as those defined here, out of
       global symbol lookup. The handle is never closed, because the pointers in inner need the
       library to stay mapped. */
    void *library = dlopen(path && *path ? path : INNER_DEFAULT, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "vpcd-atr: %s\n", dlerror());
        return;
    }
/* The return leaves load() itself, not just the macro, so the first missing symbol ends the load
   with loaded still 0. Writing through void ** avoids converting an object pointer to a function
   pointer, which ISO C doesn't define. */
#define FIND(field, symbol)                                                                     \
    do {                                                                                       \
        *(void **)&inner.field = dlsym(library, symbol);                                       \
        if (!inner.field) {                                                                    \
            fprintf(stderr, "vpcd-atr: the driver lacks %s\n", symbol);                        \
            return;                                                                            \
        }                                                                                      \
    } while (0)
    FIND(create_by_name, "IFDHCreateChannelByName");
    FIND(create, "IFDHCreateChannel");
    FIND(close, "IFDHCloseChannel");
    FIND(get, "IFDHGetCapabilities");
    FIND(set, "IFDHSetCapabilities");
    FIND(protocol, "IFDHSetProtocolParameters");
    FIND(power, "IFDHPowerICC");
    FIND(transmit, "IFDHTransmitToICC");
    FIND(control, "IFDHControl");
    FIND(presence, "IFDHICCPresence");
#undef FIND
    /* Must stay last: it vouches for all ten pointers. */
    loaded = 1;
}

/* pthread_once makes concurrent first callers wait until load() has finished, so none sees a
   half-filled table. A failed load isn't retried within the process. */
static int ready(void)
{
    pthread_once(&once, load);
    return loaded;
}

RESPONSECODE IFDHCreateChannelByName(DWORD lun, LPSTR device)
{
    return ready() ? inner.create_by_name(lun, device) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCreateChannel(DWORD lun, DWORD channel)
{
    return ready() ? inner.create(lun, channel) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD lun)
{
    return ready() ? inner.close(lun) : IFD_COMMUNICATION_ERROR;
}

/* Only the tag is swapped; length and value go through untouched, so the wrapped driver's own
   handling of the buffer size applies to both tags. */
RESPONSECODE IFDHGetCapabilities(DWORD lun, DWORD tag, PDWORD length, PUCHAR value)
{
    if (!ready())
        return IFD_COMMUNICATION_ERROR;
    return inner.get(lun, tag == SCARD_ATTR_ATR_STRING ? TAG_IFD_ATR : tag, length, value);
}

RESPONSECODE IFDHSetCapabilities(DWORD lun, DWORD tag, DWORD length, PUCHAR value)
{
    return ready() ? inner.set(lun, tag, length, value) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD lun, DWORD protocol, UCHAR flags, UCHAR pts1,
                                       UCHAR pts2, UCHAR pts3)
{
    return ready() ? inner.protocol(lun, protocol, flags, pts1, pts2, pts3)
                   : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHPowerICC(DWORD lun, DWORD action, PUCHAR atr, PDWORD atr_length)
{
    return ready() ? inner.power(lun, action, atr, atr_length) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHTransmitToICC(DWORD lun, SCARD_IO_HEADER send_pci, PUCHAR tx, DWORD tx_length,
                               PUCHAR rx, PDWORD rx_length, PSCARD_IO_HEADER recv_pci)
{
    return ready() ? inner.transmit(lun, send_pci, tx, tx_length, rx, rx_length, recv_pci)
                   : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHControl(DWORD lun, DWORD code, PUCHAR tx, DWORD tx_length, PUCHAR rx,
                         DWORD rx_length, LPDWORD returned)
{
    return ready() ? inner.control(lun, code, tx, tx_length, rx, rx_length, returned)
                   : IFD_COMMUNICATION_ERROR;
}

/* A failed load is reported as a communication error, not as an absent card. */
RESPONSECODE IFDHICCPresence(DWORD lun)
{
    return ready() ? inner.presence(lun) : IFD_COMMUNICATION_ERROR;
}
