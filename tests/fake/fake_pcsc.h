// A scripted PC/SC service and clock for unit tests. It defines the platform's SCard*
// functions, so a test binary links it in place of pcsc-lite. Reader names are UTF-8 here;
// on Windows the calls that carry them come in both forms, as winscard's: W in UTF-16, and A
// in the ANSI code page, where a character the code page lacks becomes '?'.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/pcsc.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// "00 A4 04 0C" -> bytes; spaces are ignored.
Bytes Hex(std::string_view text);
std::string ToHex(const Bytes& bytes);

// One expected SCardTransmit: the command the code must send and what the card answers.
struct Step {
    Bytes command;
    Bytes response;
    LONG result = SCARD_S_SUCCESS;  // a failing call delivers no response
};

struct Attribute {
    LONG result = SCARD_S_SUCCESS;
    Bytes value;
};

// Instead of the script and the fixed results below, for fuzzing: asked, call by call, for
// the outcome of every PC/SC call and for the card's answer to whatever command is sent.
// What the service checks stays: unknown handles are refused, and what is opened and
// closed, and every command sent, is recorded as with a script.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // The result of the named call. A call that opens something (a context, a connection,
    // a transaction) opens nothing when it fails; one that closes something closes it and
    // then reports the failure, as the scripted service does.
    virtual LONG Result(std::string_view call) = 0;
    // The card's answer to a command, after Result("SCardTransmit") gave success. An answer
    // longer than the caller's buffer gives SCARD_E_INSUFFICIENT_BUFFER.
    virtual Bytes Response(const Bytes& command) = 0;
    // The value SCardGetAttrib reports for an attribute; for SCardStatus, the ATR
    // (attribute SCARD_ATTR_ATR_STRING).
    virtual Bytes Attribute(DWORD id) = 0;
    // The multi-string of reader names, as SCardListReaders allocates it.
    virtual std::string ReaderList() = 0;
};

struct Pcsc {
    // --- what the service answers ---
    std::vector<std::string> readers;       // SCardListReaders, and the names SCardConnect knows
    std::optional<std::string> rawReaders;  // replaces the multi-string built from `readers`
    LONG establishResult = SCARD_S_SUCCESS;
    LONG listResult = SCARD_S_SUCCESS;
    LONG freeResult = SCARD_S_SUCCESS;
    LONG releaseResult = SCARD_S_SUCCESS;
    LONG connectResult = SCARD_S_SUCCESS;
    std::deque<LONG> connectResults;  // one per SCardConnect before `connectResult` applies
    // SCardGetStatusChange: each listed reader's state (absent: SCARD_STATE_EMPTY). The
    // notification reader reports a change when `readers` changes during a wait.
    std::map<std::string, DWORD> readerStates;
    LONG statusChangeResult = SCARD_S_SUCCESS;
    // The service stopped: every call on a context opened before answers this (establishing
    // a new one answers `establishResult`), and a wait in progress ends with it.
    LONG serviceResult = SCARD_S_SUCCESS;
    DWORD protocol = SCARD_PROTOCOL_T1;
    std::map<DWORD, Attribute> attributes;  // SCardGetAttrib; absent ones are unsupported
    Bytes atr;                              // what SCardStatus reports
    LONG statusResult = SCARD_S_SUCCESS;
    std::deque<LONG> beginResults;      // one per SCardBeginTransaction; then success
    std::deque<LONG> reconnectResults;  // one per SCardReconnect; then success
    LONG endResult = SCARD_S_SUCCESS;
    LONG disconnectResult = SCARD_S_SUCCESS;
    std::vector<Step> script;
    // Called as each scripted command arrives, with its step number (1 for the first), before
    // it is judged and answered, on the caller's thread: a test can look at the caller while
    // an operation is under way.
    std::function<void(std::size_t step)> beforeStep;
    // Called as SCardConnect, SCardReconnect and SCardBeginTransaction begin, with the call's
    // name, on the caller's thread and with the service unlocked: a test can make the call
    // wait there, as PC/SC does while another program holds the card.
    std::function<void(std::string_view call)> beforeWait;
    AnswerSource* source = nullptr;  // when set, answers everything; the script must be empty

    // --- virtual clock ---
    std::uint32_t now = 0;
    std::vector<std::uint32_t> sleeps;

    // --- what happened ---
    std::size_t nextStep = 0;
    std::vector<std::string> calls;  // the PC/SC functions called, in order
    std::vector<DWORD> establishScopes;
    std::vector<DWORD> statusChangeTimeouts;
    std::vector<std::string> connectedReaders;
    std::vector<DWORD> connectShareModes;
    std::vector<DWORD> connectProtocols;  // preferred protocols asked for
    std::vector<DWORD> reconnectShareModes;
    std::vector<DWORD> disconnectDispositions;
    std::vector<DWORD> endDispositions;
    std::vector<const SCARD_IO_REQUEST*> sendPcis;
    std::vector<bool> sentInTransaction;  // per transmitted command
    int openContexts = 0;
    int openCards = 0;
    int openTransactions = 0;
    int openAllocations = 0;
    int waiting = 0;          // SCardGetStatusChange calls waiting now
    int cancelledWaits = 0;   // waits that SCardCancel ended
    std::vector<Bytes> sent;  // every command transmitted
    // Where each transmitted command came from and where its answer was to go: the caller's
    // own buffers, for tests of what the caller leaves in them afterwards.
    struct Buffers {
        const std::uint8_t* command;
        std::size_t commandLength;
        const std::uint8_t* response;
        std::size_t capacity;
    };
    std::vector<Buffers> buffers;
    std::vector<std::string> errors;  // script mismatches and misuse of the API
};

// The service is safe to call from several threads. World() itself is not: while another
// thread may call the service (a window's reader watch), a test changes the world through
// Change and reads it through Read, both under the service's lock; Change also wakes every
// SCardGetStatusChange that waits, to look again.
Pcsc& World();
void Reset();
void Change(const std::function<void(Pcsc&)>& change);
void Read(const std::function<void(const Pcsc&)>& read);

// Counts of the named call in World().calls.
int Calls(std::string_view name);

// A reader with a token in it, added to World() as the service will report it: the token's
// ATR (SCardStatus, SCardGetAttrib) and the protocol it speaks.
void InsertCard(const std::string& reader = "Reader 0", DWORD protocol = SCARD_PROTOCOL_T1);

}  // namespace fake
