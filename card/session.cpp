#include <algorithm>
#include <cstring>
#include <new>

#include "card/card.h"
#include "card/clock.h"
#include "card/wait.h"
#include "secrets/secure_memory.h"

namespace {

constexpr std::size_t kReceiveCapacity = 258;  // 256 data bytes and SW1 SW2
constexpr std::uint16_t kSwOk = 0x9000;
constexpr std::uint8_t kSw1MoreData = 0x61;
constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr std::uint32_t kRecoverBudgetMs = 5000;
constexpr std::uint32_t kRecoverPauseMs = 200;
// Programs that hold the card for a moment let go within this; one that keeps it does not.
constexpr std::uint32_t kSharingBudgetMs = 2000;
constexpr std::uint32_t kSharingPauseMs = 20;

bool Failed(LONG rv) { return AsPcscCode(rv) != AsPcscCode(SCARD_S_SUCCESS); }

void Trace(const std::uint8_t* command, std::size_t commandLength, const std::uint8_t* response,
           DWORD responseLength, LONG rv) {
    if (CardTrace == nullptr) return;
    const std::size_t delivered =
        Failed(rv) ? 0 : std::min<std::size_t>(responseLength, kReceiveCapacity);
    CardTrace({command, commandLength}, {response, delivered}, AsPcscCode(rv));
}

TokenStatus Store(CardHandle* card, LONG rv) {
    card->lastPcscResult = AsPcscCode(rv);
    return MapPcscError(card->lastPcscResult);
}

// IFSC and IFSD are informational: a reader that cannot tell, or tells nonsense, gets the
// ISO default.
void ReadInformationFieldSize(CardHandle* card, DWORD attribute, std::uint32_t* size) {
    std::uint8_t value[4] = {};
    DWORD length = sizeof value;
    LONG rv = SCardGetAttrib(card->card, attribute, value, &length);
    card->lastPcscResult = AsPcscCode(rv);
    std::uint32_t reported = 0;
    if (!Failed(rv)) {
        for (DWORD i = 0; i < std::min<DWORD>(length, sizeof value); ++i) {
            reported |= static_cast<std::uint32_t>(value[i]) << (8 * i);
        }
    }
    *size = (reported == 0 || reported > 256) ? kDefaultInformationFieldSize : reported;
}

// Whether an attribute read's failure speaks of the card, the reader or the service rather
// than of the attribute: those stand. Anything else is the driver declining the attribute,
// and drivers need not serve every one: pcsc-lite's vpcd answers SCARD_E_UNSUPPORTED_FEATURE,
// Windows documents ERROR_NOT_SUPPORTED, other drivers other codes.
bool TellsOfTheCard(LONG rv) {
    switch (AsPcscCode(rv)) {
        case AsPcscCode(SCARD_W_RESET_CARD):
        case AsPcscCode(SCARD_W_REMOVED_CARD):
        case AsPcscCode(SCARD_E_NO_SMARTCARD):
        case AsPcscCode(SCARD_W_UNPOWERED_CARD):
        case AsPcscCode(SCARD_W_UNRESPONSIVE_CARD):
        case AsPcscCode(SCARD_E_READER_UNAVAILABLE):
        case AsPcscCode(SCARD_E_TIMEOUT):
        case AsPcscCode(SCARD_E_NO_SERVICE):
        case AsPcscCode(SCARD_E_SERVICE_STOPPED):
        case AsPcscCode(SCARD_E_INVALID_HANDLE):
        case AsPcscCode(SCARD_E_NO_MEMORY):
        case AsPcscCode(SCARD_E_INSUFFICIENT_BUFFER):  // the ATR is longer than any may be
        case AsPcscCode(SCARD_E_SHARING_VIOLATION):    // another connection holds the card
            return true;
        default:
            return false;
    }
}

// When the driver declines the ATR attribute, the ATR comes from SCardStatus, which the
// service itself answers on every platform.
LONG ReadAtr(CardHandle* card) {
    DWORD length = kAtrCapacity;
    LONG rv = SCardGetAttrib(card->card, SCARD_ATTR_ATR_STRING, card->atr.data(), &length);
    card->lastPcscResult = AsPcscCode(rv);
    if (Failed(rv) && !TellsOfTheCard(rv)) {
        DWORD state = 0;
        DWORD protocol = 0;
        length = kAtrCapacity;
        rv = PcscStatus(card->card, &state, &protocol, card->atr.data(), &length);
        card->lastPcscResult = AsPcscCode(rv);
    }
    if (!Failed(rv)) card->atrLength = static_cast<std::uint32_t>(length);
    return rv;
}

}  // namespace

CardTraceHook CardTrace = nullptr;

CardHandle* CardCreate(std::string_view readerName) {
    auto* card = new (std::nothrow) CardHandle;
    if (card == nullptr) return nullptr;
    try {
        card->readerName.assign(readerName);
    } catch (const std::bad_alloc&) {
        // CardConnect stores the name again.
    }
    return card;
}

void CardFree(CardHandle* card) { delete card; }

TokenStatus CardConnect(std::string_view readerName, CardHandle* card, std::uint32_t shareMode) {
    // A connected handle is refused: connecting again would leak its card handle.
    if (card == nullptr || card->card != 0 || (readerName.empty() && card->readerName.empty())) {
        return TokenStatus::InvalidParameter;
    }
    if (SharedPcscContext == 0) return TokenStatus::InvalidContext;
    if (!readerName.empty()) {
        try {
            card->readerName.assign(readerName);
        } catch (const std::bad_alloc&) {
            card->readerName.clear();
            return TokenStatus::OutOfMemory;
        }
    }
    card->shareMode = shareMode;

    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    LONG rv = CardWaitFor([&] {
        return PcscConnect(SharedPcscContext, card->readerName.c_str(), card->shareMode,
                           kBothProtocols, &handle, &protocol);
    });
    if (Failed(rv)) {
        card->card = 0;
        return Store(card, rv);
    }
    card->lastPcscResult = AsPcscCode(rv);
    card->card = handle;
    card->activeProtocol = static_cast<std::uint32_t>(protocol);
    card->sendPci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

    rv = ReadAtr(card);
    if (Failed(rv)) {
        CardDisconnect(card);
        // The refusal is the result, not the disconnect's: a sharing violation here (pcsc-lite
        // can let a connection in beside a holder) is waited out as at the connection itself.
        return Store(card, rv);
    }
    ReadInformationFieldSize(card, SCARD_ATTR_CURRENT_IFSC, &card->ifsc);
    ReadInformationFieldSize(card, SCARD_ATTR_CURRENT_IFSD, &card->ifsd);
    return TokenStatus::Ok;
}

TokenStatus CardConnectWaiting(std::string_view readerName, CardHandle* card,
                               std::uint32_t shareMode) {
    const std::uint32_t start = CardTickCount();
    for (;;) {
        const TokenStatus result = CardConnect(readerName, card, shareMode);
        if (result == TokenStatus::Ok || card == nullptr ||
            card->lastPcscResult != AsPcscCode(SCARD_E_SHARING_VIOLATION) ||
            static_cast<std::uint32_t>(CardTickCount() - start) >= kSharingBudgetMs) {
            return result;
        }
        CardSleep(kSharingPauseMs);
    }
}

TokenStatus CardDisconnect(CardHandle* card) {
    if (card == nullptr) return TokenStatus::InvalidParameter;
    if (card->card == 0) return TokenStatus::Ok;
    LONG rv = SCardDisconnect(card->card, SCARD_RESET_CARD);
    card->card = 0;
    return Store(card, rv);
}

TokenStatus CardBeginTransaction(CardHandle* card) {
    if (card == nullptr) return TokenStatus::InvalidParameter;
    if (card->card == 0) return TokenStatus::InvalidContext;
    LONG rv = CardWaitFor([&] { return SCardBeginTransaction(card->card); });
    card->lastPcscResult = AsPcscCode(rv);
    return Failed(rv) ? TokenStatus::CommandFailed : TokenStatus::Ok;
}

TokenStatus CardRecoverTransaction(CardHandle* card) {
    if (card == nullptr) return TokenStatus::InvalidParameter;
    if (card->lastPcscResult != AsPcscCode(SCARD_W_RESET_CARD)) {
        return MapPcscError(card->lastPcscResult);
    }
    const std::uint32_t start = CardTickCount();
    TokenStatus result = TokenStatus::CommandFailed;
    // Unsigned difference: a wrap of the tick counter does no harm.
    while (static_cast<std::uint32_t>(CardTickCount() - start) < kRecoverBudgetMs) {
        DWORD protocol = 0;
        LONG rv = CardWaitFor([&] {
            return SCardReconnect(card->card, card->shareMode, kBothProtocols, SCARD_LEAVE_CARD,
                                  &protocol);
        });
        card->lastPcscResult = AsPcscCode(rv);
        if (Failed(rv)) {
            result = MapPcscError(card->lastPcscResult);
        } else {
            card->activeProtocol = static_cast<std::uint32_t>(protocol);
            if (card->card == 0) {
                result = TokenStatus::InvalidContext;
            } else {
                rv = CardWaitFor([&] { return SCardBeginTransaction(card->card); });
                card->lastPcscResult = AsPcscCode(rv);
                if (!Failed(rv)) return TokenStatus::Ok;
                result = TokenStatus::CommandFailed;
            }
        }
        CardSleep(kRecoverPauseMs);
    }
    return result;
}

TokenStatus CardEndTransaction(CardHandle* card, std::uint32_t disposition) {
    if (card == nullptr) return TokenStatus::InvalidParameter;
    if (card->card == 0) return TokenStatus::InvalidContext;
    return Store(card, SCardEndTransaction(card->card, disposition));
}

TokenStatus CardKeepAlive(CardHandle* card) {
    if (card == nullptr) return TokenStatus::InvalidParameter;
    if (card->card == 0) return TokenStatus::InvalidContext;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[kAtrCapacity] = {};
    DWORD length = kAtrCapacity;
    return Store(card, PcscStatus(card->card, &state, &protocol, atr, &length));
}

TokenStatus CardReleaseContext() {
    LONG rv = SCardReleaseContext(SharedPcscContext);
    SharedPcscContext = 0;
    return Failed(rv) ? TokenStatus::CommandFailed : TokenStatus::Ok;
}

TokenStatus CardTransmit(CardHandle* card, const std::uint8_t* command, std::size_t commandLength,
                         std::uint8_t* response, std::uint32_t* responseLength) {
    if (card == nullptr || command == nullptr || commandLength < 4) {
        return TokenStatus::InvalidParameter;
    }
    if (card->card == 0) return TokenStatus::InvalidContext;
    // The user gave up waiting for the token: nothing is sent after that.
    if (CardWaitAbandoned) return Store(card, SCARD_E_CANCELLED);

    // The response may carry a challenge; it is wiped on every way out.
    struct ReceiveBuffer {
        std::uint8_t bytes[kReceiveCapacity] = {};
        ~ReceiveBuffer() { SecureWipe(bytes, sizeof bytes); }
    } received;

    DWORD receivedLength = kReceiveCapacity;
    ++card->exchanges;
    LONG rv = SCardTransmit(card->card, card->sendPci, command, static_cast<DWORD>(commandLength),
                            nullptr, received.bytes, &receivedLength);
    Trace(command, commandLength, received.bytes, receivedLength, rv);
    if (Failed(rv)) return Store(card, rv);
    card->lastPcscResult = AsPcscCode(rv);
    // An answer without a status word is not a success: its caller would read data that
    // never came.
    if (receivedLength < 2 || receivedLength > kReceiveCapacity) return TokenStatus::CommandFailed;

    auto statusWordOf = [&](DWORD n) {
        return static_cast<std::uint16_t>(received.bytes[n - 2] << 8 | received.bytes[n - 1]);
    };
    card->statusWord = statusWordOf(receivedLength);

    if (card->statusWord != kSwOk) {
        if (receivedLength != 2 || received.bytes[0] != kSw1MoreData) {
            return TokenStatus::StatusWordError;  // also data + 61xx, and 6Cxx: no resend
        }
        // One GET RESPONSE for the pending bytes; SW2 00 announces 256 of them.
        std::uint32_t pending = received.bytes[1] == 0 ? 256 : received.bytes[1];
        if (responseLength != nullptr) pending = std::min(pending, *responseLength);
        const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00,
                                            static_cast<std::uint8_t>(pending & 0xFF)};
        receivedLength = kReceiveCapacity;
        ++card->exchanges;
        rv = SCardTransmit(card->card, card->sendPci, getResponse, sizeof getResponse, nullptr,
                           received.bytes, &receivedLength);
        Trace(getResponse, sizeof getResponse, received.bytes, receivedLength, rv);
        if (Failed(rv)) return Store(card, rv);
        card->lastPcscResult = AsPcscCode(rv);
        if (receivedLength < 2 || receivedLength > kReceiveCapacity) {
            return TokenStatus::CommandFailed;
        }
        card->statusWord = statusWordOf(receivedLength);
        // More data still pending (61xx) is not fetched: what came is delivered.
        if (card->statusWord != kSwOk && received.bytes[receivedLength - 2] != kSw1MoreData) {
            return TokenStatus::StatusWordError;
        }
    }

    const std::uint32_t dataLength = static_cast<std::uint32_t>(receivedLength - 2);
    if (response == nullptr || responseLength == nullptr) return TokenStatus::Ok;
    if (dataLength > *responseLength) return TokenStatus::InvalidParameter;
    std::memcpy(response, received.bytes, dataLength);
    *responseLength = dataLength;
    return TokenStatus::Ok;
}
