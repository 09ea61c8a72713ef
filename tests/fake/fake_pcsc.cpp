/*
 * Answers the PC/SC calls of the code under test inside the test's own process, from one shared
 * State. A test sets up the world through World or Change, runs the code, and then reads the
 * recorded calls, arguments and errors. The SCard functions take the lock, log themselves, check
 * the handle they were given and take their result from the answer source or the scripted values.
 * SCardGetStatusChange really sleeps until Change or SCardCancel wakes it, whereas CardSleep just
 * moves a scripted clock forward.
 */
#include "fake_pcsc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#ifdef _WIN32
#include <windows.h>
#endif

#include "card/card.h"
#include "card/clock.h"

namespace fake {
namespace {

// The world that tests see, and beside it the bookkeeping that decides which handles are valid.
// The counts of open things in world go up and down next to these sets, so a change to one needs
// the other.
struct State {
    Pcsc world;
    std::set<SCARDCONTEXT> contexts;
    std::set<SCARDHANDLE> cards;
    std::set<SCARDHANDLE> transactions;
    // Blocks handed out by the reader list calls and not yet given back through SCardFreeMemory.
    std::set<const void*> allocations;
    // Contexts and cards draw on the same counter, so a context passed where a card is expected is
    // refused as an invalid handle instead of matching by chance.
    long nextHandle = 0x1000;
    std::set<SCARDCONTEXT> waiting;    // contexts inside SCardGetStatusChange
    std::set<SCARDCONTEXT> cancelled;  // of those, the ones SCardCancel has ended
    std::uint64_t generation = 0;      // counts Change()
};

// Built on first use and shared by all threads. It takes no lock itself, so the caller must see to
// that.
State& S() {
    static State state;
    return state;
}

// Held by every call into the service, and by Change/Read/Calls.
std::mutex& Lock() {
    static std::mutex mutex;
    return mutex;
}

// Notified by Change and SCardCancel while they hold the lock. A waiter checks again what has
// happened, since the signal does not say which of the two it was.
std::condition_variable& Woken() {
    static std::condition_variable changed;
    return changed;
}

// The caller must hold the lock already. Calls counts these names.
void Call(const char* name) { S().world.calls.emplace_back(name); }

// Notes a misuse without ending the call, so a test has to look at the errors afterwards.
void Error(std::string text) { S().world.errors.push_back(std::move(text)); }

// Lets a test hold a call that PC/SC may make wait; the lock is taken afterwards.
void MayWait(const char* call) {
    std::function<void(std::string_view)> wait;
    {
        // The hook is copied under the lock and run without it. It may therefore call Change or
        // Read, which would deadlock on the same mutex if it were still held here.
        std::lock_guard lock(Lock());
        wait = S().world.beforeWait;
    }
    if (wait) wait(call);
}

// The result of a call: the answer source's when there is one, else the scripted one.
LONG Outcome(std::string_view call, LONG scripted) {
    // While a source is set, the scripted value is not looked at.
    AnswerSource* source = S().world.source;
    return source != nullptr ? source->Result(call) : scripted;
}

// A result taken from a queue of scripted ones, success once the queue is empty.
LONG Outcome(std::string_view call, std::deque<LONG>& scripted) {
    // A source leaves the queue untouched. Without one, a queue of two failures makes the first
    // two calls fail and the third succeed.
    if (S().world.source != nullptr) return S().world.source->Result(call);
    if (scripted.empty()) return SCARD_S_SUCCESS;
    LONG rv = scripted.front();
    scripted.pop_front();
    return rv;
}

// Commands that carry a PIN, a key or a cryptogram: only their header reaches a message.
bool CarriesSecret(const Bytes& command) {
    // Five bytes or fewer are a header with at most a length byte, so there is no data to hide.
    if (command.size() <= 5) return false;
    const std::uint8_t ins = command[1];
    return ins == 0x20 || ins == 0x24 || ins == 0x82;
}

std::string Describe(const Bytes& command) {
    if (!CarriesSecret(command)) return ToHex(command);
    Bytes header(command.begin(), command.begin() + 5);
    // A PIN command of 13 bytes is shown as its first five and "8 data bytes (masked)", so a
    // failed test does not print the PIN.
    return ToHex(header) + " + " + std::to_string(command.size() - 5) + " data bytes (masked)";
}

}  // namespace

// Reads hex digits two at a time and skips spaces: "3B 80" gives two bytes. A single digit left at
// the end is dropped.
Bytes Hex(std::string_view text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits.push_back(c);
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

std::string ToHex(const Bytes& bytes) { return FormatHex(bytes, ' '); }

// Gives the world without locking. While another thread may be inside a call, Change and Read are
// the way to it.
Pcsc& World() { return S().world; }

void Reset() {
    std::lock_guard lock(Lock());
    if (!S().waiting.empty()) Error("Reset while SCardGetStatusChange waits");
    // Frees the blocks that the code under test did not give back, so that they do not pile up
    // from test to test.
    for (const void* p : S().allocations) std::free(const_cast<void*>(p));
    // Clears the scripts, hooks and records along with the handles, and numbering begins again at
    // 0x1000; a handle kept from before may then equal a new one.
    S() = State{};
}

// Edits the world under the lock and wakes the sleeping status waits. The function passed in must
// not call Change, Read, Calls or an SCard function, since the mutex cannot be taken twice by one
// thread.
void Change(const std::function<void(Pcsc&)>& change) {
    std::lock_guard lock(Lock());
    change(S().world);
    // Counted up even when the edit altered nothing. A waiter compares this number with the one it
    // saw before it slept, so a wakeup without a change sends it back to sleep.
    ++S().generation;
    Woken().notify_all();
}

// The reference is good during the callback; what is needed later must be copied out.
void Read(const std::function<void(const Pcsc&)>& read) {
    std::lock_guard lock(Lock());
    read(S().world);
}

// Matches the name exactly. On Windows the W and A forms log the same plain name, so
// "SCardConnect" counts both.
int Calls(std::string_view name) {
    std::lock_guard lock(Lock());
    return static_cast<int>(std::count(World().calls.begin(), World().calls.end(), name));
}

// Adds a reader and sets the protocol and ATR, which are shared by all readers: a second call
// replaces them for the first reader too. It does not touch readerStates, so the status calls
// report the reader as empty until the test puts a state there. It takes no lock, so it can be
// used inside Change.
void InsertCard(const std::string& reader, DWORD protocol) {
    Pcsc& w = World();
    w.readers.push_back(reader);
    w.protocol = protocol;
    w.atr = Hex("3B 80 80 01 01");
    // The ATR is kept twice because SCardStatus reads w.atr and SCardGetAttrib reads the
    // attribute; a test that changes one has to think of the other.
    w.attributes[SCARD_ATTR_ATR_STRING] = {SCARD_S_SUCCESS, w.atr};
}

}  // namespace fake

using fake::S;

// Scripted time, which stands still between sleeps.
std::uint32_t CardTickCount() { return S().world.now; }

// Returns at once: a sleep of 500 at time 1000 is recorded, and the clock then shows 1500.
// Timeouts in the code under test thus pass without real waiting.
void CardSleep(std::uint32_t milliseconds) {
    S().world.sleeps.push_back(milliseconds);
    S().world.now += milliseconds;
}

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardEstablishContext");
    auto& w = S().world;
    // Recorded before the result is decided, so failed attempts are seen too.
    w.establishScopes.push_back(scope);
    // On failure the caller's context stays unwritten and nothing is counted as open.
    if (LONG rv = fake::Outcome("SCardEstablishContext", w.establishResult);
        rv != SCARD_S_SUCCESS) {
        return rv;
    }
    *context = S().nextHandle++;
    S().contexts.insert(*context);
    ++w.openContexts;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardReleaseContext");
    // A second release, or an unknown context, ends here and leaves the count alone.
    if (S().contexts.erase(context) == 0) return SCARD_E_INVALID_HANDLE;
    --S().world.openContexts;
    // The context is gone by now, even when the scripted result is a failure.
    return fake::Outcome("SCardReleaseContext", S().world.releaseResult);
}

LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardFreeMemory");
    // Noted as an error, but the memory is still dealt with below.
    if (!S().contexts.count(context)) fake::Error("SCardFreeMemory on an unknown context");
    // Also catches a block given back twice: it left the set the first time, so it is not freed
    // again.
    if (S().allocations.erase(memory) == 0) {
        fake::Error("SCardFreeMemory of memory the service did not allocate");
        return SCARD_E_INVALID_PARAMETER;
    }
    std::free(const_cast<void*>(memory));
    --S().world.openAllocations;
    return fake::Outcome("SCardFreeMemory", S().world.freeResult);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD, DWORD, LPDWORD activeProtocol) {
    fake::MayWait("SCardReconnect");
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardReconnect");
    auto& w = S().world;
    w.reconnectShareModes.push_back(shareMode);
    // The handle is checked before a scripted result is taken, so a call on a bad handle does not
    // use one up.
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    if (LONG rv = fake::Outcome("SCardReconnect", w.reconnectResults); rv != SCARD_S_SUCCESS) {
        return rv;
    }
    *activeProtocol = w.protocol;
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardDisconnect");
    auto& w = S().world;
    w.disconnectDispositions.push_back(disposition);
    if (S().cards.erase(card) == 0) return SCARD_E_INVALID_HANDLE;
    --w.openCards;
    // A card should be closed after its transaction has ended. If one is still open, it is dropped
    // along with the card, so the counts stay right, and the error tells the test.
    if (S().transactions.erase(card) != 0) {
        --w.openTransactions;
        fake::Error("SCardDisconnect while a transaction was still held");
    }
    return fake::Outcome("SCardDisconnect", w.disconnectResult);
}

// Adds the card to the set that SCardTransmit consults to note whether a command was sent inside a
// transaction.
LONG SCardBeginTransaction(SCARDHANDLE card) {
    fake::MayWait("SCardBeginTransaction");
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardBeginTransaction");
    auto& w = S().world;
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    if (LONG rv = fake::Outcome("SCardBeginTransaction", w.beginResults); rv != SCARD_S_SUCCESS) {
        return rv;
    }
    // The set holds a card once, so a failed insert means that a transaction was already open on
    // it.
    if (!S().transactions.insert(card).second) fake::Error("transaction begun twice");
    ++w.openTransactions;
    return SCARD_S_SUCCESS;
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardEndTransaction");
    auto& w = S().world;
    w.endDispositions.push_back(disposition);
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    // An end without a begin is refused before the count and the scripted result are touched.
    if (S().transactions.erase(card) == 0) return SCARD_E_NOT_TRANSACTED;
    --w.openTransactions;
    return fake::Outcome("SCardEndTransaction", w.endResult);
}

// Takes the value from the source or from the table the test filled in. An attribute missing from
// the table is reported as unsupported, and an entry may carry a failure of its own.
LONG SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE value, LPDWORD length) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardGetAttrib");
    auto& w = S().world;
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    fake::Bytes bytes;
    if (w.source != nullptr) {
        if (LONG rv = w.source->Result("SCardGetAttrib"); rv != SCARD_S_SUCCESS) return rv;
        bytes = w.source->Attribute(id);
    } else {
        auto it = w.attributes.find(id);
        if (it == w.attributes.end()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (it->second.result != SCARD_S_SUCCESS) return it->second.result;
        bytes = it->second.value;
    }
    // If the buffer is too small, the caller learns the size needed and its buffer stays as it
    // was: five bytes into room for four give a length of 5 and SCARD_E_INSUFFICIENT_BUFFER.
    if (bytes.size() > *length) {
        *length = static_cast<DWORD>(bytes.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
    *length = static_cast<DWORD>(bytes.size());
    return SCARD_S_SUCCESS;
}

// Records the command and how it was sent, and then answers it from the source, which can compute
// a reply to any command, or from the script, which expects set commands in a set order. Commands
// on an unknown card are refused before they are recorded.
LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command,
                   DWORD commandLength, SCARD_IO_REQUEST* receivePci, LPBYTE response,
                   LPDWORD responseLength) {
    std::unique_lock lock(fake::Lock());
    fake::Call("SCardTransmit");
    auto& w = S().world;
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    // A copy, so the record survives when the caller clears or reuses its buffer.
    fake::Bytes sent(command, command + commandLength);
    w.sent.push_back(sent);
    // The caller's own addresses and sizes. They may be followed just as long as those buffers
    // exist, which is up to the test.
    w.buffers.push_back({command, commandLength, response, responseLength ? *responseLength : 0});
    w.sendPcis.push_back(sendPci);
    // Tells for each command whether the card was held at that moment, in step with w.sent.
    w.sentInTransaction.push_back(S().transactions.count(card) != 0);
    if (receivePci != nullptr) fake::Error("SCardTransmit: a receive PCI was passed");

    if (w.source != nullptr) {
        // A mistake in the test's setup; the source is used and the script left alone.
        if (!w.script.empty()) fake::Error("both a script and an answer source were given");
        if (LONG rv = w.source->Result("SCardTransmit"); rv != SCARD_S_SUCCESS) return rv;
        const fake::Bytes answer = w.source->Response(sent);
        if (answer.size() > *responseLength) return SCARD_E_INSUFFICIENT_BUFFER;
        if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
        *responseLength = static_cast<DWORD>(answer.size());
        return SCARD_S_SUCCESS;
    }

    // Steps count from 1 for the hook and in messages, while nextStep counts from 0.
    const std::size_t number = w.nextStep + 1;
    if (w.beforeStep) {
        // A test may hold the operation here while it looks at the window, which asks the
        // fake too: the world is not locked meanwhile.
        lock.unlock();
        w.beforeStep(number);
        lock.lock();
    }
    // Looked at after the hook has run and the lock is back, so steps the hook added do count.
    // Past the end nextStep stays put, and further commands report the same step number.
    if (w.nextStep >= w.script.size()) {
        fake::Error("step " + std::to_string(number) + ": unexpected command " +
                    fake::Describe(sent));
        return SCARD_F_INTERNAL_ERROR;
    }
    // The step is used up before the comparison, so after a mismatch the next command is held
    // against the following step.
    const fake::Step& step = w.script[w.nextStep++];
    if (sent != step.command) {
        std::string where;
        // Two masked commands can look alike in the message, so it also gives the place where they
        // part: PINs that differ in their first character, after a five-byte header, part at byte
        // 5. If one command is the beginning of the other, the place is the shorter one's length.
        if (fake::CarriesSecret(sent) || fake::CarriesSecret(step.command)) {
            std::size_t i = 0;
            while (i < sent.size() && i < step.command.size() && sent[i] == step.command[i]) ++i;
            where = " (first difference at byte " + std::to_string(i) + ")";
        }
        fake::Error("step " + std::to_string(number) + ": expected " +
                    fake::Describe(step.command) + ", got " + fake::Describe(sent) + where);
        return SCARD_F_INTERNAL_ERROR;
    }
    // A step can stand for a failed transmission; its response is then not handed over.
    if (step.result != SCARD_S_SUCCESS) return step.result;
    if (step.response.size() > *responseLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!step.response.empty()) {
        std::memcpy(response, step.response.data(), step.response.size());
    }
    *responseLength = static_cast<DWORD>(step.response.size());
    return SCARD_S_SUCCESS;
}

}  // extern "C"

namespace fake {
namespace {

// The name PC/SC uses for watching the reader list itself instead of one reader.
constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";
// Fills in each reader's event state as the service sees it now; true when any differs from
// the state the caller said it knew. `readersAtStart` is the reader list when the call began.
bool Evaluate(PcscReaderState* states, DWORD count,
              const std::vector<std::string>& readersAtStart) {
    const auto& w = S().world;
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        PcscReaderState& st = states[i];
        if (std::strcmp(st.szReader, kPnpNotification) == 0) {
            st.dwEventState = 0;
            // Compares with the list as the call began. A reader that was added and taken away
            // again before this look counts as no change.
            if (w.readers != readersAtStart) {
                st.dwEventState = SCARD_STATE_CHANGED;
                changed = true;
            }
            continue;
        }
        // A reader missing from the list is unknown; one that is listed without a state of its own
        // is empty.
        DWORD now = SCARD_STATE_UNKNOWN;
        if (std::find(w.readers.begin(), w.readers.end(), st.szReader) != w.readers.end()) {
            const auto it = w.readerStates.find(st.szReader);
            now = it != w.readerStates.end() ? it->second : DWORD{SCARD_STATE_EMPTY};
        }
        // The caller may pass back the last event state with its CHANGED bit, which is ignored
        // here. A caller that knows nothing (0) and an empty reader (0x10) give 0x12; passing 0x12
        // back then counts as no change.
        if (now != (st.dwCurrentState & ~DWORD{SCARD_STATE_CHANGED})) {
            now |= SCARD_STATE_CHANGED;
            changed = true;
        }
        st.dwEventState = now;
    }
    return changed;
}

// The calls that carry reader names, as the service answers them with names in UTF-8. Each is
// called with the service's lock held, but for GetStatusChange, which takes it itself.

LONG ListReaders(SCARDCONTEXT context, bool groupsGiven, LPDWORD length, std::string& multi) {
    Call("SCardListReaders");
    auto& w = S().world;
    if (!S().contexts.count(context)) return SCARD_E_INVALID_HANDLE;
    if (w.serviceResult != SCARD_S_SUCCESS) return w.serviceResult;
    if (groupsGiven) Error("SCardListReaders: a group list was passed");
    // The fake serves just the form in which the service allocates the memory.
    if (length == nullptr || *length != SCARD_AUTOALLOCATE) {
        Error("SCardListReaders: expected SCARD_AUTOALLOCATE");
        return SCARD_E_INVALID_PARAMETER;
    }
    if (LONG rv = Outcome("SCardListReaders", w.listResult); rv != SCARD_S_SUCCESS) return rv;
    // The first one present wins: the source, then rawReaders handed over as it stands, then the
    // list built from readers. Two readers A and B give A, zero, B, zero, zero; no readers give a
    // single zero.
    if (w.source != nullptr) {
        multi = w.source->ReaderList();
    } else if (w.rawReaders) {
        multi = *w.rawReaders;
    } else {
        for (const auto& name : w.readers) multi += name + '\0';
        multi += '\0';
    }
    return SCARD_S_SUCCESS;
}

// Hands the multi-string over as SCARD_AUTOALLOCATE does: in memory of the service's, which
// SCardFreeMemory must give back; `length` in characters.
template <class Char>
void Allocate(const std::basic_string<Char>& multi, void* readers, LPDWORD length) {
    const std::size_t bytes = multi.size() * sizeof(Char);
    // Never asks for zero bytes, for which malloc may return null.
    auto* block = static_cast<Char*>(std::malloc(bytes ? bytes : 1));
    std::memcpy(block, multi.data(), bytes);
    // Registered here, so that SCardFreeMemory can tell this block from a foreign pointer.
    S().allocations.insert(block);
    ++S().world.openAllocations;
    *static_cast<Char**>(readers) = block;
    *length = static_cast<DWORD>(multi.size());
}

LONG Connect(SCARDCONTEXT context, const std::string* reader, DWORD shareMode, DWORD protocols,
             LPSCARDHANDLE card, LPDWORD activeProtocol) {
    Call("SCardConnect");
    auto& w = S().world;
    // A missing name is recorded as an empty one. The three lists grow together, so the same index
    // describes one attempt.
    w.connectedReaders.emplace_back(reader ? *reader : "");
    w.connectShareModes.push_back(shareMode);
    w.connectProtocols.push_back(protocols);
    if (!S().contexts.count(context)) return SCARD_E_INVALID_HANDLE;
    LONG scripted = w.connectResult;
    // Queued results come first, one for each call; when they run out, connectResult holds again.
    // A call on an unknown context takes nothing from the queue.
    if (!w.connectResults.empty()) {
        scripted = w.connectResults.front();
        w.connectResults.pop_front();
    }
    if (LONG rv = Outcome("SCardConnect", scripted); rv != SCARD_S_SUCCESS) return rv;
    // Checked after the scripted result, so a scripted failure is seen even for a reader that is
    // not there.
    if (reader == nullptr ||
        std::find(w.readers.begin(), w.readers.end(), *reader) == w.readers.end()) {
        return SCARD_E_UNKNOWN_READER;
    }
    *card = S().nextHandle++;
    *activeProtocol = w.protocol;
    S().cards.insert(*card);
    ++w.openCards;
    return SCARD_S_SUCCESS;
}

// The reader's names are not served: the code under test never asks for them.
LONG Status(SCARDHANDLE card, bool namesAsked, LPDWORD state, LPDWORD protocol, LPBYTE atr,
            LPDWORD atrLength) {
    Call("SCardStatus");
    auto& w = S().world;
    if (namesAsked) Error("SCardStatus: the reader's names were asked for");
    if (!S().cards.count(card)) return SCARD_E_INVALID_HANDLE;
    if (LONG rv = Outcome("SCardStatus", w.statusResult); rv != SCARD_S_SUCCESS) return rv;
    // Reports a card that has been reset and has its protocol settled.
    if (state) *state = SCARD_SPECIFIC;
    if (protocol) *protocol = w.protocol;
    const Bytes value = w.source != nullptr ? w.source->Attribute(SCARD_ATTR_ATR_STRING) : w.atr;
    // With a length but no buffer the caller is asking for the size; with a buffer that is too
    // small it gets the size and an error.
    if (atrLength != nullptr) {
        if (atr != nullptr && value.size() > *atrLength) {
            *atrLength = static_cast<DWORD>(value.size());
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        if (atr != nullptr && !value.empty()) std::memcpy(atr, value.data(), value.size());
        *atrLength = static_cast<DWORD>(value.size());
    }
    return SCARD_S_SUCCESS;
}

// As pcsc-lite 1.9: a reader it does not know fails the call at once; otherwise the call
// returns when a state differs from the one the caller knew (a state already known counts as
// no change), the timeout passes, or SCardCancel ends it. Waiting, it sleeps in real time
// until Change wakes it.
LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, PcscReaderState* states, DWORD count) {
    std::unique_lock lock(Lock());
    Call("SCardGetStatusChange");
    auto& w = S().world;
    w.statusChangeTimeouts.push_back(timeout);
    if (!S().contexts.count(context)) return SCARD_E_INVALID_HANDLE;
    if (w.serviceResult != SCARD_S_SUCCESS) return w.serviceResult;
    if (states == nullptr && count != 0) return SCARD_E_INVALID_PARAMETER;
    if (LONG rv = Outcome("SCardGetStatusChange", w.statusChangeResult); rv != SCARD_S_SUCCESS) {
        return rv;
    }
    // Names are checked before states. The first unknown one is marked and ends the call, and the
    // states after it are left unwritten.
    for (DWORD i = 0; i < count; ++i) {
        PcscReaderState& state = states[i];
        const std::string name = state.szReader != nullptr ? state.szReader : "";
        if (name != kPnpNotification &&
            std::find(w.readers.begin(), w.readers.end(), name) == w.readers.end()) {
            state.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
            return SCARD_E_UNKNOWN_READER;
        }
    }
    // Copied, because the list may change while the wait below gives up the lock.
    const std::vector<std::string> readersAtStart = w.readers;
    if (Evaluate(states, count, readersAtStart)) return SCARD_S_SUCCESS;
    // A timeout of zero is a plain look at the state and does not count as waiting.
    if (timeout == 0) return SCARD_E_TIMEOUT;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // From here on SCardCancel finds the context. The lock is held until the wait itself lets go
    // of it, so neither a cancel nor a change can slip in between unseen.
    S().waiting.insert(context);
    ++w.waiting;
    LONG rv = SCARD_E_TIMEOUT;
    for (;;) {
        const std::uint64_t seen = S().generation;
        const auto woken = [&] {
            return S().cancelled.count(context) != 0 || S().generation != seen;
        };
        const bool forever = timeout == INFINITE;
        if (forever) {
            // An endless wait does not use the deadline worked out above.
            Woken().wait(lock, woken);
        } else if (!Woken().wait_until(lock, deadline, woken)) {
            break;  // timed out
        }
        // Looked at first, so a cancel wins over a change that came at the same time.
        if (S().cancelled.count(context)) {
            rv = SCARD_E_CANCELLED;
            ++w.cancelledWaits;
            break;
        }
        if (w.serviceResult != SCARD_S_SUCCESS) {
            rv = w.serviceResult;
            break;
        }
        // A change that does not touch the watched readers leads back to sleep with the same
        // deadline, so many such changes do not lengthen the wait.
        if (Evaluate(states, count, readersAtStart)) {
            rv = SCARD_S_SUCCESS;
            break;
        }
    }
    S().waiting.erase(context);
    // The mark goes with the wait it ended; left behind, it would end this context's next wait at
    // once.
    S().cancelled.erase(context);
    --w.waiting;
    return rv;
}

#ifdef _WIN32
// Windows' two forms of each call: W in UTF-16, A in the system's ANSI code page, which
// WideCharToMultiByte fills with '?' where it lacks a character, as winscard does.
std::wstring Wide(std::string_view utf8) {
    // Asks for the size first. The length is passed explicitly, so the zeros inside a multi-string
    // are converted like other characters and do not end it.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// Goes from UTF-16 to the given code page, sized the same way. Without a default character of its
// own, it gets the system's for what the page lacks.
std::string Narrow(std::wstring_view wide, UINT codePage) {
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), n,
                        nullptr, nullptr);
    return narrow;
}

std::string Utf8(std::wstring_view wide) { return Narrow(wide, CP_UTF8); }
// Goes through UTF-16, since Windows converts between code pages by way of it.
std::string FromAnsi(std::string_view ansi) {
    const int n =
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
    return Utf8(wide);
}

// A call of either form on UTF-8 copies of the caller's reader states, whose event states
// and ATRs are copied back.
template <class State, class ToUtf8>
LONG GetStatusChangeOf(SCARDCONTEXT context, DWORD timeout, State* states, DWORD count,
                       ToUtf8 toUtf8) {
    if (states == nullptr) return GetStatusChange(context, timeout, nullptr, count);
    // Sized in full before the loop, because the states point into these strings and a growing
    // vector would move them.
    std::vector<std::string> names(count);
    std::vector<PcscReaderState> utf8(count);
    for (DWORD i = 0; i < count; ++i) {
        // A null name stays an empty string, which the call then looks for like another name.
        if (states[i].szReader != nullptr) names[i] = toUtf8(states[i].szReader);
        utf8[i].szReader = names[i].c_str();
        utf8[i].dwCurrentState = states[i].dwCurrentState;
        utf8[i].dwEventState = states[i].dwEventState;
    }
    const LONG rv = GetStatusChange(context, timeout, utf8.data(), count);
    // Copied back whatever the result, since the call also marks a state when it fails on an
    // unknown reader.
    for (DWORD i = 0; i < count; ++i) {
        states[i].dwEventState = utf8[i].dwEventState;
        states[i].cbAtr = utf8[i].cbAtr;
        std::memcpy(states[i].rgbAtr, utf8[i].rgbAtr, sizeof states[i].rgbAtr);
    }
    return rv;
}
#endif

}  // namespace
}  // namespace fake

extern "C" {

#ifdef _WIN32
LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD length) {
    std::lock_guard lock(fake::Lock());
    std::string multi;
    const LONG rv = fake::ListReaders(context, groups != nullptr, length, multi);
    // Memory is handed out on success and not otherwise, so a failed call leaves the caller
    // nothing to free.
    if (rv == SCARD_S_SUCCESS) fake::Allocate(fake::Wide(multi), readers, length);
    return rv;
}

LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    std::lock_guard lock(fake::Lock());
    std::string multi;
    const LONG rv = fake::ListReaders(context, groups != nullptr, length, multi);
    // The names pass through UTF-16 into the ANSI page, and the length counts characters of that
    // final form.
    if (rv == SCARD_S_SUCCESS)
        fake::Allocate(fake::Narrow(fake::Wide(multi), CP_ACP), readers, length);
    return rv;
}

LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode, DWORD protocols,
                   LPSCARDHANDLE card, LPDWORD activeProtocol) {
    // Before the lock, so a held connection does not block the other calls.
    fake::MayWait("SCardConnect");
    std::lock_guard lock(fake::Lock());
    const std::string name = reader != nullptr ? fake::Utf8(reader) : "";
    // The null is passed on, so Connect can tell a missing name from an empty one.
    return fake::Connect(context, reader != nullptr ? &name : nullptr, shareMode, protocols, card,
                         activeProtocol);
}

LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                   LPSCARDHANDLE card, LPDWORD activeProtocol) {
    fake::MayWait("SCardConnect");
    std::lock_guard lock(fake::Lock());
    const std::string name = reader != nullptr ? fake::FromAnsi(reader) : "";
    return fake::Connect(context, reader != nullptr ? &name : nullptr, shareMode, protocols, card,
                         activeProtocol);
}

LONG SCardStatusW(SCARDHANDLE card, LPWSTR names, LPDWORD namesLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    std::lock_guard lock(fake::Lock());
    // Asking for the length of the names counts as asking for them.
    return fake::Status(card, names != nullptr || namesLength != nullptr, state, protocol, atr,
                        atrLength);
}

LONG SCardStatusA(SCARDHANDLE card, LPSTR names, LPDWORD namesLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    std::lock_guard lock(fake::Lock());
    return fake::Status(card, names != nullptr || namesLength != nullptr, state, protocol, atr,
                        atrLength);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW states,
                           DWORD count) {
    // No lock is taken here, because GetStatusChange takes it itself and the mutex cannot be
    // locked twice.
    return fake::GetStatusChangeOf(context, timeout, states, count,
                                   [](LPCWSTR name) { return fake::Utf8(name); });
}

LONG SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEA states,
                           DWORD count) {
    return fake::GetStatusChangeOf(context, timeout, states, count,
                                   [](LPCSTR name) { return fake::FromAnsi(name); });
}
#else
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    std::lock_guard lock(fake::Lock());
    std::string multi;
    const LONG rv = fake::ListReaders(context, groups != nullptr, length, multi);
    // The names are UTF-8 already, so they go out without conversion.
    if (rv == SCARD_S_SUCCESS) fake::Allocate(multi, readers, length);
    return rv;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                  LPSCARDHANDLE card, LPDWORD activeProtocol) {
    // The test's hook runs before the lock is taken, as in the Windows forms.
    fake::MayWait("SCardConnect");
    std::lock_guard lock(fake::Lock());
    const std::string name = reader != nullptr ? reader : "";
    return fake::Connect(context, reader != nullptr ? &name : nullptr, shareMode, protocols, card,
                         activeProtocol);
}

LONG SCardStatus(SCARDHANDLE card, LPSTR names, LPDWORD namesLength, LPDWORD state,
                 LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    std::lock_guard lock(fake::Lock());
    return fake::Status(card, names != nullptr || namesLength != nullptr, state, protocol, atr,
                        atrLength);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                          DWORD count) {
    // Called without the lock, which GetStatusChange takes and gives up while it sleeps.
    return fake::GetStatusChange(context, timeout, states, count);
}
#endif

// As pcsc-lite: ends a wait in progress on the context; with none, it does nothing.
LONG SCardCancel(SCARDCONTEXT context) {
    std::lock_guard lock(fake::Lock());
    fake::Call("SCardCancel");
    if (!S().contexts.count(context)) return SCARD_E_INVALID_HANDLE;
    // A cancel that comes before the wait has begun is not remembered, so the wait that follows
    // runs on as usual. A caller that stops another thread's wait has to allow for that.
    if (S().waiting.count(context)) {
        // Marks this context alone. The signal wakes the other waiters too, but they find no mark
        // and sleep on.
        S().cancelled.insert(context);
        fake::Woken().notify_all();
    }
    return SCARD_S_SUCCESS;
}

}  // extern "C"
