// The PC/SC card session: one connection to a token's reader, its transaction and the
// exchange of APDUs, and the wait for a token another program holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "card/pcsc.h"
#include "card/status.h"

constexpr std::size_t kAtrCapacity = 33;  // ISO/IEC 7816-3 maximum
constexpr std::uint32_t kDefaultInformationFieldSize = 128;

struct CardHandle {
    std::string readerName;
    std::array<std::uint8_t, kAtrCapacity> atr{};
    std::uint32_t atrLength = 0;
    SCARDHANDLE card = 0;
    std::uint32_t activeProtocol = 0;
    const SCARD_IO_REQUEST* sendPci = nullptr;
    std::uint16_t statusWord = 0;
    PcscCode lastPcscResult = 0;
    std::uint32_t ifsc = 0;
    std::uint32_t ifsd = 0;
    std::uint32_t shareMode = 0;
    std::uint32_t exchanges = 0;  // SCardTransmit calls made through this record
};

// Returns the raw PC/SC code (0 on success); `readers` is emptied first.
PcscCode CardListReaders(std::vector<std::string>& readers);

struct ReaderState {
    std::string name;
    bool cardPresent = false;  // a card is in the reader, whether or not it answers
    bool operator==(const ReaderState&) const = default;
};
// The readers, each with whether a card is in it now, as SCardGetStatusChange tells without
// waiting. Returns the raw PC/SC code; `readers` is emptied first, and stays empty on failure
// (but for names gathered before the listing itself failed late, as CardListReaders keeps
// them; those have no card).
PcscCode CardListReaderStates(std::vector<ReaderState>& readers);

// Whether a listing's failure `code` means, to someone looking for readers, that there are
// none: where the smart-card service stops with the last reader (Windows), a service that is
// not there is an ordinary machine with nothing plugged in. Elsewhere a missing service is a
// fault of the set-up and stays one. An operation on a named reader keeps its code either way.
bool NoServiceMeansNoReaders(PcscCode code,
                             bool serviceStopsWithoutReaders = kPcscServiceStopsWithoutReaders);

// One look at the readers: the listing's code and what it found.
struct ReaderLook {
    PcscCode code = 0;
    std::vector<ReaderState> readers;
    bool operator==(const ReaderLook&) const = default;
};

// Watches readers arrive and leave (pcsc-lite's plug-and-play notification reader), cards
// come and go, and the service start and stop. It has a PC/SC context of its own and touches
// neither SharedPcscContext nor LastStatusWord, so it may wait on a thread of its own while
// an operation runs. While the service is missing it tries again every `pollMs`.
class ReaderWatch {
public:
    static constexpr std::uint32_t kDefaultPollMs = 1000;

    explicit ReaderWatch(std::uint32_t pollMs = kDefaultPollMs);
    ~ReaderWatch();  // releases its context; no wait may be in progress
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Blocks until the readers look different from `look`, stores the new look in it and
    // returns true; returns false once Cancel has been called.
    bool WaitForChange(ReaderLook& look);
    // From any thread: ends the wait in progress (SCardCancel) and every later one. A wait
    // that has not quite begun yet may miss it; calling Cancel again catches that one.
    void Cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

CardHandle* CardCreate(std::string_view readerName);  // nullptr when memory is exhausted
void CardFree(CardHandle* card);                      // does not disconnect

TokenStatus CardConnect(std::string_view readerName, CardHandle* card,
                        std::uint32_t shareMode = SCARD_SHARE_SHARED);
// CardConnect, tried again every 20 ms for up to 2 s while the card is held by another
// connection (SCARD_E_SHARING_VIOLATION, the last PC/SC result when it gives up): one that has
// it to itself, or, for SCARD_SHARE_EXCLUSIVE, any other at all. A run that presents a secret
// connects exclusively: pcsc-lite lets a command of another connection that got past its
// sharing check just before a transaction began reach the card inside that transaction.
TokenStatus CardConnectWaiting(std::string_view readerName, CardHandle* card,
                               std::uint32_t shareMode);
TokenStatus CardDisconnect(CardHandle* card);  // resets the card; idempotent
TokenStatus CardBeginTransaction(CardHandle* card);
TokenStatus CardRecoverTransaction(CardHandle* card);  // after SCARD_W_RESET_CARD only
// SCARD_RESET_CARD ends whatever a presented secret unlocked before another connection can
// reach the card: pcsc-lite resets it before it releases the transaction.
TokenStatus CardEndTransaction(CardHandle* card, std::uint32_t disposition = SCARD_LEAVE_CARD);
// Touches the card without sending it anything (SCardStatus): Windows resets a card whose
// transaction has been idle for five seconds, and any card-access call restarts that timer.
TokenStatus CardKeepAlive(CardHandle* card);
TokenStatus CardReleaseContext();

// Sends one APDU; a bare 61xx is completed with one GET RESPONSE. `responseLength` is the
// buffer's capacity on entry and the number of data bytes delivered on return.
TokenStatus CardTransmit(CardHandle* card, const std::uint8_t* command, std::size_t commandLength,
                         std::uint8_t* response = nullptr, std::uint32_t* responseLength = nullptr);

// Sees every exchange of CardTransmit, a GET RESPONSE included: the command as sent and the
// response as received (empty when SCardTransmit failed, `result` then tells why). Null, and
// not called, unless a diagnostic tool sets it; commands carry secrets, so whoever sets it
// decides what may be shown. Neither span outlives the call.
using CardTraceHook = void (*)(std::span<const std::uint8_t> command,
                               std::span<const std::uint8_t> response, PcscCode result);
extern CardTraceHook CardTrace;

// ---- Waiting for a token another program holds ---------------------------------------------
//
// While another program holds the token in a transaction of its own, PC/SC makes an operation
// wait (pcsc-lite in SCardConnect, SCardReconnect and SCardBeginTransaction; Windows in
// SCardBeginTransaction) for as long as that program likes, and nothing, SCardCancel
// included, breaks such a wait off. Nothing has been sent to the token then. So the program
// is told that it waits, and the user may give up, which ends the program (the call cannot be
// taken back); should the wait end meanwhile, nothing is sent.

inline constexpr char kCardBusyText[] = "Токен занят другой программой. Ожидание...";
inline constexpr std::uint32_t kCardBusyNoticeMs = 2000;

enum class CardWaitEvent {
    Busy,  // the wait has lasted kCardBusyNoticeMs: another program holds the token
    Over,  // the wait that Busy was said of has ended
};
// Null unless a program sets it. Busy comes from a thread of the card layer's own, while the
// operation's thread still waits in PC/SC; Over from the operation's thread, once the call is
// back and before anything is sent. Each Busy is followed by one Over.
using CardWaitHook = void (*)(CardWaitEvent event);
extern CardWaitHook CardWait;

// Set, from any thread, once the user has given up waiting: no wait for the token is begun any
// more, and CardTransmit sends nothing (it fails with SCARD_E_CANCELLED).
extern std::atomic<bool> CardWaitAbandoned;
