// tirva-token's audit record and the machine policy, end to end: the virtual token (tirva-sim,
// served by a pcscd of its own: scripts/pcsc-world.sh --sim t1), a journald of its own
// (scripts/journal-world.sh, inside the PC/SC world) and /etc/tirva/policy.conf in that
// world's private layer over /etc, which each test writes for itself. Records are read back
// as an organisation reads them: journalctl -o json, and the JSON lines of the AuditFile.
//
// The token lives for the whole run (the journal's world has a network of its own, so the
// token cannot be served from this process): every test leaves it as it found it, with the
// PIN kPin and the factory administrator password, which TearDown checks with their tries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audit_world.h"
#include "process.h"
#include "sim.h"

namespace {

using audit_world::ChallengeHex;
using audit_world::ChallengeRef;
using audit_world::EtcIsPrivate;
using audit_world::Field;
using audit_world::Fields;
using audit_world::FileRecords;
using audit_world::Hex;
using audit_world::JournalRecords;
using audit_world::JournalText;
using audit_world::kAdmin;
using audit_world::kFactoryPin;
using audit_world::kNewPin;
using audit_world::kPin;
using audit_world::kPolicyFile;
using audit_world::kSerial;
using audit_world::kWrongAdmin;
using audit_world::kWrongPin;
using audit_world::Lines;
using audit_world::ReadFile;
using audit_world::WorldFile;
using clitest::Conversation;
using clitest::Finished;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kProgram = TIRVA_TOKEN;
const std::string kReader = "Virtual PCD 00 00";

// The master secret of this run (the other secrets are the world's).
const std::string kMaster = "Пример мастер-секрета 2026";
// Its check value, and the check value of the key it gives this token (worked out elsewhere).
constexpr char kMasterCheck[] = "4CA5B8";
constexpr char kMasterKeyCheck[] = "0616E2";
constexpr std::array<std::uint8_t, 16> kMasterKey = {
    0xE5, 0x98, 0x0E, 0x4C, 0x3E, 0x49, 0xDF, 0xF8, 0x7A, 0xEC, 0x8C, 0xA7, 0xCB, 0x83, 0xB3, 0x79};
// A challenge code with its check digits, for respond where no token asked.
constexpr char kSomeChallengeCode[] = "1603 EBDF 1C8A 2E72 06";

constexpr int kExitNotRecorded = 71;
constexpr int kExitForbidden = 77;
constexpr int kExitPolicyBroken = 78;

// The records' fixed ids.
const std::map<std::string, std::pair<std::string, std::string>> kMessageIds = {
    {"change-pin", {"0ef35f32cde04942810c89f5d99a559d", "9b500369689d437a8f8b62b24b57bbbd"}},
    {"unblock", {"e16458f4f81b4cc3bcad34cf53ab1497", "ba815b3cff44415b8fd5c8e55a131b5b"}},
    {"unblock-remote", {"2bfd0260069f4c2e88a38e166e8e68ce", "a48225b00a454a33aa223a3eae9b90f6"}},
    {"change-admin", {"b44352c70f954a118278bcdedeb40d42", "7cc926f55f9e47b188448de85211ca5c"}},
    {"respond", {"", "2b82653473794083b0472381028c6b14"}},
};

// The APDUs written down: SELECT of the applet, the serial number, VERIFY and CHANGE
// REFERENCE DATA of the user PIN (8 bytes, padded).
const std::string kSelect = "00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52";
const std::string kReadSerial = "80 FE 06 00 07";
const std::string kVerifyPin = "00 20 00 01 08 [8 bytes hidden]";
const std::string kChangePin = "00 24 01 01 08 [8 bytes hidden]";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The records as read, every one whole: a line that is no JSON, or a value that is no text,
// fails the test.
std::vector<Fields> Readable(std::vector<Fields> records) {
    for (const Fields& record : records) {
        EXPECT_EQ(Field(record, "<unreadable>"), "<none>") << "a record not read whole";
    }
    return records;
}

// The commands ("> " lines) of a trace, as shown.
std::vector<std::string> Commands(const std::string& trace) {
    std::vector<std::string> commands;
    for (const std::string& line : Lines(trace)) {
        if (line.rfind("> ", 0) == 0) commands.push_back(line.substr(2));
    }
    return commands;
}

// tirva-token with --stdin, at the token's reader (respond opens no token).
Finished Cli(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> all = {"--stdin"};
    if (std::find(args.begin(), args.end(), "respond") == args.end()) {
        all.insert(all.begin(), {"--reader", kReader});
    }
    all.insert(all.end(), args.begin(), args.end());
    return clitest::Run(kProgram, all, input);
}

// The tries left of the user PIN ("user") or the administrator password ("admin"), read.
int TriesLeft(const std::string& secret) {
    const Finished run = clitest::Run(kProgram, {"--reader", kReader, "--json", "tries", secret});
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    return run.exit == 0 ? json["triesLeft"].toInt(-1) : -1;
}

// Only in this world's private /etc (journal-world.sh --policy).
void WritePolicy(const std::string& text) {
    ASSERT_TRUE(audit_world::WritePolicy(text)) << "run inside scripts/journal-world.sh --policy";
}

// The token with kPin for the whole run, and the factory PIN back after it.
class TokenPin : public ::testing::Environment {
public:
    void SetUp() override {
        WritePolicy("Audit = off\n");
        const Finished run = Cli({"change-pin"}, kFactoryPin + "\n" + kPin + "\n");
        ASSERT_EQ(run.exit, 0) << run.err;
    }
    void TearDown() override {
        WritePolicy("Audit = off\n");
        const Finished run = Cli({"change-pin"}, kPin + "\n" + kFactoryPin + "\n");
        EXPECT_EQ(run.exit, 0) << run.err;
    }
};

class AuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EtcIsPrivate()) << "run inside scripts/journal-world.sh --policy";
        ASSERT_NE(std::getenv("JOURNAL_WORLD_DIR"), nullptr);
        file_ = WorldFile("audit.jsonl");
        records_.Begin(file_);
    }

    // Every record of the run, in the journal and in the file, scanned for every secret this
    // test used; the token as the next test expects it.
    void TearDown() override {
        std::string all = ReadFile(file_);
        for (const Fields& record : Readable(JournalRecords())) {
            for (const auto& [name, value] : record) all += name + "=" + value + "\n";
        }
        // Which one is not said: the output would hold it too.
        EXPECT_EQ(records_.SecretsIn(all, {kMaster}, {Hex(kMasterKey)}).size(), 0u)
            << "a secret of this test is in the records";
        WritePolicy("Audit = off\n");
        EXPECT_EQ(TriesLeft("user"), sim::kFactoryUserTries);
        EXPECT_EQ(TriesLeft("admin"), sim::kFactoryAdminTries);
        // The secrets, each taken (the tries read first: these would reset them).
        EXPECT_EQ(Cli({"change-pin"}, kPin + "\n" + kPin + "\n").exit, 0) << "the PIN changed";
        EXPECT_EQ(Cli({"unblock"}, kAdmin + "\n").exit, 0) << "the administrator key changed";
    }

    // The journal's records since the last call (or the test's start).
    std::vector<Fields> NewRecords() { return Readable(records_.New()); }
    // The AuditFile's records.
    std::vector<Fields> InFile() const { return Readable(FileRecords(ReadFile(file_))); }

    // A challenge and an answer seen in this test: they must be in no record.
    void Seen(const std::string& code) { records_.Shown(code); }

    std::string file_;
    audit_world::TestRecords records_;
};

// What one operation's pair of records must say.
struct Expected {
    std::string action;
    std::string currentKeySource;  // "<none>" where the action has none
    std::string newKeySource;
    std::string outcome;
    std::string code;
    std::string name;
    std::string priority;
    std::string triesLeft = "<none>";
    std::string statusWord = "<none>";
    std::string kcv = "<none>";
    std::string reason = "<none>";
};

// An attempt and its outcome, sharing their operation, naming the token and the reader.
void ExpectPair(const std::vector<Fields>& records, const Expected& e) {
    ASSERT_EQ(records.size(), 2u);
    const Fields& attempt = records[0];
    const Fields& outcome = records[1];
    EXPECT_EQ(Field(attempt, "TIRVA_EVENT"), "attempt");
    EXPECT_EQ(Field(outcome, "TIRVA_EVENT"), "outcome");
    EXPECT_EQ(Field(attempt, "TIRVA_OPERATION").size(), 36u);
    EXPECT_EQ(Field(attempt, "TIRVA_OPERATION"), Field(outcome, "TIRVA_OPERATION"));
    for (const Fields& r : records) {
        EXPECT_EQ(Field(r, "TIRVA_ACTION"), e.action);
        EXPECT_EQ(Field(r, "TIRVA_SERIAL"), kSerial);
        EXPECT_EQ(Field(r, "TIRVA_READER"), kReader);
        EXPECT_EQ(Field(r, "TIRVA_PROGRAM"), "cli");
        EXPECT_EQ(Field(r, "TIRVA_CURRENT_KEY_SOURCE"), e.currentKeySource);
        EXPECT_EQ(Field(r, "TIRVA_NEW_KEY_SOURCE"), e.newKeySource);
        EXPECT_EQ(Field(r, "TIRVA_REASON"), e.reason);
    }
    EXPECT_EQ(Field(attempt, "MESSAGE_ID"), kMessageIds.at(e.action).first);
    EXPECT_EQ(Field(attempt, "PRIORITY"), "6");
    EXPECT_EQ(Field(attempt, "TIRVA_OUTCOME"), "");
    EXPECT_EQ(Field(attempt, "TIRVA_CODE"), "<none>");
    EXPECT_EQ(Field(attempt, "TIRVA_KCV"), "<none>");
    EXPECT_EQ(Field(outcome, "MESSAGE_ID"), kMessageIds.at(e.action).second);
    EXPECT_EQ(Field(outcome, "PRIORITY"), e.priority);
    EXPECT_EQ(Field(outcome, "TIRVA_OUTCOME"), e.outcome);
    EXPECT_EQ(Field(outcome, "TIRVA_CODE"), e.code);
    EXPECT_EQ(Field(outcome, "TIRVA_NAME"), e.name);
    EXPECT_EQ(Field(outcome, "TIRVA_TRIES_LEFT"), e.triesLeft);
    EXPECT_EQ(Field(outcome, "TIRVA_STATUS_WORD"), e.statusWord);
    EXPECT_EQ(Field(outcome, "TIRVA_KCV"), e.kcv);
}

// The journal's records and the file's are the same records: every field of the one in the
// other, with the same value.
void ExpectSameRecords(const std::vector<Fields>& journal, const std::vector<Fields>& file) {
    ASSERT_EQ(journal.size(), file.size());
    for (std::size_t i = 0; i < journal.size(); ++i) {
        Fields own = journal[i];
        own.erase("MESSAGE");
        own.erase("MESSAGE_ID");
        own.erase("PRIORITY");
        EXPECT_EQ(own, file[i]) << "record " << i;
    }
}

// ---- Audit = on ----------------------------------------------------------------------------

// Each secret operation in turn, each with its own pair of records in the journal and the
// same in the file; the serial read once, right after SELECT, in the operation's own
// transaction. A wrong secret is a failure with the tries the token told; the check value only
// after a change to a key derived from the master secret.
TEST_F(AuditTest, EachOperationLeavesItsAttemptAndOutcome) {
    WritePolicy("Audit = on\nAuditFile = " + file_ + "\n");
    const std::vector<std::string> toMaster = {"--serial", kSerial, "--master-check", kMasterCheck};
    const struct {
        std::vector<std::string> args;
        std::string input;
        int exit;
        Expected e;
    } steps[] = {
        {{"change-pin"},
         kWrongPin + "\n" + kNewPin + "\n",
         11,
         {"change-pin", "<none>", "<none>", "failure", "11", "WrongPin", "4", "2", "63C2"}},
        {{"unblock", "--reason", "Заявка 17"},
         kWrongAdmin + "\n",
         11,
         {"unblock", "password", "<none>", "failure", "11", "WrongPin", "4", "9", "63C9", "<none>",
          "Заявка 17"}},
        {{"unblock", "--reason", "Заявка 17"},
         kAdmin + "\n",
         0,
         {"unblock", "password", "<none>", "success", "0", "Ok", "5", "<none>", "<none>", "<none>",
          "Заявка 17"}},
        {{"change-pin"},
         kPin + "\n" + kNewPin + "\n",
         0,
         {"change-pin", "<none>", "<none>", "success", "0", "Ok", "5"}},
        {{"change-pin"},
         kNewPin + "\n" + kPin + "\n",
         0,
         {"change-pin", "<none>", "<none>", "success", "0", "Ok", "5"}},
        {{"change-admin", "--master", "--serial", kSerial, "--master-check", kMasterCheck},
         kAdmin + "\n" + kMaster + "\n",
         0,
         {"change-admin", "password", "master", "success", "0", "Ok", "5", "<none>", "<none>",
          kMasterKeyCheck}},
        {{"unblock", "--master", "--serial", kSerial, "--master-check", kMasterCheck},
         kMaster + "\n",
         0,
         {"unblock", "master", "<none>", "success", "0", "Ok", "5"}},
        // Back to the factory password: a typed password's check value is not recorded.
        {{"change-admin", "--current-master", "--serial", kSerial, "--current-master-check",
          kMasterCheck},
         kMaster + "\n" + kAdmin + "\n",
         0,
         {"change-admin", "master", "password", "success", "0", "Ok", "5", "<none>", "<none>",
          "<none>"}},
    };
    std::vector<Fields> journal;
    for (const auto& step : steps) {
        std::vector<std::string> args = {"--trace"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const Finished run = Cli(args, step.input);
        const std::string what = step.args.front() + " (" + step.e.name + ")";
        EXPECT_EQ(run.exit, step.exit) << what << ": " << run.err;
        const std::vector<std::string> commands = Commands(run.err);
        ASSERT_GE(commands.size(), 3u) << what << ": " << run.err;
        EXPECT_EQ(commands[0], kSelect) << what;
        EXPECT_EQ(commands[1], kReadSerial) << what;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), kReadSerial), 1) << what;
        const std::vector<Fields> records = NewRecords();
        SCOPED_TRACE(what);
        ExpectPair(records, step.e);
        journal.insert(journal.end(), records.begin(), records.end());
    }
    ExpectSameRecords(journal, InFile());
}

// An AuditFile that is not there is said once on standard error, and not created; the
// operation goes on and the journal has its records.
TEST_F(AuditTest, AMissingAuditFileIsSaidOnceAndTheOperationGoesOn) {
    const std::string missing = WorldFile("missing.jsonl");
    std::remove(missing.c_str());
    WritePolicy("Audit = on\nAuditFile = " + missing + "\n");
    const Finished run = Cli({"change-pin"}, kPin + "\n" + kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Count(run.err, missing), 1u) << run.err;
    EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "the program created the audit file";
    ExpectPair(NewRecords(), {"change-pin", "<none>", "<none>", "success", "0", "Ok", "5"});
}

// The helpdesk unblock: the holder's attempt when the challenge is shown, the helpdesk's
// answer, the holder's outcome; all three carry the same pairing reference (reckoned here
// from the challenge shown) and the ticket, none the challenge or the answer. respond's check
// value is said to the helpdesk, and not recorded: the key is a typed password's.
TEST_F(AuditTest, TheHelpdeskUnblockPairsItsRecordsByTheChallengeRef) {
    WritePolicy("Audit = on\nAuditFile = " + file_ + "\n");
    const std::string reason = "Заявка 4711";
    Conversation holder(
        kProgram, {"--reader", kReader, "--stdin", "unblock", "--remote", "--reason", reason});
    EXPECT_EQ(holder.Line(), std::string("Серийный номер: ") + kSerial);
    const std::string shown = holder.Line();
    ASSERT_THAT(shown, StartsWith("Запрос: "));
    const std::string challenge = shown.substr(std::string("Запрос: ").size());
    Seen(challenge);
    const std::string ref = ChallengeRef(ChallengeHex(challenge));

    std::vector<Fields> attempt = NewRecords();
    ASSERT_EQ(attempt.size(), 1u) << "the attempt is recorded when the challenge is shown";
    EXPECT_EQ(Field(attempt[0], "TIRVA_EVENT"), "attempt");
    EXPECT_EQ(Field(attempt[0], "TIRVA_ACTION"), "unblock-remote");
    EXPECT_EQ(Field(attempt[0], "TIRVA_CHALLENGE_REF"), ref);
    EXPECT_EQ(Field(attempt[0], "TIRVA_REASON"), reason);

    const Finished respond = clitest::Run(kProgram, {"--stdin", "respond", "--reason", reason},
                                          challenge + "\n" + kAdmin + "\n");
    ASSERT_EQ(respond.exit, 0) << respond.err;
    const std::string answer = Lines(respond.out).at(0).substr(std::string("Ответ: ").size());
    Seen(answer);
    EXPECT_THAT(respond.out, HasSubstr("Контрольное значение ключа: 33C4CB"));
    const std::vector<Fields> answered = NewRecords();
    ASSERT_EQ(answered.size(), 1u);
    const Fields& r = answered[0];
    EXPECT_EQ(Field(r, "TIRVA_EVENT"), "outcome");
    EXPECT_EQ(Field(r, "TIRVA_ACTION"), "respond");
    EXPECT_EQ(Field(r, "MESSAGE_ID"), kMessageIds.at("respond").second);
    EXPECT_EQ(Field(r, "TIRVA_OUTCOME"), "success");
    EXPECT_EQ(Field(r, "TIRVA_CURRENT_KEY_SOURCE"), "password");
    EXPECT_EQ(Field(r, "TIRVA_CHALLENGE_REF"), ref);
    EXPECT_EQ(Field(r, "TIRVA_REASON"), reason);
    EXPECT_EQ(Field(r, "TIRVA_KCV"), "<none>");
    EXPECT_NE(Field(r, "TIRVA_OPERATION"), Field(attempt[0], "TIRVA_OPERATION"));

    holder.Say(answer);
    const Finished run = holder.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    std::vector<Fields> pair = attempt;
    const std::vector<Fields> outcome = NewRecords();
    pair.insert(pair.end(), outcome.begin(), outcome.end());
    ExpectPair(pair, {"unblock-remote", "<none>", "<none>", "success", "0", "Ok", "5", "<none>",
                      "<none>", "<none>", reason});
    for (const Fields& record : pair) EXPECT_EQ(Field(record, "TIRVA_CHALLENGE_REF"), ref);

    pair.insert(pair.begin() + 1, answered.begin(), answered.end());
    ExpectSameRecords(pair, InFile());
}

// Required, and the AuditFile is not there: the attempt is not recorded, so nothing is sent;
// the journal, which took the attempt, has it closed by the outcome that says so.
TEST_F(AuditTest, RequiredWithoutItsAuditFileSendsNothing) {
    const std::string missing = WorldFile("missing.jsonl");
    std::remove(missing.c_str());
    WritePolicy("Audit = required\nAuditFile = " + missing + "\n");
    const Finished run = Cli({"--trace", "change-pin"}, kPin + "\n" + kNewPin + "\n");
    EXPECT_EQ(run.exit, kExitNotRecorded) << run.err;
    EXPECT_THAT(run.err, HasSubstr(missing));
    EXPECT_EQ(Commands(run.err), (std::vector<std::string>{kSelect, kReadSerial})) << run.err;
    EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "the program created the audit file";
    ExpectPair(NewRecords(),
               {"change-pin", "<none>", "<none>", "failure", "71", "AuditNotRecorded", "3"});
}

// ---- Audit = off, no policy, and on: what goes to the token ----------------------------------

// Without the record, the PIN change's APDUs are the ones it always sent, and nothing is
// recorded, not even in the AuditFile named; with it, the serial read is the one command
// added, right after SELECT.
TEST_F(AuditTest, OnlyTheRecordAddsTheSerialReadToAPinChange) {
    const struct {
        const char* policy;
        std::vector<std::string> commands;
        std::size_t records;
    } cases[] = {
        {nullptr, {kSelect, kVerifyPin, kChangePin}, 0},
        {"Audit = off\nAuditFile = %s\n", {kSelect, kVerifyPin, kChangePin}, 0},
        {"# no key at all\n", {kSelect, kVerifyPin, kChangePin}, 0},
        {"Audit = on\nAuditFile = %s\n", {kSelect, kReadSerial, kVerifyPin, kChangePin}, 2},
    };
    for (const auto& c : cases) {
        std::string policy = c.policy != nullptr ? c.policy : "";
        if (const std::size_t at = policy.find("%s"); at != std::string::npos) {
            policy.replace(at, 2, file_);
        }
        if (c.policy != nullptr) {
            WritePolicy(policy);
        } else {
            ASSERT_TRUE(EtcIsPrivate());
            std::remove(kPolicyFile.c_str());
        }
        SCOPED_TRACE(c.policy != nullptr ? policy : "no policy file");
        const Finished run = Cli({"--trace", "change-pin"}, kPin + "\n" + kPin + "\n");
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(Commands(run.err), c.commands) << run.err;
        EXPECT_EQ(NewRecords().size(), c.records);
        EXPECT_EQ(InFile().size(), c.records);
    }
}

// ---- A broken policy, an unknown key, the helpdesk unblock denied ----------------------------

// A policy that does not parse refuses every command that sends a secret or computes an
// answer, naming the file, the line and the key, before it asks for anything (its input is
// empty: asked, it would end with 65) and before it opens the token; reads go on.
TEST_F(AuditTest, ABrokenPolicyRefusesEverySecretCommandAndNoRead) {
    const struct {
        std::string policy;
        std::string where;
    } policies[] = {
        {"Audit = maybe\n", "/etc/tirva/policy.conf, строка 1, ключ Audit: "},
        {"# the helpdesk's\nAudit = on\nHelpdeskUnblock = allowed\nAudit = off\n",
         "/etc/tirva/policy.conf, строка 4, ключ Audit: ключ задан повторно; впервые — в строке 2"},
        {"AuditFile = audit.jsonl\n", "/etc/tirva/policy.conf, строка 1, ключ AuditFile: "},
        {"Audit on\n", "/etc/tirva/policy.conf, строка 1: "},
    };
    const std::vector<std::string> commands[] = {
        {"--trace", "change-pin"},
        {"--trace", "unblock"},
        {"--trace", "unblock", "--remote"},
        {"--trace", "change-admin", "--master", "--serial", kSerial, "--master-check",
         kMasterCheck},
        {"respond", kSomeChallengeCode},
    };
    for (const auto& p : policies) {
        WritePolicy(p.policy);
        for (const auto& command : commands) {
            SCOPED_TRACE(p.policy + ": " + command[1]);
            const Finished run = Cli(command, "");
            EXPECT_EQ(run.exit, kExitPolicyBroken) << run.err;
            EXPECT_THAT(run.err, HasSubstr(p.where));
            EXPECT_THAT(Commands(run.err), ::testing::IsEmpty());
            EXPECT_EQ(run.out, "");
        }
        const Finished serial = Cli({"serial"});
        EXPECT_EQ(serial.exit, 0) << serial.err;
        EXPECT_THAT(serial.out, HasSubstr(kSerial));
        EXPECT_EQ(TriesLeft("user"), sim::kFactoryUserTries);
        const Finished status = Cli({"status"});
        EXPECT_EQ(status.exit, 0) << status.err;
        EXPECT_EQ(NewRecords().size(), 0u);
    }
}

// An unknown key is warned about once, and the operation goes on, recorded.
TEST_F(AuditTest, AnUnknownKeyIsWarnedAboutOnceAndTheOperationGoesOn) {
    WritePolicy("Audit = on\nAudti = required\nAuditFile = " + file_ + "\n");
    const Finished run = Cli({"change-pin"}, kPin + "\n" + kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Count(run.err, "неизвестный ключ «Audti» пропущен"), 1u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("/etc/tirva/policy.conf, строка 2"));
    ExpectPair(NewRecords(), {"change-pin", "<none>", "<none>", "success", "0", "Ok", "5"});
}

// HelpdeskUnblock = denied: the holder's side refused before the token is opened; the
// helpdesk's side answers, and its answer is recorded.
TEST_F(AuditTest, TheHelpdeskUnblockDeniedRefusesTheHoldersSideOnly) {
    WritePolicy("Audit = on\nAuditFile = " + file_ + "\nHelpdeskUnblock = denied\n");
    const Finished holder = Cli({"--trace", "unblock", "--remote"}, "");
    EXPECT_EQ(holder.exit, kExitForbidden) << holder.err;
    EXPECT_THAT(holder.err, HasSubstr("отключена политикой организации"));
    EXPECT_THAT(Commands(holder.err), ::testing::IsEmpty());
    EXPECT_EQ(holder.out, "");
    EXPECT_EQ(NewRecords().size(), 0u);

    Seen(kSomeChallengeCode);
    const Finished respond = Cli({"respond", kSomeChallengeCode}, kAdmin + "\n");
    EXPECT_EQ(respond.exit, 0) << respond.err;
    EXPECT_THAT(respond.out, StartsWith("Ответ: "));
    const std::vector<Fields> records = NewRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Field(records[0], "TIRVA_ACTION"), "respond");
    EXPECT_EQ(Field(records[0], "TIRVA_CHALLENGE_REF"),
              ChallengeRef(ChallengeHex(kSomeChallengeCode)));
    Seen(Lines(respond.out).at(0).substr(std::string("Ответ: ").size()));
    // journald copies the sender's command line into its entries (_CMDLINE, when it reads it
    // before the program has ended): the code given there is overwritten first.
    EXPECT_THAT(JournalText(), ::testing::Not(HasSubstr(kSomeChallengeCode)));
}

// ---- Audit = required, journald stopped (its socket left) -----------------------------------

class StoppedJournal : public AuditTest {};

// Nothing that needs a secret reaches the token: the APDUs stop before the first secret, the
// tries and the secrets are as they were; the JSON line names AuditNotRecorded; the file
// (which takes records) holds the attempt closed by that outcome. respond gives no answer.
TEST_F(StoppedJournal, RequiredSendsNothingWhenTheJournalDoesNotTakeTheAttempt) {
    WritePolicy("Audit = required\nAuditFile = " + file_ + "\n");
    // The instructions that carry or prove a secret: VERIFY, EXTERNAL AUTHENTICATE, RESET
    // RETRY COUNTER, CHANGE REFERENCE DATA.
    const std::vector<std::string> secretInstructions = {"00 20", "00 82", "00 2C", "00 24"};
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string action;
    } cases[] = {
        {{"change-pin"}, kPin + "\n" + kNewPin + "\n", "change-pin"},
        {{"unblock", "--new-pin"}, kAdmin + "\n" + kNewPin + "\n", "unblock"},
        {{"change-admin"}, kAdmin + "\n" + kWrongAdmin + "\n", "change-admin"},
        {{"change-admin", "--master", "--serial", kSerial, "--master-check", kMasterCheck},
         kAdmin + "\n" + kMaster + "\n",
         "change-admin"},
        {{"unblock", "--remote"}, "", "unblock-remote"},
    };
    std::size_t lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        std::vector<std::string> args = {"--json", "--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished run = Cli(args, c.input);
        EXPECT_EQ(run.exit, kExitNotRecorded) << run.err;
        const QJsonObject json =
            QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        EXPECT_EQ(json["code"].toInt(), kExitNotRecorded) << run.out;
        EXPECT_EQ(json["name"].toString(), "AuditNotRecorded") << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("Запрос")));
        const std::vector<std::string> commands = Commands(run.err);
        ASSERT_GE(commands.size(), 2u) << run.err;
        EXPECT_EQ(commands[0], kSelect);
        EXPECT_EQ(commands[1], kReadSerial);
        for (const std::string& command : commands) {
            for (const std::string& ins : secretInstructions) {
                EXPECT_THAT(command, Not(StartsWith(ins))) << run.err;
            }
        }
        const std::vector<Fields> file = InFile();
        ASSERT_EQ(file.size(), lines + 2) << ReadFile(file_);
        const Fields& attempt = file[lines];
        const Fields& closing = file[lines + 1];
        EXPECT_EQ(Field(attempt, "TIRVA_EVENT"), "attempt");
        EXPECT_EQ(Field(attempt, "TIRVA_ACTION"), c.action);
        EXPECT_EQ(Field(closing, "TIRVA_OPERATION"), Field(attempt, "TIRVA_OPERATION"));
        EXPECT_EQ(Field(closing, "TIRVA_OUTCOME"), "failure");
        EXPECT_EQ(Field(closing, "TIRVA_CODE"), "71");
        EXPECT_EQ(Field(closing, "TIRVA_NAME"), "AuditNotRecorded");
        lines = file.size();
    }
    EXPECT_EQ(TriesLeft("user"), sim::kFactoryUserTries);
    EXPECT_EQ(TriesLeft("admin"), sim::kFactoryAdminTries);

    Seen(kSomeChallengeCode);
    const Finished respond = Cli({"respond", kSomeChallengeCode}, kAdmin + "\n");
    EXPECT_EQ(respond.exit, kExitNotRecorded) << respond.err;
    EXPECT_EQ(respond.out, "");
    EXPECT_THAT(respond.err, HasSubstr("Ответ не выдан"));

    // The PIN and the administrator password are the ones they were: without the record, each
    // is taken.
    WritePolicy("Audit = off\n");
    const Finished pin = Cli({"change-pin"}, kPin + "\n" + kPin + "\n");
    EXPECT_EQ(pin.exit, 0) << pin.err;
    const Finished admin = Cli({"change-admin"}, kAdmin + "\n" + kAdmin + "\n");
    EXPECT_EQ(admin.exit, 0) << admin.err;
}

// On, with journald stopped: the operation goes on, and the failure to record its attempt and
// its outcome is said once.
TEST_F(StoppedJournal, OnSaysOnceThatNothingWasRecordedAndGoesOn) {
    WritePolicy("Audit = on\nAuditFile = " + file_ + "\n");
    const Finished run = Cli({"change-pin"}, kPin + "\n" + kNewPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(InFile().size(), 2u);
    const Finished back = Cli({"change-pin"}, kNewPin + "\n" + kPin + "\n");
    EXPECT_EQ(back.exit, 0) << back.err;
}

}  // namespace

int main(int argc, char** argv) {
    // A program that ended early is a failed write to report, not a death.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TokenPin);
    return RUN_ALL_TESTS();
}
