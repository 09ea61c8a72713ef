// The recorder's modes on sinks the test controls: what is recorded, what ids records share,
// what the user is told and when an operation may go on.
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "audit/texts.h"

namespace {

using audit::Action;
using audit::Event;
using audit::Mode;

// Keeps what it is given; fails the calls it is told to, with a problem of its own.
struct FakeSink : audit::Sink {
    // The state lives apart from the sink because the recorder takes ownership of its sinks. The
    // test keeps a second pointer to the state and can read the records, or change what fails,
    // while the recorder is in use.
    struct State {
        std::vector<audit::Record> records;
        std::vector<bool> failAt;  // by call; past its end, fail = failAll
        bool failAll = false;
        int calls = 0;
    };
    explicit FakeSink(std::shared_ptr<State> state, std::string label)
        : state(std::move(state)), label(std::move(label)) {}

    bool Write(const audit::Record& record, std::string& problem) override {
        // Failed calls are counted too, so an index in failAt is the number of the call and not of
        // the record kept. With failAt = {true}, call 0 fails and call 1 falls back to failAll.
        const std::size_t call = static_cast<std::size_t>(state->calls++);
        const bool fail = call < state->failAt.size() ? state->failAt[call] : state->failAll;
        if (fail) {
            // The label begins the problem text, which lets a test tell which sink a message to
            // the user speaks of.
            problem = label + ": сбой";
            return false;
        }
        state->records.push_back(record);
        return true;
    }

    std::shared_ptr<State> state;
    std::string label;
};

class RecorderTest : public testing::Test {
protected:
    // Builds a recorder on two sinks, the journal first and the file second; that order shows in
    // the text that lists several problems. The callbacks hold a pointer to the fixture and read
    // its fields when called, so a test may change them after this call, but the recorder must not
    // outlive the fixture.
    audit::Recorder Make(Mode mode) {
        std::vector<std::unique_ptr<audit::Sink>> sinks;
        sinks.push_back(std::make_unique<FakeSink>(journal, "журнал"));
        sinks.push_back(std::make_unique<FakeSink>(file, "файл"));
        audit::Environment environment;
        environment.now = [this] { return now; };
        environment.random = [this](std::span<std::uint8_t> out) {
            if (!randomWorks) return false;
            // The counter runs on from call to call, so the bytes are predictable but differ
            // between ids: the first sixteen are 01 to 10 in hex, the next sixteen 11 to 20.
            for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(++counter);
            return true;
        };
        environment.identity = {"host-1", "ivanov", "1000", true};
        return audit::Recorder(
            mode, audit::Program::Cli, std::move(sinks),
            [this](const std::string& text) { said.push_back(text); }, environment);
    }

    static audit::Details Details(Action action) {
        audit::Details details;
        details.action = action;
        details.reader = "Virtual PCD 00 00";
        return details;
    }

    static audit::Result Success() {
        audit::Result result;
        result.outcome = audit::Outcome::Success;
        result.name = audit::ResultName::Of("Ok");
        return result;
    }

    std::shared_ptr<FakeSink::State> journal = std::make_shared<FakeSink::State>();
    std::shared_ptr<FakeSink::State> file = std::make_shared<FakeSink::State>();
    std::chrono::system_clock::time_point now{std::chrono::milliseconds(1234567890123)};
    bool randomWorks = true;
    int counter = 0;
    std::vector<std::string> said;
};

// With recording off, both calls report success, so a caller needs no special case for this mode
// and the operation goes on.
TEST_F(RecorderTest, OffRecordsNothing) {
    audit::Recorder recorder = Make(Mode::Off);
    EXPECT_TRUE(recorder.RecordAttempt(Details(Action::ChangePin)));
    EXPECT_TRUE(recorder.RecordOutcome(Details(Action::ChangePin), Success()));
    EXPECT_EQ(journal->calls + file->calls, 0);
    EXPECT_TRUE(said.empty());
}

// The attempt draws a new operation id and the outcome after it reuses that id, which is how the
// two are matched later. The outcome is written with its own details, so a serial learnt in
// between appears in the second record.
TEST_F(RecorderTest, AnAttemptAndItsOutcomeShareTheOperation) {
    audit::Recorder recorder = Make(Mode::On);
    ASSERT_TRUE(recorder.RecordAttempt(Details(Action::ChangePin)));
    audit::Details learnt = Details(Action::ChangePin);
    learnt.serial = audit::Serial{1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(recorder.RecordOutcome(learnt, Success()));
    ASSERT_TRUE(recorder.RecordAttempt(Details(Action::Unblock)));
    ASSERT_TRUE(recorder.RecordOutcome(Details(Action::Unblock), Success()));
    for (const auto& sink : {journal, file}) {
        // Records are read by index below, so a wrong number of them must end the test here.
        ASSERT_EQ(sink->records.size(), 4u);
        const auto& r = sink->records;
        EXPECT_EQ(r[0].event, Event::Attempt);
        EXPECT_EQ(r[1].event, Event::Outcome);
        EXPECT_FALSE(r[0].result);
        ASSERT_TRUE(r[1].result);
        EXPECT_EQ(r[0].operation, r[1].operation);
        EXPECT_EQ(r[2].operation, r[3].operation);
        EXPECT_NE(r[0].operation, r[2].operation);
        EXPECT_EQ(r[1].details.serial, learnt.serial);
        EXPECT_EQ(r[0].time, "2009-02-13T23:31:30.123Z");
        EXPECT_EQ(r[0].identity.user, "ivanov");
        EXPECT_EQ(r[0].version, TIRVA_VERSION);
        EXPECT_EQ(r[0].program, audit::Program::Cli);
    }
    // The first operation's id from the first 16 random bytes, 01 02 … 10.
    EXPECT_EQ(journal->records[0].operation, "01020304-0506-4708-890a-0b0c0d0e0f10");
    EXPECT_TRUE(said.empty());
}

// An attempt at respond is accepted without reaching a sink, even in the required mode. Each
// outcome then draws an id of its own, as there is no attempt to take one from.
TEST_F(RecorderTest, ARespondIsAnOutcomeAlone) {
    audit::Recorder recorder = Make(Mode::Required);
    EXPECT_TRUE(recorder.RecordAttempt(Details(Action::Respond)));
    EXPECT_EQ(journal->calls, 0);
    ASSERT_TRUE(recorder.RecordOutcome(Details(Action::Respond), Success()));
    ASSERT_TRUE(recorder.RecordOutcome(Details(Action::Respond), Success()));
    ASSERT_EQ(journal->records.size(), 2u);
    EXPECT_EQ(journal->records[0].event, Event::Outcome);
    EXPECT_NE(journal->records[0].operation, journal->records[1].operation);
}

// The helpdesk's answer computed while the holder's attempt is open in the same program: the
// answer has an operation of its own, and the holder's outcome closes the holder's attempt.
TEST_F(RecorderTest, ARespondLeavesAnOpenAttemptItsOperation) {
    audit::Recorder recorder = Make(Mode::On);
    ASSERT_TRUE(recorder.RecordAttempt(Details(Action::UnblockRemote)));
    EXPECT_TRUE(recorder.RecordAttempt(Details(Action::Respond)));
    ASSERT_TRUE(recorder.RecordOutcome(Details(Action::Respond), Success()));
    ASSERT_TRUE(recorder.RecordOutcome(Details(Action::UnblockRemote), Success()));
    ASSERT_EQ(journal->records.size(), 3u);
    const auto& records = journal->records;
    // The records are the remote unblock's attempt, the answer and the remote unblock's outcome.
    // Were the answer to take or clear the open operation id, the first and the last would no
    // longer match.
    EXPECT_EQ(records[0].operation, records[2].operation);
    EXPECT_NE(records[1].operation, records[0].operation);
    EXPECT_EQ(records[1].details.action, Action::Respond);
}

// In this mode a failed sink does not hold up an operation: the attempt returns true, while the
// outcome returns false to show that its record is incomplete. Six records fail in the journal,
// yet the user is told once per recorder.
TEST_F(RecorderTest, OnGoesOnAndSaysAFailureOnce) {
    journal->failAll = true;
    audit::Recorder recorder = Make(Mode::On);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(recorder.RecordAttempt(Details(Action::ChangePin)));
        EXPECT_FALSE(recorder.RecordOutcome(Details(Action::ChangePin), Success()));
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::string(audit::texts::kNotRecordedOnce) + "журнал: сбой.");
    // The sink that works took every record.
    EXPECT_EQ(file->records.size(), 6u);
}

TEST_F(RecorderTest, RequiredStopsAnAttemptThatASinkDidNotTake) {
    // The file fails on call 0, the attempt, and takes call 1, the closing outcome. The journal
    // takes both.
    file->failAt = {true};  // the attempt only
    audit::Recorder recorder = Make(Mode::Required);
    EXPECT_FALSE(recorder.RecordAttempt(Details(Action::ChangeAdmin)));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::string(audit::texts::kNotRecordedRequired) + "файл: сбой.");
    // The journal, which took the attempt, has it closed: nothing was sent.
    ASSERT_EQ(journal->records.size(), 2u);
    // An attempt left open would look like an operation whose result is unknown. The closing
    // outcome shares its id and says that it failed for want of a record.
    const audit::Record& closing = journal->records[1];
    EXPECT_EQ(closing.event, Event::Outcome);
    EXPECT_EQ(closing.operation, journal->records[0].operation);
    EXPECT_EQ(closing.result->outcome, audit::Outcome::Failure);
    EXPECT_EQ(closing.result->code, audit::kExitNotRecorded);
    EXPECT_EQ(closing.result->name->text(), audit::kNotRecordedName);
    EXPECT_EQ(file->records.size(), 1u);  // the closing record, where it could go

    // Every refused operation is said, not just the first.
    file->failAll = true;
    EXPECT_FALSE(recorder.RecordAttempt(Details(Action::ChangeAdmin)));
    EXPECT_EQ(said.size(), 2u);
}

TEST_F(RecorderTest, RequiredSaysAnOutcomeNotRecorded) {
    // Call 0, the attempt, succeeds and call 1, the outcome, fails; later calls succeed because
    // failAll is false.
    journal->failAt = {false, true};
    audit::Recorder recorder = Make(Mode::Required);
    ASSERT_TRUE(recorder.RecordAttempt(Details(Action::ChangePin)));
    // The operation has already been carried out by this time, so the user gets a different text
    // from that of a refused attempt. The failure does not carry over: the next operation is
    // recorded as usual.
    EXPECT_FALSE(recorder.RecordOutcome(Details(Action::ChangePin), Success()));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::string(audit::texts::kOutcomeNotRecorded) + "журнал: сбой.");
    ASSERT_TRUE(recorder.RecordAttempt(Details(Action::ChangePin)));
    EXPECT_TRUE(recorder.RecordOutcome(Details(Action::ChangePin), Success()));
    EXPECT_EQ(said.size(), 1u);
}

// The first failure does not stop the recorder from trying the second sink. The problems come in
// the order of the sinks, joined by a semicolon and closed by one full stop.
TEST_F(RecorderTest, RequiredWithEveryProblemSaid) {
    journal->failAll = true;
    file->failAll = true;
    audit::Recorder recorder = Make(Mode::Required);
    EXPECT_FALSE(recorder.RecordAttempt(Details(Action::Unblock)));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              std::string(audit::texts::kNotRecordedRequired) + "журнал: сбой; файл: сбой.");
}

// Without random bytes there is no operation id, so no sink is called at all, and the required
// mode refuses the attempt.
TEST_F(RecorderTest, NoRandomNoRecord) {
    randomWorks = false;
    audit::Recorder recorder = Make(Mode::Required);
    EXPECT_FALSE(recorder.RecordAttempt(Details(Action::ChangePin)));
    EXPECT_EQ(journal->calls + file->calls, 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              std::string(audit::texts::kNotRecordedRequired) + audit::texts::kNoRandom + ".");
}

}  // namespace
