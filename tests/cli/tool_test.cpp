// tirva-token as a whole, run in-process on the fake PC/SC: what it prints when the names it
// is given by PC/SC carry control characters, and how it takes the reader it is told to use.
#include "cli/tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one run of the tool left behind: its exit code and everything it wrote to each stream. The
// code starts at -1 so that a run that set nothing cannot pass for a success.
struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

// A temporary file in place of a standard descriptor while it lives.
class Captured {
public:
    // Flushing first sends text already buffered to the descriptor it was meant for, before fd_ is
    // pointed elsewhere. The file loses its name at once but lives on while file_ is open, so
    // nothing is left in /tmp even if a test dies.
    explicit Captured(int fd) : fd_(fd), saved_(dup(fd)) {
        std::fflush(nullptr);
        char name[] = "/tmp/tirva-tool-test.XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        dup2(file_, fd_);
    }
    ~Captured() { Restore(); }
    // Puts the descriptor back and returns what was written meanwhile. It may be called twice:
    // saved_ below zero marks it as done, so the destructor after an explicit call only gets the
    // kept text and closes nothing again.
    std::string Restore() {
        if (saved_ < 0) return text_;
        // Output still in the stdio buffers has to reach the file before the descriptor is
        // switched back, or it would be missing from the text and land on the real stream.
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        // fd_ was a duplicate of file_ and shares its offset, which now stands at the end of what
        // was written; without the seek the read would return nothing.
        lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;) {
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        close(file_);
        return text_;
    }

private:
    int fd_;
    int saved_;
    int file_ = -1;
    std::string text_;
};

// Runs the program's main function in this process, so the state of the fake PC/SC carries over
// from one call to the next. The arguments are taken by value because the program name is put in
// front of them. Both streams are captured before the run and restored after it; if it throws, the
// destructors restore them.
Ran Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "tirva-token");
    Ran ran;
    Captured out(STDOUT_FILENO);
    Captured err(STDERR_FILENO);
    ran.exit = cli::Main(args);
    ran.out = out.Restore();
    ran.err = err.Restore();
    return ran;
}

// Reader names as a hostile or broken driver may report them: a window title set, the screen
// cleared, the cursor moved by the 8-bit CSI (raw, and as the C1 control in UTF-8), DEL, a
// line break, a bell, and a byte that is no UTF-8.
const std::string kTitle = "Evil \x1b]0;owned\x07 Reader 00 00";
// The literal is split after \x9b because a hex escape takes in every hex digit that follows:
// joined up, "5A" would become part of the escape. kBroken is split for the same reason, before
// "31m".
const std::string kClear =
    "Clear \x1b[2J\x1b[H \xc2\x9b"
    "5A \x7f Reader 00 01";
const std::string kBroken =
    "Broken \x9b"
    "31m Two\nLines 00 02";

// Where the text holds what a terminal would act on rather than show, or npos: bytes that are
// no UTF-8 (a raw 8-bit control among them), a C0 control other than the line's own LF (and
// the tab --all puts between name and text), DEL, or a C1 control.
std::size_t FirstControl(const std::string& text, bool tabs = false) {
    // Stateless makes a sequence cut off at the end of the text an error, where a decoder that
    // keeps state would wait for the rest.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArrayView(text.data(), text.size()));
    // The place of a bad byte is not known here, so 0 stands for it; callers only compare the
    // result with npos.
    if (utf8.hasError()) return 0;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        // The index counts UTF-16 units, not bytes. A character outside the basic plane gives two
        // surrogates, both far above 0x9F, so neither is taken for a control.
        const char16_t c = decoded[i].unicode();
        if (c == u'\n' || (tabs && c == u'\t')) continue;
        // The bytes C2 9B decode to U+009B and are caught here, while a lone 9B has already failed
        // the decoding. An escape written out as \x1B is four printable characters and passes.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return static_cast<std::size_t>(i);
    }
    return std::string::npos;
}

// The fixture for runs against the fake PC/SC: a test sets up readers, scripts the token's answers
// if the command will talk to one, and then calls Tool.
class ToolTest : public FakePcscTest {
protected:
    // Adds to the readers already there, so a test can mix full and empty ones by calling it more
    // than once. Without cards a name is still listed, but the tool reports that the reader holds
    // no token.
    static void Readers(const std::vector<std::string>& names, bool cards) {
        for (const std::string& name : names) {
            InsertCard(name.c_str());
            if (cards) fake::World().readerStates[name] = SCARD_STATE_PRESENT;
        }
    }
    // The two exchanges one serial command makes: the application is selected, then the serial is
    // read. The answer is seven bytes and the status 90 00, so the tool prints 123456789ABCDE.
    static void ScriptSerial() {
        Script({{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")},
                {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")}});
    }
};

TEST_F(ToolTest, ReaderNamesReachTheTerminalWithTheirControlsEscaped) {
    Readers({kTitle, kClear, kBroken}, /*cards=*/false);
    const Ran list = Tool({"readers"});
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(FirstControl(list.out), std::string::npos) << list.out;
    EXPECT_EQ(list.out,
              "Evil \\x1B]0;owned\\x07 Reader 00 00\n"
              "Clear \\x1B[2J\\x1B[H \\u009B5A \\x7F Reader 00 01\n"
              "Broken \\x9B31m Two\\x0ALines 00 02\n");

    // --all: one line per reader, each still one line.
    const Ran all = Tool({"--all", "serial"});
    // Readers without a token do not make the run fail; each gets a line that says so.
    EXPECT_EQ(all.exit, 0) << all.err;
    EXPECT_EQ(FirstControl(all.out, /*tabs=*/true), std::string::npos) << all.out;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 3) << all.out;
    EXPECT_THAT(all.out,
                HasSubstr("Evil \\x1B]0;owned\\x07 Reader 00 00\tВ считывателе нет токена"));

    // The usage error that lists the readers when none holds a card.
    const Ran none = Tool({"serial"});
    EXPECT_EQ(none.exit, cli::EX_USAGE);
    EXPECT_EQ(FirstControl(none.err), std::string::npos) << none.err;
    EXPECT_THAT(none.err, HasSubstr("\n  Clear \\x1B[2J\\x1B[H \\u009B5A \\x7F Reader 00 01\n"));
}

TEST_F(ToolTest, TheListOfReadersHoldingACardIsEscapedToo) {
    // Two cards and no --reader leave the choice open, which is refused with the list of
    // candidates instead of taking the first.
    Readers({kTitle, kClear}, /*cards=*/true);
    const Ran several = Tool({"serial"});
    EXPECT_EQ(several.exit, cli::EX_USAGE);
    EXPECT_THAT(several.err, HasSubstr("токен есть в нескольких считывателях"));
    EXPECT_EQ(FirstControl(several.err), std::string::npos) << several.err;
    EXPECT_THAT(several.err, HasSubstr("\n  Evil \\x1B]0;owned\\x07 Reader 00 00\n"));
}

TEST_F(ToolTest, TheTraceHeadingShowsTheNameEscaped) {
    Readers({kTitle}, /*cards=*/true);
    ScriptSerial();
    const Ran traced = Tool({"--trace", "serial"});
    EXPECT_EQ(traced.exit, 0) << traced.err;
    // The trace goes to stderr, heading included, so stdout holds only the command's answer and
    // can still be piped.
    EXPECT_THAT(traced.err,
                HasSubstr("tirva-token: APDUs with \"Evil \\x1B]0;owned\\x07 Reader 00 00\"\n"));
    EXPECT_EQ(FirstControl(traced.err), std::string::npos) << traced.err;
    EXPECT_EQ(traced.out, "Серийный номер: 123456789ABCDE\n");
}

// JSON keeps the names exact, with every control escaped as JSON escapes them.
TEST_F(ToolTest, JsonCarriesTheNamesExactlyWithEveryControlEscaped) {
    // kBroken is not among these names: its raw 9B is not UTF-8, so no JSON string could carry it
    // exactly.
    Readers({kTitle, kClear}, /*cards=*/false);
    const Ran json = Tool({"--json", "readers"});
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(FirstControl(json.out), std::string::npos) << json.out;
    // The JSON escapes are checked in the raw output, since parsing it would turn them back into
    // the controls and hide whether they had been escaped.
    EXPECT_THAT(json.out, HasSubstr("\\u009b5A \\u007f Reader"));
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(o["readers"].toArray(),
              (QJsonArray{QString::fromStdString(kTitle), QString::fromStdString(kClear)}));
}

TEST_F(ToolTest, AnEmptyReaderNameIsAUsageErrorThatTouchesNoReader) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    // The first element names its type because the element type of the list is deduced from it;
    // the bare braces after it are then converted. The cases give the empty name in both option
    // forms, before a command that reads, one with an argument and one that would change a PIN.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "", "serial"},
                                                 {"--reader=", "serial"},
                                                 {"--reader", "", "tries", "user"},
                                                 {"--json", "-r", "", "change-pin"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args[1];
        EXPECT_THAT(run.err, HasSubstr("у --reader пустое имя")) << args[1];
        EXPECT_THAT(run.out, Not(HasSubstr("Серийный номер")));
    }
    // The count runs over all the cases, so one connection in any of them fails here.
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
}

// An option that takes a value, last on the line without one: a usage error that says which
// options take what, before any reader is looked at.
TEST_F(ToolTest, AnOptionWithoutItsValueIsAUsageError) {
    // A reader with a card is present, so the runs could have gone ahead had the command line been
    // accepted; the error can only come from the missing value.
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serial", "--reader"}, {"--json", "tries", "user", "-r"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args.back();
        // The message lists every option that takes a value, in a fixed order, so adding such an
        // option to the tool means extending this text.
        EXPECT_THAT(run.err, HasSubstr("tirva-token: у параметра нет значения; значение "
                                       "требуется для: --reader NAME, --serial SERIAL, "
                                       "--master-check XXXXXX, --current-master-check XXXXXX, "
                                       "--master-uri URI, --current-master-uri URI, "
                                       "--pkcs11-module PATH, --expect-kcv XXXXXX, "
                                       "--reason TEXT, --wait MINUTES\n"))
            << args.back();
    }
    EXPECT_EQ(fake::Calls("SCardListReaders") + fake::Calls("SCardConnect"), 0);
}

// Without a terminal to type on and without --stdin, each command that would ask says how
// to give it what it would ask for, before anything reaches the token.
TEST_F(ToolTest, WithoutATerminalTheCommandsThatAskSayHowToGiveTheirInput) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    // Standard input belongs to the whole test process, so the original is kept here and put back
    // after the loop. The two ASSERTs stand before the switch, where returning early leaves it
    // untouched; the loop uses only EXPECT, so a failed case still reaches the restoring lines.
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    dup2(null, STDIN_FILENO);
    // Standard input now holds its own reference to /dev/null, so this descriptor is no longer
    // needed.
    close(null);
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"unblock", "--remote"}, "ввести ответ: передайте его с --stdin"},
        {{"respond"}, "ввести запрос: укажите его после respond или передайте с --stdin"},
        {{"change-pin"}, "ввести ПИН или пароль: передайте их с --stdin"},
    };
    // The messages share their beginning and differ in what was to be typed and how else to give
    // it; respond alone also takes it as an argument.
    for (const auto& [args, said] : cases) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args.front();
        EXPECT_THAT(run.err, HasSubstr(std::string("стандартный ввод — не терминал, на котором "
                                                   "можно ") +
                                       said))
            << args.front();
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
}

// "reader" in JSON is the name PC/SC listed, never the argument as typed.
TEST_F(ToolTest, JsonNamesTheReaderFoundNotTheArgument) {
    // The argument below is only the beginning of this name, so an echo of what was typed would
    // differ from the name expected in the JSON.
    Readers({"Acme Token Reader (1234567) 00 00"}, /*cards=*/true);
    ScriptSerial();
    const Ran found = Tool({"--json", "-r", "Acme", "serial"});
    EXPECT_EQ(found.exit, 0) << found.err;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(found.out)).object();
    EXPECT_EQ(o["reader"].toString(), "Acme Token Reader (1234567) 00 00");

    // Nothing matches, so the run ends before any token is addressed and needs no script. The
    // absent "reader" key lets a program tell a failed search from a failure at a known reader.
    const Ran missing = Tool({"--json", "-r", "Nowhere", "serial"});
    EXPECT_EQ(missing.exit, 7);
    const QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(missing.out)).object();
    EXPECT_EQ(m["name"].toString(), "ReaderNotFound");
    EXPECT_FALSE(m.contains("reader")) << "no reader was found by that name";
}

// status --csv: RFC 4180 rows whatever the names hold; a name as the text output shows it
// (no control reaches the terminal), quoted where it holds a comma or a quote. A reader
// without a card has only its name; a failed reading its code; a blocked PIN fails nothing.
TEST_F(ToolTest, StatusCsvQuotesTheNamesAndGivesEachReaderItsRow) {
    const std::string quoted = "Acme, \"Quoted\" 00 00";
    // Three calls fix the order of the readers: one whose token answers, an empty one, and one
    // whose token fails. The rows must come in the same order.
    Readers({quoted}, /*cards=*/true);
    Readers({kTitle}, /*cards=*/false);
    Readers({"Broken 00 02"}, /*cards=*/true);
    const Bytes select = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
    // The answers are used up in this order across the readers. The first reader takes four: 69 83
    // means the user PIN is blocked, giving 0 and true, and the low digit of 63 CA gives 10
    // administrator tries. The empty reader takes none. The last one takes only the select, whose
    // 6A 82 ends its reading with code 5.
    Script({{select, Hex("90 00")},
            {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")},
            {Hex("00 20 00 01 00"), Hex("69 83")},
            {Hex("00 20 00 03 00"), Hex("63 CA")},
            {select, Hex("6A 82")}});
    const Ran all = Tool({"--all", "status", "--csv"});
    // One failed reader does not stop the others or lose their rows, but its code becomes that of
    // the whole run.
    EXPECT_EQ(all.exit, 5) << "the failed reading's code";
    // The failure is told in the code column only, with no message beside the table on stderr.
    EXPECT_THAT(all.err, Not(HasSubstr("tirva-token:")));
    EXPECT_EQ(all.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "\"Acme, \"\"Quoted\"\" 00 00\",123456789ABCDE,0,true,10,false,0\r\n"
              "Evil \\x1B]0;owned\\x07 Reader 00 00,,,,,,\r\n"
              "Broken 00 02,,,,,,5\r\n");
}

TEST_F(ToolTest, StatusCsvOnOneReaderAndItsUsageErrors) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    // 63 C3 gives three user tries left and 69 83 a blocked administrator password. The blocked
    // password is a result and not a failure, so both the row's code and the exit code are 0.
    Script({{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")},
            {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")},
            {Hex("00 20 00 01 00"), Hex("63 C3")},
            {Hex("00 20 00 03 00"), Hex("69 83")}});
    const Ran one = Tool({"--csv", "status"});
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Only Reader 00 00,123456789ABCDE,3,false,0,true,0\r\n");

    // Each line breaks one rule about --csv: it clashes with --json, and it goes with no command
    // but status, with or without --all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--csv", "--json", "status"},
          {"--csv", "serial"},
          {"--csv", "--all", "tries", "user"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args[1];
        EXPECT_THAT(run.err, HasSubstr("--csv")) << args[1];
    }
    // The successful run above made this one connection; a second would mean that a refused
    // command line had still reached the reader.
    EXPECT_EQ(fake::Calls("SCardConnect"), 1) << "only the one reading connected";
}

// Each rule of the command line, broken alone, is told in its own words (the whole message, as
// the program has always said it), and nothing reaches PC/SC. Which option goes with which
// command, and with which other options, comes from the command table.
TEST_F(ToolTest, EachUsageRuleIsToldInItsOwnWords) {
    // Fourteen hex digits, the form --serial demands, so that the cases using it fail on the rule
    // they are about and not on the number's form.
    const std::string serial = "123456789ABCDE";
    const std::string secretArgument =
        "ПИН и пароли не принимаются в командной строке: её видят другие пользователи,\n"
        "и она остаётся в истории оболочки. Введите их по запросу или передайте\n"
        "на стандартный ввод с --stdin, по одному в строке.";
    const std::string serialWith =
        "--serial применяется только с respond --master, unblock --master и change-admin с "
        "--master или --current-master";
    const std::string waitWith = "--wait применяется только с unblock --remote";
    const std::string checkNeeded =
        "мастер-секрет из стандартного ввода принимается только вместе с его контрольным "
        "значением: ";
    // Bad values sit just outside what is accepted: 0 and 61 minutes against 1 to 60, five and
    // seven digits against a check value of six, and twelve digits against a serial of fourteen. A
    // surplus word gets the warning about secrets on the command line, since it may be a PIN. No
    // reader is set up, so a command that got past its checks would answer with some other error.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "команда не указана"},
        {{"bogus"},
         "неизвестная команда; команды: readers, serial, tries, change-pin, unblock, "
         "change-admin, respond, status, master-check и policy"},
        {{"tries"}, "после tries укажите user или admin"},
        {{"tries", "everyone"}, "после tries укажите user или admin"},
        {{"serial", "extra"}, secretArgument},
        {{"tries", "admin", "extra"}, secretArgument},
        {{"master-check", "extra"}, secretArgument},
        {{"policy", "extra"}, secretArgument},
        {{"-r", "Only", "policy"}, "policy не обращается к токену и не принимает --reader"},
        {{"--all", "policy"}, "--all применяется только с serial, tries и status"},
        {{"-r", "", "serial"},
         "у --reader пустое имя; укажите считыватель токена (их перечисляет tirva-token "
         "readers)"},
        {{"--all", "change-pin"}, "--all применяется только с serial, tries и status"},
        {{"--all", "readers"}, "--all применяется только с serial, tries и status"},
        {{"--csv", "tries", "user"}, "--csv применяется только со status"},
        {{"--csv", "--json", "status"}, "--csv и --json несовместимы"},
        {{"--all", "-r", "Only", "status"}, "--all и --reader несовместимы"},
        {{"-r", "Only", "readers"}, "readers не принимает --reader"},
        {{"--new-pin", "change-admin"}, "--new-pin применяется только с unblock"},
        {{"--remote", "change-pin"}, "--remote применяется только с unblock"},
        {{"--wait", "5", "unblock"}, waitWith},
        {{"--wait", "5", "respond"}, waitWith},
        {{"--remote", "--wait", "61", "unblock"}, "--wait принимает число минут от 1 до 60"},
        {{"--remote", "--wait", "five", "unblock"}, "--wait принимает число минут от 1 до 60"},
        {{"-r", "Only", "respond"}, "respond не обращается к токену и не принимает --reader"},
        {{"-r", "Only", "master-check"},
         "master-check не обращается к токену и не принимает --reader"},
        {{"--master", "status"}, "--master применяется только с change-admin, unblock и respond"},
        {{"--master", "master-check"},
         "--master применяется только с change-admin, unblock и respond"},
        {{"--remote", "--master", "unblock"},
         "--remote и --master несовместимы: ключ никогда не попадает к владельцу токена; "
         "мастер-секрет вводит администратор, в tirva-token respond --master"},
        {{"--current-master", "unblock"}, "--current-master применяется только с change-admin"},
        {{"--serial", serial, "serial"}, serialWith},
        {{"--serial", serial, "unblock"}, serialWith},
        {{"--serial", serial, "change-admin"}, serialWith},
        {{"--serial", serial, "respond", "1234"}, serialWith},
        {{"--master", "--serial", "123456789ABC", "unblock"},
         "--serial принимает серийный номер токена: 14 шестнадцатеричных цифр"},
        {{"--master", "respond"},
         "для respond --master нужен серийный номер токена: --serial SERIAL"},
        {{"--master", "change-admin"},
         "для change-admin --master нужен серийный номер токена по учёту организации: --serial "
         "SERIAL (не считанный с токена и не с его корпуса: токен может назваться чужим номером)"},
        {{"--master-check", "ABCDEF", "unblock"},
         "--master-check применяется только вместе с --master"},
        {{"--master-check", "ABCDEF", "change-pin"},
         "--master-check применяется только вместе с --master"},
        {{"--current-master-check", "ABCDEF", "--master", "--serial", serial, "change-admin"},
         "--current-master-check применяется только вместе с --current-master"},
        {{"--master", "--master-check", "ABCDE", "unblock"},
         "контрольное значение мастер-секрета — 6 шестнадцатеричных цифр"},
        {{"--current-master", "--current-master-check", "ABCDEFA", "change-admin"},
         "контрольное значение мастер-секрета — 6 шестнадцатеричных цифр"},
        {{"--stdin", "--master", "unblock"},
         checkNeeded + "--master-check XXXXXX (его показывает tirva-token master-check)"},
        // --serial goes with --current-master too, whose check value is then what is missing.
        {{"--stdin", "--current-master", "--serial", serial, "change-admin"},
         checkNeeded + "--current-master-check XXXXXX (его показывает tirva-token master-check)"},

        // Two rules broken: each option in the help's order, where it belongs before its value;
        // then the pairs that exclude each other; then what the command needs; then what the
        // options need.
        {{"--wait", "0", "change-pin"}, waitWith},
        {{"-r", "", "readers"}, "readers не принимает --reader"},
        {{"--csv", "--json", "serial"}, "--csv применяется только со status"},
        {{"--master", "--remote", "--wait", "0", "unblock"},
         "--wait принимает число минут от 1 до 60"},
        {{"--stdin", "--remote", "--master", "unblock"},
         "--remote и --master несовместимы: ключ никогда не попадает к владельцу токена; "
         "мастер-секрет вводит администратор, в tirva-token respond --master"},
        {{"--stdin", "--master", "respond", "1234"},
         "для respond --master нужен серийный номер токена: --serial SERIAL"},
        {{"--stdin", "--master", "--serial", serial, "--current-master-check", "ABCDEF",
          "change-admin"},
         "--current-master-check применяется только вместе с --current-master"},
    };
    for (const auto& [args, message] : cases) {
        // The arguments joined into one line name the failing case, including the one that has
        // none.
        std::string line;
        for (const std::string& arg : args) line += arg + ' ';
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << line;
        // The whole of stderr is compared, so only one broken rule may be told even where a case
        // breaks two; that is how the later cases fix the order of the checks.
        EXPECT_EQ(run.err, "tirva-token: " + message +
                               "\nusage: tirva-token [OPTIONS] COMMAND\n"
                               "Подробнее: tirva-token --help\n")
            << line;
        // Without --json nothing may appear on stdout. With it the same message must also be in
        // the object there, while stderr keeps its text.
        if (std::find(args.begin(), args.end(), "--json") == args.end()) {
            EXPECT_EQ(run.out, "") << line;
            continue;
        }
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        EXPECT_EQ(o["code"].toInt(), cli::EX_USAGE) << line;
        EXPECT_EQ(o["text"].toString().toStdString(), message) << line;
    }
    // The list of calls covers every case in the table, and not even a request for the readers may
    // be in it.
    EXPECT_THAT(fake::World().calls, ::testing::IsEmpty());
}

// The options a command's help lists: the spellings that begin its entries.
std::vector<std::string> HelpEntries(const std::string& help) {
    std::vector<std::string> entries;
    // The help must have an Options section: without one find gives npos, and substr throws
    // std::out_of_range.
    const std::string options = help.substr(help.find("\nOptions:\n"));
    // An entry starts on a new line with exactly two spaces and a dash, so more deeply indented
    // continuation lines are passed over. The match begins at the line break, which puts the dash
    // three characters on.
    for (std::size_t at = 0; (at = options.find("\n  -", at)) != std::string::npos; ++at) {
        const std::size_t begin = at + 3;
        // Two spaces in a row end the spelling and start the description. "-r, --reader NAME" has
        // only single spaces inside, so it is taken whole.
        entries.push_back(options.substr(begin, options.find("  ", begin) - begin));
    }
    return entries;
}

// `help COMMAND`: the command's synopsis and entry, and the options it takes, no others; `help`
// alone is --help.
TEST_F(ToolTest, HelpForOneCommandListsTheOptionsItTakes) {
    const Ran full = Tool({"--help"});
    ASSERT_EQ(full.exit, 0);
    const Ran help = Tool({"help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out, full.out);

    const Ran tries = Tool({"help", "tries"});
    EXPECT_EQ(tries.exit, 0) << tries.err;
    EXPECT_EQ(tries.err, "");
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the text, and leaves the options after it to the table below.
    EXPECT_EQ(tries.out.rfind("Usage: tirva-token [OPTIONS] tries user|admin\n\n"
                              "  tries user|admin  how many presentations of the user PIN, or of "
                              "the\n                    administrator password, are left\n",
                              0),
              0u)
        << tries.out;
    // The options every command in the table takes. They are added to each command's own before
    // comparing, except for readers, whose own list is already this one.
    const std::vector<std::string> common = {"--stdin", "--json", "--trace", "-h, --help",
                                             "-V, --version"};
    const std::pair<const char*, std::vector<std::string>> commands[] = {
        {"readers", common},
        {"tries", {"-r, --reader NAME", "--all"}},
        {"status", {"-r, --reader NAME", "--all", "--csv"}},
        {"change-pin", {"-r, --reader NAME", "--reason TEXT"}},
        {"unblock",
         {"-r, --reader NAME", "--new-pin", "--remote", "--master", "--serial SERIAL",
          "--master-check XXXXXX", "--wait MINUTES", "--master-uri URI", "--pkcs11-module PATH",
          "--reason TEXT"}},
        {"change-admin",
         {"-r, --reader NAME", "--master", "--current-master", "--serial SERIAL",
          "--master-check XXXXXX", "--current-master-check XXXXXX", "--master-uri URI",
          "--current-master-uri URI", "--pkcs11-module PATH", "--reason TEXT"}},
        {"respond",
         {"--master", "--serial SERIAL", "--master-check XXXXXX", "--master-uri URI",
          "--pkcs11-module PATH", "--expect-kcv XXXXXX", "--reason TEXT"}},
        {"master-check", {"--master-uri URI", "--pkcs11-module PATH"}},
    };
    for (const auto& [command, own] : commands) {
        const Ran run = Tool({"help", command});
        EXPECT_EQ(run.exit, 0) << command;
        std::vector<std::string> expected = own;
        if (std::string(command) != "readers")
            expected.insert(expected.end(), common.begin(), common.end());
        // Both lists are sorted, so the order in the help does not matter here, but an entry
        // printed twice still makes them differ.
        std::vector<std::string> got = HelpEntries(run.out);
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << command;
    }

    // The unknown word may be a PIN typed in the wrong place, so the error must not repeat it on
    // either stream.
    const Ran unknown = Tool({"help", "12345678"});
    EXPECT_EQ(unknown.exit, cli::EX_USAGE);
    EXPECT_THAT(unknown.err, HasSubstr("неизвестная команда"));
    EXPECT_THAT(unknown.err + unknown.out, Not(HasSubstr("12345678")));
    // serial is a known command, so the word after it is surplus and gets the same refusal as a
    // surplus argument outside help.
    const Ran extra = Tool({"help", "serial", "12345678"});
    EXPECT_EQ(extra.exit, cli::EX_USAGE);
    EXPECT_THAT(extra.err, HasSubstr("ПИН и пароли не принимаются в командной строке"));
    EXPECT_THAT(fake::World().calls, ::testing::IsEmpty());
}

// No readers at all: status, with any output and with or without --all, says it as readers.
TEST_F(ToolTest, StatusWithoutReadersAnswersAsReaders) {
    fake::World().listResult = SCARD_E_NO_READERS_AVAILABLE;  // as pcscd says it
    for (const char* format : {"--csv", "--json", "--trace"}) {
        // readers does not accept --csv, so for that format it is run with --trace instead. status
        // --csv must then give the same output as a plain listing, without even the CSV header.
        const Ran readers = Tool({std::string(format) == "--csv" ? "--trace" : format, "readers"});
        EXPECT_EQ(readers.exit, 9);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{format, "status"}, {format, "--all", "status"}}) {
            const Ran status = Tool(args);
            // Exit code and both streams must match those of readers, so a program can handle a
            // machine without readers the same way whichever command it ran.
            EXPECT_EQ(status.exit, readers.exit) << format << ' ' << args.size();
            EXPECT_EQ(status.out, readers.out) << format << ' ' << args.size();
            EXPECT_EQ(status.err, readers.err) << format << ' ' << args.size();
        }
    }
}

// ---- tirva-token policy, with /etc/tirva/policy.conf in a private mount namespace --------------

// The policy's one path lies in a layer of this process's own over /etc (a private mount
// namespace, as root): the machine's /etc/tirva is never read or written.
class PolicyCommandTest : public ToolTest {
protected:
    static void SetUpTestSuite() {
        // Runs once for the suite, and the namespace then lasts as long as the process. Without
        // the privilege for it the reason is kept in skip_, and each test is skipped with that
        // text instead of failing.
        if (unshare(CLONE_NEWNS) != 0) {
            skip_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // A new namespace inherits how its mounts propagate, and on many systems they are shared.
        // Making the whole tree private has to come first, or the mounts below could spread to the
        // rest of the machine.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
        // An overlay needs its upper and work directories on one file system, and this one in
        // memory provides both. It goes over /mnt only for this process.
        ASSERT_EQ(mount("policy-command-test", "/mnt", "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        std::filesystem::create_directories("/mnt/upper");
        std::filesystem::create_directories("/mnt/work");
        // What the layer does not hold is read from the real /etc beneath it, so the rest of the
        // system's configuration stays visible, while every change goes to /mnt/upper.
        ASSERT_EQ(mount("policy-command-test", "/etc", "overlay", 0,
                        "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work"),
                  0)
            << std::strerror(errno);
    }

    void SetUp() override {
        // This has to come before the removal below: without the namespace, /etc here would be the
        // machine's own. GTEST_SKIP returns from SetUp, so nothing after it runs.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ToolTest::SetUp();
        // The layer outlives each test, so a policy written by the previous one is removed here. A
        // directory the machine itself has is only hidden by the overlay, and each test starts
        // with no policy at all.
        std::filesystem::remove_all("/etc/tirva");
    }

    void TearDown() override {
        // The policy is no token's business: not even a PC/SC context.
        EXPECT_THAT(fake::World().calls, ::testing::IsEmpty());
        ToolTest::TearDown();
    }

    // Replaces the policy with exactly these bytes. The stream is a temporary, closed at the end
    // of its statement, so the file is complete before a test runs the tool.
    static void Write(const std::string& text) {
        std::filesystem::create_directories("/etc/tirva");
        std::ofstream("/etc/tirva/policy.conf", std::ios::binary) << text;
    }

    // Empty means that the namespace was made; otherwise it says why not. It is static because the
    // suite's one set-up fills it in for every test.
    static inline std::string skip_;
};

// What --json says of each key, as DESIGN's table gives the defaults.
struct KeyWanted {
    const char* key;
    // A JSON value, not a string, so that a key without a value is expected as null and not as
    // empty text.
    QJsonValue value;
    const char* source;
};

void ExpectKeys(const std::string& json, const std::vector<KeyWanted>& wanted,
                const QJsonArray& unknown) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    // Ends only this helper: the calling test goes on after a failure here.
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    const QJsonObject o = document.object();
    // The one more is "unknown", which must be there even when empty: seven keys make an object of
    // eight. A key added to the policy therefore fails here until it is listed.
    EXPECT_EQ(o.size(), static_cast<qsizetype>(wanted.size()) + 1) << json;
    for (const KeyWanted& key : wanted) {
        // An absent key would give an undefined value, which is not equal to null, so a key that
        // is not set must still be written out.
        EXPECT_EQ(o[key.key].toObject()["value"], key.value) << key.key;
        EXPECT_EQ(o[key.key].toObject()["source"].toString(), key.source) << key.key;
    }
    EXPECT_EQ(o["unknown"].toArray(), unknown) << json;
}

TEST_F(PolicyCommandTest, NoFileListsEveryKeyAtItsDefault) {
    const Ran json = Tool({"policy", "--json"});
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(json.err, "");
    ExpectKeys(json.out,
               {{"Audit", "off", "default"},
                {"AuditFile", QJsonValue::Null, "default"},
                {"HelpdeskUnblock", "allowed", "default"},
                {"TypedMaster", "allowed", "default"},
                {"HsmUri", QJsonValue::Null, "default"},
                {"Pkcs11Module", QJsonValue::Null, "default"},
                {"Language", "system", "default"}},
               {});

    // The text form gives the same seven keys in the same order, each with its source before its
    // value, and words stand where the JSON has null.
    const Ran human = Tool({"policy"});
    EXPECT_EQ(human.exit, 0) << human.err;
    EXPECT_EQ(human.out,
              "Политика компьютера: /etc/tirva/policy.conf\n"
              "Audit            default   off\n"
              "AuditFile        default   (не задано)\n"
              "HelpdeskUnblock  default   allowed\n"
              "TypedMaster      default   allowed\n"
              "HsmUri           default   (не задано)\n"
              "Pkcs11Module     default   (не задано)\n"
              "Language         default   system\n");
}

TEST_F(PolicyCommandTest, TheFileSaysWhatItSetsAndWhichKeysItDoesNotKnow) {
    Write(
        "# the organisation's\n"
        "Audit = required\n"
        "Audti = on\n"
        "  AuditFile\t=  /var/log/tirva/audit.jsonl \n"
        "HelpdeskUnblock = denied\n"
        "HsmUri = pkcs11:token=Helpdesk;object=master\n"
        "Langauge = en\n");
    const Ran json = Tool({"--json", "policy"});
    EXPECT_EQ(json.exit, 0) << json.err;
    // Unknown keys are reported in the file's order and do not fail the run. "Langauge" sets
    // nothing, so Language keeps its default.
    ExpectKeys(json.out,
               {{"Audit", "required", "file"},
                {"AuditFile", "/var/log/tirva/audit.jsonl", "file"},
                {"HelpdeskUnblock", "denied", "file"},
                {"TypedMaster", "allowed", "default"},
                {"HsmUri", "pkcs11:token=Helpdesk;object=master", "file"},
                {"Pkcs11Module", QJsonValue::Null, "default"},
                {"Language", "system", "default"}},
               {"Audti", "Langauge"});

    const Ran human = Tool({"policy"});
    EXPECT_EQ(human.exit, 0) << human.err;
    EXPECT_EQ(human.out,
              "Политика компьютера: /etc/tirva/policy.conf\n"
              "Audit            file      required\n"
              "AuditFile        file      /var/log/tirva/audit.jsonl\n"
              "HelpdeskUnblock  file      denied\n"
              "TypedMaster      default   allowed\n"
              "HsmUri           file      pkcs11:token=Helpdesk;object=master\n"
              "Pkcs11Module     default   (не задано)\n"
              "Language         default   system\n"
              "Неизвестные ключи:\n"
              "/etc/tirva/policy.conf, строка 3: неизвестный ключ «Audti» пропущен\n"
              "/etc/tirva/policy.conf, строка 7: неизвестный ключ «Langauge» пропущен\n");
}

// A broken policy: every error, each naming file, line and key, and never the value, which
// may be a secret typed into the wrong place; nothing listed, exit 78, in both forms.
TEST_F(PolicyCommandTest, ABrokenPolicyTellsEveryErrorWithoutItsValue) {
    // The same string stands as a bad value and as the PIN in a URI, so one search of the output
    // finds a leak from either.
    const std::string secret = "Kj8jU0sP7vM2kS6n";
    Write(
        "Audit = on\n"
        "HelpdeskUnblock = " +
        secret +
        "\n"
        "Audit = off\n"
        "HsmUri = pkcs11:token=HSM;pin-value=" +
        secret + "\n");
    const std::string errors =
        "tirva-token: /etc/tirva/policy.conf, строка 2, ключ HelpdeskUnblock: недопустимое "
        "значение; допустимы: allowed, denied\n"
        "tirva-token: /etc/tirva/policy.conf, строка 3, ключ Audit: ключ задан повторно; "
        "впервые — в строке 1\n";
    for (const bool json : {false, true}) {
        const Ran run = json ? Tool({"policy", "--json"}) : Tool({"policy"});
        EXPECT_EQ(run.exit, 78) << json;
        EXPECT_THAT(run.err, HasSubstr(errors)) << json;
        EXPECT_THAT(run.err, HasSubstr("строка 4, ключ HsmUri: в URI не должно быть ПИН")) << json;
        // Three line breaks for three errors, one line each: neither a usage hint nor any other
        // text follows them, with --json or without.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret))) << json;
        // The listing pads each name with spaces, so "Audit " would show that it had been printed.
        // The error text has a colon after the name and does not match.
        EXPECT_THAT(run.out, Not(HasSubstr("Audit "))) << json;
        if (!json) {
            EXPECT_EQ(run.out, "");
            continue;
        }
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        EXPECT_EQ(o["code"].toInt(), 78) << run.out;
        EXPECT_EQ(o["name"].toString(), "PolicyUnreadable") << run.out;
        // The JSON text must reach the second error, so it cannot stop at the first.
        EXPECT_THAT(o["text"].toString().toStdString(),
                    HasSubstr("/etc/tirva/policy.conf, строка 3, ключ Audit"));
    }
}

// Whatever stands at the path and is no file is broken too, never the defaults.
TEST_F(PolicyCommandTest, ADirectoryInPlaceOfTheFileIsBroken) {
    // On Linux a directory can be opened for reading and only the read fails, so a tool that
    // looked at the opening alone could take it for an empty file and go on with the defaults.
    std::filesystem::create_directories("/etc/tirva/policy.conf");
    const Ran run = Tool({"policy"});
    EXPECT_EQ(run.exit, 78);
    // There is no line or key to name, so the message gives only the path and the reason, and the
    // exit code is the same 78 as for a file with errors in it.
    EXPECT_EQ(run.err,
              "tirva-token: /etc/tirva/policy.conf: не удаётся прочитать: это каталог, а не "
              "файл\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
