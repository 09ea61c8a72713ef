#include "cli/remote.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "cli/secrets.h"
#include "cli/terminal.h"
#include "keys/helpdesk.h"
#include "rules/texts.h"

namespace cli {

namespace {

// How often a wait looks whether an interrupt came.
constexpr std::chrono::milliseconds kInterruptCheck{100};

}  // namespace

// One line asked of standard input, and what came of it.
struct AnswerReader::Line {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    ReadResult result = ReadResult::Ended;
    std::string text;  // the answer is no secret, but the line is read as one is
};

AnswerReader::AnswerReader(Settings settings) : settings_(std::move(settings)) {}

AnswerReader::~AnswerReader() = default;

void AnswerReader::AskForLine() {
    line_ = std::make_shared<Line>();
    // Detached: should the wait end before a line comes, the read is left to the end of the
    // program; it takes nothing more than the line it was asked for.
    std::thread([line = line_] {
        SecretBytes read;
        const ReadResult result = ReadSecretLine(read);
        std::lock_guard guard(line->lock);
        line->result = result;
        if (result == ReadResult::Ok) {
            line->text.assign(reinterpret_cast<const char*>(read.data()), read.size());
        }
        line->done = true;
        line->ready.notify_all();
    }).detach();
}

void AnswerReader::Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) {
    challenge_ = challenge;
    deadline_ = std::chrono::steady_clock::now() + settings_.wait;
    if (settings_.show) settings_.show(serial, FormatChallengeCode(challenge));
}

ResponseSource::Wait AnswerReader::Await(std::uint32_t ms, ChallengeBlock& response) {
    if (end_ != End::None) return end_ == End::Answered ? Wait::Answered : Wait::Ended;
    if (!asked_) {
        asked_ = true;
        if (settings_.terminal) WriteText(stderr, texts::kResponse);
        AskForLine();
    }
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (InterruptNote::Noted()) {
            end_ = End::Interrupted;
            return Wait::Ended;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) {
            end_ = End::TimedOut;
            return Wait::Ended;
        }
        if (now >= slice) return Wait::Pending;
        std::unique_lock guard(line_->lock);
        const auto until = std::min({slice, deadline_, now + kInterruptCheck});
        if (!line_->ready.wait_until(guard, until, [&] { return line_->done; })) continue;

        const ReadResult result = line_->result;
        const std::string text = std::move(line_->text);
        guard.unlock();
        if (result == ReadResult::Ended) {
            end_ = End::InputEnded;
            return Wait::Ended;
        }
        const CodeReading reading = result == ReadResult::Ok
                                        ? ReadResponseCode(text, challenge_, response)
                                        : CodeReading::Malformed;
        if (reading == CodeReading::Ok) {
            end_ = End::Answered;
            return Wait::Answered;
        }
        if (settings_.complain) {
            settings_.complain(reading == CodeReading::WrongCheck ? texts::kResponseWrongCheck
                                                                  : texts::kResponseMalformed);
        }
        if (!settings_.terminal || ++attempts_ == kTerminalAttempts) {
            end_ = End::Refused;
            return Wait::Ended;
        }
        WriteText(stderr, texts::kResponse);
        AskForLine();
    }
}

}  // namespace cli
