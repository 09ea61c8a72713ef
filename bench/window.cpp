// What a user feels of the window, measured from outside on the real stack: the desktop
// program (its benchmark build, with the probe in watch mode) under a private Xvfb, clicked
// and typed into through XTest, on the virtual tokens of the PC/SC world. Each figure stands
// beside its floor, measured in the same run:
//  - a token put into a reader: shown by the window (the reader choice follows it) against a
//    bare SCardGetStatusChange waiter;
//  - a click on a button that reads the token: the result shown against the bare client's
//    same exchange (floor.cpp);
//  - the longest gap between two turns of the window's event loop while each operation runs,
//    while the operation rides out the reconnect budget, and, for scale, while it is idle.
#include <poll.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "card/card.h"
#include "floor.h"
#include "launch.h"
#include "rules/texts.h"
#include "stats.h"
#include "xinput.h"

namespace bench {
namespace {

constexpr char kMainWindow[] = "dialog102";
constexpr char kCredentialWindow[] = "dialog131";
constexpr char kDeviceList[] = "1005";
constexpr char kStatusLine[] = "1015";

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The probe's lines, collected on a thread of their own as they come.
class ProbeLines {
public:
    explicit ProbeLines(int fd) : thread_([this, fd] { Read(fd); }) {}
    ~ProbeLines() {
        stop_ = true;
        thread_.join();
    }
    ProbeLines(const ProbeLines&) = delete;
    ProbeLines& operator=(const ProbeLines&) = delete;

    std::size_t Mark() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

    // The first line at or after `from` that `wanted` accepts; `from` moves past it. Waits
    // up to `timeoutMs` for it.
    std::optional<std::string> Find(std::size_t& from,
                                    const std::function<bool(const std::string&)>& wanted,
                                    int timeoutMs) {
        std::unique_lock lock(mutex_);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (; from < lines_.size(); ++from) {
                if (wanted(lines_[from])) return lines_[from++];
            }
            if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (; from < lines_.size(); ++from) {
                    if (wanted(lines_[from])) return lines_[from++];
                }
                return std::nullopt;
            }
        }
    }

private:
    void Read(int fd) {
        std::string pending;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// "tirva-probe KIND A B ..." split at spaces, at most `fields` fields after the kind; the
// last keeps the rest of the line, spaces and all.
std::vector<std::string> Fields(const std::string& line, const std::string& kind, int fields) {
    const std::string prefix = "tirva-probe " + kind + " ";
    if (line.rfind(prefix, 0) != 0) return {};
    std::vector<std::string> out;
    std::size_t at = prefix.size();
    for (int i = 0; i + 1 < fields; ++i) {
        const std::size_t space = line.find(' ', at);
        if (space == std::string::npos) {
            out.push_back(line.substr(at));
            return out;
        }
        out.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    out.push_back(line.substr(at));
    return out;
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Window {
    std::int64_t time = 0;
    unsigned long xid = 0;
    std::string name;
    std::map<std::string, Rect> controls;
};

struct Shown {
    std::int64_t time = 0;
    std::string text;
};

// The next top-level window named `name` reported from `from` on, with its controls.
std::optional<Window> WaitWindow(ProbeLines& lines, std::size_t& from, const std::string& name,
                                 int timeoutMs) {
    const auto line = lines.Find(
        from,
        [&](const std::string& l) {
            const auto f = Fields(l, "window", 3);
            return f.size() == 3 && f[2] == name;
        },
        timeoutMs);
    if (!line) return std::nullopt;
    const auto f = Fields(*line, "window", 3);
    Window window;
    window.time = std::stoll(f[0]);
    window.xid = std::stoul(f[1]);
    window.name = f[2];
    for (;;) {
        const auto next = lines.Find(
            from,
            [&](const std::string& l) {
                return Fields(l, "control", 6).size() == 6 || Fields(l, "end", 1).size() == 1;
            },
            timeoutMs);
        if (!next) return std::nullopt;
        const auto c = Fields(*next, "control", 6);
        if (c.empty()) {
            if (Fields(*next, "end", 1)[0] == f[1]) return window;
            continue;
        }
        if (c[0] != f[1]) continue;
        window.controls[c[5]] = {std::stoi(c[1]), std::stoi(c[2]), std::stoi(c[3]),
                                 std::stoi(c[4])};
    }
}

// The next text control `id` shows from `from` on that `wanted` accepts.
std::optional<Shown> WaitShown(ProbeLines& lines, std::size_t& from, const std::string& id,
                               const std::function<bool(const std::string&)>& wanted,
                               int timeoutMs) {
    const auto line = lines.Find(
        from,
        [&](const std::string& l) {
            const auto f = Fields(l, "shown", 3);
            return f.size() == 3 && f[1] == id && wanted(f[2]);
        },
        timeoutMs);
    if (!line) return std::nullopt;
    const auto f = Fields(*line, "shown", 3);
    return Shown{std::stoll(f[0]), f[2]};
}

// A gate's report ("begin-held", "begin-returned") and its value.
std::optional<long> WaitGate(ProbeLines& lines, std::size_t& from, const std::string& event,
                             int timeoutMs) {
    const auto line = lines.Find(
        from, [&](const std::string& l) { return Fields(l, event, 2).size() == 2; }, timeoutMs);
    if (!line) return std::nullopt;
    return std::stol(Fields(*line, event, 2)[1]);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The desktop program under watch, and the means to drive it.
class Session {
public:
    // `bus`: the session bus's address; empty, none.
    Session(const Options& options, const std::string& display, const std::string& dir,
            const std::string& bus)
        : child_({options.program}, ProgramEnvironment(display, dir, Extra(bus)),
                 dir + "/window.log", -1, /*writableStdin=*/true),
          lines_(child_.out()),
          input_(display) {}
    ~Session() {
        child_.Send("quit");
        child_.CloseInput();
        child_.WaitOrStop(10000);
    }

    bool ok() const { return child_.started() && input_.ok(); }
    ProbeLines& lines() { return lines_; }
    XInput& input() { return input_; }
    bool Send(const std::string& line) { return child_.Send(line); }

    // Clicks the middle of a control; the time of the release, or -1.
    std::int64_t Click(const Window& window, const std::string& control) {
        const auto c = window.controls.find(control);
        if (c == window.controls.end()) {
            std::fprintf(stderr, "window: %s has no control %s\n", window.name.c_str(),
                         control.c_str());
            return -1;
        }
        return input_.Click(c->second.x + c->second.width / 2, c->second.y + c->second.height / 2);
    }

    // The longest gap between two event-loop turns of the window in from..to, in ns.
    std::optional<std::int64_t> Gap(std::int64_t from, std::int64_t to) {
        std::size_t mark = lines_.Mark();
        if (!Send("gap " + std::to_string(from) + " " + std::to_string(to))) return std::nullopt;
        const std::string key = std::to_string(from);
        const auto line = lines_.Find(
            mark,
            [&](const std::string& l) {
                const auto f = Fields(l, "gap", 3);
                return f.size() == 3 && f[0] == key;
            },
            10000);
        if (!line) return std::nullopt;
        return std::stoll(Fields(*line, "gap", 3)[1]);
    }

private:
    static std::vector<std::string> Extra(const std::string& bus) {
        std::vector<std::string> extra = {"TIRVA_PROBE=watch"};
        if (!bus.empty()) extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        return extra;
    }

    Child child_;
    ProbeLines lines_;
    XInput input_;
};

// The floor of the gap: a bare 1 ms timer on a thread of this process, running all along.
// What the machine itself does to a timer (another program's build taking both cores, the
// hypervisor) shows here as well as in the window.
class BareTimer {
public:
    BareTimer() : thread_([this] { Run(); }) {}
    ~BareTimer() {
        stop_ = true;
        thread_.join();
    }
    BareTimer(const BareTimer&) = delete;
    BareTimer& operator=(const BareTimer&) = delete;

    // The longest interval between two of its runs that overlaps from..to, in ns.
    std::int64_t Gap(std::int64_t from, std::int64_t to) {
        std::lock_guard lock(mutex_);
        std::int64_t longest = 0;
        for (std::size_t i = 1; i < turns_.size(); ++i) {
            if (turns_[i] < from || turns_[i - 1] > to) continue;
            longest = std::max(longest, turns_[i] - turns_[i - 1]);
        }
        return longest;
    }

private:
    void Run() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex_);
            turns_.push_back(NowNs());
        }
    }

    std::mutex mutex_;
    std::vector<std::int64_t> turns_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A bare waiter on its own thread: its first look at the reader, then SCardGetStatusChange
// until a card is in it (whether or not it answers, as the window counts it).
class ArrivalWaiter {
public:
    explicit ArrivalWaiter(const std::string& reader) : thread_([this, reader] { Run(reader); }) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return looked_; });
    }
    ~ArrivalWaiter() {
        if (thread_.joinable()) thread_.join();
    }
    ArrivalWaiter(const ArrivalWaiter&) = delete;
    ArrivalWaiter& operator=(const ArrivalWaiter&) = delete;

    // When the card was seen; 0 when it was not, within ten seconds.
    std::int64_t Wait() {
        thread_.join();
        return seen_;
    }

private:
    void Run(const std::string& reader) {
        SCARDCONTEXT context = 0;
        SCARD_READERSTATE state{};
        state.szReader = reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const bool ok = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
                            SCARD_S_SUCCESS &&
                        SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS;
        {
            std::lock_guard lock(mutex_);
            looked_ = true;
            ready_.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ok && (state.dwEventState & SCARD_STATE_PRESENT) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            if (SCardGetStatusChange(context, 10000, &state, 1) != SCARD_S_SUCCESS) break;
            if (state.dwEventState & SCARD_STATE_PRESENT) seen_ = NowNs();
        }
        if (context != 0) SCardReleaseContext(context);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    bool looked_ = false;
    std::int64_t seen_ = 0;
    std::thread thread_;
};

// Another client resets the card, as another program would: every connection to it, the
// window's too, is told so at its next call.
bool ResetCard(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok =
        SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == SCARD_S_SUCCESS;
    if (ok) {
        ok = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            SCARD_RESET_CARD, &protocol) == SCARD_S_SUCCESS;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
    return ok;
}

// `text` padded with spaces to `width` characters (not bytes: the names are partly Cyrillic).
std::string Cell(const std::string& text, std::size_t width) {
    std::size_t characters = 0;
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return text + std::string(width > characters ? width - characters : 0, ' ');
}

std::string Spread(const std::vector<double>& v, const char* format = "%.1f..%.1f") {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, format, Percentile(v, 10), Percentile(v, 90));
    return buffer;
}

// One row of the gap table: how long each run lasted and its longest gap, in ms.
struct GapRow {
    std::string name;
    std::vector<double> lasted;
    std::vector<double> gaps;
    std::vector<double> bare;  // the bare timer's, over the same time
};

// A button that reads the token, its result, and the bare client's same exchange.
struct ReadAction {
    const char* name;
    const char* button;
    const char* result;  // the start of the status line's text on success
    std::function<bool(const std::string& reader)> floor;
    std::vector<double> window;
    std::vector<double> floorMs;
    GapRow* gaps;
};

// A secret-changing action: the button, what is typed into the credential dialog, and the
// status line's text on success. Test values of the virtual token, nobody's secrets.
struct SecretAction {
    const char* name;
    const char* button;
    const char* current;
    const char* newSecret;  // nullptr: no new secret typed
    const char* result;
};

constexpr SecretAction kSecretActions[] = {
    {"change user PIN", "1002", "12345678", "87654321", texts::kPinChanged},
    {"unblock user PIN", "1004", "0123456789ABCDEF", nullptr, texts::kPinUnblocked},
    {"change admin password", "1003", "0123456789ABCDEF", "FEDCBA9876543210",
     texts::kAdminPasswordChanged},
};

class WindowBench {
public:
    WindowBench(const Options& options, Token& t0, Token& t1)
        : options_(options), t0_(t0), t1_(t1) {}

    bool Run() {
        // Both readers empty when the window starts: it shows vpcd's first reader, no token.
        if (!Pull(t0_) || !Pull(t1_)) return Fail("the tokens could not be pulled");
        if (scratch_.path().empty()) return Fail("no scratch directory");
        Xvfb xvfb(scratch_.path() + "/xvfb.log");
        if (xvfb.display().empty()) return Fail("Xvfb did not start");
        std::unique_ptr<SessionBus> bus;
        if (options_.sessionBus) {
            bus = std::make_unique<SessionBus>(scratch_.path(), scratch_.path() + "/bus.log");
            if (bus->address().empty()) return Fail("dbus-daemon did not start");
        }
        Session session(options_, xvfb.display(), scratch_.path(), bus ? bus->address() : "");
        if (!session.ok()) return Fail("the window or XTest did not start");
        session_ = &session;
        std::size_t from = 0;
        const auto main = WaitWindow(session.lines(), from, kMainWindow, 30000);
        if (!main) return Fail("the main window did not show");
        main_ = *main;

        bool ok = Arrivals();
        if (ok) ok = Insert(t0_) && Insert(t1_);
        if (ok) ok = Clicks();
        if (ok) ok = SecretActions();
        if (ok) ok = ReconnectBudget();
        if (ok) ok = Idle();
        session_ = nullptr;
        if (!ok) {
            std::fprintf(stderr, "window: what the window logged is in %s/window.log\n",
                         scratch_.path().c_str());
            if (!t0_.bridge->connected()) Insert(t0_);
            if (!t1_.bridge->connected()) Insert(t1_);
            keepScratch_ = true;
            return false;
        }
        Print();
        return true;
    }

    ~WindowBench() {
        if (keepScratch_) {
            // Left for the reader of the message above; removed otherwise.
            const std::string kept = scratch_.path() + ".kept";
            std::rename(scratch_.path().c_str(), kept.c_str());
        }
    }

private:
    bool Fail(const std::string& what) {
        std::fprintf(stderr, "window: %s\n", what.c_str());
        return false;
    }

    // A token into an empty reader, the two readers taking turns, so the reader choice moves
    // with each one; the token is pulled again afterwards.
    bool Arrivals() {
        Token* turns[] = {&t1_, &t0_};
        for (int i = -options_.warmUpWindowRuns; i < options_.windowRuns; ++i) {
            Token& token = *turns[(i + options_.warmUpWindowRuns) % 2];
            selected_ = &token;
            std::size_t from = session_->lines().Mark();
            ArrivalWaiter waiter(token.reader);
            const std::int64_t link = NowNs();
            if (!token.bridge->Start(std::chrono::seconds(10))) return Fail("vpcd took no link");
            const std::int64_t seen = waiter.Wait();
            const auto shown = WaitShown(
                session_->lines(), from, kDeviceList,
                [&](const std::string& text) { return text == token.reader; }, 10000);
            if (seen == 0 || !shown) {
                return Fail("the token in \"" + token.reader + "\" was not " +
                            (seen == 0 ? "seen by the waiter" : "shown by the window"));
            }
            if (i >= 0) {
                waiterMs_.push_back(Ms(seen - link));
                windowMs_.push_back(Ms(shown->time - link));
                arrivalDiffMs_.push_back(Ms(shown->time - seen));
            }
            if (!Pull(token)) return Fail("the token could not be pulled");
            // The window's watch takes the removal in; nothing it shows changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The three buttons that only read, taking turns so the status line changes each time;
    // the window and the floor take turns too.
    bool Clicks() {
        const std::string reader = selected_->reader;
        std::vector<ReadAction> actions = {
            {"\"Получить SN\" (serial)",
             "1020",
             texts::kSerialNumber,
             [](const std::string& r) {
                 std::uint8_t serial[7];
                 return FloorGetSerialNumber(r.c_str(), serial);
             },
             {},
             {},
             AddGapRow("\"Получить SN\" (serial)")},
            {"\"Статус\" (user PIN)",
             "1013",
             texts::kUserPinTries,
             [](const std::string& r) {
                 std::uint32_t count = 0;
                 return FloorGetTriesLeft(r.c_str(), kUserPinReference, &count);
             },
             {},
             {},
             AddGapRow("\"Статус\" (user PIN)")},
            {"\"Статус\" (admin)",
             "1014",
             texts::kAdminPasswordTries,
             [](const std::string& r) {
                 std::uint32_t count = 0;
                 return FloorGetTriesLeft(r.c_str(), kAdminKeyReference, &count);
             },
             {},
             {},
             AddGapRow("\"Статус\" (admin)")},
        };
        for (int i = -options_.warmUpWindowRuns; i < options_.windowRuns; ++i) {
            for (ReadAction& a : actions) {
                const bool floorFirst = i % 2 != 0;
                double floorMs = 0;
                if (floorFirst && !TimeFloor(a, reader, floorMs)) return false;
                std::size_t from = session_->lines().Mark();
                const std::int64_t clicked = session_->Click(main_, a.button);
                if (clicked < 0) return Fail("the click did not reach the server");
                const auto shown = WaitShown(
                    session_->lines(), from, kStatusLine,
                    [](const std::string& text) { return text != texts::kBusy; }, 10000);
                if (!shown) return Fail(std::string(a.name) + ": no result shown");
                if (!StartsWith(shown->text, a.result)) {
                    return Fail(std::string(a.name) + ": the window showed \"" + shown->text +
                                "\"");
                }
                const auto gap = session_->Gap(clicked, shown->time);
                if (!gap) return Fail("the probe did not answer");
                if (!floorFirst && !TimeFloor(a, reader, floorMs)) return false;
                if (i >= 0) {
                    a.window.push_back(Ms(shown->time - clicked));
                    a.floorMs.push_back(floorMs);
                    a.gaps->lasted.push_back(Ms(shown->time - clicked));
                    a.gaps->gaps.push_back(Ms(*gap));
                    a.gaps->bare.push_back(Ms(timer_.Gap(clicked, shown->time)));
                }
                // The buttons are enabled again before the result is written; a short
                // pause all the same, as no user clicks faster.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        reads_ = std::move(actions);
        return true;
    }

    bool TimeFloor(const ReadAction& a, const std::string& reader, double& ms) {
        const std::int64_t start = NowNs();
        if (!a.floor(reader)) return Fail(std::string(a.name) + ": the floor failed");
        ms = Ms(NowNs() - start);
        return true;
    }

    // Each secret-changing action through the credential dialog, on a fresh token; from the
    // click on the dialog's button to the result shown.
    bool SecretActions() {
        for (int i = 0; i < options_.windowSecretRuns; ++i) {
            for (const SecretAction& a : kSecretActions) {
                GapRow* row = AddGapRow(a.name);
                Refresh(*selected_);
                std::size_t from = session_->lines().Mark();
                if (session_->Click(main_, a.button) < 0) return Fail("the click did not reach");
                const auto dialog = WaitWindow(session_->lines(), from, kCredentialWindow, 10000);
                if (!dialog) return Fail(std::string(a.name) + ": no credential dialog");
                session_->input().Focus(dialog->xid);
                bool typed =
                    session_->Click(*dialog, "1006") >= 0 && session_->input().Type(a.current);
                if (a.newSecret != nullptr) {
                    typed = typed && session_->Click(*dialog, "1007") >= 0 &&
                            session_->input().Type(a.newSecret) &&
                            session_->Click(*dialog, "1008") >= 0 &&
                            session_->input().Type(a.newSecret);
                }
                if (!typed) return Fail(std::string(a.name) + ": typing failed");
                from = session_->lines().Mark();
                const std::int64_t clicked = session_->Click(*dialog, "1009");
                const auto shown = WaitShown(
                    session_->lines(), from, kStatusLine,
                    [](const std::string& text) { return text != texts::kBusy; }, 10000);
                if (clicked < 0 || !shown) return Fail(std::string(a.name) + ": no result shown");
                if (shown->text != a.result) {
                    return Fail(std::string(a.name) + ": the window showed \"" + shown->text +
                                "\"");
                }
                const auto gap = session_->Gap(clicked, shown->time);
                if (!gap) return Fail("the probe did not answer");
                row->lasted.push_back(Ms(shown->time - clicked));
                row->gaps.push_back(Ms(*gap));
                row->bare.push_back(Ms(timer_.Gap(clicked, shown->time)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        Refresh(*selected_);
        return true;
    }

    // "Статус" clicked; the operation's transaction is held at the probe's gate while another
    // client resets the card, and again once the begin has reported the reset, while the
    // token is pulled: every reconnect is then refused until the budget is spent, and the
    // window reports the failure in a box, which is closed.
    bool ReconnectBudget() {
        GapRow* row = AddGapRow("reconnect budget, refused (5 s)");
        Token& token = *selected_;
        for (int i = 0; i < options_.windowReconnectRuns; ++i) {
            std::size_t from = session_->lines().Mark();
            if (!session_->Send("arm begin")) return Fail("the probe took no command");
            const std::int64_t clicked = session_->Click(main_, "1013");
            if (clicked < 0 || !WaitGate(session_->lines(), from, "begin-held", 10000)) {
                return Fail("reconnect: the operation did not reach its transaction");
            }
            if (!ResetCard(token.reader)) return Fail("reconnect: the card was not reset");
            session_->Send("release");
            const auto rv = WaitGate(session_->lines(), from, "begin-returned", 10000);
            if (!rv ||
                static_cast<std::uint32_t>(*rv) != static_cast<std::uint32_t>(SCARD_W_RESET_CARD)) {
                session_->Send("release");
                return Fail("reconnect: the begin did not report the reset");
            }
            const bool pulled = Pull(token);
            session_->Send("release");
            if (!pulled) return Fail("reconnect: the token could not be pulled");
            // The box may be reported before the status line under it.
            std::size_t boxFrom = from;
            const auto shown = WaitShown(
                session_->lines(), from, kStatusLine,
                [](const std::string& text) { return text != texts::kBusy; }, 20000);
            if (!shown) return Fail("reconnect: no result shown");
            const auto box = WaitWindow(session_->lines(), boxFrom, "QMessageBox", 10000);
            if (!box) return Fail("reconnect: no box after the failure");
            const auto gap = session_->Gap(clicked, shown->time);
            session_->input().Focus(box->xid);
            if (session_->Click(*box, "button:ОК") < 0) return Fail("reconnect: no OK in the box");
            if (!gap) return Fail("the probe did not answer");
            row->lasted.push_back(Ms(shown->time - clicked));
            row->gaps.push_back(Ms(*gap));
            row->bare.push_back(Ms(timer_.Gap(clicked, shown->time)));
            if (!Insert(token)) return Fail("reconnect: the token did not come back");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    // The same measure with nothing happening, for scale: what the machine itself adds.
    bool Idle() {
        GapRow* row = AddGapRow("idle, for scale (1 s)");
        for (int i = 0; i < 3; ++i) {
            const std::int64_t start = NowNs();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::int64_t end = NowNs();
            const auto gap = session_->Gap(start, end);
            if (!gap) return Fail("the probe did not answer");
            row->lasted.push_back(Ms(end - start));
            row->gaps.push_back(Ms(*gap));
            row->bare.push_back(Ms(timer_.Gap(start, end)));
        }
        return true;
    }

    GapRow* AddGapRow(const std::string& name) {
        for (GapRow& r : gaps_) {
            if (r.name == name) return &r;
        }
        gaps_.push_back({name, {}, {}, {}});
        return &gaps_.back();
    }

    void Print() {
        std::printf(
            "\nThe window under Xvfb, driven through XTest, on the virtual tokens; times in ms\n");
        std::printf(
            "\nA token's arrival: %d runs, the two readers taking turns; from the token's "
            "link to vpcd\n",
            options_.windowRuns);
        std::printf("%-44s %8s %14s\n", "", "median", "p10..p90");
        std::printf("%-44s %8.1f %14s\n", "a bare SCardGetStatusChange waiter sees it",
                    Median(waiterMs_), Spread(waiterMs_).c_str());
        std::printf("%-44s %8.1f %14s\n", "the window shows it (the reader choice moves)",
                    Median(windowMs_), Spread(windowMs_).c_str());
        std::printf("%-44s %+8.1f %14s   goal: at most +100\n", "window - waiter",
                    Median(arrivalDiffMs_), Spread(arrivalDiffMs_, "%+.1f..%+.1f").c_str());

        std::printf(
            "\nClick to result shown against the bare client's same exchange: %d runs each, "
            "interleaved\n",
            options_.windowRuns);
        std::printf("%-26s %8s %14s %8s %14s %8s\n", "button", "window", "p10..p90", "floor",
                    "p10..p90", "diff");
        for (const ReadAction& a : reads_) {
            std::printf("%s %8.1f %14s %8.1f %14s %+8.1f\n", Cell(a.name, 26).c_str(),
                        Median(a.window), Spread(a.window).c_str(), Median(a.floorMs),
                        Spread(a.floorMs).c_str(), Median(a.window) - Median(a.floorMs));
        }
        std::printf("%-26s %s\n", "", "goal: diff at most +20");

        std::printf(
            "\nLongest gap between two turns of the window's event loop (the runs of a 1 ms "
            "timer in it),\nfrom the click to the result shown, against a bare 1 ms timer "
            "thread over the same time\n");
        std::printf("%-34s %5s %9s %17s %17s\n", "while", "runs", "lasted", "window gap",
                    "bare timer gap");
        std::printf("%-34s %5s %9s %8s %8s %8s %8s\n", "", "", "median", "median", "max", "median",
                    "max");
        for (const GapRow& r : gaps_) {
            std::printf("%s %5zu %9.1f %8.1f %8.1f %8.1f %8.1f\n", Cell(r.name, 34).c_str(),
                        r.gaps.size(), Median(r.lasted), Median(r.gaps), Percentile(r.gaps, 100),
                        Median(r.bare), Percentile(r.bare, 100));
        }
        std::printf("%-34s %s\n", "", "goal: window gap under 50");
    }

    const Options& options_;
    Token& t0_;
    Token& t1_;
    ScratchDirectory scratch_;
    bool keepScratch_ = false;
    BareTimer timer_;
    Session* session_ = nullptr;
    Window main_;
    Token* selected_ = nullptr;  // the reader the window's choice is on
    std::vector<double> waiterMs_, windowMs_, arrivalDiffMs_;
    std::vector<ReadAction> reads_;
    std::deque<GapRow> gaps_;  // rows stay where they are as more are added
};

}  // namespace

bool RunWindow(const Options& options, Token& t0, Token& t1) {
    WindowBench bench(options, t0, t1);
    return bench.Run();
}

}  // namespace bench
