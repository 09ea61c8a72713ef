// Every PC/SC call that the benchmark program makes goes through a thin wrapper (the linker's
// --wrap), so that a run can count its calls, time them, and record their sequence. The
// operations under test and the raw client beside them pass through the same wrappers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class PcscFunction : std::uint8_t {
    EstablishContext,
    ReleaseContext,
    Connect,
    Reconnect,
    Disconnect,
    BeginTransaction,
    EndTransaction,
    Status,
    GetStatusChange,
    Transmit,
    ListReaders,
    FreeMemory,
    GetAttrib,
    Count,
};
constexpr std::size_t kPcscFunctions = static_cast<std::size_t>(PcscFunction::Count);

const char* Name(PcscFunction f);

// One call as the sequence check compares it: the function and the arguments that shape the
// exchange. Of a command APDU only its header and length are kept, never its data.
struct PcscCall {
    PcscFunction function;
    std::uint64_t argument = 0;  // scope, share mode, disposition, attribute, or APDU header
    std::uint32_t length = 0;    // APDU length

    bool operator==(const PcscCall&) const = default;
};
std::string Describe(const PcscCall& call);

struct PcscTally {
    std::array<std::uint32_t, kPcscFunctions> calls{};
    std::array<std::int64_t, kPcscFunctions> nanoseconds{};  // only while timing is on

    std::uint32_t Total() const;
    std::int64_t TotalNanoseconds() const;
};

// What the wrappers do besides calling through. Counting is always on and costs an increment;
// timing and recording are switched on only for the passes that need them.
void ResetTally();
const PcscTally& Tally();
void SetCallTiming(bool on);
// The duration of each call made while timing was on, since the last reset.
void ResetCallDurations();
const std::vector<std::int64_t>& CallDurations(PcscFunction f);
void SetCallRecording(bool on);  // also clears what was recorded
const std::vector<PcscCall>& Recorded();

}  // namespace bench
