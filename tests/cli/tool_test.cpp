// tirva-token as a whole, run in-process on the fake PC/SC: what it prints when the names it
// is given by PC/SC carry control characters, and how it takes the reader it is told to use.
#include "cli/tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

// A temporary file in place of a standard descriptor while it lives.
class Captured {
public:
    explicit Captured(int fd) : fd_(fd), saved_(dup(fd)) {
        std::fflush(nullptr);
        char name[] = "/tmp/tirva-tool-test.XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        dup2(file_, fd_);
    }
    ~Captured() { Restore(); }
    std::string Restore() {
        if (saved_ < 0) return text_;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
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
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArrayView(text.data(), text.size()));
    if (utf8.hasError()) return 0;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const char16_t c = decoded[i].unicode();
        if (c == u'\n' || (tabs && c == u'\t')) continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return static_cast<std::size_t>(i);
    }
    return std::string::npos;
}

class ToolTest : public FakePcscTest {
protected:
    static void Readers(const std::vector<std::string>& names, bool cards) {
        for (const std::string& name : names) {
            InsertCard(name.c_str());
            if (cards) fake::World().readerStates[name] = SCARD_STATE_PRESENT;
        }
    }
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
    EXPECT_THAT(traced.err,
                HasSubstr("tirva-token: APDUs with \"Evil \\x1B]0;owned\\x07 Reader 00 00\"\n"));
    EXPECT_EQ(FirstControl(traced.err), std::string::npos) << traced.err;
    EXPECT_EQ(traced.out, "Серийный номер: 123456789ABCDE\n");
}

// JSON keeps the names exact, with every control escaped as JSON escapes them.
TEST_F(ToolTest, JsonCarriesTheNamesExactlyWithEveryControlEscaped) {
    Readers({kTitle, kClear}, /*cards=*/false);
    const Ran json = Tool({"--json", "readers"});
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(FirstControl(json.out), std::string::npos) << json.out;
    EXPECT_THAT(json.out, HasSubstr("\\u009b5A \\u007f Reader"));
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(o["readers"].toArray(),
              (QJsonArray{QString::fromStdString(kTitle), QString::fromStdString(kClear)}));
}

TEST_F(ToolTest, AnEmptyReaderNameIsAUsageErrorThatTouchesNoReader) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "", "serial"},
                                                 {"--reader=", "serial"},
                                                 {"--reader", "", "tries", "user"},
                                                 {"--json", "-r", "", "change-pin"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args[1];
        EXPECT_THAT(run.err, HasSubstr("у --reader пустое имя")) << args[1];
        EXPECT_THAT(run.out, Not(HasSubstr("Серийный номер")));
    }
    EXPECT_EQ(fake::Calls("SCardConnect"), 0);
}

// An option that takes a value, last on the line without one: a usage error that says which
// options take what, before any reader is looked at.
TEST_F(ToolTest, AnOptionWithoutItsValueIsAUsageError) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serial", "--reader"}, {"--json", "tries", "user", "-r"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args.back();
        EXPECT_THAT(run.err, HasSubstr("tirva-token: у параметра нет значения; значение "
                                       "требуется для: --reader NAME, --serial SERIAL, "
                                       "--master-check XXXXXX, --current-master-check XXXXXX, "
                                       "--wait MINUTES\n"))
            << args.back();
    }
    EXPECT_EQ(fake::Calls("SCardListReaders") + fake::Calls("SCardConnect"), 0);
}

// Without a terminal to type on and without --stdin, each command that would ask says how
// to give it what it would ask for, before anything reaches the token.
TEST_F(ToolTest, WithoutATerminalTheCommandsThatAskSayHowToGiveTheirInput) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    dup2(null, STDIN_FILENO);
    close(null);
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"unblock", "--remote"}, "ввести ответ: передайте его с --stdin"},
        {{"respond"}, "ввести запрос: укажите его после respond или передайте с --stdin"},
        {{"change-pin"}, "ввести ПИН или пароль: передайте их с --stdin"},
    };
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
    Readers({"Acme Token Reader (1234567) 00 00"}, /*cards=*/true);
    ScriptSerial();
    const Ran found = Tool({"--json", "-r", "Acme", "serial"});
    EXPECT_EQ(found.exit, 0) << found.err;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(found.out)).object();
    EXPECT_EQ(o["reader"].toString(), "Acme Token Reader (1234567) 00 00");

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
    Readers({quoted}, /*cards=*/true);
    Readers({kTitle}, /*cards=*/false);
    Readers({"Broken 00 02"}, /*cards=*/true);
    const Bytes select = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
    Script({{select, Hex("90 00")},
            {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")},
            {Hex("00 20 00 01 00"), Hex("69 83")},
            {Hex("00 20 00 03 00"), Hex("63 CA")},
            {select, Hex("6A 82")}});
    const Ran all = Tool({"--all", "status", "--csv"});
    EXPECT_EQ(all.exit, 5) << "the failed reading's code";
    EXPECT_THAT(all.err, Not(HasSubstr("tirva-token:")));
    EXPECT_EQ(all.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "\"Acme, \"\"Quoted\"\" 00 00\",123456789ABCDE,0,true,10,false,0\r\n"
              "Evil \\x1B]0;owned\\x07 Reader 00 00,,,,,,\r\n"
              "Broken 00 02,,,,,,5\r\n");
}

TEST_F(ToolTest, StatusCsvOnOneReaderAndItsUsageErrors) {
    Readers({"Only Reader 00 00"}, /*cards=*/true);
    Script({{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")},
            {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")},
            {Hex("00 20 00 01 00"), Hex("63 C3")},
            {Hex("00 20 00 03 00"), Hex("69 83")}});
    const Ran one = Tool({"--csv", "status"});
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Only Reader 00 00,123456789ABCDE,3,false,0,true,0\r\n");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--csv", "--json", "status"},
          {"--csv", "serial"},
          {"--csv", "--all", "tries", "user"}}) {
        const Ran run = Tool(args);
        EXPECT_EQ(run.exit, cli::EX_USAGE) << args[1];
        EXPECT_THAT(run.err, HasSubstr("--csv")) << args[1];
    }
    EXPECT_EQ(fake::Calls("SCardConnect"), 1) << "only the one reading connected";
}

// No readers at all: status, with any output and with or without --all, says it as readers.
TEST_F(ToolTest, StatusWithoutReadersAnswersAsReaders) {
    fake::World().listResult = SCARD_E_NO_READERS_AVAILABLE;  // as pcscd says it
    for (const char* format : {"--csv", "--json", "--trace"}) {
        const Ran readers = Tool({std::string(format) == "--csv" ? "--trace" : format, "readers"});
        EXPECT_EQ(readers.exit, 9);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{format, "status"}, {format, "--all", "status"}}) {
            const Ran status = Tool(args);
            EXPECT_EQ(status.exit, readers.exit) << format << ' ' << args.size();
            EXPECT_EQ(status.out, readers.out) << format << ' ' << args.size();
            EXPECT_EQ(status.err, readers.err) << format << ' ' << args.size();
        }
    }
}

}  // namespace
