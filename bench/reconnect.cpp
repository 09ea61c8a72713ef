// How long CardRecoverTransaction rides out a card that another process has reset, on the
// real stack. Three cases:
//  - refused: after the reset the token is pulled, so pcscd refuses every SCardReconnect
//    (SCARD_E_NO_SMARTCARD); the loop must give up after its 5 s budget plus at most one
//    200 ms pause, after about 25 attempts;
//  - allowed: nothing stands in the way; the first reconnect and begin succeed;
//  - held: the resetting process keeps a transaction of its own for a while.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "card/card.h"
#include "pcsc_calls.h"
#include "stats.h"

// Measures how long CardRecoverTransaction takes by provoking a real reset from a second process.
// RunReconnect drives the cases through RecoverOnce, which connects, starts this same executable
// again as the resetting process, and waits for its "reset" line on a pipe before timing the
// recovery. ResetCardProcess is the child's side and must report only once the card is in the
// state the case needs. Reconnect attempts come from the shared PC/SC tally, which is cleared just
// before the timed call. Results are printed after the last case has run.
extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The other process: this program again, with --reset-card.
class ResettingProcess {
public:
    // If the pipe or the spawn fails, pid_ stays or becomes -1, and WaitForReset and Finish then
    // return false.
    ResettingProcess(const Options& options, const std::string& reader, int holdMilliseconds) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copy, so the child keeps only its stdout; both original
        // pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string hold = std::to_string(holdMilliseconds);
        std::vector<char*> argv = {
            const_cast<char*>(options.self.c_str()), const_cast<char*>("--reset-card"),
            const_cast<char*>(reader.c_str()), const_cast<char*>(hold.c_str()), nullptr};
        if (posix_spawn(&pid_, options.self.c_str(), &actions, nullptr, argv.data(), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or the pipe would never reach end of file when the
        // child dies without reporting.
        close(fds[1]);
        out_ = fds[0];
    }
    // Reached with a live pid_ only when a run was abandoned before Finish. The signal cuts a hold
    // short, and waitpid reaps the child.
    ~ResettingProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    ResettingProcess(const ResettingProcess&) = delete;
    ResettingProcess& operator=(const ResettingProcess&) = delete;

    // True once the process reports the card reset (within ten seconds).
    bool WaitForReset() {
        if (pid_ <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        char line[16] = {};
        // poll also returns 1 when the child exits silently; read then gives 0 and the wait fails
        // at once instead of after ten seconds. Reading one byte less than the buffer keeps the
        // text terminated.
        return poll(&p, 1, 10000) == 1 && read(out_, line, sizeof line - 1) > 0 &&
               std::strncmp(line, "reset", 5) == 0;
    }
    // Waits for the process to end by itself; true when it ended well.
    bool Finish() {
        int status = 0;
        const bool ok = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        // Forgets the reaped pid, so that the destructor cannot signal an unrelated process that
        // has since been given the same number.
        pid_ = -1;
        return ok;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Recovery {
    TokenStatus result = TokenStatus::Ok;
    double milliseconds = 0;
    std::uint32_t attempts = 0;  // SCardReconnect calls
};

enum class Case { Refused, Allowed, Held };

// Connects as an operation does, lets the other process reset the card, sees the begin fail
// and times the recovery.
bool RecoverOnce(const Options& options, Token& token, Case c, Recovery& recovery) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != 0) return false;
    SharedPcscContext = context;
    CardHandle* card = CardCreate(token.reader);
    bool ok = card != nullptr && CardConnect(token.reader, card) == TokenStatus::Ok;
    if (ok) {
        ResettingProcess other(options, token.reader,
                               c == Case::Held ? options.holdMilliseconds : 0);
        // Requiring the begin to fail with exactly SCARD_W_RESET_CARD proves that the connection
        // saw the reset, and not a removal or another error.
        ok = other.WaitForReset() && CardBeginTransaction(card) != TokenStatus::Ok &&
             card->lastPcscResult == AsPcscCode(SCARD_W_RESET_CARD);
        if (!ok) std::fprintf(stderr, "reconnect: the reset did not reach this connection\n");
        // Outside the held case the child must be gone before timing starts, so that its
        // connection cannot affect the recovery. The pull comes after the begin has failed, so the
        // failure seen is still the reset.
        if (ok && c != Case::Held) ok = other.Finish();
        if (ok && c == Case::Refused) ok = Pull(token);
        if (ok) {
            // The child's own SCardReconnect runs in another process and is not in this tally, so
            // the count covers the recovery alone.
            ResetTally();
            const auto start = Clock::now();
            recovery.result = CardRecoverTransaction(card);
            recovery.milliseconds = Microseconds(Clock::now() - start) / 1000.0;
            recovery.attempts = Tally().calls[static_cast<std::size_t>(PcscFunction::Reconnect)];
            if (recovery.result == TokenStatus::Ok) CardEndTransaction(card);
        }
        // Collected only now because the child's hold has to overlap the timed recovery.
        if (ok && c == Case::Held) ok = other.Finish();
    }
    if (card != nullptr) {
        CardDisconnect(card);
        CardFree(card);
    }
    CardReleaseContext();
    // Puts a pulled token back even after a failure, so that the next run finds a card; Insert
    // stands first in the condition so that a false ok cannot skip it.
    if (c == Case::Refused && !token.bridge->connected()) ok = Insert(token) && ok;
    return ok;
}

// The median is taken over the runs, but the attempts and result columns show the first run, with
// each run listed at the end. The vector must not be empty, because front() is read.
void PrintCase(const char* name, const std::vector<Recovery>& runs, const char* expected) {
    std::vector<double> ms;
    for (const Recovery& r : runs) ms.push_back(r.milliseconds);
    std::string each;
    for (const Recovery& r : runs) {
        char one[64];
        std::snprintf(one, sizeof one, "%s%.1f/%u/%s", each.empty() ? "" : ", ", r.milliseconds,
                      r.attempts, TokenStatusName(r.result));
        each += one;
    }
    std::printf("%-8s %10.1f %9u %-14s %-30s %s\n", name, Median(ms), runs.front().attempts,
                TokenStatusName(runs.front().result), expected, each.c_str());
}

}  // namespace

int ResetCardProcess(const std::string& reader, int holdMilliseconds) {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != 0) return 1;
    int status = 1;
    if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == 0) {
        const bool reset =
            SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_RESET_CARD, &protocol) == 0;
        // The transaction is begun before the reset is reported, so the parent cannot slip in
        // ahead of it.
        const bool held = reset && holdMilliseconds > 0 && SCardBeginTransaction(card) == 0;
        if (reset) {
            std::fputs("reset\n", stdout);
            // stdout is a pipe here and therefore fully buffered; without the flush the parent
            // would hear nothing until the hold was over.
            std::fflush(stdout);
            status = 0;
        }
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMilliseconds));
            SCardEndTransaction(card, SCARD_LEAVE_CARD);
        }
        // Leaving the card alone avoids a second reset, which could disturb the recovery being
        // timed.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
    return status;
}

// Stops at the first run that could not be set up and then prints no table. A recovery that ends
// with an error status is still a valid run, as in the refused case.
bool RunReconnect(const Options& options, Token& token) {
    std::vector<Recovery> refused(static_cast<std::size_t>(options.reconnectRuns));
    std::vector<Recovery> allowed(static_cast<std::size_t>(options.reconnectRuns));
    Recovery held;
    for (Recovery& r : refused) {
        if (!RecoverOnce(options, token, Case::Refused, r)) return false;
    }
    for (Recovery& r : allowed) {
        if (!RecoverOnce(options, token, Case::Allowed, r)) return false;
    }
    if (options.holdMilliseconds > 0 && !RecoverOnce(options, token, Case::Held, held)) {
        return false;
    }

    std::printf("\nCardRecoverTransaction after another process reset the card (\"%s\")\n",
                token.reader.c_str());
    std::printf("%-8s %10s %9s %-14s %-30s %s\n", "case", "median ms", "attempts", "result",
                "expected", "each run: ms/attempts/result");
    // One attempt per 200 ms pause over 5000 ms gives 5000 / 200 = 25, and one last pause brings
    // the upper limit to 5200 ms.
    PrintCase("refused", refused, "5000..5200 ms, about 25");
    PrintCase("allowed", allowed, "1 attempt, Ok");
    if (options.holdMilliseconds > 0) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "other holds %d ms", options.holdMilliseconds);
        PrintCase("held", {held}, expected);
    }
    std::printf(
        "refused: the token is pulled after the reset, so every SCardReconnect is "
        "refused.\n");
    if (options.holdMilliseconds > 0) {
        std::printf(
            "held: the resetting process keeps a transaction; pcsc-lite's SCardReconnect "
            "waits for it\ninside the library instead of failing, so the budget is "
            "checked only when it returns.\n");
    }
    return true;
}

}  // namespace bench
