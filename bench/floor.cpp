/*
 * Drives a smart card through bare PC/SC calls, one public function for each token operation. Open
 * connects and begins a transaction, the function then selects the application and sends its
 * commands through Exchange or Command, and Close releases whatever Open obtained. The steps are
 * chained with &&, so the first failure skips the rest but still reaches Close. Link carries the
 * handles and the negotiated protocol between the steps. Only the cipher and its context in
 * Authenticate outlive a call, and they are shared without a lock.
 */
#include "floor.h"

#include <openssl/evp.h>
#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace bench {
namespace {

// Both are offered and the connection settles on one. Link keeps the choice, because the transmit
// header and the length byte of the serial number command depend on it.
constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// A handle still at zero was not obtained and Close skips it, so a Link that failed halfway can be
// closed like any other.
struct Link {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok = true;
};

// The frame's opening calls, in the tool's order: context, connection, the three attributes
// (the ATR from SCardStatus when the driver does not serve it), transaction. An operation that
// presents a secret connects exclusively.
Link Open(const char* reader, DWORD share = SCARD_SHARE_SHARED) {
    Link link;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &link.context) != 0) {
        link.ok = false;
        return link;
    }
    if (SCardConnect(link.context, reader, share, kBothProtocols, &link.card, &link.protocol) !=
        0) {
        link.ok = false;
        return link;
    }
    BYTE atr[33];
    DWORD length = sizeof atr;
    LONG rv = SCardGetAttrib(link.card, SCARD_ATTR_ATR_STRING, atr, &length);
    if (rv == SCARD_E_UNSUPPORTED_FEATURE) {
        DWORD state = 0;
        DWORD protocol = 0;
        // The length is both input and output, so it must hold the buffer's size again before each
        // call.
        length = sizeof atr;
        rv = SCardStatus(link.card, nullptr, nullptr, &state, &protocol, atr, &length);
    }
    BYTE size[4];
    length = sizeof size;
    // The results of these two attributes are ignored: they are asked for the cost of the call,
    // and a driver without them does not fail the operation.
    SCardGetAttrib(link.card, SCARD_ATTR_CURRENT_IFSC, size, &length);
    length = sizeof size;
    SCardGetAttrib(link.card, SCARD_ATTR_CURRENT_IFSD, size, &length);
    // Without an ATR the transaction is not begun, and the link counts as failed.
    link.ok = rv == 0 && SCardBeginTransaction(link.card) == 0;
    return link;
}

// An operation that presented a secret ends its transaction with a reset.
bool Close(Link& link, bool ok, DWORD end = SCARD_LEAVE_CARD) {
    if (link.card != 0) {
        SCardEndTransaction(link.card, end);
        // The card is reset here whatever `end` was, so no selection or verified secret survives
        // into the next operation.
        SCardDisconnect(link.card, SCARD_RESET_CARD);
    }
    if (link.context != 0) SCardReleaseContext(link.context);
    // The caller's verdict passes through unchanged, which lets a function close and return in one
    // statement. An exchange written as the argument runs before the link is closed.
    return ok;
}

// One command; a bare 61xx is completed by one GET RESPONSE with Le at most `capacity`.
// Returns the status word, 0 when PC/SC failed. The data land in `data`.
unsigned Exchange(const Link& link, const BYTE* command, DWORD length, BYTE* data = nullptr,
                  DWORD capacity = 0) {
    const SCARD_IO_REQUEST* pci = link.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // Room for the longest short response: 256 bytes of data and the two status bytes.
    BYTE response[258];
    DWORD received = sizeof response;
    if (SCardTransmit(link.card, pci, command, length, nullptr, response, &received) != 0 ||
        received < 2) {
        return 0;
    }
    // 61 07 asks for 7 bytes. 61 00 means 256, which the cast below turns into the Le byte 0, the
    // coding of 256. A caller's smaller buffer lowers the request.
    if (received == 2 && response[0] == 0x61) {
        DWORD pending = response[1] == 0 ? 256 : response[1];
        if (data != nullptr) pending = std::min(pending, capacity);
        const BYTE getResponse[] = {0x00, 0xC0, 0x00, 0x00, static_cast<BYTE>(pending)};
        received = sizeof response;
        if (SCardTransmit(link.card, pci, getResponse, sizeof getResponse, nullptr, response,
                          &received) != 0 ||
            received < 2) {
            return 0;
        }
    }
    // The status word is not copied: 9 bytes received with a capacity of 7 give 7 bytes of data.
    // Data may be written even when the status is an error, so callers check the result first.
    if (data != nullptr) std::memcpy(data, response, std::min<DWORD>(received - 2, capacity));
    return static_cast<unsigned>(response[received - 2] << 8 | response[received - 1]);
}

bool Select(const Link& link) {
    // The first 0x0C is P2, which asks for no file information in return; the second is the length
    // of the 12-byte name after it.
    static const BYTE kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x0C, 'T', 'I', 'R', 'V',
                                   'A',  '_',  'M',  'I',  'N',  'I', 'D', 'R'};
    return Exchange(link, kSelect, sizeof kSelect) == 0x9000;
}

// Header and data in one buffer, as the card receives them.
unsigned Command(const Link& link, BYTE ins, BYTE p1, BYTE p2, Secret data) {
    // The length field is one byte and the buffer is sized for it, so data must not exceed 255
    // bytes. An 8-byte PIN makes a 13-byte command.
    BYTE command[5 + 255] = {0x00, ins, p1, p2, static_cast<BYTE>(data.size())};
    std::memcpy(command + 5, data.data(), data.size());
    return Exchange(link, command, static_cast<DWORD>(5 + data.size()));
}

// Sets the lowest bit, which DES does not use as key material, so that the count of ones is odd:
// 0x30 has two and becomes 0x31, while 0x31 has three and stays.
BYTE OddParity(BYTE b) { return std::popcount(b) % 2 == 0 ? static_cast<BYTE>(b ^ 1) : b; }

// GET CHALLENGE, one two-key triple-DES block, EXTERNAL AUTHENTICATE.
bool Authenticate(const Link& link, Secret password) {
    // Fetched on the first call and kept, so later calls pay for the key setup and the block, not
    // for the lookup.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
    static EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    static const BYTE kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE challenge[8];
    if (Exchange(link, kGetChallenge, sizeof kGetChallenge, challenge, sizeof challenge) !=
        0x9000) {
        return false;
    }
    BYTE key[16];
    // Reads exactly 16 bytes, so the password must hold at least that many.
    for (int i = 0; i < 16; ++i) key[i] = OddParity(password[i]);
    BYTE cryptogram[8];
    int written = 0;
    // The challenge is exactly one block. With padding off, the update yields the whole 8-byte
    // cryptogram and no final call is needed.
    if (EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
        EVP_EncryptUpdate(context, cryptogram, &written, challenge, sizeof challenge) != 1) {
        return false;
    }
    return Command(link, 0x82, 0x00, 0x03, cryptogram) == 0x9000;
}

}  // namespace

bool FloorGetTriesLeft(const char* reader, std::uint8_t reference, std::uint32_t* count) {
    Link link = Open(reader);
    if (!link.ok || !Select(link)) return Close(link, false);
    // A VERIFY without data asks for the state of the reference and spends no try. The answer 63C5
    // gives a count of 5; a PC/SC failure gives status 0, hence a count of 0 and false.
    const BYTE verify[] = {0x00, 0x20, 0x00, reference, 0x00};
    const unsigned sw = Exchange(link, verify, sizeof verify);
    *count = sw & 0x0F;
    return Close(link, (sw & 0xFFF0) == 0x63C0);
}

bool FloorGetSerialNumber(const char* reader, std::uint8_t* serial) {
    Link link = Open(reader);
    if (!link.ok || !Select(link)) return Close(link, false);
    // The last byte is the expected length, 7, under T=1 and zero under T=0, where a 61xx answer
    // is completed by Exchange.
    const BYTE serialNumber[] = {0x80, 0xFE, 0x06, 0x00,
                                 static_cast<BYTE>(link.protocol == SCARD_PROTOCOL_T0 ? 0 : 7)};
    return Close(link, Exchange(link, serialNumber, sizeof serialNumber, serial, 7) == 0x9000);
}

bool FloorChangeUserPin(const char* reader, Secret currentPin, Secret newPin) {
    Link link = Open(reader, SCARD_SHARE_EXCLUSIVE);
    // The current PIN is verified first, because the change that follows carries the new PIN
    // alone.
    const bool ok = link.ok && Select(link) &&
                    Command(link, 0x20, 0x00, 0x01, currentPin) == 0x9000 &&
                    Command(link, 0x24, 0x01, 0x01, newPin) == 0x9000;
    return Close(link, ok, SCARD_RESET_CARD);
}

bool FloorUnblockUserPin(const char* reader, Secret adminPassword, Secret newPin) {
    static const BYTE kResetRetryCounter[] = {0x00, 0x2C, 0x03, 0x01, 0x00};
    Link link = Open(reader, SCARD_SHARE_EXCLUSIVE);
    // Authenticating as the administrator stands in for the current PIN, so it must precede both
    // the counter reset and the new PIN.
    const bool ok = link.ok && Select(link) && Authenticate(link, adminPassword) &&
                    Exchange(link, kResetRetryCounter, sizeof kResetRetryCounter) == 0x9000 &&
                    Command(link, 0x24, 0x01, 0x01, newPin) == 0x9000;
    return Close(link, ok, SCARD_RESET_CARD);
}

bool FloorUnblockUserPinRemote(const char* reader, Secret adminPassword, Secret newPin) {
    static const BYTE kResetRetryCounter[] = {0x00, 0x2C, 0x03, 0x01, 0x00};
    Link link = Open(reader, SCARD_SHARE_EXCLUSIVE);
    const BYTE serialNumber[] = {0x80, 0xFE, 0x06, 0x00,
                                 static_cast<BYTE>(link.protocol == SCARD_PROTOCOL_T0 ? 0 : 7)};
    // Read for the round trip alone; nothing below uses the value.
    BYTE serial[7];
    const bool ok = link.ok && Select(link) &&
                    Exchange(link, serialNumber, sizeof serialNumber, serial, 7) == 0x9000 &&
                    Authenticate(link, adminPassword) &&
                    Exchange(link, kResetRetryCounter, sizeof kResetRetryCounter) == 0x9000 &&
                    Command(link, 0x24, 0x01, 0x01, newPin) == 0x9000;
    return Close(link, ok, SCARD_RESET_CARD);
}

bool FloorChangeAdminPassword(const char* reader, Secret currentPassword, Secret newPassword) {
    Link link = Open(reader, SCARD_SHARE_EXCLUSIVE);
    bool ok = link.ok && Select(link) && Authenticate(link, currentPassword);
    if (ok) {
        BYTE key[16];
        // The new password gets the same parity form that Authenticate gives a password before
        // using it as a key. It too must hold 16 bytes.
        for (int i = 0; i < 16; ++i) key[i] = OddParity(newPassword[i]);
        ok = Command(link, 0x24, 0x01, 0x03, key) == 0x9000;
    }
    return Close(link, ok, SCARD_RESET_CARD);
}

}  // namespace bench
