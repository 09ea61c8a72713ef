// The audit record: its known values (challengeRef, time, UUID) against Python's hashlib,
// datetime and uuid, its fixed ids, each form of a full record written out by hand, the
// fields only some actions keep, and a scan of every action's every record for the secrets
// of the operation it tells of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "audit/audit.h"
#include "audit/texts.h"

namespace {

using audit::Action;
using audit::Event;
using audit::KeySource;
using audit::Outcome;

// The helpdesk exchange's example challenge: 1603 EBDF 1C8A 2E72.
constexpr std::array<std::uint8_t, 8> kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};

// Each expected text is sixteen upper-case hex digits, the first eight bytes of a SHA-256 over a
// fixed prefix followed by the challenge. Changing the prefix, the cut or the letter case would
// make references in older records impossible to match with new ones.
TEST(ChallengeRefTest, KnownAnswers) {
    // hashlib.sha256(b"TIRVA-CHALLENGE-REF" + bytes.fromhex(...)).hexdigest()[:16].upper()
    EXPECT_EQ(audit::ChallengeRef::Of(kChallenge)->Text(), "D41FD43DD7EDFA7E");
    // A second challenge shows that the reference depends on its input. One known answer alone
    // could be met by a constant.
    const std::array<std::uint8_t, 8> other = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(audit::ChallengeRef::Of(other)->Text(), "41B0F443EF59C398");
}

// Cases chosen for the edges of the conversion: the epoch itself, a leap day in a century year, a
// moment before the epoch and the last millisecond of 2099.
TEST(FormatTest, TimeAsRfc3339UtcWithMilliseconds) {
    // datetime(1970, 1, 1, tzinfo=utc) + timedelta(milliseconds=ms)
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1234567890123, "2009-02-13T23:31:30.123Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {4102444799999, "2099-12-31T23:59:59.999Z"},
    };
    // The case of -1 needs rounding down to the second. Cutting toward zero would leave second 0
    // with a remainder of -1 ms, while the expected text is 23:59:59 of the day before with .999.
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(
            audit::FormatTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))),
            text);
    }
    // Below a millisecond is cut, not rounded.
    EXPECT_EQ(audit::FormatTime(std::chrono::system_clock::time_point(
                  std::chrono::microseconds(1234567890123999))),
              "2009-02-13T23:31:30.123Z");
}

// The formatter overwrites six bits of the sixteen bytes it is given: the high half of byte 6
// becomes 4 (the version) and the top two bits of byte 8 become 10 (the variant). The other 122
// bits pass through unchanged.
TEST(FormatTest, UuidVersion4) {
    // str(uuid.UUID(bytes=..., version=4))
    std::array<std::uint8_t, 16> counting{};
    // With byte i holding i, the text shows both the byte order and the fixed bits: byte 6 goes
    // from 06 to 46 and byte 8 from 08 to 88.
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(audit::FormatUuid(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    std::array<std::uint8_t, 16> ones;
    // All bits set shows that the fixed bits are also cleared where needed: byte 6 goes from ff to
    // 4f and byte 8 from ff to bf.
    ones.fill(0xFF);
    EXPECT_EQ(audit::FormatUuid(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // From all zeros the same bits must be set: byte 6 becomes 40 and byte 8 becomes 80.
    EXPECT_EQ(audit::FormatUuid({}), "00000000-0000-4000-8000-000000000000");
}

// The ids are written out here instead of being taken from the code under test, so a changed or
// swapped id fails. Journal searches and event viewers select by these values, so an id already in
// use has to keep its meaning.
TEST(IdsTest, TheFixedTable) {
    struct Row {
        Action action;
        const char* name;
        const char* attempt;
        const char* outcome;
        unsigned attemptEvent;
        unsigned outcomeEvent;
    };
    // Attempts are numbered from 101 and outcomes from 201, with the same last digit for the same
    // action: unblock is 102 and 202.
    const Row rows[] = {
        {Action::ChangePin, "change-pin", "0ef35f32cde04942810c89f5d99a559d",
         "9b500369689d437a8f8b62b24b57bbbd", 101, 201},
        {Action::Unblock, "unblock", "e16458f4f81b4cc3bcad34cf53ab1497",
         "ba815b3cff44415b8fd5c8e55a131b5b", 102, 202},
        {Action::UnblockRemote, "unblock-remote", "2bfd0260069f4c2e88a38e166e8e68ce",
         "a48225b00a454a33aa223a3eae9b90f6", 103, 203},
        {Action::ChangeAdmin, "change-admin", "b44352c70f954a118278bcdedeb40d42",
         "7cc926f55f9e47b188448de85211ca5c", 104, 204},
    };
    // The row's number is compared with an optional one, so a missing event id fails here just as
    // a wrong one does.
    for (const Row& row : rows) {
        EXPECT_STREQ(audit::ActionName(row.action), row.name);
        EXPECT_EQ(audit::MessageId(row.action, Event::Attempt), row.attempt);
        EXPECT_EQ(audit::MessageId(row.action, Event::Outcome), row.outcome);
        EXPECT_EQ(audit::EventId(row.action, Event::Attempt), row.attemptEvent);
        EXPECT_EQ(audit::EventId(row.action, Event::Outcome), row.outcomeEvent);
    }
    // Respond stands apart from the table because it has no attempt: both lookups give nullopt for
    // that event, and callers must handle it. Its outcome carries on the numbering with 205.
    EXPECT_STREQ(audit::ActionName(Action::Respond), "respond");
    EXPECT_EQ(audit::MessageId(Action::Respond, Event::Attempt), std::nullopt);
    EXPECT_EQ(audit::MessageId(Action::Respond, Event::Outcome),
              "2b82653473794083b0472381028c6b14");
    EXPECT_EQ(audit::EventId(Action::Respond, Event::Attempt), std::nullopt);
    EXPECT_EQ(audit::EventId(Action::Respond, Event::Outcome), 205u);
}

// A journal name is the JSON name with an underscore before each capital, put in upper case after
// the prefix TIRVA_: mayHaveChanged gives MAY, HAVE and CHANGED. A one-word name such as kcv gets
// no underscore of its own.
TEST(IdsTest, JournalNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"statusWord", "TIRVA_STATUS_WORD"},
        {"event", "TIRVA_EVENT"},
        {"kcv", "TIRVA_KCV"},
        {"mayHaveChanged", "TIRVA_MAY_HAVE_CHANGED"},
        {"challengeRef", "TIRVA_CHALLENGE_REF"},
        {"currentKeySource", "TIRVA_CURRENT_KEY_SOURCE"},
    };
    for (const auto& [name, journal] : cases) EXPECT_EQ(audit::JournalName(name), journal);
}

// The last value marks the uid as a number, which is why JSON shows it as 1000 without quotes.
audit::Identity TestIdentity() { return {"host-1", "ivanov", "1000", true}; }

// A change of the administrator key from a password to one derived in an HSM, with every
// field the record has.
audit::Record ChangeAdminOutcome() {
    // Tests take this record as their base and change what they need, so a new value here alters
    // the expected texts of several tests. The challenge reference is left unset, since a
    // change-admin record does not keep one; the tests concerned with it set it themselves.
    audit::Record record;
    record.event = Event::Outcome;
    record.operation = "00010203-0405-4607-8809-0a0b0c0d0e0f";
    record.time = "2009-02-13T23:31:30.123Z";
    record.identity = TestIdentity();
    record.program = audit::Program::Cli;
    record.version = "1.0.0.1";
    record.details.action = Action::ChangeAdmin;
    record.details.currentKeySource = KeySource::Password;
    record.details.newKeySource = KeySource::Hsm;
    record.details.hsmToken = "Org HSM";
    record.details.hsmObject = "master-1";
    record.details.reader = "Virtual PCD 00 00";
    // Seven bytes, shown as fourteen hex digits without separators: 0123456789ABCD.
    record.details.serial = audit::Serial{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    // A reason enters a record through CheckReason, which hands back the checked value or nothing.
    // Its guillemets and Cyrillic letters also test that UTF-8 text reaches the output unescaped.
    record.details.reason = audit::CheckReason("INC-42 «замена»").reason;
    audit::Result result;
    result.outcome = Outcome::Failure;
    result.code = 11;
    result.name = audit::ResultName::Of("WrongPin");
    // In a status word of the form 63Cx the last digit is the number of tries left, so 63C2 agrees
    // with the 2 set below.
    result.statusWord = 0x63C2;
    result.triesLeft = 2;
    result.blocked = false;
    result.mayHaveChanged = false;
    // Three bytes, shown as 1596CF. It is kept in this record because the new key comes from an
    // HSM; with a password as the new source it would be dropped.
    result.kcv = audit::KeyCheckValue{0x15, 0x96, 0xCF};
    record.result = result;
    return record;
}

// The whole text is compared, so the order of the fields, the spelling of their names and the
// absence of spaces are part of what is fixed. Numbers and booleans stand without quotes, while
// the status word is quoted hex.
TEST(RecordTest, FullOutcomeAsJson) {
    EXPECT_EQ(audit::RecordJson(ChangeAdminOutcome()),
              R"({"event":"outcome","operation":"00010203-0405-4607-8809-0a0b0c0d0e0f",)"
              R"("time":"2009-02-13T23:31:30.123Z","host":"host-1","user":"ivanov","uid":1000,)"
              R"("program":"cli","version":"1.0.0.1","action":"change-admin",)"
              R"("currentKeySource":"password","newKeySource":"hsm","hsmToken":"Org HSM",)"
              R"("hsmObject":"master-1","reader":"Virtual PCD 00 00","serial":"0123456789ABCD",)"
              R"("outcome":"failure","code":11,"name":"WrongPin","statusWord":"63C2",)"
              R"("triesLeft":2,"blocked":false,"mayHaveChanged":false,"kcv":"1596CF",)"
              R"("reason":"INC-42 «замена»"})");
}

// The same fields in the same order as in JSON, as NAME=value, followed by four that the journal
// itself or its readers use: MESSAGE, PRIORITY, MESSAGE_ID and SYSLOG_IDENTIFIER. The message id
// is the change-admin outcome's from the fixed table, and the priority is 4 because a failure with
// code 11 is a warning.
TEST(RecordTest, FullOutcomeInTheJournal) {
    const std::vector<std::string> expected = {
        "TIRVA_EVENT=outcome",
        "TIRVA_OPERATION=00010203-0405-4607-8809-0a0b0c0d0e0f",
        "TIRVA_TIME=2009-02-13T23:31:30.123Z",
        "TIRVA_HOST=host-1",
        "TIRVA_USER=ivanov",
        "TIRVA_UID=1000",
        "TIRVA_PROGRAM=cli",
        "TIRVA_VERSION=1.0.0.1",
        "TIRVA_ACTION=change-admin",
        "TIRVA_CURRENT_KEY_SOURCE=password",
        "TIRVA_NEW_KEY_SOURCE=hsm",
        "TIRVA_HSM_TOKEN=Org HSM",
        "TIRVA_HSM_OBJECT=master-1",
        "TIRVA_READER=Virtual PCD 00 00",
        "TIRVA_SERIAL=0123456789ABCD",
        "TIRVA_OUTCOME=failure",
        "TIRVA_CODE=11",
        "TIRVA_NAME=WrongPin",
        "TIRVA_STATUS_WORD=63C2",
        "TIRVA_TRIES_LEFT=2",
        "TIRVA_BLOCKED=false",
        "TIRVA_MAY_HAVE_CHANGED=false",
        "TIRVA_KCV=1596CF",
        "TIRVA_REASON=INC-42 «замена»",
        "MESSAGE=Смена пароля Администратора: отказ, WrongPin (код 11). Считыватель «Virtual "
        "PCD 00 00», токен 0123456789ABCD.",
        "PRIORITY=4",
        "MESSAGE_ID=7cc926f55f9e47b188448de85211ca5c",
        "SYSLOG_IDENTIFIER=tirva-token",
    };
    EXPECT_EQ(audit::JournalFields(ChangeAdminOutcome()), expected);
}

// The base record is turned into an attempt at unblocking. The HSM's token and object are still
// set in it, yet must not appear, since neither key source is an HSM any more. The outcome stays
// as a field with an empty value, while other absent fields are left out.
TEST(RecordTest, AnAttempt) {
    audit::Record record = ChangeAdminOutcome();
    record.event = Event::Attempt;
    // The event and the result change together: an attempt is written before there is anything to
    // report, so it carries no result.
    record.result.reset();
    record.program = audit::Program::Window;
    record.details.action = Action::Unblock;
    record.details.currentKeySource = KeySource::Master;
    record.details.newKeySource.reset();
    record.details.serial.reset();
    record.details.reason.reset();
    EXPECT_EQ(audit::RecordJson(record),
              R"({"event":"attempt","operation":"00010203-0405-4607-8809-0a0b0c0d0e0f",)"
              R"("time":"2009-02-13T23:31:30.123Z","host":"host-1","user":"ivanov","uid":1000,)"
              R"("program":"window","version":"1.0.0.1","action":"unblock",)"
              R"("currentKeySource":"master","reader":"Virtual PCD 00 00","outcome":""})");
    // With the reason gone, the empty outcome is the last of the record's own fields, and the four
    // journal fields come after it. These make up the five entries compared.
    const std::vector<std::string> fields = audit::JournalFields(record);
    // The message drops the words about the token when no serial is known, and the identifier
    // follows the program: the window has a name other than the command line's.
    const std::vector<std::string> tail(fields.end() - 5, fields.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "TIRVA_OUTCOME=",
                        "MESSAGE=Разблокировка ПИН Пользователя: попытка. Считыватель «Virtual "
                        "PCD 00 00».",
                        "PRIORITY=6", "MESSAGE_ID=e16458f4f81b4cc3bcad34cf53ab1497",
                        "SYSLOG_IDENTIFIER=UnblockTirvaWindows"}));
    // The Event Log's strings: every field in order, empty where there is none.
    const std::vector<std::string> strings = audit::EventStrings(record);
    // The 24 fields of the full change-admin record and the challenge reference make 25. The Event
    // Log addresses strings by position, so a field without a value must hold its place: the
    // reader stays at 13 although the strings at 10, 11 and 12 have nothing to show.
    ASSERT_EQ(strings.size(), 25u);
    EXPECT_EQ(strings[0], "attempt");
    EXPECT_EQ(strings[8], "unblock");
    EXPECT_EQ(strings[9], "master");
    EXPECT_EQ(strings[10], "");
    EXPECT_EQ(strings[13], "Virtual PCD 00 00");
    EXPECT_EQ(strings[15], "");
}

// A Windows SID is not a number, so it must be quoted. Written bare, it would make the line
// invalid JSON.
TEST(RecordTest, APlatformsUidAsText) {
    audit::Record record = ChangeAdminOutcome();
    record.identity.uid = "S-1-5-21-1-2-3-1001";
    record.identity.uidIsNumber = false;
    EXPECT_NE(audit::RecordJson(record).find(R"("uid":"S-1-5-21-1-2-3-1001")"), std::string::npos);
}

// The priorities are syslog's levels, where a lower number is more severe: 6 for an attempt, 5 for
// a success, 4 for a failure with code 11 or 12 and 3 for other failures. An unknown outcome gives
// 3 whatever its code, so the outcome has to be looked at before the code.
TEST(RecordTest, Priorities) {
    struct Case {
        std::optional<Outcome> outcome;  // none: an attempt
        int code;
        int priority;
    };
    const Case cases[] = {
        {std::nullopt, 0, 6},      {Outcome::Success, 0, 5}, {Outcome::Failure, 11, 4},
        {Outcome::Failure, 12, 4}, {Outcome::Failure, 6, 3}, {Outcome::Failure, 71, 3},
        {Outcome::Unknown, 11, 3}, {Outcome::Unknown, 6, 3},
    };
    for (const Case& c : cases) {
        audit::Record record = ChangeAdminOutcome();
        // The base record is already an outcome, so an outcome case replaces its values, and an
        // attempt case has to remove the result as well.
        if (c.outcome) {
            record.result->outcome = *c.outcome;
            record.result->code = c.code;
        } else {
            record.event = Event::Attempt;
            record.result.reset();
        }
        EXPECT_EQ(audit::Priority(record), c.priority) << c.code;
    }
}

// A text from outside (a reader's name, an HSM's label) comes out visible in every form:
// a control would be carried out by a terminal showing the journal.
TEST(RecordTest, NamesFromOutsideArePrintable) {
    audit::Record record = ChangeAdminOutcome();
    // An escape sequence, a bell, a byte that is not valid UTF-8 and a line feed. A hex escape in
    // C++ takes in every hex digit that follows it, so the character after each one here must not
    // be such a digit.
    record.details.reader = "Evil\x1b]0;title\x07 \xFF reader\n";
    // The bytes C2 9B are valid UTF-8 for U+009B, a control above ASCII. A check for bytes below
    // 0x20 alone would let it through.
    record.details.hsmToken = "HSM\xC2\x9B";
    const std::string json = audit::RecordJson(record);
    EXPECT_NE(json.find(R"("reader":"Evil\\x1B]0;title\\x07 \\xFF reader\\x0A")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("hsmToken":"HSM\\u009B")"), std::string::npos);
    for (const std::string& field : audit::JournalFields(record)) {
        for (const char c : field) {
            // The cast matters where char is signed: the bytes of the Cyrillic text would be
            // negative there and so count as below 0x20.
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << field;
        }
    }
    // A record has to stay on one line, because the audit file holds one JSON record per line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

// The fields only some records keep, whatever the caller gave.
TEST(RecordTest, FieldsKeptOnlyWhereTheyBelong) {
    struct Case {
        Action action;
        std::optional<KeySource> current;
        std::optional<KeySource> next;
        bool kcv;
        bool hsm;
        bool challengeRef;
    };
    // The rules behind the table: the HSM's fields stay when either key source is an HSM; the
    // challenge reference stays for unblock-remote and respond; the check value stays when the key
    // in question, the new one for change-admin or the current one for respond, comes from a
    // master secret or an HSM. So a change from an HSM key to a password keeps the HSM's fields
    // but drops the check value.
    const Case cases[] = {
        {Action::ChangePin, std::nullopt, std::nullopt, false, false, false},
        {Action::Unblock, KeySource::Master, std::nullopt, false, false, false},
        {Action::Unblock, KeySource::Hsm, std::nullopt, false, true, false},
        {Action::UnblockRemote, std::nullopt, std::nullopt, false, false, true},
        {Action::ChangeAdmin, KeySource::Password, KeySource::Password, false, false, false},
        {Action::ChangeAdmin, KeySource::Hsm, KeySource::Password, false, true, false},
        {Action::ChangeAdmin, KeySource::Password, KeySource::Master, true, false, false},
        {Action::ChangeAdmin, KeySource::Master, KeySource::Hsm, true, true, false},
        {Action::Respond, KeySource::Password, std::nullopt, false, false, true},
        {Action::Respond, KeySource::Master, std::nullopt, true, false, true},
        {Action::Respond, KeySource::Hsm, std::nullopt, true, true, true},
    };
    for (const Case& c : cases) {
        audit::Record record = ChangeAdminOutcome();
        record.details.action = c.action;
        record.details.currentKeySource = c.current;
        record.details.newKeySource = c.next;
        // The base already has a check value and the HSM's names. With the reference set too, a
        // field missing from the output was dropped by the record and not simply absent from the
        // input.
        record.details.challengeRef = audit::ChallengeRef::Of(kChallenge);
        const std::string json = audit::RecordJson(record);
        const std::string what = audit::ActionName(c.action);
        // The search includes the value, so a field that is present but wrong counts as missing
        // and fails the cases that expect it.
        EXPECT_EQ(json.find("\"kcv\":\"1596CF\"") != std::string::npos, c.kcv) << what << json;
        EXPECT_EQ(json.find("\"hsmToken\":") != std::string::npos, c.hsm) << what;
        EXPECT_EQ(json.find("\"hsmObject\":") != std::string::npos, c.hsm) << what;
        EXPECT_EQ(json.find("\"challengeRef\":\"D41FD43DD7EDFA7E\"") != std::string::npos,
                  c.challengeRef)
            << what;
    }
}

TEST(TypedValuesTest, Reasons) {
    std::string longest, tooLong;
    // The letter takes two bytes in UTF-8, so the longest accepted reason is 200 characters and
    // 400 bytes. A limit counted in bytes would refuse it.
    for (int i = 0; i < 200; ++i) longest += "ж";
    tooLong = longest + "ж";
    struct Case {
        std::string typed;
        std::optional<std::string> kept;
        const char* refusal;
    };
    // Blanks at the ends are trimmed before the other checks: a tab there is no refused control,
    // and a reason made of blanks counts as empty. A null refusal goes with an accepted reason.
    const Case cases[] = {
        {"INC-123", "INC-123", nullptr},
        {"  \tINC-123 замена токена\t ", "INC-123 замена токена", nullptr},
        {longest, longest, nullptr},
        {tooLong, std::nullopt, audit::texts::kReasonTooLong},
        {"", std::nullopt, audit::texts::kReasonEmpty},
        {" \t ", std::nullopt, audit::texts::kReasonEmpty},
        {"INC-1\nINC-2", std::nullopt, audit::texts::kReasonControl},
        {"INC\x1b[31m", std::nullopt, audit::texts::kReasonControl},
        {"INC-\xFF", std::nullopt, audit::texts::kReasonNotUtf8},
    };
    for (const Case& c : cases) {
        const audit::ReasonCheck check = audit::CheckReason(c.typed);
        EXPECT_EQ(check.refusal, c.refusal) << c.typed;
        EXPECT_EQ(check.reason.has_value(), c.kept.has_value()) << c.typed;
        // A mismatch between the two has been reported just above; this guard keeps the test from
        // reading an empty optional after it.
        if (check.reason && c.kept) {
            EXPECT_EQ(check.reason->text(), *c.kept);
        }
    }
}

// A name begins with a Latin capital and goes on with Latin letters or digits, up to a limited
// length. A typed PIN such as 1234 therefore cannot be recorded as the name of a result.
TEST(TypedValuesTest, ResultNames) {
    for (const char* good : {"Ok", "WrongPin", "PinBlocked", "InUse", "HsmFailed", "X2"}) {
        // ASSERT ends the test here if the name was refused, since the next line reads the value.
        ASSERT_TRUE(audit::ResultName::Of(good)) << good;
        EXPECT_EQ(audit::ResultName::Of(good)->text(), good);
    }
    for (const char* bad : {"", "wrongPin", "1234", "Wrong Pin", "Wrong-Pin", "Пин",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(audit::ResultName::Of(bad)) << bad;
    }
}

// ---- No secret in any form ------------------------------------------------------------------

// The secrets of the operations the records tell of, as the user typed them and as bytes in
// hex: the PINs, the administrator password, a master secret, an HSM's PIN, the derived key
// (DESIGN's version 2 example), the challenge and the answer to it.
const std::vector<std::string> kSecrets = {
    "48151623",         "42424242",
    "Adm1nPassw0rd",    "master-secret-XYZ",
    "hsm-pin-9876",     "BF013B01F149CE38A46768328F0D9E46",
    "1603EBDF1C8A2E72", "1603 EBDF 1C8A 2E72",
    "1C94440D736AD864", "1C94 440D 736A D864",
};

// Compares without regard to case, because a secret in hex may be printed either way. Spaces are
// not skipped, which is why the challenge and the answer are listed both whole and in groups of
// four. On a hit, found gets the secret as listed; otherwise it is left as it was.
bool HoldsSecret(const std::string& text, std::string& found) {
    std::string upper = text;
    // toupper is defined for values of unsigned char and EOF, so the lambda takes its argument as
    // unsigned char; a negative char from UTF-8 text would be undefined behaviour.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string& secret : kSecrets) {
        std::string wanted = secret;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper.find(wanted) != std::string::npos) {
            found = secret;
            return true;
        }
    }
    return false;
}

// Builds each combination of action, event and two key sources, including ones that no operation
// has, such as change-pin with a master secret. What a record keeps depends on these values, so a
// leak might show in one combination alone.
TEST(SecretScanTest, EveryActionEveryEventEveryKeySource) {
    const Action actions[] = {Action::ChangePin, Action::Unblock, Action::UnblockRemote,
                              Action::ChangeAdmin, Action::Respond};
    // The empty entry stands for an attempt, as in the priorities test.
    const std::optional<Outcome> events[] = {std::nullopt, Outcome::Success, Outcome::Failure,
                                             Outcome::Unknown};
    const std::optional<KeySource> sources[] = {std::nullopt, KeySource::Password,
                                                KeySource::Master, KeySource::Hsm};
    int scanned = 0;
    for (const Action action : actions) {
        for (const auto& outcome : events) {
            for (const auto& current : sources) {
                for (const auto& next : sources) {
                    audit::Record record = ChangeAdminOutcome();
                    record.details.action = action;
                    record.details.currentKeySource = current;
                    record.details.newKeySource = next;
                    // The challenge itself goes into Of here, so its digits would turn up in the
                    // output if the reference kept them instead of a digest.
                    record.details.challengeRef = audit::ChallengeRef::Of(kChallenge);
                    if (outcome) {
                        record.result->outcome = *outcome;
                    } else {
                        record.event = Event::Attempt;
                        record.result.reset();
                    }
                    std::vector<std::string> forms = {audit::RecordJson(record),
                                                      audit::Message(record)};
                    // The journal fields and the event strings join the JSON and the message in
                    // one list, so that a single loop scans the four forms.
                    for (const auto& form :
                         {audit::JournalFields(record), audit::EventStrings(record)}) {
                        forms.insert(forms.end(), form.begin(), form.end());
                    }
                    for (const std::string& form : forms) {
                        std::string found;
                        EXPECT_FALSE(HoldsSecret(form, found))
                            << audit::ActionName(action) << ": " << found << " in " << form;
                    }
                    // The count is checked after the loops: 5 actions, 4 events and 4 by 4 sources
                    // make 320. An emptied table would otherwise let the test pass without
                    // scanning anything.
                    ++scanned;
                }
            }
        }
    }
    EXPECT_EQ(scanned, 5 * 4 * 4 * 4);
}

// The scan itself finds a secret where one is: a challenge recorded instead of its reference.
TEST(SecretScanTest, TheScanFindsWhatItLooksFor) {
    std::string found;
    // The challenge is in lower case here, while the list has it in upper case, so the hit also
    // proves that case is ignored.
    EXPECT_TRUE(HoldsSecret(R"({"challengeRef":"1603ebdf1c8a2e72"})", found));
    EXPECT_EQ(found, "1603EBDF1C8A2E72");
    EXPECT_FALSE(HoldsSecret(audit::RecordJson(ChangeAdminOutcome()), found));
}

}  // namespace
