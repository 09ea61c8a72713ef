// The audit record of each operation as both programs keep it (rules/organisation), on the fake
// PC/SC: every action with every outcome and the fields of its records, the serial read right
// after SELECT only where the record is kept, a required attempt that cannot be recorded
// sending no secret, and no secret in any form of any record.
//
// The known answers are the ones the operations' own tests write down: the administrator key
// 0123456789ABCDEF FEDCBA9876543210 answers the challenge 01 23 45 67 89 AB CD E7 with
// 7F 1D 0A 77 82 6B 8A FF (a published two-key triple-DES vector); the factory password
// "0123456789ABCDEF" answers 16 03 EB DF 1C 8A 2E 72 with 1C 94 44 0D 73 6A D8 64; the master
// secret "Пример мастер-секрета 2026" gives the token 01 23 45 67 89 AB CD the key
// 13FEEFDC43B6C82FA8A47A2A194F7592 (check value 7F6B0E), which answers that challenge with
// 1D F2 77 32 D0 82 2B 01. The challenge's reference is the first 8 bytes of
// SHA-256("TIRVA-CHALLENGE-REF" ‖ 16 03 EB DF 1C 8A 2E 72) as Python's hashlib computes them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "audit/texts.h"
#include "fixture.h"
#include "ops/ops.h"
#include "rules/actions.h"
#include "rules/organisation.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr char kReader[] = "Reader 0";
const Bytes kOk = Hex("90 00");
const fake::Step kSelect{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), kOk};
const Bytes kSerialCommand = Hex("80 FE 06 00 07");
const fake::Step kSerial{kSerialCommand, Hex("01 23 45 67 89 AB CD 90 00")};
constexpr char kSerialText[] = "0123456789ABCD";

// The user PIN "4821" and the new one "73950", as the credential dialog hands them over.
const Bytes kPin = Hex("34 38 32 31 00 00 00 00");
const Bytes kNewPin = Hex("37 33 39 35 30 00 00 00");
const Bytes kVerifyPin = Hex("00 20 00 01 08 34 38 32 31 00 00 00 00");
const Bytes kChangePin = Hex("00 24 01 01 08 37 33 39 35 30 00 00 00");

// Administrator secrets and what the token is sent for them.
const Bytes kAdmin = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const Bytes kFactory = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
const std::string kMasterText = "Пример мастер-секрета 2026";
const Bytes kMaster(kMasterText.begin(), kMasterText.end());
const Bytes kGetChallenge = Hex("00 84 00 00 08");
const Bytes kAdminChallenge = Hex("01 23 45 67 89 AB CD E7");
const Bytes kAdminAnswer = Hex("7F 1D 0A 77 82 6B 8A FF");
const Bytes kChallenge = Hex("16 03 EB DF 1C 8A 2E 72");
const Bytes kFactoryAnswer = Hex("1C 94 44 0D 73 6A D8 64");
const Bytes kMasterAnswer = Hex("1D F2 77 32 D0 82 2B 01");
const Bytes kDerivedKey = Hex("13 FE EF DC 43 B6 C8 2F A8 A4 7A 2A 19 4F 75 92");
const Bytes kAuthenticate = Hex("00 82 00 03 08");
const Bytes kResetCounter = Hex("00 2C 03 01 00");
// The factory password as the token's new key: each byte with odd parity.
const Bytes kSetFactory = Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46");
const Bytes kSetDerived = Cat(Hex("00 24 01 03 10"), kDerivedKey);
constexpr char kChallengeRef[] = "D41FD43DD7EDFA7E";
constexpr char kDerivedCheck[] = "7F6B0E";
const std::string kReasonText = "Заявка №4711";

// Every secret this file uses, and every challenge and answer: none may be in any record.
std::vector<Bytes> SecretsUsed() {
    return {kPin,
            Bytes(kPin.begin(), kPin.begin() + 4),
            kNewPin,
            Bytes(kNewPin.begin(), kNewPin.begin() + 5),
            kAdmin,
            kFactory,
            kMaster,
            kDerivedKey,
            kAdminChallenge,
            kAdminAnswer,
            kChallenge,
            kFactoryAnswer,
            kMasterAnswer};
}

std::string HexOf(const Bytes& bytes, bool upper) {
    std::string text;
    for (std::uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
        text += two;
    }
    return text;
}

audit::Details DetailsOf(audit::Action action) {
    audit::Details details;
    details.action = action;
    return details;
}

// Keeps the records it takes; refuses them all while `refuse` is set.
struct KeepingSink : audit::Sink {
    struct State {
        std::vector<audit::Record> records;
        bool refuse = false;
    };
    explicit KeepingSink(std::shared_ptr<State> state) : state(std::move(state)) {}
    bool Write(const audit::Record& record, std::string& problem) override {
        if (state->refuse) {
            problem = "журнал недоступен";
            return false;
        }
        state->records.push_back(record);
        return true;
    }
    std::shared_ptr<State> state;
};

// How many challenges the helpdesk unblock has shown (AnsweringSource).
int challengesShown = 0;

// Answers the challenge at once with `answer`.
class AnsweringSource : public ResponseSource {
public:
    explicit AnsweringSource(Bytes answer) : answer_(std::move(answer)) {}
    void Challenge(const SerialNumber&, const ChallengeBlock&) override { ++challengesShown; }
    Wait Await(std::uint32_t, ChallengeBlock& response) override {
        std::copy(answer_.begin(), answer_.end(), response.begin());
        return Wait::Answered;
    }

private:
    Bytes answer_;
};

// One record's fields by name: absent ones are not in the map.
std::map<std::string, std::string> FieldsOf(const audit::Record& record) {
    std::map<std::string, std::string> fields;
    for (const audit::Field& f : audit::Fields(record)) {
        if (f.present) fields[std::string(f.name)] = f.value;
    }
    return fields;
}

// Every form a record takes on its way out: the file's JSON line, the journal's fields, the
// Event Log's strings, the sentence for people.
std::vector<std::string> FormsOf(const audit::Record& record) {
    std::vector<std::string> forms = {audit::RecordJson(record), audit::Message(record)};
    for (const std::string& f : audit::JournalFields(record)) forms.push_back(f);
    for (const std::string& f : audit::EventStrings(record)) forms.push_back(f);
    return forms;
}

void ExpectNoSecretIn(const std::vector<audit::Record>& records) {
    for (const audit::Record& record : records) {
        for (const std::string& form : FormsOf(record)) {
            for (const Bytes& secret : SecretsUsed()) {
                const std::string text(secret.begin(), secret.end());
                EXPECT_EQ(form.find(text), std::string::npos) << "as text: " << form;
                EXPECT_EQ(form.find(HexOf(secret, true)), std::string::npos) << form;
                EXPECT_EQ(form.find(HexOf(secret, false)), std::string::npos) << form;
            }
            // The helpdesk's codes, as read out.
            for (const char* code : {"1603 EBDF 1C8A 2E72", "1C94 440D 736A D864", "1DF2 7732"}) {
                EXPECT_EQ(form.find(code), std::string::npos) << form;
            }
        }
    }
}

class AuditRecordTest : public FakePcscTest {
protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        InsertCard(kReader);
        challengesShown = 0;
    }

    static void ExpectOperationClosedEverything() {
        const auto& w = fake::World();
        EXPECT_EQ(w.openContexts, 0);
        EXPECT_EQ(w.openCards, 0);
        EXPECT_EQ(w.openTransactions, 0);
        EXPECT_EQ(SharedPcscContext, 0);
        EXPECT_THAT(w.errors, IsEmpty());
        EXPECT_EQ(w.nextStep, w.script.size());
    }

    // The organisation under `policyText`, recording to one sink the test keeps (and, with
    // `second`, to a second one that takes everything).
    std::unique_ptr<Organisation> Make(const std::string& policyText, bool second = false) {
        sink = std::make_shared<KeepingSink::State>();
        other = std::make_shared<KeepingSink::State>();
        said.clear();
        challengesShown = 0;
        std::vector<std::unique_ptr<audit::Sink>> sinks;
        sinks.push_back(std::make_unique<KeepingSink>(sink));
        if (second) sinks.push_back(std::make_unique<KeepingSink>(other));
        audit::Environment environment;
        environment.now = [] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000));
        };
        environment.random = [this](std::span<std::uint8_t> out) {
            for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(++counter);
            return true;
        };
        environment.identity = {"helpdesk-7", "petrova", "1001", true};
        return std::make_unique<Organisation>(
            policy::ParsePolicyFile(policyText, "/etc/tirva/policy.conf"), audit::Program::Cli,
            std::move(sinks), [this](const std::string& text) { said.push_back(text); },
            environment);
    }

    static audit::Reason ReasonOf(const std::string& text) {
        return *audit::CheckReason(text).reason;
    }

    std::shared_ptr<KeepingSink::State> sink;
    std::shared_ptr<KeepingSink::State> other;
    std::vector<std::string> said;
    int counter = 0;
};

// ---- One table: every action, every outcome ------------------------------------------------

// An action as a program runs it: the details it gives its record, the commands after SELECT
// and the serial up to the presentation of the administrator's or holder's secret, that
// presentation, and the commands after it (the first of which changes the token).
struct ActionCase {
    const char* name;
    audit::Action action;
    std::optional<audit::KeySource> current;
    std::optional<audit::KeySource> fresh;
    std::vector<fake::Step> before;
    Bytes presentation;
    std::vector<Bytes> after;
    // Runs it with the witness; `keyCheck` receives the check value of a key set.
    std::function<OpResult(OpWitness*, std::string& keyCheck)> run;
    std::optional<std::string> challengeRef;
    std::optional<std::string> kcvOnSuccess;
};

std::vector<ActionCase> ActionCases() {
    const auto secretAction = [](Action action, KeySource current, KeySource fresh) {
        return [=](OpWitness* witness, std::string& keyCheck) {
            return RunSecretAction(action, kReader, AdminSecret{current}, AdminSecret{fresh},
                                   &keyCheck, witness);
        };
    };
    const auto remote = [](OpWitness* witness, std::string&) {
        AnsweringSource source(kFactoryAnswer);
        const OpResult result = ops::UnblockUserPinRemote(kReader, source, kNewPin, witness);
        return result;
    };
    using KS = audit::KeySource;
    return {
        {"change-pin",
         audit::Action::ChangePin,
         std::nullopt,
         std::nullopt,
         {},
         kVerifyPin,
         {kChangePin},
         secretAction(Action::ChangeUserPin, KeySource::Password(kPin),
                      KeySource::Password(kNewPin)),
         std::nullopt,
         std::nullopt},
        {"unblock, password",
         audit::Action::Unblock,
         KS::Password,
         std::nullopt,
         {{kGetChallenge, Cat(kAdminChallenge, kOk)}},
         Cat(kAuthenticate, kAdminAnswer),
         {kResetCounter, kChangePin},
         secretAction(Action::UnblockUserPin, KeySource::Password(kAdmin),
                      KeySource::Password(kNewPin)),
         std::nullopt,
         std::nullopt},
        {"unblock, master",
         audit::Action::Unblock,
         KS::Master,
         std::nullopt,
         {{kGetChallenge, Cat(kChallenge, kOk)}},
         Cat(kAuthenticate, kMasterAnswer),
         {kResetCounter},
         secretAction(Action::UnblockUserPin, KeySource::Master(kMaster), KeySource::Password({})),
         std::nullopt,
         std::nullopt},
        {"unblock-remote",
         audit::Action::UnblockRemote,
         std::nullopt,
         std::nullopt,
         {{kGetChallenge, Cat(kChallenge, kOk)}},
         Cat(kAuthenticate, kFactoryAnswer),
         {kResetCounter, kChangePin},
         remote,
         kChallengeRef,
         std::nullopt},
        // A password's check value would let it be guessed offline: not recorded.
        {"change-admin, password to password",
         audit::Action::ChangeAdmin,
         KS::Password,
         KS::Password,
         {{kGetChallenge, Cat(kAdminChallenge, kOk)}},
         Cat(kAuthenticate, kAdminAnswer),
         {kSetFactory},
         secretAction(Action::ChangeAdminPassword, KeySource::Password(kAdmin),
                      KeySource::Password(kFactory)),
         std::nullopt,
         std::nullopt},
        {"change-admin, password to master",
         audit::Action::ChangeAdmin,
         KS::Password,
         KS::Master,
         {{kGetChallenge, Cat(kChallenge, kOk)}},
         Cat(kAuthenticate, kFactoryAnswer),
         {kSetDerived},
         secretAction(Action::ChangeAdminPassword, KeySource::Password(kFactory),
                      KeySource::Master(kMaster)),
         std::nullopt,
         kDerivedCheck},
    };
}

enum class Ending { Success, WrongSecret, Blocked, GoneMidChange };

struct OutcomeCase {
    const char* name;
    Ending ending;
    // The outcome record's fields that tell the result; "" for a field that is absent.
    std::map<std::string, std::string> fields;
};

std::vector<OutcomeCase> OutcomeCases() {
    const std::string none;
    return {
        {"success",
         Ending::Success,
         {{"outcome", "success"},
          {"code", "0"},
          {"name", "Ok"},
          {"statusWord", none},
          {"triesLeft", none},
          {"blocked", none},
          {"mayHaveChanged", none}}},
        {"wrong secret, two tries left",
         Ending::WrongSecret,
         {{"outcome", "failure"},
          {"code", "11"},
          {"name", "WrongPin"},
          {"statusWord", "63C2"},
          {"triesLeft", "2"},
          {"blocked", "false"},
          {"mayHaveChanged", none}}},
        {"blocked",
         Ending::Blocked,
         {{"outcome", "failure"},
          {"code", "12"},
          {"name", "PinBlocked"},
          {"statusWord", "6983"},
          {"triesLeft", "0"},
          {"blocked", "true"},
          {"mayHaveChanged", none}}},
        // The changing command went out and no answer came back: the token may have carried
        // it out. The status word is the last the token said (the presentation's).
        {"token gone after the change was sent",
         Ending::GoneMidChange,
         {{"outcome", "unknown"},
          {"code", "1"},
          {"name", "CommandFailed"},
          {"statusWord", "9000"},
          {"triesLeft", none},
          {"blocked", none},
          {"mayHaveChanged", "true"}}},
    };
}

std::vector<fake::Step> ScriptOf(const ActionCase& a, Ending ending) {
    std::vector<fake::Step> script = {kSelect, kSerial};
    script.insert(script.end(), a.before.begin(), a.before.end());
    switch (ending) {
        case Ending::Success:
            script.push_back({a.presentation, kOk});
            for (const Bytes& command : a.after) script.push_back({command, kOk});
            break;
        case Ending::WrongSecret:
            script.push_back({a.presentation, Hex("63 C2")});
            break;
        case Ending::Blocked:
            script.push_back({a.presentation, Hex("69 83")});
            break;
        case Ending::GoneMidChange:
            script.push_back({a.presentation, kOk});
            script.push_back({a.after.front(), {}, SCARD_W_REMOVED_CARD});
            break;
    }
    return script;
}

TEST_F(AuditRecordTest, EveryActionWithEveryOutcomeLeavesItsAttemptAndOutcome) {
    // Under required, which asks most of the record (on keeps the same records: the wire's
    // test below).
    {
        const char* mode = "required";
        for (const ActionCase& a : ActionCases()) {
            for (const OutcomeCase& o : OutcomeCases()) {
                SCOPED_TRACE(std::string(mode) + ", " + a.name + ", " + o.name);
                fake::Reset();
                InsertCard(kReader);
                fake::World().script = ScriptOf(a, o.ending);
                auto organisation = Make(std::string("Audit = ") + mode + "\n");
                audit::Details details;
                details.action = a.action;
                details.currentKeySource = a.current;
                details.newKeySource = a.fresh;
                details.reader = kReader;
                details.reason = ReasonOf(kReasonText);
                OperationRecord record(*organisation, details);
                std::string keyCheck;
                const OpResult op = a.run(&record, keyCheck);
                EXPECT_TRUE(record.Finish(op, keyCheck));
                ExpectOperationClosedEverything();
                EXPECT_FALSE(op.aftermath.notRecorded);
                EXPECT_THAT(said, IsEmpty());
                EXPECT_EQ(challengesShown, a.action == audit::Action::UnblockRemote ? 1 : 0);

                // The serial read once, right after SELECT.
                const auto& sent = fake::World().sent;
                ASSERT_GE(sent.size(), 2u);
                EXPECT_EQ(sent[1], kSerialCommand);
                EXPECT_EQ(std::count(sent.begin(), sent.end(), kSerialCommand), 1);

                const auto& records = sink->records;
                ASSERT_EQ(records.size(), 2u);
                auto attempt = FieldsOf(records[0]);
                auto outcome = FieldsOf(records[1]);
                EXPECT_EQ(attempt["event"], "attempt");
                EXPECT_EQ(outcome["event"], "outcome");
                EXPECT_EQ(attempt["operation"].size(), 36u);
                EXPECT_EQ(attempt["operation"], outcome["operation"]);
                EXPECT_EQ(attempt["outcome"], "");
                for (const char* onlyInOutcome : {"code", "name", "statusWord", "triesLeft",
                                                  "blocked", "mayHaveChanged", "kcv"}) {
                    EXPECT_EQ(attempt.count(onlyInOutcome), 0u) << onlyInOutcome;
                }
                for (auto* fields : {&attempt, &outcome}) {
                    auto& f = *fields;
                    EXPECT_EQ(f["action"], audit::ActionName(a.action));
                    EXPECT_EQ(f["currentKeySource"],
                              a.current
                                  ? (*a.current == audit::KeySource::Master ? "master" : "password")
                                  : "");
                    EXPECT_EQ(f["newKeySource"],
                              a.fresh
                                  ? (*a.fresh == audit::KeySource::Master ? "master" : "password")
                                  : "");
                    EXPECT_EQ(f["serial"], kSerialText);
                    EXPECT_EQ(f["reader"], kReader);
                    EXPECT_EQ(f["challengeRef"], a.challengeRef.value_or(""));
                    EXPECT_EQ(f["reason"], kReasonText);
                    EXPECT_EQ(f["program"], "cli");
                    EXPECT_EQ(f["user"], "petrova");
                    EXPECT_EQ(f["uid"], "1001");
                }
                for (const auto& [name, value] : o.fields) {
                    EXPECT_EQ(outcome[name], value) << name;
                }
                const bool succeeded = o.ending == Ending::Success;
                EXPECT_EQ(outcome["kcv"], succeeded ? a.kcvOnSuccess.value_or("") : "");
                // The operation itself says what the record says.
                EXPECT_EQ(op.ok(), succeeded);
                EXPECT_EQ(op.aftermath.mayHaveChanged, o.ending == Ending::GoneMidChange);
                EXPECT_EQ(LastStatusWord, op.statusWord);
                if (succeeded && a.action == audit::Action::ChangeAdmin) {
                    // The operation knew a check value; the record keeps a derived key's only.
                    EXPECT_EQ(keyCheck.size(), 6u);
                }
                ExpectNoSecretIn(records);
            }
        }
    }
}

// The helpdesk's answer: one outcome record, no attempt, with the challenge's reference and,
// for an answer from a derived key, its check value; the serial the holder read out when given.
TEST_F(AuditRecordTest, EachAnswerTheHelpdeskComputesIsAnOutcomeAlone) {
    const SerialNumber serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    const Bytes shortPassword(kFactory.begin(), kFactory.end() - 1);
    const struct {
        const char* name;
        KeySource source;
        audit::KeySource recorded;
        std::optional<SerialNumber> serial;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"the password",
         KeySource::Password(kFactory),
         audit::KeySource::Password,
         std::nullopt,
         {{"outcome", "success"},
          {"code", "0"},
          {"name", "Ok"},
          {"currentKeySource", "password"},
          {"serial", ""},
          {"kcv", ""}}},
        {"the master secret",
         KeySource::Master(kMaster),
         audit::KeySource::Master,
         serial,
         {{"outcome", "success"},
          {"code", "0"},
          {"name", "Ok"},
          {"currentKeySource", "master"},
          {"serial", kSerialText},
          {"kcv", kDerivedCheck}}},
        {"a password too short: no answer",
         KeySource::Password(shortPassword),
         audit::KeySource::Password,
         std::nullopt,
         {{"outcome", "failure"},
          {"code", "1"},
          {"name", "CommandFailed"},
          {"currentKeySource", "password"},
          {"kcv", ""}}},
    };
    ChallengeBlock challenge{};
    std::copy(kChallenge.begin(), kChallenge.end(), challenge.begin());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto organisation = Make("Audit = required\n");
        const ops::ChallengeAnswer answer = ops::AnswerChallenge(c.source, c.serial, challenge);
        audit::Details details;
        details.currentKeySource = c.recorded;
        if (c.serial) details.serial = *c.serial;
        details.reason = ReasonOf(kReasonText);
        EXPECT_TRUE(RecordAnswer(*organisation, details, challenge, answer));
        ASSERT_EQ(sink->records.size(), 1u);
        auto fields = FieldsOf(sink->records[0]);
        EXPECT_EQ(fields["event"], "outcome");
        EXPECT_EQ(fields["action"], "respond");
        EXPECT_EQ(fields["challengeRef"], kChallengeRef);
        EXPECT_EQ(fields["reason"], kReasonText);
        EXPECT_EQ(fields["statusWord"], "");
        for (const auto& [name, value] : c.fields) EXPECT_EQ(fields[name], value) << name;
        // What was read out to the holder is nowhere in the record.
        if (answer.ok()) {
            EXPECT_FALSE(answer.response.empty());
            for (const std::string& form : FormsOf(sink->records[0])) {
                EXPECT_EQ(form.find(answer.response), std::string::npos) << form;
            }
        }
        ExpectNoSecretIn(sink->records);
    }
    EXPECT_THAT(fake::World().calls, IsEmpty()) << "an answer reached for a token";
}

// ---- What goes on the wire ------------------------------------------------------------------

// Off: the sequence each operation always sent, without a serial read of the record's; on or
// required: the same with exactly one serial read, right after SELECT. An operation that reads
// the serial anyway (a master secret's key, the helpdesk unblock) reads it once, there, in
// every mode.
TEST_F(AuditRecordTest, TheSerialIsReadRightAfterSelectOnlyWhereTheRecordIsKept) {
    for (const ActionCase& a : ActionCases()) {
        const bool readsAnyway = a.current == audit::KeySource::Master ||
                                 a.fresh == audit::KeySource::Master ||
                                 a.action == audit::Action::UnblockRemote;
        for (const char* mode : {"off", "on", "required"}) {
            SCOPED_TRACE(std::string(a.name) + ", " + mode);
            fake::Reset();
            InsertCard(kReader);
            std::vector<fake::Step> script = ScriptOf(a, Ending::Success);
            const bool off = std::string(mode) == "off";
            if (off && !readsAnyway) script.erase(script.begin() + 1);
            fake::World().script = script;
            auto organisation = Make(std::string("Audit = ") + mode + "\n");
            OperationRecord record(*organisation, DetailsOf(a.action));
            std::string keyCheck;
            const OpResult op = a.run(&record, keyCheck);
            EXPECT_TRUE(record.Finish(op, keyCheck));
            EXPECT_EQ(op.status, TokenStatus::Ok);
            std::vector<Bytes> expected;
            for (const fake::Step& step : script) expected.push_back(step.command);
            EXPECT_THAT(fake::World().sent, ElementsAreArray(expected));
            EXPECT_EQ(sink->records.size(), off ? 0u : 2u);
            ExpectOperationClosedEverything();
        }
    }
}

// Under T=0 the record's serial read fetches its answer with GET RESPONSE, as every read does.
TEST_F(AuditRecordTest, UnderTZeroTheSerialIsFetched) {
    fake::Reset();
    InsertCard(kReader, SCARD_PROTOCOL_T0);
    fake::World().script = {kSelect,
                            {Hex("80 FE 06 00 00"), Hex("61 07")},
                            {Hex("00 C0 00 00 07"), Hex("01 23 45 67 89 AB CD 90 00")},
                            {kVerifyPin, kOk},
                            {kChangePin, kOk}};
    auto organisation = Make("Audit = on\n");
    OperationRecord record(*organisation, DetailsOf(audit::Action::ChangePin));
    const OpResult op = ops::ChangeUserPin(kReader, kPin, kNewPin, &record);
    EXPECT_TRUE(record.Finish(op));
    EXPECT_EQ(op.status, TokenStatus::Ok);
    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(FieldsOf(sink->records[0])["serial"], kSerialText);
    EXPECT_EQ(FieldsOf(sink->records[1])["serial"], kSerialText);
}

// A serial read the token refuses stops nothing: the operation goes on as it would without the
// record, its records carry no serial, and its result (and LastStatusWord) is what the same
// operation gives with the record off, never the read's word.
TEST_F(AuditRecordTest, AFailedSerialReadStopsNothingAndIsNobodysResult) {
    const struct {
        const char* name;
        std::vector<fake::Step> afterSelect;  // with the record off
        TokenStatus status;
    } cases[] = {
        {"success", {{kVerifyPin, kOk}, {kChangePin, kOk}}, TokenStatus::Ok},
        {"wrong PIN", {{kVerifyPin, Hex("63 C2")}}, TokenStatus::WrongPin},
        {"the token gone at the presentation",
         {{kVerifyPin, {}, SCARD_W_REMOVED_CARD}},
         TokenStatus::CommandFailed},
        {"the token gone at the change",
         {{kVerifyPin, kOk}, {kChangePin, {}, SCARD_W_REMOVED_CARD}},
         TokenStatus::CommandFailed},
    };
    for (const auto& c : cases) {
        for (const Bytes& refusal : {Hex("6A 82"), Hex("6D 00")}) {
            SCOPED_TRACE(std::string(c.name) + ", the read refused " + fake::ToHex(refusal));
            // With the record off: what the operation gives.
            fake::Reset();
            InsertCard(kReader);
            std::vector<fake::Step> script = {kSelect};
            script.insert(script.end(), c.afterSelect.begin(), c.afterSelect.end());
            fake::World().script = script;
            auto off = Make("Audit = off\n");
            OperationRecord offRecord(*off, DetailsOf(audit::Action::ChangePin));
            const OpResult without = ops::ChangeUserPin(kReader, kPin, kNewPin, &offRecord);
            const std::uint16_t lastWithout = LastStatusWord;
            ExpectOperationClosedEverything();

            fake::Reset();
            InsertCard(kReader);
            script.insert(script.begin() + 1, fake::Step{kSerialCommand, refusal});
            fake::World().script = script;
            LastStatusWord = 0x1234;
            auto on = Make("Audit = on\n");
            OperationRecord record(*on, DetailsOf(audit::Action::ChangePin));
            const OpResult with = ops::ChangeUserPin(kReader, kPin, kNewPin, &record);
            EXPECT_TRUE(record.Finish(with));
            ExpectOperationClosedEverything();

            EXPECT_EQ(with.status, c.status);
            EXPECT_EQ(with.status, without.status);
            EXPECT_EQ(with.statusWord, without.statusWord);
            EXPECT_EQ(LastStatusWord, lastWithout);
            const std::uint16_t refused = static_cast<std::uint16_t>(refusal[0] << 8 | refusal[1]);
            EXPECT_NE(with.statusWord, refused);
            EXPECT_NE(LastStatusWord, refused);
            EXPECT_EQ(with.triesLeft, without.triesLeft);
            EXPECT_EQ(with.aftermath.mayHaveChanged, without.aftermath.mayHaveChanged);
            ASSERT_EQ(sink->records.size(), 2u);
            for (const audit::Record& r : sink->records) {
                EXPECT_EQ(FieldsOf(r).count("serial"), 0u);
                EXPECT_FALSE(r.details.serial);
            }
            EXPECT_NE(FieldsOf(sink->records[1])["statusWord"], HexOf(refusal, true));
        }
    }
}

// Required, and the attempt cannot be recorded: no secret goes to the token (no presentation;
// the helpdesk unblock's challenge is shown to no one), the result says so and claims no
// status word, and the user is told why. A second sink that took the attempt has it closed by
// the refusal's outcome, and nothing after it.
TEST_F(AuditRecordTest, ARequiredAttemptNotRecordedSendsNoSecret) {
    for (const bool second : {false, true}) {
        for (const ActionCase& a : ActionCases()) {
            SCOPED_TRACE(std::string(a.name) + (second ? ", a second sink" : ""));
            fake::Reset();
            InsertCard(kReader);
            std::vector<fake::Step> script = {kSelect, kSerial};
            // The helpdesk unblock asks for its challenge before it is shown.
            if (a.action == audit::Action::UnblockRemote) script.push_back(a.before.front());
            fake::World().script = script;
            auto organisation = Make("Audit = required\n", second);
            sink->refuse = true;
            OperationRecord record(*organisation, DetailsOf(a.action));
            std::string keyCheck;
            LastStatusWord = 0x1234;
            const OpResult op = a.run(&record, keyCheck);
            // Nothing more to record: the refusal closed the operation.
            EXPECT_TRUE(record.Finish(op, keyCheck));
            EXPECT_EQ(challengesShown, 0);
            ExpectOperationClosedEverything();
            EXPECT_FALSE(op.ok());
            EXPECT_TRUE(op.aftermath.notRecorded);
            EXPECT_FALSE(op.aftermath.mayHaveChanged);
            EXPECT_EQ(op.statusWord, 0);
            EXPECT_EQ(LastStatusWord, 0);
            EXPECT_TRUE(keyCheck.empty());
            for (const Bytes& sent : fake::World().sent) {
                EXPECT_NE(sent[1], 0x20) << "VERIFY sent";
                EXPECT_NE(sent[1], 0x82) << "EXTERNAL AUTHENTICATE sent";
                EXPECT_NE(sent[1], 0x24) << "CHANGE REFERENCE DATA sent";
            }
            EXPECT_THAT(sink->records, IsEmpty());
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].rfind(audit::texts::kNotRecordedRequired, 0), 0u) << said[0];
            EXPECT_EQ(organisation->TakeSaid(), said[0]);
            if (second) {
                ASSERT_EQ(other->records.size(), 2u);
                auto closing = FieldsOf(other->records[1]);
                EXPECT_EQ(closing["operation"], FieldsOf(other->records[0])["operation"]);
                EXPECT_EQ(closing["outcome"], "failure");
                EXPECT_EQ(closing["code"], "71");
                EXPECT_EQ(closing["name"], audit::kNotRecordedName);
                EXPECT_EQ(closing["serial"], kSerialText);
            }
        }
    }
}

// Off, and the sinks refuse everything: nothing is asked of them and nothing is said.
TEST_F(AuditRecordTest, OffAsksNoSinkAndSaysNothing) {
    fake::World().script = {kSelect, {kVerifyPin, kOk}, {kChangePin, kOk}};
    auto organisation = Make("Audit = off\n");
    sink->refuse = true;
    OperationRecord record(*organisation, DetailsOf(audit::Action::ChangePin));
    const OpResult op = ops::ChangeUserPin(kReader, kPin, kNewPin, &record);
    EXPECT_TRUE(record.Finish(op));
    EXPECT_TRUE(op.ok());
    EXPECT_THAT(said, IsEmpty());
}

}  // namespace
