// The audit record: one `attempt` record before the first secret of an operation is sent and
// one `outcome` record after, sharing the operation's id; one `outcome` alone for each answer
// the helpdesk computes. Each goes to the system's log (the journal on Linux, the Application
// Event Log on Windows) and, when the policy names one, to a JSON-lines file. The machine
// policy's Audit key says whether it is off, on (a failure to record is said once) or required
// (an attempt that cannot be recorded stops the operation before anything is sent).
//
// A record holds only typed fields: enumerations, the serial and check values as bytes, the
// status word as a number, the ticket the user typed as a Reason. Nothing in it can carry a
// PIN, a password, a master secret, an HSM PIN, a key, a challenge or an answer: there is no
// field to put one in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"

namespace audit {

using Mode = policy::AuditMode;

enum class Event { Attempt, Outcome };
enum class Program { Window, Cli };
enum class Action { ChangePin, Unblock, UnblockRemote, ChangeAdmin, Respond };
enum class KeySource { Password, Master, Hsm };
enum class Outcome { Success, Failure, Unknown };

inline constexpr std::size_t kSerialLength = 7;
using Serial = std::array<std::uint8_t, kSerialLength>;
// A derived administrator key's check value: 3 bytes, recorded as 6 hex digits.
using KeyCheckValue = std::array<std::uint8_t, 3>;

// Pairs the helpdesk's answer with the holder's unblock without recording the challenge: the
// first 8 bytes of SHA-256(ASCII "TIRVA-CHALLENGE-REF" ‖ the 8 challenge bytes).
class ChallengeRef {
public:
    // None when the platform's hash failed.
    static std::optional<ChallengeRef> Of(std::span<const std::uint8_t, 8> challenge);
    std::string Text() const;  // 16 upper-case hex digits

private:
    std::array<std::uint8_t, 8> bytes_{};
};

// The ticket number or reason the helpdesk typed, or --reason's: one line of at most
// kReasonMaxLength characters of UTF-8, without control characters.
inline constexpr std::size_t kReasonMaxLength = 200;
class Reason {
public:
    const std::string& text() const { return text_; }

private:
    friend struct ReasonCheck CheckReason(std::string_view typed);
    std::string text_;
};
struct ReasonCheck {
    std::optional<Reason> reason;
    const char* refusal = nullptr;  // when refused: why, in the user's words
};
// The typed text, trimmed of blanks at its ends; an empty one is refused.
ReasonCheck CheckReason(std::string_view typed);

// A result's name as the command line's JSON has it (the result code's enumerator name,
// "WrongPin"): an ASCII identifier beginning with a capital, at most 40 characters.
class ResultName {
public:
    static std::optional<ResultName> Of(std::string_view name);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// What an operation is: the same in its attempt and its outcome, except what it learnt in
// between (the serial it read).
struct Details {
    Action action = Action::ChangePin;
    std::optional<KeySource> currentKeySource;
    std::optional<KeySource> newKeySource;
    std::optional<std::string> hsmToken;  // labels: recorded where a key source is Hsm
    std::optional<std::string> hsmObject;
    std::optional<std::string> reader;
    std::optional<Serial> serial;
    std::optional<ChallengeRef> challengeRef;  // recorded for UnblockRemote and Respond
    std::optional<Reason> reason;
};

// What came of it, as the command line's JSON tells it.
struct Result {
    Outcome outcome = Outcome::Unknown;
    int code = 0;
    std::optional<ResultName> name;
    std::uint16_t statusWord = 0;  // of the refused command; 0 when none was refused
    std::optional<std::uint32_t> triesLeft;
    std::optional<bool> blocked;
    std::optional<bool> mayHaveChanged;
    // Recorded only after a change to, or an answer from, a derived key: ChangeAdmin to a
    // Master or Hsm key, Respond from one.
    std::optional<KeyCheckValue> kcv;
};

// The result codes the record's priority tells apart: a wrong or a blocked secret.
inline constexpr int kCodeWrongPin = 11;
inline constexpr int kCodePinBlocked = 12;
// The exit status when a required attempt could not be recorded (sysexits' EX_OSERR), and the
// name its closing outcome record carries.
inline constexpr int kExitNotRecorded = 71;
inline constexpr char kNotRecordedName[] = "AuditNotRecorded";

// Who and where: machine name, OS account, its uid (Linux) or SID (Windows).
struct Identity {
    std::string host;
    std::string user;
    std::string uid;
    bool uidIsNumber = false;  // a Linux uid: a number in JSON
};

struct Record {
    Event event = Event::Attempt;
    std::string operation;  // a UUID
    std::string time;       // UTC, RFC 3339 with milliseconds
    Identity identity;
    Program program = Program::Cli;
    std::string version;
    Details details;
    std::optional<Result> result;  // Event::Outcome only
};

// ---- The record's forms (record.cpp) ----------------------------------------------------

// One field: its JSON name and its value as text; `present` false when the record has none.
struct Field {
    enum class Type { String, Number, Bool };
    std::string_view name;
    std::string value;
    Type type = Type::String;
    bool present = true;
};
// Every field in the one fixed order (the JSON's, the journal's and the Event Log's
// insertion strings %1, %2, …), present or not.
std::vector<Field> Fields(const Record& record);
// The JSON name in the journal: TIRVA_ and upper snake case ("statusWord": TIRVA_STATUS_WORD).
std::string JournalName(std::string_view name);

// One line of JSON, without its line feed.
std::string RecordJson(const Record& record);
// The journal's fields, "NAME=value": the TIRVA_ fields, then MESSAGE, PRIORITY, MESSAGE_ID
// and SYSLOG_IDENTIFIER.
std::vector<std::string> JournalFields(const Record& record);
// The Event Log's insertion strings: every field's value in order, empty where absent.
std::vector<std::string> EventStrings(const Record& record);
// The sentence for people (Russian, the organisation's language).
std::string Message(const Record& record);
// syslog's levels: attempt info (6); outcome notice (5) on success, warning (4) on a wrong or
// blocked secret, err (3) otherwise.
int Priority(const Record& record);
// The fixed ids of each action's records; none for a Respond attempt, which there is not.
std::optional<std::string_view> MessageId(Action action, Event event);
std::optional<unsigned> EventId(Action action, Event event);
const char* ActionName(Action action);  // "change-pin", …

std::string FormatTime(std::chrono::system_clock::time_point time);
// 16 random bytes as a version 4 UUID: the version and variant bits set, lower-case hex.
std::string FormatUuid(std::array<std::uint8_t, 16> random);

// ---- The sinks ------------------------------------------------------------------------------

class Sink {
public:
    virtual ~Sink() = default;
    // Records one record; false, with `problem` in the user's words, when it could not.
    virtual bool Write(const Record& record, std::string& problem) = 0;
};
// The journal (sd_journal_sendv) on Linux, the Application Event Log (source "Tirva Token
// Manager") on Windows.
std::unique_ptr<Sink> SystemLogSink();
// The administrator's JSON-lines file: opened for each record to append one line in one write,
// flushed to the disk before the operation goes on; never created.
std::unique_ptr<Sink> FileSink(std::string path);
// The machine's sinks in `mode`: none when off; else the system's log, and `file` when named.
std::vector<std::unique_ptr<Sink>> MachineSinks(Mode mode, const std::optional<std::string>& file);

// ---- The recorder ---------------------------------------------------------------------------

// Where the record's time, operation ids and identity come from (tests give their own).
struct Environment {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<bool(std::span<std::uint8_t> out)> random;
    Identity identity;
};
Environment SystemEnvironment();

class Recorder {
public:
    using Say = std::function<void(const std::string& text)>;

    // `say` tells the user of a failure to record (the window's box, tirva-token's standard
    // error).
    Recorder(Mode mode, Program program, std::vector<std::unique_ptr<Sink>> sinks, Say say,
             Environment environment = SystemEnvironment());
    // The machine's: the system's log, and the file the policy names.
    static Recorder ForMachine(Mode mode, Program program, const std::optional<std::string>& file,
                               Say say);

    // Before the first secret is sent (UnblockRemote: when the challenge is shown): records
    // the attempt of a new operation in every sink. False only when the mode is Required and a
    // sink did not take it: then send nothing and exit kExitNotRecorded (said, and the
    // operation closed by a failure outcome where the sinks take one). A Respond has no
    // attempt: nothing is recorded and it returns true.
    bool RecordAttempt(const Details& details);
    // After: the outcome of the operation the last attempt began, or of one of its own (a
    // Respond's answer). False when a sink did not take it (said; the operation's own result
    // stands).
    bool RecordOutcome(const Details& details, const Result& result);

    Mode mode() const { return mode_; }

private:
    bool Write(Record record, bool attempt);
    void Failed(const std::string& problems, bool attempt);

    Mode mode_;
    Program program_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    Say say_;
    Environment environment_;
    std::optional<std::string> operation_;  // the attempt's, until its outcome
    bool saidOnce_ = false;
};

}  // namespace audit
