// The machine policy's file format and registry values: every key's words, every error, and
// the JSON of tirva-token policy --json.
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "policy/texts.h"

namespace {

using policy::Key;
using policy::Problem;
using policy::Source;

// Drives the policy readers and their text and JSON output with input held in memory, so neither a
// real policy file nor a registry is needed. ParsePolicyFile takes a file's text and
// PolicyFromRegistry a list of values; both return a Reading with a policy and a list of errors.
// The origin passed in is a label that comes back in the policy and the messages. Many bad inputs
// carry the marker s3cret, which the error tests then search for in the message to prove that the
// value was not echoed.
constexpr char kOrigin[] = "/etc/tirva/policy.conf";

// Turns a case's description into a GoogleTest parameter name, which may hold just letters, digits
// and underscores: "pin-value" becomes pin_value. Descriptions that differ only in punctuation
// would collide, and GoogleTest requires unique names. The cast matters because isalnum is
// undefined for a negative char.
std::string Name(const char* what) {
    std::string name;
    for (const char c : std::string(what)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

TEST(PolicyFileTest, NothingSetGivesTheDefaults) {
    // Four ways to say nothing: no bytes at all, blank lines, a comment, and whitespace with CRLF
    // followed by an indented comment and a bare # with no line feed after it.
    for (const char* text : {"", "\n\n", "# only a comment\n", "   \t\r\n  # indented\n#"}) {
        const policy::Reading reading = policy::ParsePolicyFile(text, kOrigin);
        ASSERT_TRUE(reading.ok()) << text;
        const policy::Policy& p = reading.policy;
        EXPECT_EQ(p.origin, kOrigin);
        EXPECT_EQ(p.audit(), policy::AuditMode::Off);
        EXPECT_EQ(p.auditFile(), std::nullopt);
        EXPECT_EQ(p.helpdeskUnblock(), policy::Permission::Allowed);
        EXPECT_EQ(p.typedMaster(), policy::Permission::Allowed);
        EXPECT_EQ(p.hsmUri(), std::nullopt);
        EXPECT_EQ(p.pkcs11Module(), std::nullopt);
        EXPECT_EQ(p.language(), policy::LanguageChoice::System);
        // Walking the key table rather than a list written here means that a key added to it is
        // checked for its source too; its default value still needs a line above.
        for (const policy::KeyInfo& info : policy::Keys()) {
            EXPECT_EQ(p[info.key].source, Source::Default) << info.name;
        }
        EXPECT_TRUE(p.unknown.empty());
    }
}

TEST(PolicyFileTest, AFullFileWithCommentsBlanksAndTrimming) {
    const char text[] =
        "\xEF\xBB\xBF# The organisation's policy\r\n"
        "Audit = required\r\n"
        "\n"
        "   # an indented comment: Audit = off\n"
        "\tAuditFile\t=\t/var/log/tirva/audit.jsonl  \n"
        "HelpdeskUnblock=denied\n"
        "TypedMaster =denied\n"
        "HsmUri = "
        "pkcs11:token=Org%20HSM;object=master-1;type=secret-key?module-path=/usr/lib/x.so\n"
        "Pkcs11Module = /usr/lib/softhsm/libsofthsm2.so\n"
        "Language = en";  // no line feed at the end
    const policy::Reading reading = policy::ParsePolicyFile(text, kOrigin);
    // GoogleTest evaluates the streamed message only when the assertion fails, so front() is not
    // called on an empty error list when the parse succeeds.
    ASSERT_TRUE(reading.ok()) << policy::ErrorText(reading.errors.front());
    const policy::Policy& p = reading.policy;
    EXPECT_EQ(p.audit(), policy::AuditMode::Required);
    EXPECT_EQ(p.auditFile(), "/var/log/tirva/audit.jsonl");
    EXPECT_EQ(p.helpdeskUnblock(), policy::Permission::Denied);
    EXPECT_EQ(p.typedMaster(), policy::Permission::Denied);
    // Split at the first '=': the URI keeps its own.
    EXPECT_EQ(p.hsmUri(),
              "pkcs11:token=Org%20HSM;object=master-1;type=secret-key?module-path=/usr/lib/x.so");
    EXPECT_EQ(p.pkcs11Module(), "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(p.language(), policy::LanguageChoice::En);
    // The text above sets each key in the table, so none may report Default. A key added to the
    // table needs a line in that text, or this loop fails.
    for (const policy::KeyInfo& info : policy::Keys()) {
        EXPECT_EQ(p[info.key].source, Source::File) << info.name;
    }
}

// Every word of every key, read back through its typed accessor.
TEST(PolicyFileTest, EveryKeysWords) {
    // One row of the word table: a one-line file, the accessor to read back, and the value
    // expected. The accessors return different enum types, so both sides are cast to int to let
    // one table and one loop serve them all.
    struct Case {
        const char* line;
        std::function<int(const policy::Policy&)> read;
        int expected;
    };
    const auto audit = [](const policy::Policy& p) { return static_cast<int>(p.audit()); };
    const auto helpdesk = [](const policy::Policy& p) {
        return static_cast<int>(p.helpdeskUnblock());
    };
    const auto typed = [](const policy::Policy& p) { return static_cast<int>(p.typedMaster()); };
    const auto language = [](const policy::Policy& p) { return static_cast<int>(p.language()); };
    const Case cases[] = {
        {"Audit = off", audit, static_cast<int>(policy::AuditMode::Off)},
        {"Audit = on", audit, static_cast<int>(policy::AuditMode::On)},
        {"Audit = required", audit, static_cast<int>(policy::AuditMode::Required)},
        {"HelpdeskUnblock = allowed", helpdesk, static_cast<int>(policy::Permission::Allowed)},
        {"HelpdeskUnblock = denied", helpdesk, static_cast<int>(policy::Permission::Denied)},
        {"TypedMaster = allowed", typed, static_cast<int>(policy::Permission::Allowed)},
        {"TypedMaster = denied", typed, static_cast<int>(policy::Permission::Denied)},
        {"Language = system", language, static_cast<int>(policy::LanguageChoice::System)},
        {"Language = ru", language, static_cast<int>(policy::LanguageChoice::Ru)},
        {"Language = en", language, static_cast<int>(policy::LanguageChoice::En)},
    };
    for (const Case& c : cases) {
        // Each row is parsed as a whole file of its own, with no line feed at the end, so rows
        // cannot trip the duplicate check on one another.
        const policy::Reading reading = policy::ParsePolicyFile(c.line, kOrigin);
        ASSERT_TRUE(reading.ok()) << c.line;
        EXPECT_EQ(c.read(reading.policy), c.expected) << c.line;
    }
    // The table holds exactly these words.
    EXPECT_EQ(policy::InfoOf(Key::Audit).words.size(), 3u);
    EXPECT_EQ(policy::InfoOf(Key::HelpdeskUnblock).words.size(), 2u);
    EXPECT_EQ(policy::InfoOf(Key::TypedMaster).words.size(), 2u);
    EXPECT_EQ(policy::InfoOf(Key::Language).words.size(), 3u);
}

TEST(PolicyFileTest, ValuesThatAreAccepted) {
    // Edges of the value rules, on the accepted side. A path needs no more than its leading slash,
    // and a bare "pkcs11:" passes with no attributes. The scheme matches in capitals as well. The
    // PIN check compares whole attribute names, so pin-valued is let through although it begins
    // with pin-value. Percent escapes with two hex digits pass, here spelling Cyrillic letters in
    // UTF-8.
    for (const char* line : {
             "AuditFile = /",
             "AuditFile = /var/log/tirva audit/file.jsonl",  // a space inside stays
             "HsmUri = pkcs11:",
             "HsmUri = PKCS11:token=A",
             "HsmUri = pkcs11:token=A;object=m;pin-valued=x",  // not the PIN's attribute
             "HsmUri = pkcs11:object=%D0%9A%D0%BB%D1%8E%D1%87",
             "Pkcs11Module = /usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so",
         }) {
        const policy::Reading reading = policy::ParsePolicyFile(line, kOrigin);
        EXPECT_TRUE(reading.ok()) << line << ": "
                                  << (reading.ok() ? "" : policy::ErrorText(reading.errors[0]));
    }
}

// One bad file and the single error it must produce. The text may have good lines as well, but a
// second bad line would break the test's count of one.
struct ErrorCase {
    const char* what;
    std::string text;
    // Counted from 1, with blank and comment lines included; 0 stands for an error about the file
    // as a whole, as when it is too large.
    unsigned line;
    // Empty when the error cannot name a key: no equals sign, nothing before it, a control
    // character inside the key, or text that is not UTF-8.
    std::string key;
    Problem problem;
};

class PolicyFileErrorTest : public testing::TestWithParam<ErrorCase> {};

// One wrong line is one error, naming its line and key; the rest of the file is still read.
TEST_P(PolicyFileErrorTest, NamesLineAndKey) {
    const ErrorCase& c = GetParam();
    const policy::Reading reading = policy::ParsePolicyFile(c.text, kOrigin);
    // Must be an ASSERT: the reference taken next would point into an empty vector if the parse
    // had found nothing wrong.
    ASSERT_EQ(reading.errors.size(), 1u);
    const policy::PolicyError& error = reading.errors[0];
    EXPECT_EQ(error.origin, kOrigin);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.key, c.key);
    EXPECT_EQ(error.problem, c.problem);
    const std::string text = policy::ErrorText(error);
    EXPECT_TRUE(text.starts_with(kOrigin)) << text;
    if (c.line != 0) {
        EXPECT_NE(text.find("строка " + std::to_string(c.line)), std::string::npos) << text;
    }
    // The colon is part of the search, so the key must appear in full, directly before the
    // explanation.
    if (!c.key.empty()) {
        EXPECT_NE(text.find("ключ " + c.key + ":"), std::string::npos) << text;
    }
    // The value written is never repeated (it may be a secret put in the wrong place).
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PolicyFileErrorTest,
    testing::Values(
        ErrorCase{"no equals", "Audit on", 1, "", Problem::NoEquals},
        ErrorCase{"no equals after good lines", "Audit = on\n\n# c\ns3cret", 4, "",
                  Problem::NoEquals},
        ErrorCase{"no key", "  = s3cret", 1, "", Problem::NoKey},
        ErrorCase{"duplicate", "Audit = on\nLanguage = ru\nAudit = off", 3, "Audit",
                  Problem::Duplicate},
        ErrorCase{"duplicate unknown key", "Audti = on\nAudti = on", 2, "Audti",
                  Problem::Duplicate},
        ErrorCase{"not a word", "Audit = s3cret", 1, "Audit", Problem::NotAWord},
        ErrorCase{"word in another case", "Audit = On", 1, "Audit", Problem::NotAWord},
        ErrorCase{"empty word", "Language =", 1, "Language", Problem::NotAWord},
        ErrorCase{"comment after the value", "TypedMaster = denied # s3cret", 1, "TypedMaster",
                  Problem::NotAWord},
        ErrorCase{"another key's word", "HelpdeskUnblock = on", 1, "HelpdeskUnblock",
                  Problem::NotAWord},
        ErrorCase{"relative path", "AuditFile = var/log/s3cret", 1, "AuditFile",
                  Problem::NotAbsolutePath},
        ErrorCase{"empty path", "AuditFile =", 1, "AuditFile", Problem::NotAbsolutePath},
        ErrorCase{"Windows path in the file", "Pkcs11Module = C:\\s3cret.dll", 1, "Pkcs11Module",
                  Problem::NotAbsolutePath},
        ErrorCase{"pin-value", "HsmUri = pkcs11:token=A;pin-value=s3cret", 1, "HsmUri",
                  Problem::PinInUri},
        ErrorCase{"pin-source in the query", "HsmUri = pkcs11:token=A?pin-source=file:/s3cret", 1,
                  "HsmUri", Problem::PinInUri},
        ErrorCase{"PIN attribute in capitals", "HsmUri = pkcs11:token=A?PIN-VALUE=s3cret", 1,
                  "HsmUri", Problem::PinInUri},
        ErrorCase{"PIN attribute percent-encoded", "HsmUri = pkcs11:pin%2Dvalue=s3cret", 1,
                  "HsmUri", Problem::PinInUri},
        ErrorCase{"PIN attribute after module-path",
                  "HsmUri = pkcs11:?module-path=/x.so&pin-value=s3cret", 1, "HsmUri",
                  Problem::PinInUri},
        ErrorCase{"not pkcs11", "HsmUri = https://s3cret", 1, "HsmUri", Problem::NotPkcs11Uri},
        ErrorCase{"space in the URI", "HsmUri = pkcs11:token=My s3cret", 1, "HsmUri",
                  Problem::NotPkcs11Uri},
        ErrorCase{"bad percent escape", "HsmUri = pkcs11:token=%G1s3cret", 1, "HsmUri",
                  Problem::NotPkcs11Uri},
        ErrorCase{"percent escape cut short", "HsmUri = pkcs11:token=s3cret%4", 1, "HsmUri",
                  Problem::NotPkcs11Uri},
        ErrorCase{"control in a value", "AuditFile = /var/s3cret\x01", 1, "AuditFile",
                  Problem::ControlCharacter},
        ErrorCase{"control in a key", "Au\x1b[2Jdit = on", 1, "", Problem::ControlCharacter},
        ErrorCase{"not UTF-8", "Audit = on\nLanguage = \xFF", 2, "", Problem::NotUtf8},
        ErrorCase{"overlong UTF-8 in a comment", "# \xC0\xAF\nAudit = on", 1, "", Problem::NotUtf8},
        ErrorCase{"too large", std::string(64 * 1024 + 1, '#'), 0, "", Problem::TooLarge}),
    [](const auto& info) { return Name(info.param.what); });

TEST(PolicyFileTest, EveryWrongLineIsNamed) {
    const policy::Reading reading =
        policy::ParsePolicyFile("Audit = maybe\nLanguage = ru\nbroken\nAudit = on\n", kOrigin);
    ASSERT_EQ(reading.errors.size(), 3u);
    EXPECT_EQ(reading.errors[0].line, 1u);
    EXPECT_EQ(reading.errors[1].line, 3u);
    EXPECT_EQ(reading.errors[2].line, 4u);
    EXPECT_EQ(reading.errors[2].firstLine, 1u);
    EXPECT_EQ(policy::ErrorText(reading.errors[2]),
              "/etc/tirva/policy.conf, строка 4, ключ Audit: ключ задан повторно; впервые — в "
              "строке 1");
    // The message lists the allowed words in place of the rejected "maybe".
    EXPECT_EQ(policy::ErrorText(reading.errors[0]),
              "/etc/tirva/policy.conf, строка 1, ключ Audit: недопустимое значение; допустимы: "
              "off, on, required");
}

TEST(PolicyFileTest, UnknownKeysAreListedOnceWithTheirLines) {
    // An unknown key is not an error, so ok() holds and the policy still applies. Each name here
    // appears once; a repeated one would be a Duplicate error, as the table above shows.
    const policy::Reading reading = policy::ParsePolicyFile(
        "Audti = on\naudit = required\nAudit = on\nAudit File = /x\n", kOrigin);
    ASSERT_TRUE(reading.ok());
    const policy::Policy& p = reading.policy;
    // Keys are case-sensitive: "audit" is not Audit.
    EXPECT_EQ(p.audit(), policy::AuditMode::On);
    ASSERT_EQ(p.unknown.size(), 3u);
    EXPECT_EQ(p.unknown[0].name, "Audti");
    EXPECT_EQ(p.unknown[1].name, "audit");
    // Whitespace is trimmed around a key but kept inside it, so this is one unknown name and not
    // Audit followed by something else.
    EXPECT_EQ(p.unknown[2].name, "Audit File");
    EXPECT_EQ(p.unknown[2].line, 4u);
    EXPECT_EQ(policy::UnknownKeyText(p, p.unknown[0]),
              "/etc/tirva/policy.conf, строка 1: неизвестный ключ «Audti» пропущен");
}

// ---- The registry ---------------------------------------------------------------------------

constexpr char kRegistry[] = "HKLM\\SOFTWARE\\Policies\\Tirva\\TokenManager";

// Builds a registry value of string type. The flag says whether the type is REG_SZ, and the
// optional text is what was read. The tests build the other two shapes by hand: false with no text
// is a value of another type, and true with no text is a string that did not come through as
// UTF-8.
policy::RegistryValue String(std::string name, std::string text) {
    return {std::move(name), true, std::move(text)};
}

TEST(PolicyRegistryTest, ValuesOfTheSameNamesAndWords) {
    // Registry text is trimmed like file text, which the padded AuditFile shows. Paths follow
    // Windows rules here, so a drive path and a UNC path both pass. The unnamed value is skipped
    // and not even listed as unknown. Extra has the wrong type but is no error, because the type
    // matters only for names the policy knows.
    const std::vector<policy::RegistryValue> values = {
        String("Audit", "on"),
        String("AuditFile", "  D:\\Audit\\tirva.jsonl "),
        String("HelpdeskUnblock", "denied"),
        String("HsmUri", "pkcs11:token=HSM"),
        String("Pkcs11Module", "\\\\server\\share\\pkcs11.dll"),
        String("", "the key's unnamed value is not looked at"),
        String("audit", "required"),
        {"Extra", false, std::nullopt},
    };
    const policy::Reading reading = policy::PolicyFromRegistry(values, kRegistry);
    ASSERT_TRUE(reading.ok()) << policy::ErrorText(reading.errors[0]);
    const policy::Policy& p = reading.policy;
    EXPECT_EQ(p.audit(), policy::AuditMode::On);
    EXPECT_EQ(p[Key::Audit].source, Source::Registry);
    EXPECT_EQ(p.auditFile(), "D:\\Audit\\tirva.jsonl");
    EXPECT_EQ(p.helpdeskUnblock(), policy::Permission::Denied);
    EXPECT_EQ(p.pkcs11Module(), "\\\\server\\share\\pkcs11.dll");
    EXPECT_EQ(p[Key::TypedMaster].source, Source::Default);
    // Two of the eight values are left over: audit, which differs from Audit in case, and Extra.
    // The unnamed one is not counted.
    ASSERT_EQ(p.unknown.size(), 2u);
    EXPECT_EQ(p.unknown[0].name, "audit");
    EXPECT_EQ(p.unknown[1].name, "Extra");
    // Registry messages speak of a value instead of a key and carry no line number, since registry
    // values have none.
    EXPECT_EQ(policy::UnknownKeyText(p, p.unknown[1]),
              "HKLM\\SOFTWARE\\Policies\\Tirva\\TokenManager: неизвестное значение «Extra» "
              "пропущено");
}

TEST(PolicyRegistryTest, ErrorsNameTheValue) {
    struct Case {
        policy::RegistryValue value;
        Problem problem;
    };
    // The first two rows differ in the flag alone: without it the type is wrong, with it the
    // missing text means bad encoding. The path rows need a drive with a backslash or a UNC
    // prefix, so "/var/log/s3cret", absolute in a policy file, is refused here, just as
    // "C:\s3cret.dll" is refused there.
    const Case cases[] = {
        {{"Audit", false, std::nullopt}, Problem::NotAString},
        {{"AuditFile", true, std::nullopt}, Problem::NotUtf8},
        {String("Audit", "s3cret"), Problem::NotAWord},
        {String("Language", "RU"), Problem::NotAWord},
        {String("AuditFile", "C:s3cret.jsonl"), Problem::NotAbsolutePath},  // drive-relative
        {String("AuditFile", "\\s3cret.jsonl"), Problem::NotAbsolutePath},  // root of the drive
        {String("AuditFile", "/var/log/s3cret"), Problem::NotAbsolutePath},
        {String("HsmUri", "pkcs11:token=A;pin-value=s3cret"), Problem::PinInUri},
    };
    for (const Case& c : cases) {
        // The valid second value shows that one bad value does not spoil its neighbour, as exactly
        // one error must come back. In the "RU" row the name Language occurs twice, and the test
        // still expects just the one NotAWord error.
        const policy::RegistryValue values[] = {c.value, String("Language", "ru")};
        const policy::Reading reading = policy::PolicyFromRegistry(values, kRegistry);
        ASSERT_EQ(reading.errors.size(), 1u) << c.value.name;
        const policy::PolicyError& error = reading.errors[0];
        EXPECT_EQ(error.problem, c.problem) << c.value.name;
        EXPECT_EQ(error.key, c.value.name);
        const std::string text = policy::ErrorText(error);
        // The prefix is matched in full, with origin, value name and colon, so a line number
        // slipping into a registry message would fail here.
        EXPECT_TRUE(text.starts_with(std::string(kRegistry) + ", значение " + c.value.name + ": "))
            << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    // Checks the whole message for a value of the wrong type, where the loop above compares just
    // its beginning.
    const policy::RegistryValue dword[] = {{"Audit", false, std::nullopt}};
    EXPECT_EQ(policy::ErrorText(policy::PolicyFromRegistry(dword, kRegistry).errors[0]),
              "HKLM\\SOFTWARE\\Policies\\Tirva\\TokenManager, значение Audit: тип значения не "
              "REG_SZ");
}

// ---- tirva-token policy --json --------------------------------------------------------------

TEST(PolicyJsonTest, TheDefaults) {
    // A default-constructed Policy must already hold the defaults without any parsing. The
    // comparison is exact, so the order of the keys is part of the format, and unset values appear
    // as null instead of being left out. A new key has to be added here and in the next test.
    EXPECT_EQ(policy::PolicyJson(policy::Policy()),
              R"({"Audit":{"value":"off","source":"default"},)"
              R"("AuditFile":{"value":null,"source":"default"},)"
              R"("HelpdeskUnblock":{"value":"allowed","source":"default"},)"
              R"("TypedMaster":{"value":"allowed","source":"default"},)"
              R"("HsmUri":{"value":null,"source":"default"},)"
              R"("Pkcs11Module":{"value":null,"source":"default"},)"
              R"("Language":{"value":"system","source":"default"},)"
              R"("unknown":[]})");
}

TEST(PolicyJsonTest, ValuesSourcesAndUnknownKeys) {
    // The path contains quotes and a backslash, which must come out escaped in the JSON, while the
    // Cyrillic key stays as it is. Unknown keys are listed by name alone, in file order and
    // without their lines.
    const policy::Reading file = policy::ParsePolicyFile(
        "Audit = on\nAuditFile = /var/log/\"tirva\"\\audit\nAudti = x\nКлюч = y\n", kOrigin);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(policy::PolicyJson(file.policy),
              R"({"Audit":{"value":"on","source":"file"},)"
              R"("AuditFile":{"value":"/var/log/\"tirva\"\\audit","source":"file"},)"
              R"("HelpdeskUnblock":{"value":"allowed","source":"default"},)"
              R"("TypedMaster":{"value":"allowed","source":"default"},)"
              R"("HsmUri":{"value":null,"source":"default"},)"
              R"("Pkcs11Module":{"value":null,"source":"default"},)"
              R"("Language":{"value":"system","source":"default"},)"
              R"("unknown":["Audti","Ключ"]})");
    // The literal is split after \x9B because a hex escape takes in as many hex digits as follow,
    // and the letter d is one. The name holds C2 9B, the control U+009B.
    const policy::RegistryValue values[] = {String("Language", "ru"),
                                            {"Od\xC2\x9B"
                                             "d",
                                             false, std::nullopt}};
    const policy::Reading registry = policy::PolicyFromRegistry(values, kRegistry);
    ASSERT_TRUE(registry.ok());
    const std::string text = policy::PolicyJson(registry.policy);
    EXPECT_NE(text.find(R"("Language":{"value":"ru","source":"registry"})"), std::string::npos);
    // A control in a value's name comes out visible, never raw.
    EXPECT_TRUE(text.ends_with(R"("unknown":["Od\\u009Bd"]})")) << text;
}

}  // namespace
