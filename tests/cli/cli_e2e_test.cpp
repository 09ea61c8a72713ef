// tirva-token through the real pcscd, its vpcd driver and the virtual token, run as a
// program the way administrators' scripts and terminals run it. Runs inside
// scripts/pcsc-world.sh; the token is served in-process, so each test sees what reached it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/card.h"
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
// What a change of the administrator key adds: the new key's check value, here that of the
// password "Qwerty-12345678!" (OpenSSL's DES-EDE of 8 zero bytes under it).
constexpr char kQwertyKeyCheck[] = "Контрольное значение ключа: 10130E\n";
// This tool's own words after a wrong or blocked secret.
constexpr char kWrongUserPin[] = "Неправильный ПИН Пользователя. Осталось попыток: ";
constexpr char kWrongAdmin[] = "Неправильный пароль Администратора. Осталось попыток: ";
constexpr char kUserPinBlocked[] =
    "ПИН Пользователя заблокирован. Его разблокирует Администратор своим паролем: "
    "tirva-token unblock (с --new-pin — задав новый ПИН).";
constexpr char kAdminBlocked[] =
    "Пароль Администратора заблокирован. Разблокировать его эта программа не может: "
    "обратитесь к тем, кто выдал токен.";
constexpr char kNoToken[] = "В считывателе нет токена";
constexpr char kInUse[] =
    "Токен занят другой программой: закройте её и повторите (на токен ничего не отправлено). "
    "Если эту программу запустили не вы, завершить её может администратор компьютера.";
constexpr char kNoReader[] = "Считыватель токена не найден";
constexpr char kSecretArgument[] = "ПИН и пароли не принимаются в командной строке";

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

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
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

// The suite's token taken out of its reader for as long as this lives, then put back.
class TokenTakenOut {
public:
    TokenTakenOut() {
        Token::bridge->Stop();
        out_ = e2e::WaitForCard(kReader, false, 10s);
    }
    ~TokenTakenOut() {
        EXPECT_TRUE(Token::bridge->Start(10s) && e2e::WaitForCard(kReader, true, 10s))
            << "the token did not come back";
    }
    bool out() const { return out_; }

private:
    bool out_ = false;
};

// A second virtual token, in vpcd's second reader, for as long as this lives.
class SecondToken {
public:
    SecondToken() : bridge_(sim::Applet(sim::Protocol::T1), sim::kVpcdPort + 1) {
        bridge_.With([](sim::Applet& applet) {
            applet.state().serial = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09};
        });
        in_ = bridge_.Start(10s) && e2e::WaitForCard(e2e::kReader1, true, 10s);
    }
    ~SecondToken() {
        bridge_.Stop();
        EXPECT_TRUE(e2e::WaitForCard(e2e::kReader1, false, 10s)) << "the second token stayed";
    }
    bool in() const { return in_; }

private:
    sim::VpcdBridge bridge_;
    bool in_ = false;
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

    // Answers the two prompts for a new PIN with `pin`.
    static ::testing::AssertionResult TypeNewPin(clitest::Terminal& terminal, const char* pin) {
        for (const char* prompt : {"Новый ПИН: ", "Повторите новый ПИН: "}) {
            if (!terminal.WaitFor(prompt)) {
                return ::testing::AssertionFailure()
                       << "no \"" << prompt << "\": " << terminal.screen();
            }
            terminal.Type(pin);
        }
        return ::testing::AssertionSuccess();
    }

    static sim::TokenState State() {
        return Token::bridge->With([](sim::Applet& applet) { return applet.state(); });
    }
    static std::size_t CommandsReceived() {
        return Token::bridge->With([](sim::Applet& applet) { return applet.log().size(); });
    }

    // tirva-token on the token's reader, secrets from `input`.
    static Finished OnToken(std::vector<std::string> args, const std::string& input = {}) {
        return OnTokenWith(std::move(args), input, {});
    }
    static Finished OnTokenWith(std::vector<std::string> args, const std::string& input,
                                const clitest::Streams& streams) {
        args.insert(args.begin(), {"--reader", kReader});
        return clitest::Run(kProgram, args, input, streams);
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

// The token answers 6983 instead of a count: no tries are left, and that is exit 12.
TEST_F(CliTest, TheTriesOfABlockedSecretSayItIsBlocked) {
    struct Case {
        const char* which;
        std::string text;
    };
    const Case cases[] = {
        {"user", std::string("Попыток предъявления ПИН Пользователя: 0. ") + kUserPinBlocked},
        {"admin", std::string("Попыток предъявления пароля Администратора: 0. ") + kAdminBlocked},
    };
    Token::bridge->With([](sim::Applet& applet) {
        applet.state().userTries = 0;
        applet.state().adminTries = 0;
    });
    for (const Case& c : cases) {
        const Finished text = OnToken({"tries", c.which});
        EXPECT_EQ(text.exit, 12) << c.which;
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "tirva-token: " + c.text + "\n");

        const Finished json = OnToken({"tries", c.which, "--json"});
        EXPECT_EQ(json.exit, 12);
        const QJsonObject o = Json(json.out);
        EXPECT_EQ(o["code"].toInt(), 12);
        EXPECT_EQ(Text(o, "name"), "PinBlocked");
        EXPECT_EQ(Text(o, "text"), c.text);
        EXPECT_EQ(o["triesLeft"].toInt(-1), 0);
        EXPECT_TRUE(o["blocked"].toBool(false));
        EXPECT_FALSE(o.contains("count"));
    }
    // With tries left, --json gives them as triesLeft too, and nothing is blocked.
    Token::bridge->With([](sim::Applet& applet) { applet.state().userTries = 2; });
    const QJsonObject o = Json(OnToken({"tries", "user", "--json"}).out);
    EXPECT_EQ(o["triesLeft"].toInt(-1), 2);
    EXPECT_FALSE(o.contains("blocked"));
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
        {{"-r", "Virtual PCD 00 00", "serial"}, 0, "Серийный номер: 123456789ABCDE"},
        {{"-rVirtual PCD 00 00", "serial"}, 0, "Серийный номер: 123456789ABCDE"},
        {{"--reader", "Virtual", "serial"}, kUsage, "Virtual PCD 00 01"},
        {{"--reader", "Nowhere", "serial"}, 7, kNoReader},
        // The second reader is empty: named, it is worked on, and the card's absence said.
        {{"-r", "Virtual PCD 00 01", "serial"}, 1, "Ошибка выполнения команды"},
    };
    for (const Case& c : cases) {
        const Finished run = clitest::Run(kProgram, c.args);
        EXPECT_EQ(run.exit, c.exit) << c.args.front();
        EXPECT_THAT(c.exit == 0 ? run.out : run.err, HasSubstr(c.said)) << c.args.front();
    }
}

// Without --reader: the one reader that holds a card (vpcd's second reader stays empty).
TEST_F(CliTest, ChoosesTheOnlyReaderThatHoldsACard) {
    const Finished serial = clitest::Run(kProgram, {"serial"});
    EXPECT_EQ(serial.exit, 0) << serial.err;
    EXPECT_EQ(serial.out, "Серийный номер: 123456789ABCDE\n");

    const Finished change =
        clitest::Run(kProgram, {"--stdin", "--json", "change-pin"}, kFactoryPin + "\n4321\n");
    EXPECT_EQ(change.exit, 0) << change.err;
    EXPECT_EQ(Text(Json(change.out), "reader"), kReader);
    EXPECT_EQ(State().userPin, Padded({'4', '3', '2', '1'}));
}

TEST_F(CliTest, WithATokenInEachReaderNamesThemAndAsksForOne) {
    SecondToken second;
    ASSERT_TRUE(second.in()) << "pcscd did not see the second token";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serial"}, {"--stdin", "change-pin"}}) {
        const Finished run = clitest::Run(kProgram, args, kFactoryPin + "\n4321\n");
        EXPECT_EQ(run.exit, kUsage) << args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(
            run.err,
            HasSubstr("токен есть в нескольких считывателях; укажите один из них с --reader:\n  " +
                      e2e::kReader0 + "\n  " + e2e::kReader1 + "\n"));
    }
    EXPECT_EQ(CommandsReceived(), 0u);
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));

    const Finished named = clitest::Run(kProgram, {"-r", e2e::kReader1, "serial"});
    EXPECT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(named.out, "Серийный номер: 0F0E0D0C0B0A09\n");

    // --all: both tokens, and the exit status of the first that failed.
    Token::bridge->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    const Finished all = clitest::Run(kProgram, {"--all", "tries", "user"});
    EXPECT_EQ(all.exit, 12);
    EXPECT_EQ(Lines(all.out),
              (std::vector<std::string>{
                  e2e::kReader0 + "\tПопыток предъявления ПИН Пользователя: 0. " + kUserPinBlocked,
                  e2e::kReader1 + "\tПопыток предъявления ПИН Пользователя: 3"}));
}

TEST_F(CliTest, WithNoTokenListsTheReadersAndDoesNothing) {
    TokenTakenOut out;
    ASSERT_TRUE(out.out()) << "pcscd still sees the token";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serial"}, {"tries", "admin"}, {"--stdin", "unblock"}}) {
        const Finished run = clitest::Run(kProgram, args, kFactoryAdmin + "\n");
        EXPECT_EQ(run.exit, kUsage) << args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err,
                    HasSubstr("ни в одном считывателе нет токена; вставьте токен или укажите его "
                              "считыватель с --reader. Считыватели:\n  " +
                              e2e::kReader0 + "\n  " + e2e::kReader1 + "\n"));
    }
    // --all with no card anywhere: each reader said to hold none, and nothing failed.
    const Finished all = clitest::Run(kProgram, {"--all", "serial"});
    EXPECT_EQ(all.exit, 0) << all.err;
    EXPECT_EQ(Lines(all.out), (std::vector<std::string>{e2e::kReader0 + "\t" + kNoToken,
                                                        e2e::kReader1 + "\t" + kNoToken}));
}

TEST_F(CliTest, AllListsAReaderWithoutACardAndTakesItsStatusFromTheOthers) {
    const Finished text = clitest::Run(kProgram, {"--all", "tries", "admin"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(Lines(text.out),
              (std::vector<std::string>{
                  e2e::kReader0 + "\tПопыток предъявления пароля Администратора: 10",
                  e2e::kReader1 + "\t" + kNoToken}));

    const Finished json = clitest::Run(kProgram, {"--all", "--json", "serial"});
    EXPECT_EQ(json.exit, 0) << json.err;
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    const QJsonObject first = Json(lines[0]);
    const QJsonObject second = Json(lines[1]);
    EXPECT_EQ(Text(first, "reader"), e2e::kReader0);
    EXPECT_EQ(Text(first, "serial"), "123456789ABCDE");
    EXPECT_EQ(first["code"].toInt(-1), 0);
    EXPECT_EQ(Text(second, "reader"), e2e::kReader1);
    EXPECT_FALSE(second["token"].toBool(true));
    EXPECT_EQ(Text(second, "text"), kNoToken);
    EXPECT_FALSE(second.contains("code")) << "no operation ran there";
    EXPECT_FALSE(second.contains("serial"));

    // The token's failure is the run's.
    Token::bridge->With([](sim::Applet& applet) { applet.state().adminTries = 0; });
    EXPECT_EQ(clitest::Run(kProgram, {"--all", "tries", "admin"}).exit, 12);
}

// ---- status --------------------------------------------------------------------------------

// The serial number and both counters from one run; the token sees the selection, the serial
// number (fetched under T=0) and the two queries, nothing else.
TEST_F(CliTest, StatusReadsTheSerialNumberAndBothCounters) {
    Token::bridge->With([](sim::Applet& applet) { applet.state().adminTries = 0; });
    const Finished text = OnToken({"status"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, std::string("Серийный номер: 123456789ABCDE\n"
                                    "Попыток предъявления ПИН Пользователя: 3\n"
                                    "Попыток предъявления пароля Администратора: 0. ") +
                            kAdminBlocked + "\n");
    EXPECT_EQ(text.err, "");
    const auto log = Token::bridge->With([](sim::Applet& applet) { return applet.log(); });
    EXPECT_EQ(log, (std::vector<sim::Header>{{0x00, 0xA4, 0x04, 0x0C},
                                             {0x80, 0xFE, 0x06, 0x00},
                                             {0x00, 0xC0, 0x00, 0x00},
                                             {0x00, 0x20, 0x00, 0x01},
                                             {0x00, 0x20, 0x00, 0x03}}));
    EXPECT_EQ(State().adminTries, 0);
    EXPECT_EQ(State().userTries, 3) << "asking spends no try";
}

// Every reader as CSV, byte for byte: a token whose user PIN is blocked (read, not failed)
// and the empty reader with its name alone.
TEST_F(CliTest, StatusOfAllReadersAsCsv) {
    Token::bridge->With([](sim::Applet& applet) {
        applet.state().userTries = 0;
        applet.state().adminTries = 7;
    });
    const Finished csv = clitest::Run(kProgram, {"--all", "status", "--csv"});
    EXPECT_EQ(csv.exit, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    EXPECT_EQ(csv.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Virtual PCD 00 00,123456789ABCDE,0,true,7,false,0\r\n"
              "Virtual PCD 00 01,,,,,,\r\n");

    // Both readers holding a token; without --all the one named gets the header and its row.
    SecondToken second;
    ASSERT_TRUE(second.in()) << "pcscd did not see the second token";
    EXPECT_EQ(clitest::Run(kProgram, {"--all", "--csv", "status"}).out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Virtual PCD 00 00,123456789ABCDE,0,true,7,false,0\r\n"
              "Virtual PCD 00 01,0F0E0D0C0B0A09,3,false,10,false,0\r\n");
    const Finished one = clitest::Run(kProgram, {"--csv", "-r", e2e::kReader1, "status"});
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Virtual PCD 00 01,0F0E0D0C0B0A09,3,false,10,false,0\r\n");
}

TEST_F(CliTest, StatusOfAllReadersAsJsonAndText) {
    Token::bridge->With([](sim::Applet& applet) { applet.state().userTries = 0; });
    const Finished json = clitest::Run(kProgram, {"--all", "--json", "status"});
    EXPECT_EQ(json.exit, 0) << json.err;
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    const QJsonObject token = Json(lines[0]);
    EXPECT_EQ(Text(token, "reader"), kReader);
    EXPECT_EQ(token["code"].toInt(-1), 0);
    EXPECT_EQ(Text(token, "name"), "Ok");
    EXPECT_EQ(Text(token, "serial"), "123456789ABCDE");
    EXPECT_EQ(token["userTries"].toInt(-1), 0);
    EXPECT_TRUE(token["userBlocked"].toBool(false));
    EXPECT_EQ(token["adminTries"].toInt(-1), 10);
    EXPECT_FALSE(token["adminBlocked"].toBool(true));
    EXPECT_EQ(Text(token, "text"), std::string("Серийный номер: 123456789ABCDE\n"
                                               "Попыток предъявления ПИН Пользователя: 0. ") +
                                       kUserPinBlocked +
                                       "\nПопыток предъявления пароля Администратора: 10");
    const QJsonObject empty = Json(lines[1]);
    EXPECT_EQ(Text(empty, "reader"), e2e::kReader1);
    EXPECT_FALSE(empty["token"].toBool(true));
    EXPECT_EQ(Text(empty, "text"), kNoToken);
    EXPECT_FALSE(empty.contains("code"));
    EXPECT_FALSE(empty.contains("userTries"));

    // Text: a block per reader, its name before the first line and a tab before the others.
    const Finished text = clitest::Run(kProgram, {"--all", "status"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, kReader +
                            "\tСерийный номер: 123456789ABCDE\n"
                            "\tПопыток предъявления ПИН Пользователя: 0. " +
                            kUserPinBlocked +
                            "\n\tПопыток предъявления пароля Администратора: 10\n" + e2e::kReader1 +
                            "\t" + kNoToken + "\n");
}

// A reading that fails is the run's failure, with its code in the row and nothing claimed.
TEST_F(CliTest, AStatusReadingThatFailsGivesItsCode) {
    Token::bridge->With([](sim::Applet& applet) {
        applet.faults().forcedStatus = std::pair<std::uint8_t, std::uint16_t>{0x20, 0x6A88};
    });
    const Finished csv = clitest::Run(kProgram, {"--all", "--csv", "status"});
    EXPECT_EQ(csv.exit, 5);
    EXPECT_EQ(csv.out,
              "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n"
              "Virtual PCD 00 00,,,,,,5\r\n"
              "Virtual PCD 00 01,,,,,,\r\n");
    const Finished json = OnToken({"--json", "status"});
    EXPECT_EQ(json.exit, 5);
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(Text(o, "name"), "StatusWordError");
    EXPECT_FALSE(o.contains("serial"));
    EXPECT_FALSE(o.contains("userTries"));
    const Finished text = OnToken({"status"});
    EXPECT_EQ(text.exit, 5);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr("6A88"));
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
    const Finished text = OnToken({"--stdin", "change-pin"}, wrong);
    EXPECT_EQ(text.exit, 11);
    EXPECT_EQ(text.err, std::string("tirva-token: ") + kWrongUserPin + "2.\n");
    for (int left : {1, 0}) {
        const Finished run = OnToken({"--stdin", "--json", "change-pin"}, wrong);
        EXPECT_EQ(run.exit, 11);
        const QJsonObject o = Json(run.out);
        EXPECT_EQ(o["code"].toInt(), 11);
        EXPECT_EQ(Text(o, "name"), "WrongPin");
        EXPECT_EQ(o["triesLeft"].toInt(-1), left);
        EXPECT_EQ(State().userTries, left);
        if (left > 0) {
            EXPECT_EQ(Text(o, "text"), kWrongUserPin + std::to_string(left) + ".");
            EXPECT_FALSE(o.contains("blocked"));
        } else {
            // The last try: wrong, and now blocked.
            EXPECT_EQ(Text(o, "text"), std::string(kWrongUserPin) + "0. " + kUserPinBlocked);
            EXPECT_TRUE(o["blocked"].toBool(false));
        }
    }
    const Finished blocked = OnToken({"--stdin", "change-pin"}, kFactoryPin + "\n1111\n");
    EXPECT_EQ(blocked.exit, 12);
    EXPECT_EQ(blocked.err, std::string("tirva-token: ") + kUserPinBlocked + "\n");
    const QJsonObject json =
        Json(OnToken({"--stdin", "--json", "change-pin"}, kFactoryPin + "\n1111\n").out);
    EXPECT_EQ(json["code"].toInt(), 12);
    EXPECT_EQ(json["triesLeft"].toInt(-1), 0);
    EXPECT_TRUE(json["blocked"].toBool(false));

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

TEST_F(CliTest, AWrongAdministratorPasswordIsNamedWithTheTriesLeft) {
    const Finished run = OnToken({"--stdin", "unblock"}, "FEDCBA9876543210\n");
    EXPECT_EQ(run.exit, 11);
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kWrongAdmin + "9.\n");
    EXPECT_EQ(State().adminTries, sim::kFactoryAdminTries - 1);

    const Finished json =
        OnToken({"--stdin", "--json", "change-admin"}, "FEDCBA9876543210\nQwerty-12345678!\n");
    EXPECT_EQ(json.exit, 11);
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(Text(o, "text"), std::string(kWrongAdmin) + "8.");
    EXPECT_EQ(o["triesLeft"].toInt(-1), 8);
    EXPECT_EQ(State().adminKey, sim::AdminKey(kFactoryAdmin));
}

TEST_F(CliTest, ABlockedAdministratorPasswordSaysSo) {
    Token::bridge->With([](sim::Applet& applet) {
        applet.state().adminTries = 0;
        applet.state().userTries = 0;
    });
    // Unblocking presents the password, so it is the password that is said to be blocked.
    const Finished run = OnToken({"--stdin", "unblock"}, kFactoryAdmin + "\n");
    EXPECT_EQ(run.exit, 12);
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kAdminBlocked + "\n");
    const QJsonObject o = Json(
        OnToken({"--stdin", "--json", "change-admin"}, kFactoryAdmin + "\nQwerty-12345678!\n").out);
    EXPECT_EQ(o["code"].toInt(), 12);
    EXPECT_EQ(Text(o, "text"), kAdminBlocked);
    EXPECT_TRUE(o["blocked"].toBool(false));
    EXPECT_EQ(State().userTries, 0);
}

TEST_F(CliTest, ChangesTheAdministratorPassword) {
    const std::string fresh = "Qwerty-12345678!";
    const Finished run = OnToken({"--stdin", "change-admin"}, kFactoryAdmin + "\n" + fresh + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kAdminChanged) + "\n" + kQwertyKeyCheck);
    EXPECT_EQ(State().adminKey, sim::AdminKey(fresh));
    EXPECT_EQ(OnToken({"--stdin", "unblock"}, kFactoryAdmin + "\n").exit, 11);
    EXPECT_EQ(OnToken({"--stdin", "unblock"}, fresh + "\n").exit, 0);
}

// ---- Outcomes the result code alone would misstate -----------------------------------------

// Serves the suite's token again after it dropped its link (pcscd saw it pulled out). pcscd
// reports the reader empty most of a second before it powers the vanished card down, and a
// token back within that time gets the power-off and stays mute: so a pause, and another try.
bool PutTheTokenBack() {
    e2e::WaitForCard(kReader, false, 10s);
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(1s);
        if (!Token::bridge->Start(10s)) return false;
        if (e2e::WaitForCard(kReader, true, 3s)) return true;
        Token::bridge->Stop();
        e2e::WaitForCard(kReader, false, 10s);
    }
    return false;
}

constexpr int kMayHaveChanged = 13;
constexpr char kCheckUserPin[] =
    "Прежде чем вводить прежний ПИН, попробуйте новый или узнайте число попыток: tirva-token "
    "tries user (в окне — «Статус»).";

// The token carries a change out and is pulled out before its answer goes back: the tool
// cannot know whether the change was made, says so, and exits 13.
TEST_F(CliTest, ATokenPulledOutAfterAChangeWasSentMayHaveChanged) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::uint8_t ins;  // the command after which the token vanishes
        std::string text;
        bool unblocked;
        std::function<bool(const sim::TokenState&)> changed;  // the change was carried out
    };
    const std::string fresh = "Qwerty-12345678!";
    const Case cases[] = {
        {"change-pin",
         {"change-pin"},
         kFactoryPin + "\n4321\n",
         0x24,
         std::string("Ответ на смену ПИН не получен (Ошибка выполнения команды): ПИН "
                     "Пользователя мог измениться. ") +
             kCheckUserPin,
         false,
         [](const sim::TokenState& t) { return t.userPin == sim::PaddedPin("4321"); }},
        {"unblock",
         {"unblock"},
         kFactoryAdmin + "\n",
         0x2C,
         "Ответ на разблокирование не получен (Ошибка выполнения команды): ПИН мог быть "
         "разблокирован. Число попыток покажет tirva-token tries user (в окне — «Статус»).",
         false,
         [](const sim::TokenState& t) { return t.userTries == sim::kFactoryUserTries; }},
        {"unblock --new-pin",
         {"unblock", "--new-pin"},
         kFactoryAdmin + "\n5678\n",
         0x24,
         std::string("ПИН разблокирован, но новый ПИН мог быть установлен: ответ не получен "
                     "(Ошибка выполнения команды). ") +
             kCheckUserPin,
         true,
         [](const sim::TokenState& t) {
             return t.userTries == sim::kFactoryUserTries && t.userPin == sim::PaddedPin("5678");
         }},
        {"change-admin",
         {"change-admin"},
         kFactoryAdmin + "\n" + fresh + "\n",
         0x24,
         "Ответ на смену пароля Администратора не получен (Ошибка выполнения команды): пароль "
         "мог измениться. Прежде чем вводить прежний пароль, попробуйте новый или узнайте число "
         "попыток: tirva-token tries admin (в окне — «Статус»).",
         false,
         [fresh](const sim::TokenState& t) { return t.adminKey == sim::AdminKey(fresh); }},
    };
    for (const Case& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? ", JSON" : ", text"));
            Token::bridge->With([&](sim::Applet& applet) {
                applet.state() = sim::TokenState{};
                applet.state().userTries = 1;
                applet.faults().dropAfterIns = c.ins;
            });
            std::vector<std::string> args = {"--stdin"};
            if (json) args.push_back("--json");
            args.insert(args.end(), c.args.begin(), c.args.end());

            const Finished run = OnToken(args, c.input);

            EXPECT_EQ(run.exit, kMayHaveChanged) << run.err;
            EXPECT_TRUE(c.changed(State())) << "the token did not carry the change out";
            if (json) {
                const QJsonObject o = Json(run.out);
                EXPECT_EQ(o["code"].toInt(), 1) << "the failure seen";
                EXPECT_EQ(Text(o, "name"), "CommandFailed");
                EXPECT_TRUE(o["mayHaveChanged"].toBool(false));
                EXPECT_EQ(o["unblocked"].toBool(false), c.unblocked);
                EXPECT_EQ(Text(o, "text"), c.text);
            } else {
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err, "tirva-token: " + c.text + "\n");
            }
            Token::bridge->With([](sim::Applet& applet) { applet.faults() = {}; });
            ASSERT_TRUE(PutTheTokenBack()) << "the token did not come back";
        }
    }
}

// Pulled out before a change was sent: nothing changed, and the result says so as it is.
TEST_F(CliTest, ATokenPulledOutBeforeAnyChangeIsAPlainFailure) {
    Token::bridge->With([](sim::Applet& applet) { applet.faults().dropOnIns = 0x20; });
    const Finished run = OnToken({"--stdin", "--json", "change-pin"}, kFactoryPin + "\n4321\n");
    EXPECT_EQ(run.exit, 1) << run.err;
    const QJsonObject o = Json(run.out);
    EXPECT_EQ(Text(o, "text"), "Ошибка выполнения команды");
    EXPECT_FALSE(o.contains("mayHaveChanged"));
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
    Token::bridge->With([](sim::Applet& applet) { applet.faults() = {}; });
    ASSERT_TRUE(PutTheTokenBack()) << "the token did not come back";
}

// The reset went through and the new PIN was refused: the PIN is unblocked and the old one
// stands, which is what the user must hear, lest the PIN be unblocked again for nothing.
TEST_F(CliTest, AnUnblockWhoseNewPinIsRefusedSaysThePinIsUnblocked) {
    const std::string text =
        "ПИН разблокирован, новый не установлен (Ошибка SW команды: 6A80): действует прежний "
        "ПИН.";
    for (const bool json : {false, true}) {
        Token::bridge->With([](sim::Applet& applet) {
            applet.state().userTries = 0;
            applet.faults().forcedStatus = {{0x24, 0x6A80}};
        });
        std::vector<std::string> args = {"--stdin", "unblock", "--new-pin"};
        if (json) args.insert(args.begin(), "--json");
        const Finished run = OnToken(args, kFactoryAdmin + "\n5678\n");
        EXPECT_EQ(run.exit, 5) << run.err;
        if (json) {
            const QJsonObject o = Json(run.out);
            EXPECT_EQ(o["code"].toInt(), 5);
            EXPECT_EQ(Text(o, "name"), "StatusWordError");
            EXPECT_TRUE(o["unblocked"].toBool(false));
            EXPECT_FALSE(o.contains("mayHaveChanged"));
            EXPECT_EQ(Text(o, "text"), text);
        } else {
            EXPECT_EQ(run.err, "tirva-token: " + text + "\n");
        }
        EXPECT_EQ(State().userTries, sim::kFactoryUserTries);
        EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
    }
}

// Another program's connection to the token, shared or exclusive, for as long as this lives.
class OtherConnection {
public:
    explicit OtherConnection(DWORD share) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) !=
            SCARD_S_SUCCESS) {
            return;
        }
        DWORD protocol = 0;
        connected_ =
            SCardConnect(context_, kReader.c_str(), share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &card_, &protocol) == SCARD_S_SUCCESS;
    }
    ~OtherConnection() {
        if (connected_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_ != 0) SCardReleaseContext(context_);
    }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;
    bool connected() const { return connected_; }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    bool connected_ = false;
};

// Another program keeps the token open: the secret commands give up after two seconds, say
// why, and send nothing; serial still works beside it.
TEST_F(CliTest, ATokenKeptOpenByAnotherProgramIsSaidToBeInUse) {
    const OtherConnection other(SCARD_SHARE_SHARED);
    ASSERT_TRUE(other.connected());
    const Finished run = OnToken({"--stdin", "change-pin"}, kFactoryPin + "\n4321\n");
    EXPECT_EQ(run.exit, 14);
    EXPECT_EQ(run.err, "tirva-token: " + std::string(kInUse) + "\n");
    const Finished json = OnToken({"--stdin", "--json", "unblock"}, kFactoryAdmin + "\n");
    EXPECT_EQ(json.exit, 14);
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(o["code"].toInt(), 14);
    EXPECT_EQ(Text(o, "name"), "InUse");
    EXPECT_TRUE(o["inUse"].toBool(false));
    EXPECT_EQ(Text(o, "text"), kInUse);
    EXPECT_EQ(CommandsReceived(), 0u);
    EXPECT_EQ(OnToken({"serial"}).exit, 0);
}

// A token another program has to itself (a secret operation, a helpdesk unblock waiting for
// its answer) is in use for the read-only commands too: the same code, name and text in each
// form of output, not a failed command.
TEST_F(CliTest, ATokenHeldExclusivelyIsInUseForTheReadingsToo) {
    const OtherConnection other(SCARD_SHARE_EXCLUSIVE);
    ASSERT_TRUE(other.connected());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serial"}, {"tries", "user"}, {"status"}}) {
        const Finished run = OnToken(args);
        EXPECT_EQ(run.exit, 14) << args.front() << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(kInUse)) << args.front();
        EXPECT_EQ(run.out, "") << args.front();
    }
    const Finished json = OnToken({"--json", "tries", "admin"});
    EXPECT_EQ(json.exit, 14);
    const QJsonObject o = Json(json.out);
    EXPECT_EQ(o["code"].toInt(), 14);
    EXPECT_EQ(Text(o, "name"), "InUse");
    EXPECT_TRUE(o["inUse"].toBool(false));
    EXPECT_EQ(Text(o, "text"), kInUse);

    // The whole fleet's reading: the held token's row tells 14, and so does the exit status.
    const Finished csv = clitest::Run(kProgram, {"status", "--all", "--csv"});
    EXPECT_EQ(csv.exit, 14) << csv.err;
    EXPECT_THAT(csv.out, HasSubstr(kReader + ",,,,,,14\r\n"));
    const Finished all = clitest::Run(kProgram, {"--json", "status", "--all"});
    EXPECT_EQ(all.exit, 14) << all.err;
    EXPECT_THAT(all.out, HasSubstr("\"code\":14,"));
    EXPECT_THAT(all.out, HasSubstr("\"inUse\":true"));
    EXPECT_EQ(CommandsReceived(), 0u);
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
        {"change-pin", "12345678\n", "стандартный ввод закончился"},
        {"unblock", "", "стандартный ввод закончился"},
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
        {"status", "87654321"},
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
        {"--csv", "serial"},
        {"--csv", "--json", "status"},
        {"--all", "--csv", "tries", "admin"},
    };
    for (const auto& args : cases) {
        const Finished run = clitest::Run(kProgram, args);
        EXPECT_EQ(run.exit, kUsage) << (args.empty() ? "" : args.front());
        EXPECT_THAT(run.err, HasSubstr("usage: tirva-token"));
        EXPECT_THAT(run.err, Not(HasSubstr("12345678")));
    }
    // No terminal to ask on, and no --stdin: nothing is asked and nothing sent.
    const Finished noTerminal = OnToken({"change-pin"}, kFactoryPin + "\n1111\n");
    EXPECT_EQ(noTerminal.exit, kUsage);
    EXPECT_THAT(noTerminal.err, HasSubstr("--stdin"));
    EXPECT_EQ(CommandsReceived(), 0u);
}

// -h and -V are --help and --version; the help has one entry per option, the parser's.
TEST_F(CliTest, ShortOptionsAndOneHelpEntryPerOption) {
    const Finished help = clitest::Run(kProgram, {"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_THAT(help.out, HasSubstr("change-admin"));
    const Finished h = clitest::Run(kProgram, {"-h"});
    EXPECT_EQ(h.exit, 0);
    EXPECT_EQ(h.out, help.out);
    const std::pair<const char*, const char*> entries[] = {
        {"-r, --reader NAME ", "--reader"},
        {"--all ", "--all"},
        {"--stdin ", "--stdin"},
        {"--json ", "--json"},
        {"--csv ", "--csv"},
        {"--trace ", "--trace"},
        {"--new-pin ", "--new-pin"},
        {"--remote ", "--remote"},
        {"--master ", "--master"},
        {"--current-master ", "--current-master"},
        {"--serial SERIAL ", "--serial"},
        {"--master-check XXXXXX ", "--master-check"},
        {"--current-master-check XXXXXX ", "--current-master-check"},
        {"--reason TEXT ", "--reason"},
        {"--wait MINUTES ", "--wait"},
        {"-h, --help ", "--help"},
        {"-V, --version ", "--version"},
    };
    for (const auto& [entry, option] : entries) {
        std::size_t lines = 0;
        for (const std::string& line : Lines(help.out)) {
            // The entry's spellings, before the description: "-h, --help", "--wait MINUTES".
            const std::string spelled = line.substr(0, line.find("  ", 2)) + ',';
            const std::string name = option;
            if (line.rfind("  -", 0) == 0 && (spelled.find(name + ' ') != std::string::npos ||
                                              spelled.find(name + ',') != std::string::npos)) {
                ++lines;
                EXPECT_EQ(line.rfind(std::string("  ") + entry, 0), 0u) << line;
            }
        }
        EXPECT_EQ(lines, 1u) << option;
    }
    for (const auto& line : Lines(help.out)) EXPECT_LE(QString::fromStdString(line).size(), 79);

    const Finished version = clitest::Run(kProgram, {"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_THAT(version.out,
                ::testing::MatchesRegex("tirva-token [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"));
    const Finished v = clitest::Run(kProgram, {"-V"});
    EXPECT_EQ(v.exit, 0);
    EXPECT_EQ(v.out, version.out);

    const Finished unknown = clitest::Run(kProgram, {"-v", "serial"});
    EXPECT_EQ(unknown.exit, kUsage);
    EXPECT_THAT(
        unknown.err,
        HasSubstr(
            "неизвестный параметр; параметры: --reader, --all, --stdin, --json, --csv, --trace, "
            "--new-pin, --remote, --master, --current-master, --serial, --master-check, "
            "--current-master-check, --master-uri, --current-master-uri, --pkcs11-module, "
            "--expect-kcv, --reason, --wait, --help, --version"));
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

std::string Hex(std::uint8_t b) { return FormatHex({&b, 1}); }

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
    // Under T=0 the challenge comes by GET RESPONSE, which the trace shows as an exchange;
    // the challenge itself only by its length: with the proof that answers it, it would let
    // the password be guessed offline.
    EXPECT_THAT(run.err, HasSubstr("> 00 84 00 00 08\n< 61 08\n> 00 C0 00 00 08\n"
                                   "< [8 bytes hidden] 90 00\n"));
    for (std::uint8_t b : challenge) EXPECT_EQ(BytesShown(run.err).count(Hex(b)), 0u) << Hex(b);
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

// ---- Hostile input and lost output --------------------------------------------------------

constexpr char kControl[] = "управляющие символы";
constexpr char kTooLong[] = "строка слишком длинная";
constexpr char kNotWritten[] = "результат не удалось вывести";
constexpr int kOutputLost = 74;

// What the token holds, by bytes: a secret command that was refused left it untouched.
void ExpectUntouched(const sim::TokenState& state) {
    EXPECT_EQ(state.userPin, sim::PaddedPin(kFactoryPin));
    EXPECT_EQ(state.userTries, sim::TokenState{}.userTries);
    EXPECT_EQ(state.adminTries, sim::TokenState{}.adminTries);
}

TEST_F(CliTest, RefusesControlCharactersInSecretsAndSendsNothing) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"an all-NUL new PIN", {"change-pin"}, kFactoryPin + "\n\0\0\0\0\n"s},
        {"a NUL after the PIN", {"change-pin"}, "12345678\0\nzxcv\n"s},
        {"a NUL inside",
         {"change-pin"},
         "12\0"
         "345678\nzxcv\n"s},
        {"a tab", {"change-pin"}, kFactoryPin + "\nzx\tcv\n"},
        {"an escape", {"change-admin"}, kFactoryAdmin + "\n0123456789ABCD\x1b[\n"},
        {"a lone carriage return", {"change-pin"}, kFactoryPin + "\nzx\rcv\n"},
        {"DEL", {"change-pin"}, kFactoryPin + "\nzxc\x7f\n"},
        {"a C1 control in UTF-8",
         {"unblock", "--new-pin"},
         kFactoryAdmin + "\n12\xC2\x85"
                         "4\n"},
        // What the window refuses too: Windows-1251 would carry it as the byte 0x98.
        {"U+0098",
         {"change-pin"},
         kFactoryPin + "\nzx\xC2\x98"
                       "cv\n"},
        {"two CRs before the LF", {"change-pin"}, kFactoryPin + "\nzxcv\r\r\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--stdin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished run = OnToken(args, c.input);
        EXPECT_EQ(run.exit, kRefused) << c.what << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(kControl)) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
    }
    EXPECT_EQ(CommandsReceived(), 0u) << "a refused secret is never sent";
    ExpectUntouched(State());
}

TEST_F(CliTest, RefusesAControlCharacterTypedAtTheTerminal) {
    // Refused, and asked again, as any refused entry on a terminal; the third ends the run.
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
        terminal.Type("1234\t5678");
    }
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, kRefused);
    EXPECT_THAT(run.err, HasSubstr(kControl));
    EXPECT_EQ(CommandsReceived(), 0u);
}

// A file of `size` bytes of '1' and a final end of line, open for reading at its start.
int LongLineFile(std::size_t size) {
    char name[] = "/tmp/tirva-long-line.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return -1;
    unlink(name);
    const std::string chunk(1 << 16, '1');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return -1;
        left -= n;
    }
    if (write(fd, "\n", 1) != 1) return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

TEST_F(CliTest, GivesUpATooLongLineWithoutReadingItToTheEnd) {
    // The descriptor's offset, shared with the child, tells how much of the line was read.
    constexpr std::size_t kTenMegabytes = 10 << 20;
    const int fd = LongLineFile(kTenMegabytes);
    ASSERT_GE(fd, 0);
    clitest::Streams streams;
    streams.in = fd;
    const Finished run =
        clitest::Run(kProgram, {"--reader", kReader, "--stdin", "change-pin"}, {}, streams);
    const off_t consumed = lseek(fd, 0, SEEK_CUR);
    close(fd);
    EXPECT_EQ(run.exit, kRefused) << run.err;
    EXPECT_THAT(run.err, HasSubstr(kTooLong));
    EXPECT_GT(consumed, 1024) << "the limit is 1024 bytes";
    EXPECT_LT(consumed, 64 * 1024) << "read on after the limit";
    EXPECT_EQ(CommandsReceived(), 0u);
}

TEST_F(CliTest, AnEndlessInputIsRefusedRatherThanReadForever) {
    // Without a limit on the line this never ends, and the harness kills it (exit -1).
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    clitest::Streams streams;
    streams.in = zero;
    const Finished run =
        clitest::Run(kProgram, {"--reader", kReader, "--stdin", "change-pin"}, {}, streams);
    close(zero);
    EXPECT_EQ(run.exit, kRefused) << run.err;
    EXPECT_EQ(CommandsReceived(), 0u);
}

TEST_F(CliTest, ClosedStandardDescriptorsAreNotTakenByThePcscSocket) {
    // With descriptor 2 closed, the connection to pcscd would take it, and the trace would
    // be written into pcscd, which drops the client.
    clitest::Streams noErr;
    noErr.closeErr = true;
    const Finished serial = OnTokenWith({"--trace", "serial"}, {}, noErr);
    EXPECT_EQ(serial.exit, 0);
    EXPECT_THAT(serial.out, HasSubstr("Серийный номер: "));

    const Finished change =
        OnTokenWith({"--trace", "--stdin", "change-pin"}, kFactoryPin + "\n4321\n", noErr);
    EXPECT_EQ(change.exit, 0);
    EXPECT_EQ(change.out, std::string(kPinChanged) + "\n");
    EXPECT_EQ(State().userPin, Padded({'4', '3', '2', '1'}));

    // Standard input closed: nothing to read the secrets from, said as such.
    clitest::Streams noIn;
    noIn.closeIn = true;
    const Finished closedIn = OnTokenWith({"--stdin", "change-pin"}, {}, noIn);
    EXPECT_EQ(closedIn.exit, kRefused) << closedIn.err;
    EXPECT_THAT(closedIn.err, HasSubstr("стандартный ввод закончился"));
}

// Standard output that takes nothing: a pipe nobody reads, a full device, a closed one.
struct LostOutput {
    const char* what;
    int fd;           // -1: closed
    bool closedPipe;  // `fd` is the write end of a pipe whose read end is closed
};

std::vector<LostOutput> LostOutputs() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    return {{"a broken pipe", ends[1], true},
            {"/dev/full", open("/dev/full", O_WRONLY | O_CLOEXEC), false},
            {"a closed descriptor", -1, false}};
}

TEST_F(CliTest, AResultThatCannotBeWrittenExits74AndSaysSo) {
    for (const LostOutput& lost : LostOutputs()) {
        clitest::Streams streams;
        streams.out = lost.fd;
        streams.closeOut = lost.fd < 0;
        const Finished serial = OnTokenWith({"serial"}, {}, streams);
        EXPECT_FALSE(serial.signaled) << lost.what;
        EXPECT_EQ(serial.exit, kOutputLost) << lost.what << ": " << serial.err;
        EXPECT_THAT(serial.err, HasSubstr(kNotWritten)) << lost.what;

        // The change went through before its result was lost: the status says so, and the
        // message tells the script to look before it retries with the old PIN.
        Token::bridge->With([](sim::Applet& applet) { applet.state() = sim::TokenState{}; });
        const Finished change =
            OnTokenWith({"--stdin", "--json", "change-pin"}, kFactoryPin + "\n4321\n", streams);
        EXPECT_FALSE(change.signaled) << lost.what;
        EXPECT_EQ(change.exit, kOutputLost) << lost.what << ": " << change.err;
        EXPECT_THAT(change.err, HasSubstr("токен мог измениться")) << lost.what;
        EXPECT_EQ(State().userPin, Padded({'4', '3', '2', '1'})) << lost.what;
        if (lost.fd >= 0) close(lost.fd);
    }
}

// Only a try was spent when a wrong PIN's result is lost: the message says the token kept
// its secrets, and gives the result. A change whose answer never came is said to be one.
TEST_F(CliTest, ALostResultSaysWhetherTheTokenMayHaveChanged) {
    for (const LostOutput& lost : LostOutputs()) {
        SCOPED_TRACE(lost.what);
        clitest::Streams streams;
        streams.out = lost.fd;
        streams.closeOut = lost.fd < 0;
        const Finished wrong =
            OnTokenWith({"--stdin", "--json", "change-pin"}, "00000000\n4321\n", streams);
        EXPECT_EQ(wrong.exit, kOutputLost) << wrong.err;
        EXPECT_THAT(wrong.err, HasSubstr(kNotWritten));
        EXPECT_THAT(wrong.err, Not(HasSubstr("мог измениться")));
        EXPECT_THAT(wrong.err, HasSubstr("ПИН и пароль на токене не изменены: "
                                         "Неправильный ПИН Пользователя. Осталось попыток: 2."));
        Token::bridge->With([](sim::Applet& applet) { applet.state() = sim::TokenState{}; });
        if (lost.fd >= 0) close(lost.fd);
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    clitest::Streams broken;
    broken.out = ends[1];
    Token::bridge->With([](sim::Applet& applet) { applet.faults().dropAfterIns = 0x24; });
    const Finished vanished =
        OnTokenWith({"--stdin", "--json", "change-pin"}, kFactoryPin + "\n4321\n", broken);
    close(ends[1]);
    EXPECT_EQ(vanished.exit, kOutputLost) << vanished.err;
    EXPECT_THAT(vanished.err, HasSubstr("токен мог измениться"));
    Token::bridge->With([](sim::Applet& applet) { applet.faults() = {}; });
    ASSERT_TRUE(PutTheTokenBack()) << "the token did not come back";
}

TEST_F(CliTest, JsonAnswersUsageErrorsAndRefusedSecretsWithAnObject) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {{"--json", "--frobnicate", "serial"}, "", kUsage, "UsageError", "неизвестный параметр"},
        {{"--json", "change-pin", "12345678"}, "", kUsage, "UsageError", kSecretArgument},
        {{"tries", "everyone", "--json"},
         "",
         kUsage,
         "UsageError",
         "после tries укажите user или admin"},
        {{"--json", "--stdin", "change-pin"},
         "12345678\n123\n",
         kRefused,
         "SecretRefused",
         "Новый ПИН Пользователя должен быть не менее 4 символов!"},
        {{"--json", "--stdin", "change-pin"},
         std::string("1234\0\n", 6),
         kRefused,
         "SecretRefused",
         kControl},
        {{"--json", "--stdin", "unblock"},
         "",
         kRefused,
         "SecretRefused",
         "стандартный ввод закончился"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--reader", kReader};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished run = clitest::Run(kProgram, args, c.input);
        EXPECT_EQ(run.exit, c.code) << c.text;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        const QJsonObject o = Json(lines.front());
        EXPECT_EQ(o["code"].toInt(), c.code);
        EXPECT_EQ(Text(o, "name"), c.name);
        EXPECT_THAT(Text(o, "text"), HasSubstr(c.text));
        EXPECT_THAT(run.out, Not(HasSubstr("12345678")));
    }
    EXPECT_EQ(CommandsReceived(), 0u);
}

// ---- On a terminal ------------------------------------------------------------------------

TEST_F(CliTest, PromptsOnTheTerminalWithoutEcho) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Type(kFactoryPin);
    ASSERT_TRUE(TypeNewPin(terminal, "zxcv"));
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kPinChanged) + "\n");
    EXPECT_EQ(State().userPin, sim::PaddedPin("zxcv"));
    EXPECT_THAT(terminal.screen(), Not(HasSubstr(kFactoryPin)));
    EXPECT_THAT(terminal.screen(), Not(HasSubstr("zxcv")));
    EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u) << "echo is back on";
}

constexpr char kMismatch[] = "Новый пароль не совпадает в двух строках! Повторите ввод.";

// On a terminal a refused entry is said and asked for again; the third refusal ends the run.
TEST_F(CliTest, ARefusedEntryIsAskedForAgainOnTheTerminal) {
    const std::string fresh = "Qwerty-12345678!";
    clitest::Terminal terminal(kProgram, {"change-admin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий пароль администратора: ")) << terminal.screen();
    terminal.Type("short");
    ASSERT_TRUE(terminal.WaitFor("Необходимо ввести пароль Администратора! Длина 16 символов!"))
        << terminal.screen();
    ASSERT_TRUE(terminal.WaitFor("Текущий пароль администратора: ")) << terminal.screen();
    terminal.Type(kFactoryAdmin);
    ASSERT_TRUE(terminal.WaitFor("Новый пароль: ")) << terminal.screen();
    terminal.Type(fresh);
    ASSERT_TRUE(terminal.WaitFor("Повторите новый пароль: ")) << terminal.screen();
    terminal.Type("qwerty-12345678!");
    ASSERT_TRUE(terminal.WaitFor(kMismatch)) << terminal.screen();
    ASSERT_TRUE(terminal.WaitFor("Новый пароль: ")) << terminal.screen();
    terminal.Type("too short");
    ASSERT_TRUE(terminal.WaitFor("Повторите новый пароль: ")) << terminal.screen();
    terminal.Type("too short");
    ASSERT_TRUE(terminal.WaitFor("Новый пароль Администратора должен быть длиной 16 символов!"))
        << terminal.screen();
    ASSERT_TRUE(terminal.WaitFor("Новый пароль: ")) << terminal.screen();
    terminal.Type(fresh);
    ASSERT_TRUE(terminal.WaitFor("Повторите новый пароль: ")) << terminal.screen();
    terminal.Type(fresh);
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kAdminChanged) + "\n" + kQwertyKeyCheck);
    EXPECT_EQ(State().adminKey, sim::AdminKey(fresh));
    EXPECT_THAT(terminal.screen(), Not(HasSubstr(fresh)));
}

TEST_F(CliTest, AThirdRefusalOnTheTerminalEndsTheRunWithNothingSent) {
    clitest::Terminal terminal(kProgram, {"-r", kReader, "change-pin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Type(kFactoryPin);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(terminal.WaitFor("Новый ПИН: ")) << attempt << terminal.screen();
        terminal.Type("4321");
        ASSERT_TRUE(terminal.WaitFor("Повторите новый ПИН: ")) << attempt << terminal.screen();
        terminal.Type("1234");
        ASSERT_TRUE(terminal.WaitFor("Новый ПИН не совпадает")) << attempt << terminal.screen();
    }
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, kRefused);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Count(terminal.screen(), "Новый ПИН: "), 3u) << "asked three times, not four";
    EXPECT_EQ(CommandsReceived(), 0u);
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
}

// From --stdin nothing is asked again: the first refusal is the end, whatever follows it.
TEST_F(CliTest, FromStandardInputARefusalIsNotAskedAgain) {
    for (const std::string& input :
         {kFactoryPin + "\n123\n4321\n", "123\n" + kFactoryPin + "\n4321\n"}) {
        const Finished run = OnToken({"--stdin", "change-pin"}, input);
        EXPECT_EQ(run.exit, kRefused);
        EXPECT_EQ(run.out, "");
    }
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

TEST_F(CliTest, QuitAtThePromptEndsWithoutACoreAndGivesTheEchoBack) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Type(kFactoryPin);
    ASSERT_TRUE(terminal.WaitFor("Новый ПИН: ")) << terminal.screen();
    terminal.Send("zx\x1c");  // half a new PIN, then Ctrl-\, which the terminal makes SIGQUIT
    const Finished run = terminal.Wait();
    // Not killed by the signal (which would ask for a core), but ended with its status.
    EXPECT_FALSE(run.signaled);
    EXPECT_EQ(run.exit, 128 + SIGQUIT);
    EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u);
    EXPECT_EQ(CommandsReceived(), 0u);
    EXPECT_THAT(terminal.screen(), Not(HasSubstr(kFactoryPin)));
}

// A stop at the prompt (Ctrl-Z) gives the echo back; once the program goes on, the entry is
// asked for afresh, with the echo off again and what was typed before the stop gone. The
// program here leads a process group of its own that no shell waits on, so the kernel lets it
// go on at once rather than stopping it: the same way back to the prompt.
TEST_F(CliTest, AStopAtThePromptAsksAgainOnceTheProgramGoesOn) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    // Half a PIN, then Ctrl-Z, which the terminal makes SIGTSTP after the digits, in order.
    terminal.Send("12\x1a");
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    EXPECT_EQ(terminal.Mode().c_lflag & ECHO, 0u) << "echo is off again at the new prompt";
    terminal.Type(kFactoryPin);
    ASSERT_TRUE(TypeNewPin(terminal, "zxcv"));
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u);
    EXPECT_EQ(Count(terminal.screen(), "Текущий ПИН пользователя: "), 2u) << terminal.screen();
    EXPECT_EQ(State().userPin, sim::PaddedPin("zxcv"));
}

// ---- Another program holding the token ---------------------------------------------------

constexpr char kTokenBusy[] = "Токен занят другой программой. Ожидание...";
constexpr char kWaitInterrupted[] = "ожидание прервано, на токен ничего не отправлено.";

// Another program that holds the token in a transaction of its own for `ms` milliseconds
// (tests/faults/other_client.cpp), ended by its pid at the latest when this goes.
class Holder {
public:
    explicit Holder(int ms) {
        const std::string program = FAULT_OTHER_CLIENT;
        const std::string hold = std::to_string(ms);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), kReader.c_str(), "hold-leave", hold.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // It says "held" once the transaction is its own.
        pollfd fd{out[0], POLLIN, 0};
        std::string said;
        char buffer[64];
        while (said.find("held\n") == std::string::npos && poll(&fd, 1, 10000) > 0) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        held_ = said.find("held\n") != std::string::npos;
    }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// After about two seconds the wait is said, and once the other program lets go, the command
// runs as ever.
TEST_F(CliTest, SaysWhenAnotherProgramHoldsTheTokenAndGoesOnOnceItLetsGo) {
    Holder holder(3500);
    ASSERT_TRUE(holder.held());
    const Finished run = OnToken({"serial"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kTokenBusy +
                           " Ctrl-C — отменить (на токен ещё ничего не отправлено).\n");
    EXPECT_EQ(run.out, "Серийный номер: 123456789ABCDE\n");

    // A token that is free is read without a word of waiting.
    const Finished free = OnToken({"serial"});
    EXPECT_EQ(free.err, "");
}

// Ctrl-C ends the wait, a read's as a change's, and nothing reaches the token.
TEST_F(CliTest, CtrlCEndsTheWaitForAHeldTokenWithNothingSent) {
    for (const char* command : {"serial", "change-pin"}) {
        Holder holder(60000);
        ASSERT_TRUE(holder.held());
        clitest::Terminal terminal(kProgram, {"--reader", kReader, command});
        if (std::string_view(command) == "change-pin") {
            ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
            terminal.Type(kFactoryPin);
            ASSERT_TRUE(TypeNewPin(terminal, "zxcv"));
        }
        ASSERT_TRUE(terminal.WaitFor(kTokenBusy)) << terminal.screen();
        terminal.Send("\x03");  // Ctrl-C
        const Finished run = terminal.Wait();
        EXPECT_EQ(run.exit, 128 + SIGINT) << command;
        EXPECT_THAT(terminal.screen(), HasSubstr(kWaitInterrupted)) << command;
        EXPECT_EQ(CommandsReceived(), 0u) << command;
    }
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin));
}

// ---- Memory for secrets ---------------------------------------------------------------------

constexpr char kUnlocked[] = "Память для ПИН и паролей не закреплена в ОЗУ";

// tirva-token as an ordinary user's process runs it: without CAP_IPC_LOCK (which lets root
// lock any amount), its locked memory bounded by `limit` bytes.
std::pair<std::string, std::vector<std::string>> WithLockLimit(std::size_t limit,
                                                               std::vector<std::string> args) {
    const std::string bound = std::to_string(limit) + ":" + std::to_string(limit);
    std::vector<std::string> all = {"--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock",
                                    "/usr/bin/prlimit", "--memlock=" + bound, kProgram};
    all.insert(all.end(), args.begin(), args.end());
    return {"/usr/bin/setpriv", all};
}

Finished RunWithLockLimit(std::size_t limit, std::vector<std::string> args,
                          const std::string& input = {}) {
    auto [program, all] = WithLockLimit(limit, std::move(args));
    return clitest::Run(program, all, input);
}

// 64 KiB is what Linux lets an ordinary user lock by default: the memory for secrets fits,
// and nothing is said. With less, only a run that reads a secret warns, before it reads it.
TEST_F(CliTest, WarnsOfUnlockedMemoryOnlyRightBeforeASecretIsRead) {
    const std::vector<std::vector<std::string>> noSecret = {
        {"--version"}, {"readers"}, {"-r", kReader, "serial"}, {"--all", "tries", "user"}};
    for (std::size_t limit : {std::size_t{64 * 1024}, std::size_t{16 * 1024}}) {
        for (const std::vector<std::string>& args : noSecret) {
            const Finished run = RunWithLockLimit(limit, args);
            EXPECT_EQ(run.exit, 0) << args.back() << ": " << run.err;
            EXPECT_THAT(run.err, Not(HasSubstr(kUnlocked))) << args.back() << " at " << limit;
        }
    }
    const Finished fits = RunWithLockLimit(64 * 1024, {"-r", kReader, "--stdin", "change-pin"},
                                           kFactoryPin + "\n4321\n");
    EXPECT_EQ(fits.exit, 0) << fits.err;
    EXPECT_EQ(fits.err, "");

    const Finished tight = RunWithLockLimit(16 * 1024, {"-r", kReader, "--stdin", "change-pin"},
                                            "4321\n" + kFactoryPin + "\n");
    EXPECT_EQ(tight.exit, 0) << tight.err;
    EXPECT_EQ(tight.err, std::string("tirva-token: ") + kUnlocked +
                             ", и они могут попасть в файл подкачки: система не дала закрепить "
                             "32 КиБ (ограничение RLIMIT_MEMLOCK, ulimit -l: 16 КиБ).\n");
    EXPECT_EQ(State().userPin, sim::PaddedPin(kFactoryPin)) << "the secrets still went through";

    // On a terminal the warning comes before the first prompt.
    auto [program, all] = WithLockLimit(0, {"-r", kReader, "unblock"});
    clitest::Terminal terminal(program, all);
    ASSERT_TRUE(terminal.WaitFor(kUnlocked)) << terminal.screen();
    ASSERT_TRUE(terminal.WaitFor("Текущий пароль администратора: ")) << terminal.screen();
    terminal.Type(kFactoryAdmin);
    const Finished unblock = terminal.Wait();
    EXPECT_EQ(unblock.exit, 0) << unblock.err;
    EXPECT_EQ(Count(terminal.screen(), kUnlocked), 1u);
}

// A signal that was ignored when the program started (nohup, a background job) stays
// ignored at the prompt: it neither ends the program nor interrupts the entry.
TEST_F(CliTest, ASignalIgnoredAtStartStaysIgnoredAtThePrompt) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"}, -1, {SIGINT, SIGHUP});
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Send("1234");  // half the PIN typed, then the signals
    for (int signal : {SIGINT, SIGHUP, SIGINT}) {
        ASSERT_EQ(kill(terminal.pid(), signal), 0);
        std::this_thread::sleep_for(100ms);
    }
    terminal.Type("5678");
    ASSERT_TRUE(TypeNewPin(terminal, "zxcv"));
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Count(terminal.screen(), "Текущий ПИН пользователя: "), 1u)
        << "the entry was interrupted and asked again: " << terminal.screen();
    EXPECT_EQ(State().userPin, sim::PaddedPin("zxcv"));
}

// Whatever signal ends the program at the prompt, the terminal's echo is back afterwards.
TEST_F(CliTest, ASignalThatEndsTheProgramAtThePromptGivesTheEchoBack) {
    for (int signal :
         {SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGALRM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"});
        ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
        terminal.Send("12");
        ASSERT_EQ(terminal.Mode().c_lflag & ECHO, 0u) << "echo is off at the prompt";
        ASSERT_EQ(kill(terminal.pid(), signal), 0);
        const Finished run = terminal.Wait();
        EXPECT_EQ(run.exit, 128 + signal) << strsignal(signal);
        EXPECT_NE(terminal.Mode().c_lflag & ECHO, 0u) << strsignal(signal) << ": echo left off";
    }
    EXPECT_EQ(CommandsReceived(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Token);
    return RUN_ALL_TESTS();
}
