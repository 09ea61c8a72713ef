// tirva-token through the real pcscd, its vpcd driver and the virtual token, run as a
// program the way administrators' scripts and terminals run it. Runs inside
// scripts/pcsc-world.sh; the token is served in-process, so each test sees what reached it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sim.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using clitest::Finished;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = TIRVA_TOKEN;
const std::string kReader = e2e::kReader0;
constexpr int kUsage = 64;
constexpr int kRefused = 65;

// The window's texts and the result texts, as the system shows them.
constexpr char kPinChanged[] = "ПИН Пользователя успешно изменен.";
constexpr char kUnblocked[] = "ПИН Пользователя успешно разблокирован";
constexpr char kUnblockedAndSet[] = "ПИН Пользователя успешно разблокирован и установлен";
constexpr char kAdminChanged[] = "Пароль Администратора успешно изменен.";
constexpr char kWrongPin[] = "Неправильный ПИН";
constexpr char kBlocked[] = "ПИН заблокирован";
constexpr char kNoReader[] = "Считыватель токена не найден";
constexpr char kSecretArgument[] = "secrets are not taken from the command line";

const std::string kFactoryPin(sim::kFactoryUserPin);
const std::string kFactoryAdmin(sim::kFactoryAdminPassword);

std::array<std::uint8_t, 8> Padded(std::initializer_list<std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> pin{};
    std::copy(bytes.begin(), bytes.end(), pin.begin());
    return pin;
}

QJsonObject Json(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(document.isObject()) << line;
    return document.object();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string Text(const QJsonObject& o, const char* key) { return o[key].toString().toStdString(); }

// One virtual token in the first vpcd reader for the whole suite; each test starts it afresh.
class Token : public ::testing::Environment {
public:
    void SetUp() override {
        bridge = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T0));
        ASSERT_TRUE(bridge->Start(10s)) << "vpcd did not accept the token";
        ASSERT_TRUE(e2e::WaitForCard(kReader, true, 10s)) << "pcscd did not see the token";
    }
    void TearDown() override { bridge->Stop(); }

    static inline std::unique_ptr<sim::VpcdBridge> bridge;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Token::bridge && Token::bridge->connected());
        Token::bridge->With([](sim::Applet& applet) {
            applet.state() = sim::TokenState{};
            applet.faults() = sim::Faults{};
            applet.ClearLog();
        });
    }

    static sim::TokenState State() {
        return Token::bridge->With([](sim::Applet& applet) { return applet.state(); });
    }
    static std::size_t CommandsReceived() {
        return Token::bridge->With([](sim::Applet& applet) { return applet.log().size(); });
    }

    // tirva-token on the token's reader, secrets from `input`.
    static Finished OnToken(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--reader", kReader});
        return clitest::Run(kProgram, args, input);
    }
};

// ---- Read-only commands -------------------------------------------------------------------

TEST_F(CliTest, ListsTheReaders) {
    const Finished text = clitest::Run(kProgram, {"readers"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(Lines(text.out), (std::vector<std::string>{e2e::kReader0, e2e::kReader1}));

    const Finished json = clitest::Run(kProgram, {"readers", "--json"});
    ASSERT_EQ(json.exit, 0) << json.err;
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(o["code"].toInt(-1), 0);
    EXPECT_EQ(o["readers"].toArray(), (QJsonArray{QString::fromStdString(e2e::kReader0),
                                                  QString::fromStdString(e2e::kReader1)}));
}

TEST_F(CliTest, ReadsTheSerialNumber) {
    Token::bridge->With([](sim::Applet& applet) {
        applet.state().serial = {0x01, 0x02, 0x0A, 0xFF, 0x00, 0x10, 0x7F};
    });
    const Finished text = OnToken({"serial"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, "Серийный номер: 01020AFF00107F\n");

    const Finished json = OnToken({"serial", "--json"});
    ASSERT_EQ(json.exit, 0) << json.err;
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(Text(o, "reader"), kReader);
    EXPECT_EQ(o["code"].toInt(-1), 0);
    EXPECT_EQ(Text(o, "name"), "Ok");
    EXPECT_EQ(Text(o, "serial"), "01020AFF00107F");
    EXPECT_EQ(Text(o, "text"), "Серийный номер: 01020AFF00107F");
}

TEST_F(CliTest, AsksForTheTriesOfEitherSecret) {
    Token::bridge->With([](sim::Applet& applet) {
        applet.state().userTries = 2;
        applet.state().adminTries = 7;
    });
    struct Case {
        const char* which;
        int count;
        const char* text;
    };
    for (const Case& c : {Case{"user", 2, "Попыток предъявления ПИН Пользователя: 2"},
                          Case{"admin", 7, "Попыток предъявления пароля Администратора: 7"}}) {
        const Finished text = OnToken({"tries", c.which});
        EXPECT_EQ(text.exit, 0) << text.err;
        EXPECT_EQ(text.out, std::string(c.text) + "\n");
        const Finished json = OnToken({"tries", c.which, "--json"});
        const QJsonObject o = Json(json.out);
        EXPECT_EQ(o["count"].toInt(-1), c.count) << c.which;
        EXPECT_EQ(Text(o, "text"), c.text);
    }
}

TEST_F(CliTest, ABlockedPinsTriesAreAFailureWithItsStatusWord) {
    Token::bridge->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    const Finished text = OnToken({"tries", "user"});
    EXPECT_EQ(text.exit, 5);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr("Ошибка SW команды: 6983"));
}

TEST_F(CliTest, ChoosesTheReaderByAnUnambiguousPrefix) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* said;  // on standard output, or on standard error
    };
    const Case cases[] = {
        {{"--reader", "Virtual PCD 00 00", "serial"}, 0, "Серийный номер: 123456789ABCDE"},
        {{"--reader=Virtual PCD 00 00", "serial"}, 0, "Серийный номер: 123456789ABCDE"},
        {{"--reader", "Virtual", "serial"}, kUsage, "Virtual PCD 00 01"},
        {{"serial"}, kUsage, "--reader"},  // two readers and no choice
        {{"--reader", "Nowhere", "serial"}, 7, kNoReader},
    };
    for (const Case& c : cases) {
        const Finished run = clitest::Run(kProgram, c.args);
        EXPECT_EQ(run.exit, c.exit) << c.args.front();
        EXPECT_THAT(c.exit == 0 ? run.out : run.err, HasSubstr(c.said)) << c.args.front();
    }
}

TEST_F(CliTest, AllRunsOnEveryReaderWithOneLineEach) {
    // The second reader is empty: its line tells the failure, and the exit status is its code.
    const Finished text = clitest::Run(kProgram, {"--all", "tries", "admin"});
    EXPECT_EQ(text.exit, 1) << text.err;
    EXPECT_EQ(Lines(text.out),
              (std::vector<std::string>{
                  e2e::kReader0 + "\tПопыток предъявления пароля Администратора: 10",
                  e2e::kReader1 + "\tОшибка выполнения команды"}));

    const Finished json = clitest::Run(kProgram, {"--all", "--json", "serial"});
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    const QJsonObject first = Json(lines[0]);
    const QJsonObject second = Json(lines[1]);
    EXPECT_EQ(Text(first, "reader"), e2e::kReader0);
    EXPECT_EQ(Text(first, "serial"), "123456789ABCDE");
    EXPECT_EQ(Text(second, "reader"), e2e::kReader1);
    EXPECT_EQ(second["code"].toInt(), 1);
    EXPECT_FALSE(second.contains("serial"));
}

// ---- Secret-changing commands, secrets from standard input --------------------------------

TEST_F(CliTest, ChangesTheUserPinFromStandardInput) {
    const Finished run = OnToken({"--stdin", "change-pin"}, kFactoryPin + "\n4321\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kPinChanged) + "\n");
    EXPECT_EQ(State().userPin, Padded({'4', '3', '2', '1'}));

    // The four-character PIN is presented zero-filled to 8 bytes, as the dialog hands it over.
    const Finished back =
        OnToken({"--stdin", "--json", "--trace", "change-pin"}, "4321\r\n" + kFactoryPin);
    EXPECT_EQ(back.exit, 0) << back.err;
    EXPECT_EQ(Text(Json(back.out), "text"), kPinChanged);
    EXPECT_THAT(back.err, HasSubstr("> 00 20 00 01 08 [8 bytes hidden]\n< 90 00\n"));
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
}

TEST_F(CliTest, SendsCyrillicAsWindows1251) {
    // п и н 1 in Windows-1251: EF E8 ED 31.
    const Finished run = OnToken({"--stdin", "change-pin"}, kFactoryPin + "\nпин1\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(State().userPin, Padded({0xEF, 0xE8, 0xED, 0x31}));
}

TEST_F(CliTest, AWrongPinCountsDownToBlockedAndTheAdministratorUnblocksIt) {
    const std::string wrong = "00000000\n" + kFactoryPin + "\n";
    for (int left : {2, 1, 0}) {
        const Finished run = OnToken({"--stdin", "--json", "change-pin"}, wrong);
        EXPECT_EQ(run.exit, 11);
        const QJsonObject o = Json(run.out);
        EXPECT_EQ(o["code"].toInt(), 11);
        EXPECT_EQ(Text(o, "name"), "WrongPin");
        EXPECT_EQ(Text(o, "text"), kWrongPin);
        EXPECT_EQ(State().userTries, left);
    }
    const Finished blocked = OnToken({"--stdin", "change-pin"}, kFactoryPin + "\n1111\n");
    EXPECT_EQ(blocked.exit, 12);
    EXPECT_EQ(blocked.err, std::string("tirva-token: ") + kBlocked + "\n");

    const Finished unblock = OnToken({"--stdin", "--json", "unblock"}, kFactoryAdmin + "\n");
    EXPECT_EQ(unblock.exit, 0) << unblock.err;
    const QJsonObject o = Json(unblock.out);
    EXPECT_EQ(Text(o, "text"), kUnblocked);
    EXPECT_FALSE(o["newPinSet"].toBool(true));
    EXPECT_EQ(State().userTries, sim::kFactoryUserTries);
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin)) << "the old PIN stays";
}

TEST_F(CliTest, UnblocksAndSetsANewPinAsTyped) {
    Token::bridge->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    const Finished run = OnToken({"unblock", "--new-pin", "--stdin"}, kFactoryAdmin + "\n56\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kUnblockedAndSet) + "\n");
    EXPECT_EQ(State().userPin, Padded({'5', '6'}));
    EXPECT_EQ(State().userTries, sim::kFactoryUserTries);
}

TEST_F(CliTest, AWrongAdministratorPasswordIsAWrongPin) {
    const Finished run = OnToken({"--stdin", "unblock"}, "FEDCBA9876543210\n");
    EXPECT_EQ(run.exit, 11);
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kWrongPin + "\n");
    EXPECT_EQ(State().adminTries, sim::kFactoryAdminTries - 1);
}

TEST_F(CliTest, ChangesTheAdministratorPassword) {
    const std::string fresh = "Qwerty-12345678!";
    const Finished run = OnToken({"--stdin", "change-admin"}, kFactoryAdmin + "\n" + fresh + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kAdminChanged) + "\n");
    EXPECT_EQ(State().adminKey, sim::AdminKey(fresh));
    EXPECT_EQ(OnToken({"--stdin", "unblock"}, kFactoryAdmin + "\n").exit, 11);
    EXPECT_EQ(OnToken({"--stdin", "unblock"}, fresh + "\n").exit, 0);
}

// The credential dialog's rules and messages, before anything reaches the token.
TEST_F(CliTest, RefusesWhatTheDialogRefusesWithItsMessages) {
    struct Case {
        const char* command;
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"change-pin", "12345678\n123\n",
         "Новый ПИН Пользователя должен быть не менее 4 символов!"},
        {"change-pin", "123\n4321\n",
         "Необходимо ввести текущий ПИН Пользователя! Длина от 4 до 8 символов!"},
        {"change-pin", "123456789\n4321\n",
         "Необходимо ввести текущий ПИН Пользователя! Длина от 4 до 8 символов!"},
        // Both wrong: the new secret is judged first, as in the dialog.
        {"change-pin", "1\n2\n", "Новый ПИН Пользователя должен быть не менее 4 символов!"},
        {"change-pin", "12345678\n123456789\n",
         "Новый ПИН Пользователя должен быть не длиннее 8 символов!"},
        {"change-admin", "0123456789ABCDEF\n0123456789ABCDE\n",
         "Новый пароль Администратора должен быть длиной 16 символов!"},
        {"change-admin", "0123456789ABCDE\n0123456789ABCDEF\n",
         "Необходимо ввести пароль Администратора! Длина 16 символов!"},
        {"unblock", "0123456789ABCDEF0\n",
         "Необходимо ввести пароль Администратора! Длина 16 символов!"},
        {"unblock --new-pin", "0123456789ABCDEF\n123456789\n",
         "Новый ПИН Пользователя должен быть не длиннее 8 символов!"},
        {"change-pin",
         "12345678\n12\xE2\x98\xBA"
         "4\n",
         "Windows-1251"},  // U+263A
        {"change-pin",
         "12345678\n12\xFF"
         "34\n",
         "Windows-1251"},  // not UTF-8
        {"change-pin", "12345678\n", "standard input ended"},
        {"unblock", "", "standard input ended"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--stdin", c.command};
        if (std::string(c.command) == "unblock --new-pin")
            args = {"--stdin", "unblock", "--new-pin"};
        const Finished run = OnToken(args, c.input);
        EXPECT_EQ(run.exit, kRefused) << c.command << " " << c.input;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.command << " " << c.input;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(CommandsReceived(), 0u) << "a refused secret is never sent";
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
}

// ---- The command line ---------------------------------------------------------------------

TEST_F(CliTest, RefusesASecretOnTheCommandLineWithoutRepeatingIt) {
    const std::vector<std::vector<std::string>> cases = {
        {"change-pin", "12345678"},
        {"change-pin", "12345678", "87654321"},
        {"unblock", "0123456789ABCDEF"},
        {"unblock", "--new-pin=87654321"},
        {"--pin=87654321", "change-pin"},
        {"--pin", "87654321", "change-pin"},
        {"change-admin", "--admin-password", "0123456789ABCDEF"},
        {"--password=0123456789ABCDEF", "unblock"},
        {"serial", "87654321"},
        {"tries", "user", "87654321"},
        {"change-pin", "-87654321"},  // short options, each digit of which a parser would name
        {"--87654321", "serial"},
        {"--", "change-pin", "87654321"},
    };
    for (const auto& args : cases) {
        const Finished run = OnToken(args);
        EXPECT_EQ(run.exit, kUsage) << args.back();
        EXPECT_THAT(run.err, HasSubstr(kSecretArgument)) << args.back();
        for (const char* secret : {"12345678", "87654321", "0123456789ABCDEF"}) {
            EXPECT_THAT(run.err + run.out, Not(HasSubstr(secret)));
        }
    }
    EXPECT_EQ(CommandsReceived(), 0u);
}

TEST_F(CliTest, UsageErrorsExit64WithTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"12345678"},  // no such command, and it is not repeated
        {"--frobnicate", "serial"},
        {"tries"},
        {"tries", "everyone"},
        {"--all", "change-pin"},
        {"--all", "--reader", "Virtual", "serial"},
        {"--new-pin", "change-pin"},
        {"--reader"},
    };
    for (const auto& args : cases) {
        const Finished run = clitest::Run(kProgram, args);
        EXPECT_EQ(run.exit, kUsage) << (args.empty() ? "" : args.front());
        EXPECT_THAT(run.err, HasSubstr("usage: tirva-token"));
        EXPECT_THAT(run.err, Not(HasSubstr("12345678")));
    }
    const Finished help = clitest::Run(kProgram, {"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_THAT(help.out, HasSubstr("change-admin"));
    // No terminal to ask on, and no --stdin: nothing is asked and nothing sent.
    const Finished noTerminal = OnToken({"change-pin"}, kFactoryPin + "\n1111\n");
    EXPECT_EQ(noTerminal.exit, kUsage);
    EXPECT_THAT(noTerminal.err, HasSubstr("--stdin"));
    EXPECT_EQ(CommandsReceived(), 0u);
}

// ---- --trace ------------------------------------------------------------------------------

struct TraceLine {
    std::vector<std::string> bytes;  // the hex bytes shown
    std::string hidden;              // "[n bytes hidden]", or empty
};

// The command lines ("> ...") of a trace.
std::vector<TraceLine> Commands(const std::string& trace) {
    std::vector<TraceLine> commands;
    for (const std::string& line : Lines(trace)) {
        if (line.rfind("> ", 0) != 0) continue;
        TraceLine command;
        std::istringstream words(line.substr(2));
        for (std::string word; words >> word;) {
            if (word.front() == '[') {
                command.hidden = word;
                std::string rest;
                std::getline(words, rest);
                command.hidden += rest;
                break;
            }
            command.bytes.push_back(word);
        }
        commands.push_back(command);
    }
    return commands;
}

// Every byte token a trace shows, commands and responses.
std::set<std::string> BytesShown(const std::string& trace) {
    std::set<std::string> shown;
    for (const std::string& line : Lines(trace)) {
        if (line.rfind("> ", 0) != 0 && line.rfind("< ", 0) != 0) continue;
        std::istringstream words(line.substr(2));
        for (std::string word; words >> word && word.front() != '[';) shown.insert(word);
    }
    return shown;
}

std::string Hex(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

TEST_F(CliTest, TheTraceOfAPinChangeHoldsNoByteOfEitherPin) {
    // Letters whose bytes no other command or answer of a PIN change carries.
    const std::string current = "qwerty12";
    const std::string fresh = "zxcv";
    Token::bridge->With(
        [&](sim::Applet& applet) { applet.state().userPin = sim::PaddedPin(current); });
    const Finished run =
        OnToken({"--stdin", "--trace", "change-pin"}, current + "\n" + fresh + "\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(State().userPin, sim::PaddedPin(fresh));

    const auto commands = Commands(run.err);
    ASSERT_EQ(commands.size(), 3u) << run.err;  // SELECT, VERIFY, CHANGE REFERENCE DATA
    EXPECT_EQ(commands[1].bytes, (std::vector<std::string>{"00", "20", "00", "01", "08"}));
    EXPECT_EQ(commands[1].hidden, "[8 bytes hidden]");
    EXPECT_EQ(commands[2].bytes, (std::vector<std::string>{"00", "24", "01", "01", "08"}));
    EXPECT_EQ(commands[2].hidden, "[8 bytes hidden]");
    const std::set<std::string> shown = BytesShown(run.err);
    for (const std::string& pin : {current, fresh}) {
        for (char c : pin) EXPECT_EQ(shown.count(Hex(static_cast<std::uint8_t>(c))), 0u) << c;
        EXPECT_THAT(run.err, Not(HasSubstr(pin)));
    }
}

TEST_F(CliTest, TheTraceHidesTheCryptogramAndTheNewKeyButShowsTheRest) {
    const std::array<std::uint8_t, 8> challenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    Token::bridge->With([&](sim::Applet& applet) { applet.faults().fixedChallenge = challenge; });
    const std::string fresh = "Qwerty-12345678!";
    const Finished run =
        OnToken({"--stdin", "--trace", "change-admin"}, kFactoryAdmin + "\n" + fresh + "\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    // Under T=0 the challenge comes by GET RESPONSE, which the trace shows as an exchange.
    EXPECT_THAT(run.err, HasSubstr("> 00 84 00 00 08\n< 61 08\n> 00 C0 00 00 08\n"
                                   "< C1 C2 C3 C4 C5 C6 C7 C8 90 00\n"));
    EXPECT_THAT(run.err, HasSubstr("> 00 82 00 03 08 [8 bytes hidden]\n< 90 00\n"));
    EXPECT_THAT(run.err, HasSubstr("> 00 24 01 03 10 [16 bytes hidden]\n< 90 00\n"));
    const std::set<std::string> shown = BytesShown(run.err);
    for (std::uint8_t b : sim::AdminKey(fresh)) EXPECT_EQ(shown.count(Hex(b)), 0u) << Hex(b);
}

TEST_F(CliTest, TheTraceOfAnUnblockHidesTheNewPin) {
    const Finished run =
        OnToken({"--stdin", "--trace", "unblock", "--new-pin"}, kFactoryAdmin + "\nzxcv\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("> 00 2C 03 01 00\n< 90 00\n"));
    EXPECT_THAT(run.err, HasSubstr("> 00 24 01 01 04 [4 bytes hidden]\n< 90 00\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("7A 78 63 76")));
}

// ---- On a terminal ------------------------------------------------------------------------

TEST_F(CliTest, PromptsOnTheTerminalWithoutEcho) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Type(kFactoryPin);
    ASSERT_TRUE(terminal.WaitFor("Новый ПИН: ")) << terminal.screen();
    terminal.Type("zxcv");
    ASSERT_TRUE(terminal.WaitFor("Повторите новый ПИН: ")) << terminal.screen();
    terminal.Type("zxcv");
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kPinChanged) + "\n");
    EXPECT_EQ(State().userPin, sim::PaddedPin("zxcv"));
    EXPECT_THAT(terminal.screen(), Not(HasSubstr(kFactoryPin)));
    EXPECT_THAT(terminal.screen(), Not(HasSubstr("zxcv")));
    EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u) << "echo is back on";
}

TEST_F(CliTest, ANewSecretTypedDifferentlyTheSecondTimeIsRefused) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-admin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий пароль администратора: ")) << terminal.screen();
    terminal.Type(kFactoryAdmin);
    ASSERT_TRUE(terminal.WaitFor("Новый пароль: ")) << terminal.screen();
    terminal.Type("Qwerty-12345678!");
    ASSERT_TRUE(terminal.WaitFor("Повторите новый пароль: ")) << terminal.screen();
    terminal.Type("qwerty-12345678!");
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, kRefused);
    EXPECT_THAT(run.err, HasSubstr("Новый пароль не совпадает в двух строках! Повторите ввод."));
    EXPECT_EQ(CommandsReceived(), 0u);
}

TEST_F(CliTest, AnInterruptAtThePromptGivesTheEchoBack) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "unblock"});
    ASSERT_TRUE(terminal.WaitFor("Текущий пароль администратора: ")) << terminal.screen();
    terminal.Type("\x03");  // Ctrl-C, as the terminal turns it into SIGINT
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 128 + SIGINT);
    EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u);
    EXPECT_EQ(CommandsReceived(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Token);
    return RUN_ALL_TESTS();
}
