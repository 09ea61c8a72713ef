// The benchmark program's parts: the operations against the floor, the reconnect budget, the
// desktop program's window as its user feels it, and its start-up. Each prints its own table and
// returns false when a run went wrong (not when a figure misses its goal: that is for the reader to
// judge).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sim.h"

namespace bench {

struct Options {
    int operationRuns = 400;  // per operation, per side, per protocol
    int warmUpRuns = 20;
    int profileRuns = 100;  // extra runs with every PC/SC call timed
    int reconnectRuns = 3;
    int holdMilliseconds = 6000;  // how long the resetting process keeps its transaction
    int startupRuns = 30;
    int windowRuns = 30;  // token arrivals, and clicks per button
    int warmUpWindowRuns = 2;
    int windowSecretRuns = 5;     // per secret-changing action
    int windowReconnectRuns = 1;  // 5 s each
    int respondRuns = 30;         // per key source (a typed master's PBKDF2 takes a while)
    int warmUpRespondRuns = 2;
    bool operations = true;
    bool reconnect = true;
    bool window = true;
    bool startup = true;
    bool respond = true;        // built only where SoftHSM's test world is (TIRVA_BENCH_RESPOND)
    bool sessionBus = true;     // the programs get a private session bus, as on a desktop
    std::string program;        // the desktop program, built with the start-up probe
    std::string bareProgram;    // an empty dialog, built with the same probe
    std::string beforeProgram;  // optional: an earlier build of `program`, measured beside it
    std::string self;           // this program, started again as the other process
};

// A virtual token in one of vpcd's two readers, served from this process.
struct Token {
    sim::Protocol protocol;
    std::uint16_t port;
    std::string reader;
    std::unique_ptr<sim::VpcdBridge> bridge;
};

// Waits until pcscd reports a usable card in the reader (present) or none (!present).
bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout);
// Connects the token's bridge to vpcd and waits for pcscd to see the card.
bool Insert(Token& token);
// Closes the link (the card is pulled) and waits for pcscd to notice.
bool Pull(Token& token);
// Puts the token back to its factory state, as a fresh token; outside any timed region.
void Refresh(Token& token);

bool RunOperations(const Options& options, Token& t0, Token& t1);
// respond under the password, a typed master and the master in SoftHSM2; no token needed.
bool RunRespond(const Options& options);
bool RunReconnect(const Options& options, Token& token);
bool RunStartup(const Options& options);
// Needs both tokens in; pulls and puts them back, and leaves them in.
bool RunWindow(const Options& options, Token& t0, Token& t1);

// The other process of the reconnect benchmark (this program with --reset-card): connects to
// the reader, resets the card, optionally keeps a transaction for `holdMilliseconds`, and
// tells its parent on stdout when the reset is done.
int ResetCardProcess(const std::string& reader, int holdMilliseconds);

double Microseconds(std::chrono::steady_clock::duration d);

}  // namespace bench
