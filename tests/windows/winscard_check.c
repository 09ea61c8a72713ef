/*
 * Checks the Windows test world from a Windows program's side, through winscard alone: both
 * of vpcd's readers are listed, the token in each answers SCARD_ATTR_ATR_STRING with its
 * ATR (as the world's reader driver makes it) and SCardStatusW with the same, connects with
 * the protocol its ATR offers, and answers SELECT and the serial-number command with the
 * virtual token's bytes.
 *   winscard_check.exe READER EXPECTED-PROTOCOL(0|1) [READER EXPECTED-PROTOCOL]...
 * Prints one line per step; exits 0 only when every step held.
 */
#include <windows.h>
#include <winscard.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what, LONG code)
{
    printf("%s %s (0x%08lX)\n", ok ? "ok" : "FAILED", what, (unsigned long)code);
    if (!ok)
        ++failures;
}

static int listed(const char *readers, DWORD length, const char *reader)
{
    for (const char *p = readers; p < readers + length && *p; p += strlen(p) + 1)
        if (strcmp(p, reader) == 0)
            return 1;
    return 0;
}

/* The virtual token's ATRs, by protocol. */
static const BYTE atr_t0[] = {0x3B, 0x06, 0x54, 0x49, 0x52, 0x56, 0x41, 0x30};
static const BYTE atr_t1[] = {0x3B, 0x86, 0x01, 0x54, 0x49, 0x52, 0x56, 0x41, 0x31, 0xEE};

static LONG exchange(SCARDHANDLE card, DWORD protocol, const BYTE *command, DWORD length,
                     BYTE *answer, DWORD *answer_length)
{
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    return SCardTransmit(card, pci, command, length, NULL, answer, answer_length);
}

static void check_token(SCARDCONTEXT context, const char *reader, int t1)
{
    char what[200];
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnectA(context, reader, SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    snprintf(what, sizeof what, "SCardConnectA \"%s\"", reader);
    check(rc == SCARD_S_SUCCESS, what, rc);
    if (rc != SCARD_S_SUCCESS)
        return;
    snprintf(what, sizeof what, "protocol T=%d", t1);
    check(protocol == (t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0), what, (LONG)protocol);

    BYTE atr[64];
    DWORD atr_length = sizeof atr;
    rc = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atr_length);
    const BYTE *expected = t1 ? atr_t1 : atr_t0;
    const DWORD expected_length = t1 ? sizeof atr_t1 : sizeof atr_t0;
    check(rc == SCARD_S_SUCCESS && atr_length == expected_length &&
              memcmp(atr, expected, expected_length) == 0,
          "SCardGetAttrib SCARD_ATTR_ATR_STRING is the token's ATR", rc);

    /* What the programs fall back on when a driver declines the attribute: the service's
       own SCardStatus, the W form, asked for no names. */
    DWORD state = 0;
    DWORD status_protocol = 0;
    atr_length = sizeof atr;
    rc = SCardStatusW(card, NULL, NULL, &state, &status_protocol, atr, &atr_length);
    check(rc == SCARD_S_SUCCESS && atr_length == expected_length &&
              memcmp(atr, expected, expected_length) == 0 && status_protocol == protocol,
          "SCardStatusW without names gives the token's ATR and protocol", rc);

    static const BYTE select[] = {0x00, 0xA4, 0x04, 0x0C, 0x0C, 'T', 'I', 'R', 'V',
                                  'A',  '_',  'M',  'I',  'N',  'I', 'D', 'R'};
    BYTE answer[258];
    DWORD length = sizeof answer;
    rc = exchange(card, protocol, select, sizeof select, answer, &length);
    check(rc == SCARD_S_SUCCESS && length == 2 && answer[0] == 0x90 && answer[1] == 0x00,
          "SELECT answers 9000", rc);

    static const BYTE serial[] = {0x80, 0xFE, 0x06, 0x00, 0x07};
    static const BYTE serial_number[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    length = sizeof answer;
    rc = exchange(card, protocol, serial, sizeof serial, answer, &length);
    if (rc == SCARD_S_SUCCESS && length == 2 && answer[0] == 0x61) {
        /* T=0 serves the data by GET RESPONSE. */
        const BYTE get_response[] = {0x00, 0xC0, 0x00, 0x00, answer[1]};
        length = sizeof answer;
        rc = exchange(card, protocol, get_response, sizeof get_response, answer, &length);
    }
    check(rc == SCARD_S_SUCCESS && length == 9 && memcmp(answer, serial_number, 7) == 0 &&
              answer[7] == 0x90 && answer[8] == 0x00,
          "the serial number is 12 34 56 78 9A BC DE", rc);

    rc = SCardDisconnect(card, SCARD_LEAVE_CARD);
    check(rc == SCARD_S_SUCCESS, "SCardDisconnect", rc);
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: winscard_check.exe READER 0|1 [READER 0|1]...\n");
        return 2;
    }
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &context);
    check(rc == SCARD_S_SUCCESS, "SCardEstablishContext", rc);
    if (rc != SCARD_S_SUCCESS)
        return 1;

    char readers[1024];
    DWORD length = sizeof readers;
    rc = SCardListReadersA(context, NULL, readers, &length);
    check(rc == SCARD_S_SUCCESS, "SCardListReadersA", rc);
    for (int i = 1; i + 1 < argc; i += 2) {
        char what[200];
        snprintf(what, sizeof what, "\"%s\" is listed", argv[i]);
        check(rc == SCARD_S_SUCCESS && listed(readers, length, argv[i]), what, rc);
        check_token(context, argv[i], strcmp(argv[i + 1], "1") == 0);
    }
    rc = SCardReleaseContext(context);
    check(rc == SCARD_S_SUCCESS, "SCardReleaseContext", rc);
    return failures == 0 ? 0 : 1;
}
