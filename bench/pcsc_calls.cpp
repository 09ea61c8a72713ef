/*
 * Counts the PC/SC calls of the program it is linked into and, when asked, times and records them.
 * Each wrapper builds a Probe from the call's identity and a number packed from its arguments,
 * then calls the library while the probe is alive, so the probe's destructor marks the end of the
 * call. The results gather in globals without a lock, so measured calls and readers must not run
 * at the same time. A caller sets the switches and resets the tally before a run and reads the
 * results after it.
 */
#include "pcsc_calls.h"

#include <winscard.h>

#include <chrono>
#include <cstdio>

namespace bench {
namespace {

PcscTally g_tally;
// Off by default, so that ordinary timed runs do not also pay for two clock readings per call.
bool g_timing = false;
bool g_recording = false;
std::vector<PcscCall> g_recorded;
// Every single duration, by function, for medians and percentiles; the tally holds only sums.
// ResetTally leaves these alone, so they pile up over runs until ResetCallDurations.
std::array<std::vector<std::int64_t>, kPcscFunctions> g_durations;

// Counts the call on entry and, when timing is on, adds its duration on exit.
class Probe {
public:
    explicit Probe(PcscFunction f, std::uint64_t argument = 0, std::uint32_t length = 0)
        : index_(static_cast<std::size_t>(f)) {
        ++g_tally.calls[index_];
        // Recorded on entry, so the list is in call order and holds calls that then fail as well.
        if (g_recording) g_recorded.push_back({f, argument, length});
        // The clock is read last, which keeps the counting and recording above out of the call's
        // duration.
        if (g_timing) start_ = std::chrono::steady_clock::now();
    }
    // Runs after the library's result has been obtained, so the span covers the whole call,
    // including any time it blocks.
    ~Probe() {
        if (g_timing) {
            const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start_)
                                        .count();
            g_tally.nanoseconds[index_] += ns;
            g_durations[index_].push_back(ns);
        }
    }
    // A copy would have a destructor of its own and add the same call's duration twice.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

private:
    std::size_t index_;
    // Set only when timing is on at entry. The switch must not change during a call: a probe that
    // began with timing off would measure from the clock's epoch.
    std::chrono::steady_clock::time_point start_{};
};

// CLA INS P1 P2 P3 as one number; the data that may follow are left out on purpose.
std::uint64_t ApduHeader(LPCBYTE apdu, DWORD length) {
    std::uint64_t header = 0;
    // The first byte ends up highest: 00 A4 04 00 07 gives 0x00A4040007. Missing bytes count as
    // zero, so the four bytes 00 84 00 00 give 0x0084000000; the length recorded beside it tells
    // that from five bytes ending in 00.
    for (DWORD i = 0; i < 5; ++i) header = header << 8 | (i < length ? apdu[i] : 0);
    return header;
}

}  // namespace

const char* Name(PcscFunction f) {
    switch (f) {
        case PcscFunction::EstablishContext:
            return "SCardEstablishContext";
        case PcscFunction::ReleaseContext:
            return "SCardReleaseContext";
        case PcscFunction::Connect:
            return "SCardConnect";
        case PcscFunction::Reconnect:
            return "SCardReconnect";
        case PcscFunction::Disconnect:
            return "SCardDisconnect";
        case PcscFunction::BeginTransaction:
            return "SCardBeginTransaction";
        case PcscFunction::EndTransaction:
            return "SCardEndTransaction";
        case PcscFunction::Status:
            return "SCardStatus";
        case PcscFunction::GetStatusChange:
            return "SCardGetStatusChange";
        case PcscFunction::Transmit:
            return "SCardTransmit";
        case PcscFunction::ListReaders:
            return "SCardListReaders";
        case PcscFunction::FreeMemory:
            return "SCardFreeMemory";
        case PcscFunction::GetAttrib:
            return "SCardGetAttrib";
        // Count is the size of the arrays, not a call, so it shares the "?" of unknown values.
        case PcscFunction::Count:
            break;
    }
    return "?";
}

std::string Describe(const PcscCall& call) {
    char text[96];
    if (call.function == PcscFunction::Transmit) {
        // Ten digits, two per header byte, keep a leading zero class byte visible: 00A4040007, not
        // A4040007.
        std::snprintf(text, sizeof text, "%s %010llX, %u bytes", Name(call.function),
                      static_cast<unsigned long long>(call.argument), call.length);
    } else {
        std::snprintf(text, sizeof text, "%s 0x%llX", Name(call.function),
                      static_cast<unsigned long long>(call.argument));
    }
    return text;
}

std::uint32_t PcscTally::Total() const {
    std::uint32_t total = 0;
    for (std::uint32_t n : calls) total += n;
    return total;
}

// Stays 0 unless timing was on during the calls, so elapsed time minus this sum is the time
// outside PC/SC only in timed runs.
std::int64_t PcscTally::TotalNanoseconds() const {
    std::int64_t total = 0;
    for (std::int64_t n : nanoseconds) total += n;
    return total;
}

// Clears counts and summed times together; the recording and the single durations stay.
void ResetTally() { g_tally = {}; }
// A reference to the live tally: later calls change what it shows, and a reset zeroes it.
const PcscTally& Tally() { return g_tally; }
void SetCallTiming(bool on) { g_timing = on; }
void ResetCallDurations() {
    for (auto& d : g_durations) d.clear();
}
// The reference stays valid, but its contents grow with each timed call and vanish at
// ResetCallDurations, so values to be kept must be copied first.
const std::vector<std::int64_t>& CallDurations(PcscFunction f) {
    return g_durations[static_cast<std::size_t>(f)];
}
// Empties the list when switching off as well as on. Copy Recorded() before either; switching on
// twice in a row starts a fresh recording.
void SetCallRecording(bool on) {
    g_recording = on;
    g_recorded.clear();
}
const std::vector<PcscCall>& Recorded() { return g_recorded; }

}  // namespace bench

using bench::PcscFunction;
using bench::Probe;

// The wrappers themselves. __real_X is the library's X; callers' references to X reach
// __wrap_X (see the target's link options).
extern "C" {

// The linker supplies these names, so no header declares them. Each signature has to match the
// library's function, as nothing checks it at link time.
LONG __real_SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
LONG __real_SCardReleaseContext(SCARDCONTEXT);
LONG __real_SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
LONG __real_SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
LONG __real_SCardDisconnect(SCARDHANDLE, DWORD);
LONG __real_SCardBeginTransaction(SCARDHANDLE);
LONG __real_SCardEndTransaction(SCARDHANDLE, DWORD);
LONG __real_SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LONG __real_SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
LONG __real_SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                          LPBYTE, LPDWORD);
LONG __real_SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
LONG __real_SCardFreeMemory(SCARDCONTEXT, LPCVOID);
LONG __real_SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);

LONG __wrap_SCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) {
    Probe p(PcscFunction::EstablishContext, scope);
    return __real_SCardEstablishContext(scope, r1, r2, context);
}

LONG __wrap_SCardReleaseContext(SCARDCONTEXT context) {
    // The context is left out of the record: handles are given out at run time, and two runs
    // making the same calls would otherwise compare as different.
    Probe p(PcscFunction::ReleaseContext);
    return __real_SCardReleaseContext(context);
}

LONG __wrap_SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                         LPSCARDHANDLE card, LPDWORD active) {
    // Share mode and protocols in one number: shared (2) with T=0 or T=1 (3) gives 0x203. The
    // reader's name is not recorded.
    Probe p(PcscFunction::Connect, share << 8 | protocols);
    return __real_SCardConnect(context, reader, share, protocols, card, active);
}

LONG __wrap_SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                           LPDWORD active) {
    // One byte each, as long as the values stay below 256: share 2, protocols 2 and initialization
    // 1 give 0x20201.
    Probe p(PcscFunction::Reconnect, (share << 8 | protocols) << 8 | initialization);
    return __real_SCardReconnect(card, share, protocols, initialization, active);
}

LONG __wrap_SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    // The disposition is recorded because leaving and resetting the card are different work for
    // the same function.
    Probe p(PcscFunction::Disconnect, disposition);
    return __real_SCardDisconnect(card, disposition);
}

LONG __wrap_SCardBeginTransaction(SCARDHANDLE card) {
    Probe p(PcscFunction::BeginTransaction);
    return __real_SCardBeginTransaction(card);
}

LONG __wrap_SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    Probe p(PcscFunction::EndTransaction, disposition);
    return __real_SCardEndTransaction(card, disposition);
}

LONG __wrap_SCardStatus(SCARDHANDLE card, LPSTR names, LPDWORD namesLength, LPDWORD state,
                        LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    Probe p(PcscFunction::Status);
    return __real_SCardStatus(card, names, namesLength, state, protocol, atr, atrLength);
}

LONG __wrap_SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                                 DWORD count) {
    // Time spent blocked waiting for an event counts as time inside this call. The timeout is not
    // recorded.
    Probe p(PcscFunction::GetStatusChange);
    return __real_SCardGetStatusChange(context, timeout, states, count);
}

LONG __wrap_SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command,
                          DWORD commandLength, SCARD_IO_REQUEST* receivePci, LPBYTE response,
                          LPDWORD responseLength) {
    // The header is packed before the probe starts its clock, so reading the command costs the
    // measured call nothing.
    Probe p(PcscFunction::Transmit, bench::ApduHeader(command, commandLength), commandLength);
    return __real_SCardTransmit(card, sendPci, command, commandLength, receivePci, response,
                                responseLength);
}

LONG __wrap_SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    // One probe per call: asking for the length first and then for the names counts as two.
    Probe p(PcscFunction::ListReaders);
    return __real_SCardListReaders(context, groups, readers, length);
}

LONG __wrap_SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
    Probe p(PcscFunction::FreeMemory);
    return __real_SCardFreeMemory(context, memory);
}

LONG __wrap_SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length) {
    // With the attribute's number recorded, two sequences that ask for different attributes, or in
    // another order, do not compare as equal.
    Probe p(PcscFunction::GetAttrib, attribute);
    return __real_SCardGetAttrib(card, attribute, value, length);
}

}  // extern "C"
