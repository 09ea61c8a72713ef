// The holder's side of the helpdesk unblock: the token's challenge shown, and the helpdesk's
// answer read from standard input (typed on the terminal, where it may echo: it is valid once,
// for this challenge only) while the operation holds the token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ops/ops.h"

namespace cli {

class AnswerReader : public ResponseSource {
public:
    enum class End {
        None,
        Answered,
        TimedOut,     // the wait's time ran out
        Interrupted,  // Ctrl-C or a signal that ends the program: noted, to be acted on after
        InputEnded,   // standard input ended first
        Refused,      // the answer typed could not be one (malformed, or its check failed)
    };
    struct Settings {
        bool terminal = false;  // asked on a terminal: a refused answer is asked for again
        std::chrono::milliseconds wait{std::chrono::minutes(10)};
        // Shows the serial and the challenge code; called once, before the wait.
        std::function<void(const SerialNumber&, const std::string& challengeCode)> show;
        // Says why a typed answer was refused (the last refusal too).
        std::function<void(const std::string&)> complain;
    };

    explicit AnswerReader(Settings settings);
    ~AnswerReader() override;

    void Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) override;
    Wait Await(std::uint32_t ms, ChallengeBlock& response) override;

    End end() const { return end_; }

private:
    struct Line;
    // Starts the reading of one line on a thread of its own: a read of standard input cannot
    // be broken off, and the token must be touched meanwhile.
    void AskForLine();

    Settings settings_;
    ChallengeBlock challenge_{};
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Line> line_;  // shared with the reading thread, which may outlive this
    bool asked_ = false;
    int attempts_ = 0;
    End end_ = End::None;
};

}  // namespace cli
