// tirva-bench: what the tool costs against what it cannot avoid. Runs inside a private PC/SC
// world (scripts/pcsc-world.sh); scripts/bench.sh builds it and runs it there.
//
//   tirva-bench [--runs N] [--profile-runs N] [--reconnect-runs N] [--hold-ms N]
//               [--startup-runs N] [--window-runs N] [--window-secret-runs N]
//               [--window-reconnect-runs N]
//               [--only operations|reconnect|window|startup|respond]
//               [--program PATH] [--bare-program PATH] [--before-program PATH]
//               [--no-session-bus]
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench.h"

namespace bench {

// Dividing as a double keeps the part below a microsecond: 1,234,567 ns comes out as 1234.567.
double Microseconds(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           1000.0;
}

// Blocks until the reader is in the wanted state. False means either that the time ran out or that
// a PC/SC call failed; the caller cannot tell which. It works on a context of its own, so it needs
// no connection to the card.
bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // With UNAWARE the first status call reports the current state at once, so a card that is
    // already in, or already gone, is seen without waiting for an event.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    while (!reached) {
        // The time left is worked out anew each round, so events that do not bring the wanted
        // state cannot stretch the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond counts as 0 and ends the wait. A negative count must not
        // get past here: cast to DWORD, it would become a huge timeout.
        if (left.count() <= 0) break;
        // A timeout is a nonzero result too, so it leaves the loop here like any other error.
        if (SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1) != 0) break;
        // MUTE: vpcd has a link but the card has not answered yet.
        const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                             (state.dwEventState & SCARD_STATE_MUTE) == 0;
        // A mute card counts as absent: it keeps a wait for a card going, but satisfies a wait for
        // an empty reader.
        reached = hasCard == present;
        // Handing the seen state back makes the next call block until something differs from it.
        // Left at UNAWARE, the loop would spin.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}

// The bridge is made on first use and kept, so inserting again after Pull starts the same object.
// True only once pcscd itself reports the card, since the operations go through pcscd.
bool Insert(Token& token) {
    if (!token.bridge) {
        token.bridge = std::make_unique<sim::VpcdBridge>(sim::Applet(token.protocol), token.port);
    }
    return token.bridge->Start(std::chrono::seconds(10)) &&
           WaitForCard(token.reader, true, std::chrono::seconds(10));
}

// Needs a token that has been through Insert, which makes the bridge. Waiting for the empty reader
// keeps a following Insert from taking the old card's state for the new one.
bool Pull(Token& token) {
    token.bridge->Stop();
    return WaitForCard(token.reader, false, std::chrono::seconds(10));
}

// Replaces the whole token state with a default one, so a PIN or password changed by one run does
// not make the next fail. The bridge must exist already.
void Refresh(Token& token) {
    token.bridge->With([](sim::Applet& applet) { applet.state() = sim::TokenState{}; });
}

}  // namespace bench

namespace {

// Does not return, and the option parsing relies on that. Status 2 sets a wrong command line apart
// from a failed run, which gives 1.
void Usage() {
    std::fprintf(stderr,
                 "usage: tirva-bench [--runs N] [--profile-runs N] [--reconnect-runs N] "
                 "[--hold-ms N]\n"
                 "                   [--startup-runs N] [--window-runs N] "
                 "[--window-secret-runs N]\n"
                 "                   [--window-reconnect-runs N]\n"
                 "                   [--only operations|reconnect|window|startup|respond]\n"
                 "                   [--program PATH] [--bare-program PATH] "
                 "[--before-program PATH]\n"
                 "                   [--no-session-bus]\n");
    std::exit(2);
}

// The machine the figures come from, since they mean little without it.
void PrintSetting() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor's entry stands for all
            // of them.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
    // Fourteen characters hold the three averages while each is below 10, as in "0.52 0.58 0.59";
    // the process counts after them are cut off.
    std::printf("tirva-bench on %s, %ld CPUs, load average %s\n", cpu.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), load.substr(0, 14).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options;
    options.program = TIRVA_BENCH_PROGRAM;
    options.bareProgram = TIRVA_BENCH_BARE_PROGRAM;
    char self[4096] = {};
    // readlink writes no terminator; the zeroed buffer, with its last byte held back, supplies it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    options.self = self;

    // Checked ahead of the options, which do not know this name and would end in Usage. This mode
    // returns before any token is inserted.
    if (argc == 4 && std::strcmp(argv[1], "--reset-card") == 0) {
        return bench::ResetCardProcess(argv[2], std::atoi(argv[3]));
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The one option without a value, so it is handled before the next argument is taken as
        // one.
        if (a == "--no-session-bus") {
            options.sessionBus = false;
            continue;
        }
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (a == "--runs") {
            // atoi gives 0 for text that is no number, and the lower bound lifts that to 1:
            // "--runs abc" makes one run.
            options.operationRuns = std::max(1, std::atoi(value));
        } else if (a == "--profile-runs") {
            options.profileRuns = std::max(1, std::atoi(value));
        } else if (a == "--reconnect-runs") {
            options.reconnectRuns = std::max(1, std::atoi(value));
        } else if (a == "--hold-ms") {
            // Here 0 is a valid choice, unlike for the run counts.
            options.holdMilliseconds = std::max(0, std::atoi(value));
        } else if (a == "--startup-runs") {
            options.startupRuns = std::max(1, std::atoi(value));
        } else if (a == "--window-runs") {
            options.windowRuns = std::max(1, std::atoi(value));
        } else if (a == "--window-secret-runs") {
            options.windowSecretRuns = std::max(1, std::atoi(value));
        } else if (a == "--window-reconnect-runs") {
            options.windowReconnectRuns = std::max(1, std::atoi(value));
        } else if (a == "--only") {
            const std::string part = value;
            // All five switches are overwritten, so "window" turns the other four off, and a later
            // --only replaces an earlier one.
            options.operations = part == "operations";
            options.reconnect = part == "reconnect";
            options.window = part == "window";
            options.startup = part == "startup";
            options.respond = part == "respond";
            if (!options.operations && !options.reconnect && !options.window && !options.startup &&
                !options.respond) {
                Usage();
            }
        } else if (a == "--program") {
            options.program = value;
        } else if (a == "--bare-program") {
            options.bareProgram = value;
        } else if (a == "--before-program") {
            options.beforeProgram = value;
        } else {
            Usage();
        }
    }
    // Line buffering shows each line as it is finished even when stdout is a pipe or a file. It
    // has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PrintSetting();

    // As in the end-to-end tests: a T=0 token in vpcd's first reader, a T=1 one in its second.
    bench::Token t0{sim::Protocol::T0, sim::kVpcdPort, "Virtual PCD 00 00", nullptr};
    bench::Token t1{sim::Protocol::T1, sim::kVpcdPort + 1, "Virtual PCD 00 01", nullptr};
    if (!bench::Insert(t0) || !bench::Insert(t1)) {
        std::fprintf(stderr,
                     "tirva-bench: no token appeared in vpcd's readers; is this inside "
                     "scripts/pcsc-world.sh?\n");
        return 1;
    }
    bool ok = true;
    // After a failed part the later ones are skipped, but control still reaches the two Stop calls
    // below.
    if (ok && options.operations) ok = bench::RunOperations(options, t0, t1);
    if (ok && options.reconnect) ok = bench::RunReconnect(options, t1);
    if (ok && options.window) ok = bench::RunWindow(options, t0, t1);
    if (ok && options.startup) ok = bench::RunStartup(options);
#ifdef TIRVA_BENCH_RESPOND
    if (ok && options.respond) ok = bench::RunRespond(options);
#endif
    t0.bridge->Stop();
    t1.bridge->Stop();
    return ok ? 0 : 1;
}
