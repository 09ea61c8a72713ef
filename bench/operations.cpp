// Each of the five operations against the floor, on a real pcscd with vpcd and the virtual
// token. Runs alternate between the two sides (ours first on even runs, the floor first on
// odd ones), so that drift on a shared machine falls on both alike. The token is put back
// to its factory state before every run, outside the timed region.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "floor.h"
#include "ops/ops.h"
#include "pcsc_calls.h"
#include "stats.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A user PIN as the credential dialog hands it over to be verified or changed: zero-filled
// to 8 bytes.
Bytes PaddedPin(std::string_view typed) {
    Bytes pin = Text(typed);
    pin.resize(8, 0);
    return pin;
}

struct Operation {
    const char* name;
    // The command exchanges after SELECT that the operation cannot do without, under T=1 and T=0
    // (under T=0 a command that returns data takes a GET RESPONSE more).
    int exchangesT1;
    int exchangesT0;
    std::function<bool(const std::string& reader)> ours;
    std::function<bool(const std::string& reader)> floor;
};

// The frame: context, connect, three attributes, begin, SELECT, end, disconnect, release.
constexpr int kFrameCalls = 10;

std::vector<Operation> Operations() {
    // Test values of the virtual token; nothing here is anyone's secret.
    static const Bytes kPin = PaddedPin(sim::kFactoryUserPin);
    static const Bytes kNewPin = PaddedPin("87654321");
    static const Bytes kUnblockPin = Text("5678");  // as typed: the unblock does not pad
    static const Bytes kAdmin = Text(sim::kFactoryAdminPassword);
    static const Bytes kNewAdmin = Text("FEDCBA9876543210");
    return {
        {"tries left (user PIN)", 1, 1,
         [](const std::string& reader) {
             std::uint32_t count = 0;
             return OpGetTriesLeft(reader, 0, &count) == TokenStatus::Ok &&
                    count == sim::kFactoryUserTries;
         },
         [](const std::string& reader) {
             std::uint32_t count = 0;
             return FloorGetTriesLeft(reader.c_str(), kUserPinReference, &count) &&
                    count == sim::kFactoryUserTries;
         }},
        {"serial number", 1, 2,
         [](const std::string& reader) {
             SerialNumber serial{};
             return OpGetSerialNumber(reader, &serial) == TokenStatus::Ok &&
                    serial == sim::kFactorySerial;
         },
         [](const std::string& reader) {
             SerialNumber serial{};
             return FloorGetSerialNumber(reader.c_str(), serial.data()) &&
                    serial == sim::kFactorySerial;
         }},
        {"change user PIN", 2, 2,
         [](const std::string& reader) {
             return OpChangeUserPin(reader, kPin, kNewPin) == TokenStatus::Ok;
         },
         [](const std::string& reader) {
             return FloorChangeUserPin(reader.c_str(), kPin, kNewPin);
         }},
        {"unblock + new PIN", 4, 5,
         [](const std::string& reader) {
             return OpUnblockUserPin(reader, kAdmin, kUnblockPin) == TokenStatus::Ok;
         },
         [](const std::string& reader) {
             return FloorUnblockUserPin(reader.c_str(), kAdmin, kUnblockPin);
         }},
        {"remote unblock + new PIN", 5, 7,
         [](const std::string& reader) {
             // The helpdesk's answer at hand at once: the operation's own work around it.
             struct AtOnce : ResponseSource {
                 void Challenge(const SerialNumber&, const ChallengeBlock& challenge) override {
                     answer = challenge;
                     ComputeAdminCryptogram(answer.data(), 8, kAdmin.data());
                 }
                 Wait Await(std::uint32_t, ChallengeBlock& response) override {
                     response = answer;
                     return Wait::Answered;
                 }
                 ChallengeBlock answer{};
             } source;
             return ops::UnblockUserPinRemote(reader, source, kUnblockPin).ok();
         },
         [](const std::string& reader) {
             return FloorUnblockUserPinRemote(reader.c_str(), kAdmin, kUnblockPin);
         }},
        {"change admin password", 3, 4,
         [](const std::string& reader) {
             return OpChangeAdminPassword(reader, kAdmin, kNewAdmin) == TokenStatus::Ok;
         },
         [](const std::string& reader) {
             return FloorChangeAdminPassword(reader.c_str(), kAdmin, kNewAdmin);
         }},
    };
}

struct Side {
    std::vector<double> microseconds;  // timed runs
    std::uint32_t calls = 0;           // PC/SC calls of one run
    std::vector<double> outsidePcsc;   // profile runs: time not spent inside a PC/SC call
    std::vector<PcscCall> sequence;
};

// One run of one side, the token refreshed first. Returns false when the operation failed.
bool RunOnce(Token& token, const std::function<bool(const std::string&)>& run, double* us,
             std::uint32_t* calls, double* outside) {
    Refresh(token);
    ResetTally();
    const auto start = Clock::now();
    const bool ok = run(token.reader);
    const double elapsed = Microseconds(Clock::now() - start);
    if (us != nullptr) *us = elapsed;
    if (calls != nullptr) *calls = Tally().Total();
    if (outside != nullptr) {
        *outside = elapsed - static_cast<double>(Tally().TotalNanoseconds()) / 1000.0;
    }
    return ok;
}

const char* ProtocolName(sim::Protocol p) { return p == sim::Protocol::T0 ? "T=0" : "T=1"; }

// The PC/SC calls of one run of each side must be the same, argument for argument.
bool SameSequence(const Operation& op, Token& token, Side& ours, Side& floor) {
    SetCallRecording(true);
    const bool a = RunOnce(token, op.ours, nullptr, nullptr, nullptr);
    ours.sequence = Recorded();
    SetCallRecording(true);
    const bool b = RunOnce(token, op.floor, nullptr, nullptr, nullptr);
    floor.sequence = Recorded();
    SetCallRecording(false);
    if (!a || !b) {
        std::fprintf(stderr, "%s (%s): the operation failed (ours %s, floor %s)\n", op.name,
                     ProtocolName(token.protocol), a ? "ok" : "failed", b ? "ok" : "failed");
        return false;
    }
    if (ours.sequence == floor.sequence) return true;
    std::fprintf(stderr, "%s (%s): the floor does not make the same PC/SC calls\n", op.name,
                 ProtocolName(token.protocol));
    const std::size_t n = std::max(ours.sequence.size(), floor.sequence.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(stderr, "  %2zu  %-44s %s\n", i,
                     i < ours.sequence.size() ? Describe(ours.sequence[i]).c_str() : "-",
                     i < floor.sequence.size() ? Describe(floor.sequence[i]).c_str() : "-");
    }
    return false;
}

struct Row {
    std::string name;
    Side ours;
    Side floor;
    int minimumCalls = 0;
};

// Per PC/SC function: the duration of every call made during the floor's profile runs.
using CallTimes = std::array<std::vector<double>, kPcscFunctions>;

bool Measure(const Options& options, const Operation& op, Token& token, Row& row,
             CallTimes& callTimes) {
    row.name = op.name;
    row.minimumCalls =
        kFrameCalls + (token.protocol == sim::Protocol::T0 ? op.exchangesT0 : op.exchangesT1);
    if (!SameSequence(op, token, row.ours, row.floor)) return false;

    for (int i = -options.warmUpRuns; i < options.operationRuns; ++i) {
        Side* sides[2] = {&row.ours, &row.floor};
        if (i % 2 != 0) std::swap(sides[0], sides[1]);
        for (Side* side : sides) {
            const auto& run = side == &row.ours ? op.ours : op.floor;
            double us = 0;
            std::uint32_t calls = 0;
            if (!RunOnce(token, run, &us, &calls, nullptr)) {
                std::fprintf(stderr, "%s (%s): run %d of the %s failed\n", op.name,
                             ProtocolName(token.protocol), i,
                             side == &row.ours ? "operation" : "floor");
                return false;
            }
            if (i >= 0) side->microseconds.push_back(us);
            side->calls = calls;
        }
    }

    // Where the time goes: the same runs again with every PC/SC call timed.
    SetCallTiming(true);
    for (int i = 0; i < options.profileRuns; ++i) {
        for (Side* side : {&row.ours, &row.floor}) {
            const auto& run = side == &row.ours ? op.ours : op.floor;
            double outside = 0;
            if (side == &row.floor) ResetCallDurations();
            if (!RunOnce(token, run, nullptr, nullptr, &outside)) return false;
            side->outsidePcsc.push_back(outside);
            if (side == &row.floor) {
                for (std::size_t f = 0; f < kPcscFunctions; ++f) {
                    for (std::int64_t ns : CallDurations(static_cast<PcscFunction>(f))) {
                        callTimes[f].push_back(static_cast<double>(ns) / 1000.0);
                    }
                }
            }
        }
    }
    SetCallTiming(false);
    return true;
}

void PrintRows(const std::vector<Row>& rows, const Token& token, const Options& options) {
    std::printf(
        "\nOperations on a %s token in \"%s\": %d runs per side, interleaved; times in us\n",
        ProtocolName(token.protocol), token.reader.c_str(), options.operationRuns);
    std::printf("%-22s %7s %15s %7s %15s %7s %15s %7s %13s %11s\n", "operation", "ours",
                "ours p10..p90", "floor", "floor p10..p90", "ratio", "ratio 95% CI", "diff",
                "outside PC/SC", "PC/SC calls");
    std::printf("%-22s %7s %15s %7s %15s %7s %15s %7s %13s %11s\n", "", "median", "", "median", "",
                "", "", "", "ours/floor", "ours/fl/min");
    for (const Row& r : rows) {
        const double ours = Median(r.ours.microseconds);
        const double floor = Median(r.floor.microseconds);
        const Interval ci = RatioOfMediansInterval(r.ours.microseconds, r.floor.microseconds);
        char oursSpread[32];
        char floorSpread[32];
        char ratioSpread[32];
        char outside[32];
        char calls[32];
        std::snprintf(oursSpread, sizeof oursSpread, "%.0f..%.0f",
                      Percentile(r.ours.microseconds, 10), Percentile(r.ours.microseconds, 90));
        std::snprintf(floorSpread, sizeof floorSpread, "%.0f..%.0f",
                      Percentile(r.floor.microseconds, 10), Percentile(r.floor.microseconds, 90));
        std::snprintf(ratioSpread, sizeof ratioSpread, "%.3f..%.3f", ci.low, ci.high);
        std::snprintf(outside, sizeof outside, "%.1f/%.1f", Median(r.ours.outsidePcsc),
                      Median(r.floor.outsidePcsc));
        std::snprintf(calls, sizeof calls, "%u/%u/%d", r.ours.calls, r.floor.calls, r.minimumCalls);
        std::printf("%-22s %7.0f %15s %7.0f %15s %7.3f %15s %+7.1f %13s %11s\n", r.name.c_str(),
                    ours, oursSpread, floor, floorSpread, ours / floor, ratioSpread, ours - floor,
                    outside, calls);
    }
}

void PrintCallTimes(const CallTimes& callTimes) {
    std::printf("\nPC/SC calls of the floor's profile runs (all operations, both protocols)\n");
    std::printf("%-24s %7s %10s %10s %10s\n", "call", "calls", "median us", "p10 us", "p90 us");
    for (std::size_t f = 0; f < kPcscFunctions; ++f) {
        const auto& times = callTimes[f];
        if (times.empty()) continue;
        std::printf("%-24s %7zu %10.1f %10.1f %10.1f\n", Name(static_cast<PcscFunction>(f)),
                    times.size(), Median(times), Percentile(times, 10), Percentile(times, 90));
    }
}

}  // namespace

bool RunOperations(const Options& options, Token& t0, Token& t1) {
    CallTimes callTimes;
    const std::vector<Operation> operations = Operations();
    for (Token* token : {&t1, &t0}) {
        std::vector<Row> rows;
        for (const Operation& op : operations) {
            Row row;
            if (!Measure(options, op, *token, row, callTimes)) return false;
            rows.push_back(std::move(row));
        }
        PrintRows(rows, *token, options);
        std::fflush(stdout);
    }
    PrintCallTimes(callTimes);
    std::printf(
        "min: the calls the operation's sequence needs. Ours and the floor make one more, "
        "SCardStatus:\nit gives the ATR when the reader driver does not serve "
        "SCARD_ATTR_ATR_STRING (vpcd does not).\n");
    return true;
}

}  // namespace bench
