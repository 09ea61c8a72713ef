// The recorder: makes each record (its operation id, time and identity) and applies the
// policy's mode to what the sinks make of it.
#include "audit/audit.h"
#include "audit/platform.h"
#include "audit/texts.h"

namespace audit {

// Time and random bytes stay callables, asked anew for every record, while the identity is read
// here and then copied into each record unchanged.
Environment SystemEnvironment() {
    return {[] { return std::chrono::system_clock::now(); },
            [](std::span<std::uint8_t> out) { return platform::RandomBytes(out); },
            platform::CurrentIdentity()};
}

Recorder::Recorder(Mode mode, Program program, std::vector<std::unique_ptr<Sink>> sinks, Say say,
                   Environment environment)
    : mode_(mode),
      program_(program),
      sinks_(std::move(sinks)),
      say_(std::move(say)),
      environment_(std::move(environment)) {}

// Under Off the list is empty. Otherwise the system log comes first and the file, when a path is
// given, second; Write reports their problems in that order.
std::vector<std::unique_ptr<Sink>> MachineSinks(Mode mode, const std::optional<std::string>& file) {
    std::vector<std::unique_ptr<Sink>> sinks;
    if (mode != Mode::Off) {
        sinks.push_back(SystemLogSink());
        if (file) sinks.push_back(FileSink(*file));
    }
    return sinks;
}

Recorder Recorder::ForMachine(Mode mode, Program program, const std::optional<std::string>& file,
                              Say say) {
    return Recorder(mode, program, MachineSinks(mode, file), std::move(say));
}

// Returns whether the operation may go on, not whether the record was made: a failed write stops
// it under Required alone.
bool Recorder::RecordAttempt(const Details& details) {
    // An id left by an attempt that had no outcome must not reach this one, even if no random
    // bytes come below.
    operation_.reset();
    if (mode_ == Mode::Off || details.action == Action::Respond) return true;
    std::array<std::uint8_t, 16> random{};
    if (environment_.random(random)) operation_ = FormatUuid(random);
    Record record;
    record.event = Event::Attempt;
    record.details = details;
    if (Write(std::move(record), true) || mode_ != Mode::Required) return true;
    // Nothing will be sent: the attempt the sinks that worked took is closed, so that it does
    // not read as a program that died in between.
    Result closing;
    closing.outcome = Outcome::Failure;
    closing.code = kExitNotRecorded;
    closing.name = ResultName::Of(kNotRecordedName);
    Record outcome;
    outcome.event = Event::Outcome;
    outcome.details = details;
    outcome.result = closing;
    std::string ignored;
    // Without an id Write called no sink, so there is no attempt to close.
    if (operation_) {
        outcome.operation = *operation_;
        outcome.time = FormatTime(environment_.now());
        outcome.identity = environment_.identity;
        outcome.program = program_;
        outcome.version = TIRVA_VERSION;
        // The sink that failed is tried again too. Its problem is dropped, since Write has already
        // told the user.
        for (const auto& sink : sinks_) sink->Write(outcome, ignored);
    }
    operation_.reset();
    return false;
}

// Uses the attempt's id, so that the two records can be paired, and returns false under On as well
// when a sink failed.
bool Recorder::RecordOutcome(const Details& details, const Result& result) {
    if (mode_ == Mode::Off) return true;
    // No id is held after a Respond, which makes no attempt record, or when the attempt got no
    // random bytes.
    if (!operation_) {
        std::array<std::uint8_t, 16> random{};
        if (environment_.random(random)) operation_ = FormatUuid(random);
    }
    Record record;
    record.event = Event::Outcome;
    record.details = details;
    record.result = result;
    const bool recorded = Write(std::move(record), false);
    operation_.reset();
    return recorded;
}

bool Recorder::Write(Record record, bool attempt) {
    std::string problems;
    if (!operation_) {
        problems = texts::kNoRandom;
    } else {
        record.operation = *operation_;
        record.time = FormatTime(environment_.now());
        record.identity = environment_.identity;
        record.program = program_;
        record.version = TIRVA_VERSION;
        // A failing sink does not keep the record from the next one. Problems "A" and "B" reach
        // the user as "A; B.".
        for (const auto& sink : sinks_) {
            std::string problem;
            if (sink->Write(record, problem)) continue;
            if (!problems.empty()) problems += "; ";
            problems += problem;
        }
    }
    if (problems.empty()) return true;
    Failed(problems + ".", attempt);
    return false;
}

void Recorder::Failed(const std::string& problems, bool attempt) {
    // Required speaks at every failure; otherwise the flag silences this recorder after its first
    // message.
    if (mode_ == Mode::Required) {
        say_((attempt ? texts::kNotRecordedRequired : texts::kOutcomeNotRecorded) + problems);
    } else if (!saidOnce_) {
        saidOnce_ = true;
        say_(texts::kNotRecordedOnce + problems);
    }
}

}  // namespace audit
