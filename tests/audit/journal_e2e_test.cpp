// The journal sink against a real journald, in a world of its own (scripts/journal-world.sh):
// records read back with journalctl -o json, the catalog's explanation with journalctl -x,
// and, with journald stopped and its socket left, a send refused and an operation stopped
// where the record is required.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "audit/audit.h"
#include "audit/texts.h"

namespace {

using audit::Action;
using audit::Event;

// The command goes through the shell and only its standard output is returned. A failed popen
// gives an empty string and the exit status is dropped, so callers must judge by the text they
// get.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// Picks the length from the code point's size and puts six bits in each continuation byte. U+0416
// takes the two-byte branch: 0xC0 | 0x10 is 0xD0, then 0x80 | 0x16 is 0x96.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One line of journalctl -o json: a flat object whose values are strings, or arrays (bytes
// that are no text, a repeated field), kept here as "[…]" to tell them apart.
std::map<std::string, std::string> ParseEntry(const std::string& line) {
    std::map<std::string, std::string> entry;
    std::size_t at = 0;
    // Expects the position on an opening quote and leaves it just past the closing one. It shares
    // that position with the loop below, which uses it for names and for string values alike.
    const auto string = [&]() {
        std::string out;
        ++at;  // the quote
        while (at < line.size() && line[at] != '"') {
            // Anything but a backslash is copied byte by byte, so UTF-8 that journalctl prints
            // unescaped passes through unchanged.
            if (line[at] != '\\') {
                out += line[at++];
                continue;
            }
            // Steps onto the character after the backslash, then past it, so in the 'u' case the
            // position is already on the first hex digit.
            const char e = line[++at];
            ++at;
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    char32_t c = std::stoul(line.substr(at, 4), nullptr, 16);
                    at += 4;
                    if (c >= 0xD800 && c < 0xDC00 && line.compare(at, 2, "\\u") == 0) {
                        const char32_t low = std::stoul(line.substr(at + 2, 4), nullptr, 16);
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        at += 6;
                    }
                    AppendUtf8(out, c);
                    break;
                }
                // The quote, the backslash and the slash stand for themselves.
                default:
                    out += e;
            }
        }
        ++at;
        return out;
    };
    at = line.find('{') + 1;
    while (at < line.size() && line[at] != '}') {
        if (line[at] == ',' || line[at] == ' ') {
            ++at;
            continue;
        }
        const std::string name = string();
        // The value is taken to start right after the colon, and its first character decides how
        // it is read.
        at = line.find(':', at) + 1;
        if (line[at] == '"') {
            entry[name] = string();
        } else {
            // For an array the search starts at its closing bracket, so that in [82,101] the comma
            // between the numbers does not end the value. Other values, such as null, run to the
            // next comma or brace.
            const std::size_t end =
                line.find_first_of(",}", line[at] == '[' ? line.find(']', at) : at);
            entry[name] = line[at] == '[' ? "[…]" : line.substr(at, end - at);
            // Leaves the position on the comma or brace, which the loop's own conditions then
            // handle.
            at = end;
        }
    }
    return entry;
}

// The sync makes journald process what it has already received, so records sent a moment ago are
// found. If it fails, && skips the query and the result is empty, which the callers' size checks
// catch. The matches go into the shell command as they are.
std::vector<std::map<std::string, std::string>> Entries(const std::string& matches) {
    std::vector<std::map<std::string, std::string>> entries;
    const std::string out = Output("journalctl --sync && journalctl -o json --no-pager " + matches);
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        // On a last line without a newline, end is npos; substr then stops at the end of the text
        // and the loop breaks below.
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("{")) entries.push_back(ParseEntry(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entries;
}

// A fresh random id for each call lets a test pick out its own records by TIRVA_OPERATION, even
// though the tests share one journal.
std::string NewOperation() {
    std::array<std::uint8_t, 16> random{};
    EXPECT_TRUE(audit::SystemEnvironment().random(random));
    return audit::FormatUuid(random);
}

// A remote unblock's records with every field they may hold.
audit::Record RemoteUnblock(Event event, const std::string& operation) {
    audit::Record record;
    record.event = event;
    record.operation = operation;
    // Taken anew at each call, so two records built with the same arguments may differ in their
    // time. The field-by-field test leaves that field out for this reason.
    record.time = audit::FormatTime(std::chrono::system_clock::now());
    record.identity = audit::SystemEnvironment().identity;
    record.program = audit::Program::Window;
    record.version = "1.0.0.1";
    record.details.action = Action::UnblockRemote;
    record.details.reader = "Виртуальный считыватель 00 00";
    record.details.serial = audit::Serial{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    // Other tests hold values tied to these bytes: the reference D41FD43DD7EDFA7E, and the
    // spellings of the challenge that must not turn up in the journal. Change them together.
    record.details.challengeRef = audit::ChallengeRef::Of(
        std::array<std::uint8_t, 8>{0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72});
    // The quotes must come back through the JSON escapes, so this reason also exercises
    // ParseEntry.
    record.details.reason = audit::CheckReason("INC-42 \"срочно\"").reason;
    // Only the outcome carries a result; an attempt is written before there is one.
    if (event == Event::Outcome) {
        audit::Result result;
        result.outcome = audit::Outcome::Failure;
        result.code = 11;
        result.name = audit::ResultName::Of("WrongPin");
        result.statusWord = 0x63C1;
        result.triesLeft = 1;
        result.blocked = false;
        record.result = result;
    }
    return record;
}

// A non-empty JOURNALD_PID marks a world with journald running. A fatal failure in SetUp keeps the
// test body from running, so outside that world each test fails with the hint instead of with
// misleading errors.
class RunningJournal : public testing::Test {
protected:
    void SetUp() override {
        const char* pid = std::getenv("JOURNALD_PID");
        ASSERT_TRUE(pid != nullptr && *pid != '\0') << "run in scripts/journal-world.sh";
    }
};

TEST_F(RunningJournal, RecordsReadBackFieldForField) {
    const std::string operation = NewOperation();
    const auto sink = audit::SystemLogSink();
    // The attempt is sent first, and the checks below rely on it: entries[0] is taken for the
    // attempt and entries[1] for the outcome.
    for (const Event event : {Event::Attempt, Event::Outcome}) {
        std::string problem;
        ASSERT_TRUE(sink->Write(RemoteUnblock(event, operation), problem)) << problem;
    }
    const auto entries = Entries("TIRVA_OPERATION=" + operation);
    ASSERT_EQ(entries.size(), 2u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const audit::Record sent =
            RemoteUnblock(i == 0 ? Event::Attempt : Event::Outcome, operation);
        // Every field as sent (the time aside: each record above took its own).
        for (const std::string& field : audit::JournalFields(sent)) {
            // Splits at the first equals sign only, so a value may hold more of them.
            const std::size_t equals = field.find('=');
            const std::string name = field.substr(0, equals);
            if (name == "TIRVA_TIME") continue;
            ASSERT_TRUE(entry.count(name)) << name;
            EXPECT_EQ(entry.at(name), field.substr(equals + 1)) << name;
        }
        // What journald adds of its own.
        EXPECT_EQ(entry.at("_UID"), std::to_string(getuid()));
        // Clients cannot set fields that begin with an underscore; journald fills them in from the
        // sender. The match shows that the sink sends from this very process and not through a
        // helper program.
        EXPECT_EQ(entry.at("_PID"), std::to_string(getpid()));
        EXPECT_FALSE(entry.at("_HOSTNAME").empty());
        EXPECT_EQ(entry.at("_TRANSPORT"), "journal");
    }
    // The ids are written out and not taken from the table, so a change in the table fails here.
    // The priorities are syslog levels: 6 (informational) for the attempt, 4 (warning) for this
    // failed outcome; the successful one in the next test has 5 (notice).
    EXPECT_EQ(entries[0].at("MESSAGE_ID"), "2bfd0260069f4c2e88a38e166e8e68ce");
    EXPECT_EQ(entries[0].at("PRIORITY"), "6");
    EXPECT_EQ(entries[1].at("MESSAGE_ID"), "a48225b00a454a33aa223a3eae9b90f6");
    EXPECT_EQ(entries[1].at("PRIORITY"), "4");
    EXPECT_EQ(entries[1].at("TIRVA_CHALLENGE_REF"), "D41FD43DD7EDFA7E");
    EXPECT_EQ(entries[1].at("TIRVA_REASON"), "INC-42 \"срочно\"");
    EXPECT_EQ(entries[1].at("TIRVA_READER"), "Виртуальный считыватель 00 00");
}

// The machine's recorder under required: the journal and the administrator's file both take
// the attempt and the outcome, under one operation id.
TEST_F(RunningJournal, TheMachinesRecorderUnderRequired) {
    const std::string file = std::string(std::getenv("JOURNAL_WORLD_DIR")) + "/audit.jsonl";
    // The file must exist beforehand, since the file sink never creates it. Opening it this way
    // also empties it, so lines from an earlier run cannot upset the count of two.
    std::ofstream(file).close();
    std::vector<std::string> said;
    audit::Recorder recorder =
        audit::Recorder::ForMachine(audit::Mode::Required, audit::Program::Cli, file,
                                    [&](const std::string& text) { said.push_back(text); });
    audit::Details details;
    details.action = Action::ChangeAdmin;
    details.currentKeySource = audit::KeySource::Password;
    details.newKeySource = audit::KeySource::Master;
    details.reader = "Virtual PCD 00 00";
    // The attempt comes first, as in a real operation, and the outcome must then be stored under
    // the same operation id, which the recorder chooses itself.
    ASSERT_TRUE(recorder.RecordAttempt(details));
    audit::Result result;
    result.outcome = audit::Outcome::Success;
    result.name = audit::ResultName::Of("Ok");
    result.kcv = audit::KeyCheckValue{0x15, 0x96, 0xCF};
    ASSERT_TRUE(recorder.RecordOutcome(details, result));
    EXPECT_TRUE(said.empty());

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The test is never told the id, so it reads it from the first line of the file. The searched
    // text is 13 characters long, which is the offset added below, and a UUID in its hyphenated
    // form has 36.
    const std::size_t at = lines[0].find("\"operation\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string operation = lines[0].substr(at + 13, 36);
    EXPECT_NE(lines[1].find("\"operation\":\"" + operation + "\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"kcv\":\"1596CF\""), std::string::npos);

    // The id found in the file must also select both records in the journal, which shows that the
    // two places share it.
    const auto entries = Entries("TIRVA_OPERATION=" + operation);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("TIRVA_EVENT"), "attempt");
    EXPECT_EQ(entries[0].at("MESSAGE_ID"), "b44352c70f954a118278bcdedeb40d42");
    EXPECT_EQ(entries[1].at("TIRVA_EVENT"), "outcome");
    EXPECT_EQ(entries[1].at("TIRVA_KCV"), "1596CF");
    EXPECT_EQ(entries[1].at("PRIORITY"), "5");
    EXPECT_EQ(entries[1].at("SYSLOG_IDENTIFIER"), "tirva-token");
}

// journalctl -x explains a record from the catalog, the record's fields put in.
TEST_F(RunningJournal, TheCatalogExplainsIt) {
    const std::string operation = NewOperation();
    std::string problem;
    ASSERT_TRUE(audit::SystemLogSink()->Write(RemoteUnblock(Event::Attempt, operation), problem));
    // With -x journalctl prints the catalog's text below the entry, its @NAME@ references replaced
    // by the record's values. The checks look for parts of that text, so whatever journalctl puts
    // before a line does not matter.
    const std::string out = Output(
        "journalctl --sync && journalctl -x -o short --no-pager "
        "TIRVA_OPERATION=" +
        operation);
    EXPECT_NE(out.find("Subject: Разблокировка ПИН через службу поддержки: запрос показан"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("операция " + operation + "."), std::string::npos) << out;
    EXPECT_NE(out.find("TIRVA_CHALLENGE_REF (D41FD43DD7EDFA7E)"), std::string::npos) << out;
}

// Nothing the world's journal holds is the challenge, whatever was sent.
TEST_F(RunningJournal, NoChallengeInTheJournal) {
    const std::string operation = NewOperation();
    std::string problem;
    ASSERT_TRUE(audit::SystemLogSink()->Write(RemoteUnblock(Event::Outcome, operation), problem));
    // No match is given, so the search covers all that the journal holds, with the fields journald
    // adds and the records of other tests.
    const std::string all = Output("journalctl --sync && journalctl -o json --no-pager");
    // Shows that the record did arrive. Without this, an empty dump would pass the checks below.
    ASSERT_NE(all.find(operation), std::string::npos);
    // The same eight bytes in capitals, in lower case and in groups of four digits.
    for (const char* secret : {"16BBED343D2FB0E9", "16354a6bf5e33c43", "1603 EBDF 1C8A 2E72"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// Here JOURNALD_PID must be set but empty, which tells a world whose journald was stopped from a
// run outside the script, where it is not set at all.
class StoppedJournal : public testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("JOURNAL_WORLD_DIR");
        const char* pid = std::getenv("JOURNALD_PID");
        ASSERT_TRUE(dir != nullptr && pid != nullptr && *pid == '\0')
            << "run in scripts/journal-world.sh --stopped";
        // The socket journald left: a send finds it, and nobody behind it.
        struct stat status {};
        // The socket file must still be there; its absence is the other case, covered by the
        // NoJournal test at the end.
        ASSERT_EQ(stat("/run/systemd/journal/socket", &status), 0);
        ASSERT_TRUE(S_ISSOCK(status.st_mode));
    }
};

TEST_F(StoppedJournal, TheSinkSaysSo) {
    std::string problem;
    EXPECT_FALSE(
        audit::SystemLogSink()->Write(RemoteUnblock(Event::Attempt, NewOperation()), problem));
    EXPECT_EQ(problem, std::string(audit::texts::kJournal) + audit::texts::kNoService);
}

TEST_F(StoppedJournal, RequiredStopsTheOperation) {
    std::vector<std::string> said;
    // No file is given, so the journal is the only place for the record and its refusal decides
    // the result.
    audit::Recorder recorder =
        audit::Recorder::ForMachine(audit::Mode::Required, audit::Program::Cli, std::nullopt,
                                    [&](const std::string& text) { said.push_back(text); });
    audit::Details details;
    details.action = Action::ChangePin;
    // This false is what tells the caller not to go on with the operation.
    EXPECT_FALSE(recorder.RecordAttempt(details));
    // Fatal, because the next check reads said[0].
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::string(audit::texts::kNotRecordedRequired) + audit::texts::kJournal +
                           audit::texts::kNoService + ".");
}

TEST_F(StoppedJournal, OnGoesOnAndSaysItOnce) {
    std::vector<std::string> said;
    audit::Recorder recorder =
        audit::Recorder::ForMachine(audit::Mode::On, audit::Program::Window, std::nullopt,
                                    [&](const std::string& text) { said.push_back(text); });
    audit::Details details;
    details.action = Action::Unblock;
    // Four calls fail to record in the two rounds, yet one message is expected in the end. In this
    // mode the attempt still returns true, so the operation may go on, while the outcome returns
    // false to say that it was not recorded.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(recorder.RecordAttempt(details));
        audit::Result result;
        result.outcome = audit::Outcome::Success;
        EXPECT_FALSE(recorder.RecordOutcome(details, result));
    }
    EXPECT_EQ(said.size(), 1u);
}

// Where no journald runs at all (no socket), a record goes nowhere: never taken for recorded.
TEST(NoJournal, TheSinkSaysSo) {
    // The variables look the same as for a stopped journald; only the socket check below tells the
    // two worlds apart.
    const char* pid = std::getenv("JOURNALD_PID");
    ASSERT_TRUE(std::getenv("JOURNAL_WORLD_DIR") != nullptr && pid != nullptr && *pid == '\0')
        << "run in scripts/journal-world.sh --no-journald";
    struct stat status {};
    ASSERT_NE(stat("/run/systemd/journal/socket", &status), 0);
    std::string problem;
    // The send now fails because the path does not exist, not because nobody listens behind it,
    // yet the same message is expected as with the socket left.
    EXPECT_FALSE(
        audit::SystemLogSink()->Write(RemoteUnblock(Event::Attempt, NewOperation()), problem));
    EXPECT_EQ(problem, std::string(audit::texts::kJournal) + audit::texts::kNoService);
    std::vector<std::string> said;
    // The recorder must treat this case like a stopped journald: under required the attempt is
    // refused, and the user is told once.
    audit::Recorder recorder =
        audit::Recorder::ForMachine(audit::Mode::Required, audit::Program::Cli, std::nullopt,
                                    [&](const std::string& text) { said.push_back(text); });
    audit::Details details;
    details.action = Action::ChangePin;
    EXPECT_FALSE(recorder.RecordAttempt(details));
    EXPECT_EQ(said.size(), 1u);
}

}  // namespace
