// The readers: listing them, their cards, and watching both change.
#include <condition_variable>
#include <mutex>
#include <new>

#include "card/card.h"

namespace {

// pcsc-lite's (and Windows') name for "the list of readers": a wait on it ends when a reader
// arrives or leaves.
constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";
// How many poll intervals one wait for a change may last.
constexpr std::uint32_t kWaitIntervals = 5;

bool Failed(LONG rv) { return AsPcscCode(rv) != AsPcscCode(SCARD_S_SUCCESS); }
bool Is(LONG rv, LONG code) { return AsPcscCode(rv) == AsPcscCode(code); }

// The names the service lists in `context`.
LONG ListReaderNames(SCARDCONTEXT context, std::vector<std::string>& readers) {
    std::string names;
    LONG rv = PcscListReaders(context, names);
    // Walk within the length the service reported, so a list without its final NUL cannot
    // lead us past it; an empty name ends the list.
    try {
        std::size_t offset = 0;
        while (offset < names.size() && names[offset] != '\0') {
            std::size_t end = names.find('\0', offset);
            if (end == std::string::npos) end = names.size();
            readers.emplace_back(names, offset, end - offset);
            offset = end + 1;
        }
    } catch (const std::bad_alloc&) {
        rv = SCARD_E_NO_MEMORY;
    }
    return rv;
}

// The readers in `context`, each with whether a card is in it; `states` keeps what the
// service reported, for a wait that follows. Names gathered before the listing failed late
// stay, without a card; when the states cannot be had, nothing stays.
LONG LookOn(SCARDCONTEXT context, std::vector<ReaderState>& readers,
            std::vector<PcscReaderState>& states) {
    readers.clear();
    states.clear();
    try {
        std::vector<std::string> names;
        LONG rv = ListReaderNames(context, names);
        for (std::string& name : names) readers.push_back({std::move(name), false});
        if (Failed(rv) || readers.empty()) return rv;
        // Each reader's state is asked as from one who knows nothing yet (UNAWARE), so the
        // service answers at once with what it sees, without waiting for a change.
        states.assign(readers.size(), PcscReaderState{});
        for (std::size_t i = 0; i < readers.size(); ++i) {
            states[i].szReader = readers[i].name.c_str();
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        rv = PcscGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
        if (Failed(rv)) {
            readers.clear();
            states.clear();
            return rv;
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            readers[i].cardPresent = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
        }
        return rv;
    } catch (const std::bad_alloc&) {
        readers.clear();
        states.clear();
        return SCARD_E_NO_MEMORY;
    }
}

}  // namespace

bool NoServiceMeansNoReaders(PcscCode code, bool serviceStopsWithoutReaders) {
    return serviceStopsWithoutReaders &&
           (code == AsPcscCode(SCARD_E_NO_SERVICE) || code == AsPcscCode(SCARD_E_SERVICE_STOPPED));
}

PcscCode CardListReaders(std::vector<std::string>& readers) {
    readers.clear();
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (Failed(rv)) return AsPcscCode(rv);
    rv = ListReaderNames(context, readers);
    SCardReleaseContext(context);
    return AsPcscCode(rv);
}

PcscCode CardListReaderStates(std::vector<ReaderState>& readers) {
    readers.clear();
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (Failed(rv)) return AsPcscCode(rv);
    std::vector<PcscReaderState> states;
    rv = LookOn(context, readers, states);
    SCardReleaseContext(context);
    return AsPcscCode(rv);
}

// ---- ReaderWatch --------------------------------------------------------------------------

struct ReaderWatch::State {
    std::uint32_t pollMs;
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    SCARDCONTEXT context = 0;  // set and cleared by the waiting thread only, under `mutex`
    DWORD pnpState = SCARD_STATE_UNAWARE;

    // False when cancelled meanwhile.
    bool Pause() {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, std::chrono::milliseconds(pollMs), [&] { return cancelled; });
    }

    void DropContext() {
        SCARDCONTEXT old = 0;
        {
            std::lock_guard lock(mutex);
            old = context;
            context = 0;
        }
        if (old != 0) SCardReleaseContext(old);
        pnpState = SCARD_STATE_UNAWARE;
    }
};

ReaderWatch::ReaderWatch(std::uint32_t pollMs) : state_(new State) { state_->pollMs = pollMs; }

ReaderWatch::~ReaderWatch() { state_->DropContext(); }

void ReaderWatch::Cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->wake.notify_all();
    if (state_->context != 0) SCardCancel(state_->context);
}

bool ReaderWatch::WaitForChange(ReaderLook& look) {
    State& s = *state_;
    for (;;) {
        SCARDCONTEXT context = 0;
        {
            std::lock_guard lock(s.mutex);
            if (s.cancelled) return false;
            context = s.context;
        }
        // A failure on a context that has just been opened is the service's answer; on an
        // older one it may only mean that the service restarted since, so a new context
        // asks again at once.
        const bool fresh = context == 0;
        if (fresh) {
            LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (Failed(rv)) {
                ReaderLook now{AsPcscCode(rv), {}};
                if (now != look) {
                    look = std::move(now);
                    return true;
                }
                if (!s.Pause()) return false;
                continue;
            }
            std::lock_guard lock(s.mutex);
            s.context = context;
            if (s.cancelled) continue;  // the next round returns, the destructor releases
        }

        ReaderLook now;
        std::vector<PcscReaderState> states;
        LONG rv = LookOn(context, now.readers, states);
        now.code = AsPcscCode(rv);
        const bool noReaders = Is(rv, SCARD_E_NO_READERS_AVAILABLE);
        if (Failed(rv) && !noReaders) {
            if (!fresh) {
                s.DropContext();
                continue;
            }
            if (now != look) {
                look = std::move(now);
                return true;
            }
            if (!s.Pause()) return false;
            s.DropContext();
            continue;
        }
        if (now != look) {
            look = std::move(now);
            return true;
        }

        // Nothing new: wait for the list or a card to change. The wait is bounded, so that a
        // change between the look and the wait is seen a few intervals later at worst.
        for (PcscReaderState& state : states) {
            state.dwCurrentState = state.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        }
        PcscReaderState pnp{};
        pnp.szReader = kPnpNotification;
        pnp.dwCurrentState = s.pnpState;
        states.push_back(pnp);
        rv = PcscGetStatusChange(context, kWaitIntervals * s.pollMs, states.data(),
                                 static_cast<DWORD>(states.size()));
        if (Is(rv, SCARD_S_SUCCESS)) {
            s.pnpState = states.back().dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        } else if (Is(rv, SCARD_E_UNKNOWN_READER)) {
            // A reader left between the look and the wait, which the next look shows; should
            // the service not know the notification reader at all, this must not spin.
            if (!s.Pause()) return false;
        } else if (!Is(rv, SCARD_E_TIMEOUT) && !Is(rv, SCARD_E_CANCELLED)) {
            // The service went away, or the context is no longer good: a new one next round.
            s.DropContext();
        }
    }
}
