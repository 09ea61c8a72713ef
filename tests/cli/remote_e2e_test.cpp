// The helpdesk unblock through the real pcscd and the virtual token, under T=0 and T=1: the
// holder's tirva-token shows the token's challenge and waits with the token held; the
// helpdesk's tirva-token respond answers it under the administrator password. The token hands
// out a known challenge, so the answer is checked against the known one, not against this
// program's own computation. Runs inside scripts/pcsc-world.sh.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using clitest::Conversation;
using clitest::Finished;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kProgram = TIRVA_TOKEN;
const std::string kReader = e2e::kReader0;
const std::string kFactoryAdmin(sim::kFactoryAdminPassword);

// The challenge the token hands out, and the answer to it under the factory password
// "0123456789ABCDEF".
constexpr std::array<std::uint8_t, 8> kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};
constexpr char kChallengeCode[] = "1603 EBDF 1C8A 2E72 06";
constexpr char kAnswerCode[] = "1C94 440D 736A D864 6A";
// The same answer with its check mistyped, and one made for another challenge.
constexpr char kMistypedAnswer[] = "1C94 440D 736A D864 6B";
constexpr char kOtherChallengeCode[] = "0011 2233 4455 6677";  // completed below with its check

constexpr std::uint8_t kExternalAuthenticate = 0x82;
constexpr std::uint8_t kGetChallenge = 0x84;

// What respond says for the factory password: the answer, and the key's check value.
std::string Responded(const std::string& answer) {
    return "Ответ: " + answer + "\nКонтрольное значение ключа: 33C4CB\n";
}
// The answer in what respond said.
std::string AnswerIn(const std::string& out) {
    const std::size_t at = out.find("Ответ: ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + std::string("Ответ: ").size();
    return out.substr(from, out.find('\n', from) - from);
}

constexpr char kUnblockedAndSet[] = "ПИН Пользователя успешно разблокирован и установлен";
constexpr char kUnblocked[] = "ПИН Пользователя успешно разблокирован";
constexpr char kWrongAdmin[] = "Неправильный пароль Администратора. Осталось попыток: ";

// A token in the first reader that hands out kChallenge; null (the failure said) when pcscd
// did not take it.
std::unique_ptr<sim::VpcdBridge> StartKnownChallengeToken(sim::Protocol protocol,
                                                          const sim::TokenState& state) {
    auto bridge = std::make_unique<sim::VpcdBridge>(sim::Applet(protocol, state));
    bridge->With([](sim::Applet& applet) { applet.faults().fixedChallenge = kChallenge; });
    if (!bridge->Start(10s)) {
        ADD_FAILURE() << "vpcd did not accept the token";
        return nullptr;
    }
    if (!e2e::WaitForCard(kReader, true, 10s)) {
        ADD_FAILURE() << "pcscd did not see the token";
        bridge->Stop();
        return nullptr;
    }
    return bridge;
}

// Takes the token out, and waits until pcscd says so: the next test's token must not be
// taken for this one, still listed.
void StopToken(const std::unique_ptr<sim::VpcdBridge>& bridge) {
    if (!bridge) return;
    bridge->Stop();
    EXPECT_TRUE(e2e::WaitForCard(kReader, false, 10s));
}

class RemoteUnblockTest : public ::testing::TestWithParam<sim::Protocol> {
protected:
    void SetUp() override {
        sim::TokenState state;
        state.userTries = 0;  // blocked, as a token is that the helpdesk is called for
        bridge_ = StartKnownChallengeToken(GetParam(), state);
        ASSERT_TRUE(bridge_);
    }
    void TearDown() override { StopToken(bridge_); }

    sim::TokenState State() {
        return bridge_->With([](sim::Applet& applet) { return applet.state(); });
    }
    std::size_t Sent(std::uint8_t ins) {
        return bridge_->With([&](sim::Applet& applet) {
            return static_cast<std::size_t>(
                std::count_if(applet.log().begin(), applet.log().end(),
                              [&](const sim::Header& h) { return h[1] == ins; }));
        });
    }
    // The helpdesk's side.
    static Finished Respond(const std::string& code, const std::string& password) {
        return clitest::Run(kProgram, {"--stdin", "respond", code}, password + "\n");
    }
    // The holder's side up to the challenge: the serial and the challenge code it showed.
    static void ReadChallenge(Conversation& holder) {
        EXPECT_EQ(holder.Line(), "Серийный номер: 123456789ABCDE");
        EXPECT_EQ(holder.Line(), std::string("Запрос: ") + kChallengeCode);
    }
    // What a token that is asked nothing more answers at once: the card was let go.
    static void ExpectTokenFree() {
        const Finished tries = clitest::Run(kProgram, {"--reader", kReader, "tries", "admin"});
        EXPECT_EQ(tries.exit, 0) << tries.err;
    }

    std::unique_ptr<sim::VpcdBridge> bridge_;
};

// The round trip, the new PIN set, and another program refused the token meanwhile, the
// challenge surviving it. The trace shows neither the challenge nor the answer.
TEST_P(RemoteUnblockTest, TheHelpdesksAnswerUnblocksAndSetsTheNewPin) {
    Conversation holder(
        kProgram, {"--reader", kReader, "--stdin", "--trace", "unblock", "--remote", "--new-pin"});
    holder.Say("2468");
    ReadChallenge(holder);

    const Finished other = clitest::Run(FAULT_OTHER_CLIENT, {kReader, "reset"});
    EXPECT_NE(other.exit, 0) << "another program reached the token held for the answer";
    EXPECT_THAT(other.err, HasSubstr("8010000B")) << "refused as the token is held";

    const Finished respond = Respond(kChallengeCode, kFactoryAdmin);
    EXPECT_EQ(respond.exit, 0) << respond.err;
    EXPECT_EQ(respond.out, Responded(kAnswerCode));
    EXPECT_THAT(respond.out + respond.err, Not(HasSubstr(kFactoryAdmin)));

    holder.Say(kAnswerCode);
    const Finished run = holder.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kUnblockedAndSet) + "\n");
    EXPECT_EQ(State().userPin, sim::PaddedPin("2468"));
    EXPECT_EQ(State().userTries, sim::kFactoryUserTries);
    EXPECT_EQ(Sent(kGetChallenge), 1u);
    // The challenge and the answer, byte by byte as a trace would show them.
    EXPECT_THAT(run.err, HasSubstr("> 00 84 00 00 08"));
    EXPECT_THAT(run.err, Not(HasSubstr("16 03 EB DF")));
    EXPECT_THAT(run.err, Not(HasSubstr("1C 94 44 0D")));
    EXPECT_THAT(run.err, Not(HasSubstr("2468")));
}

// The answer as typed on a terminal: a typo is caught by its check and asked for again,
// with nothing sent; the right one unblocks, JSON carrying the codes.
TEST_P(RemoteUnblockTest, ATypoIsCaughtOnTheHoldersSideAndAskedForAgain) {
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "unblock", "--remote"});
    ASSERT_TRUE(terminal.WaitFor("Ответ: ")) << terminal.screen();
    terminal.Type(kMistypedAnswer);
    ASSERT_TRUE(terminal.WaitFor("Ответ: ")) << terminal.screen();
    EXPECT_EQ(Sent(kExternalAuthenticate), 0u);
    terminal.Type("1c94-440d-736a-d864-6a");  // either case, dashes
    const Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << terminal.screen();
    EXPECT_THAT(run.out, HasSubstr(kChallengeCode));
    EXPECT_THAT(run.out, HasSubstr(std::string(kUnblocked) + "\n"));
    EXPECT_THAT(terminal.screen(), HasSubstr("контрольными цифрами"));
    EXPECT_EQ(Sent(kExternalAuthenticate), 1u);
    EXPECT_EQ(State().userTries, sim::kFactoryUserTries);
}

// From --stdin a refused answer ends the run at once, 65, nothing more sent: a typo, an
// answer made for another challenge (its check fails too), a line that is no code.
TEST_P(RemoteUnblockTest, ARefusedAnswerFromStandardInputSendsNothingMore) {
    // The helpdesk answers another challenge correctly: its code's check is over that one.
    const Finished helpdesk =
        clitest::Run(kProgram, {"--stdin", "respond", "0011223344556677"}, kFactoryAdmin + "\n");
    ASSERT_EQ(helpdesk.exit, 65) << "a challenge code without its check is refused";
    const std::string other = [&] {
        // Find the other challenge's check by asking respond with each candidate.
        for (int check = 0; check < 256; ++check) {
            char code[32];
            std::snprintf(code, sizeof code, "%s %02X", kOtherChallengeCode, check);
            const Finished r = Respond(code, kFactoryAdmin);
            if (r.exit == 0) return AnswerIn(r.out);
        }
        return std::string();
    }();
    ASSERT_FALSE(other.empty());

    for (const std::string& answer : {std::string(kMistypedAnswer), other,
                                      std::string("1C94 440D 736A D864"), std::string("zz")}) {
        SCOPED_TRACE(answer);
        Conversation holder(kProgram,
                            {"--reader", kReader, "--stdin", "--json", "unblock", "--remote"});
        const QJsonObject shown =
            QJsonDocument::fromJson(QByteArray::fromStdString(holder.Line())).object();
        EXPECT_EQ(shown["challenge"].toString().toStdString(), kChallengeCode);
        EXPECT_EQ(shown["serial"].toString().toStdString(), "123456789ABCDE");
        holder.Say(answer);
        const Finished run = holder.Wait();
        EXPECT_EQ(run.exit, 65) << run.err;
        EXPECT_EQ(Sent(kExternalAuthenticate), 0u);
        EXPECT_EQ(State().userTries, 0);
        ExpectTokenFree();
    }
}

// Another administrator password: the answer passes its check, and the token refuses it,
// telling the tries left.
TEST_P(RemoteUnblockTest, AnAnswerUnderAnotherPasswordIsRefusedByTheToken) {
    const Finished respond = Respond(kChallengeCode, "FEDCBA9876543210");
    ASSERT_EQ(respond.exit, 0) << respond.err;
    Conversation holder(kProgram, {"--reader", kReader, "--stdin", "unblock", "--remote"});
    ReadChallenge(holder);
    holder.Say(AnswerIn(respond.out));
    const Finished run = holder.Wait();
    EXPECT_EQ(run.exit, 11) << run.err;
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kWrongAdmin +
                           std::to_string(sim::kFactoryAdminTries - 1) + ".\n");
    EXPECT_EQ(State().userTries, 0);
}

// The input ends, or Ctrl-C comes, while the token waits for the answer: nothing more is
// sent, and the token is let go at once.
TEST_P(RemoteUnblockTest, TheWaitEndsWithTheInputOrAnInterruptSendingNothingMore) {
    {
        Conversation holder(kProgram, {"--reader", kReader, "--stdin", "unblock", "--remote"});
        ReadChallenge(holder);
        holder.EndInput();
        const Finished run = holder.Wait();
        EXPECT_EQ(run.exit, 65) << run.err;
        EXPECT_THAT(run.err, HasSubstr("на токен больше ничего не отправлено"));
    }
    EXPECT_EQ(Sent(kExternalAuthenticate), 0u);
    ExpectTokenFree();

    clitest::Terminal terminal(kProgram, {"--reader", kReader, "unblock", "--remote"});
    ASSERT_TRUE(terminal.WaitFor("Ответ: "));
    kill(terminal.pid(), SIGINT);
    const Finished run = terminal.Wait();
    EXPECT_TRUE(run.signaled);
    EXPECT_EQ(run.exit, 128 + SIGINT);
    EXPECT_THAT(terminal.screen(), HasSubstr("ожидание ответа прервано"));
    EXPECT_EQ(Sent(kExternalAuthenticate), 0u);
    ExpectTokenFree();
}

// No answer within --wait: the timeout's code, nothing more sent. (A minute: the shortest
// wait there is.)
TEST_P(RemoteUnblockTest, NoAnswerWithinTheWaitIsATimeout) {
    if (GetParam() == sim::Protocol::T0) GTEST_SKIP() << "once is enough for a minute's wait";
    Conversation holder(kProgram,
                        {"--reader", kReader, "--stdin", "unblock", "--remote", "--wait", "1"});
    ReadChallenge(holder);
    const Finished run = holder.Wait(90s);
    EXPECT_EQ(run.exit, 6) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Ответ не получен за 1 мин."));
    EXPECT_EQ(Sent(kExternalAuthenticate), 0u);
    ExpectTokenFree();
}

TEST(RespondTest, AChallengeCodeIsCheckedBeforeThePasswordIsAskedFor) {
    for (const char* code : {"1603 EBDF 1C8A 2E72 07", "1603EBDF1C8A2E72", "not a code"}) {
        const Finished run = clitest::Run(kProgram, {"--stdin", "respond", code}, "");
        EXPECT_EQ(run.exit, 65) << code;
        EXPECT_THAT(run.err, HasSubstr("Запрос")) << code;
    }
    // Accepted in any spelling; the password under the unblock's rules.
    const Finished spaced = clitest::Run(kProgram, {"--stdin", "--json", "respond"},
                                         " 1603-ebdf-1c8a-2e72-06 \n" + kFactoryAdmin + "\n");
    EXPECT_EQ(spaced.exit, 0) << spaced.err;
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(spaced.out)).object();
    EXPECT_EQ(json["response"].toString().toStdString(), kAnswerCode);
    // Its groups as arguments of their own, as read out.
    const Finished split =
        clitest::Run(kProgram, {"--stdin", "respond", "1603", "EBDF", "1C8A", "2E72", "06"},
                     kFactoryAdmin + "\n");
    EXPECT_EQ(split.exit, 0) << split.err;
    EXPECT_EQ(split.out, Responded(kAnswerCode));
    const Finished shortPassword =
        clitest::Run(kProgram, {"--stdin", "respond", kChallengeCode}, "short\n");
    EXPECT_EQ(shortPassword.exit, 65);
    EXPECT_THAT(shortPassword.out + shortPassword.err, Not(HasSubstr("short")));
}

// ---- Per-token administrator keys ----------------------------------------------------------

// Known answers for the virtual token's serial 12 34 56 78 9A BC DE, computed elsewhere
// (Python's hashlib.pbkdf2_hmac, odd parity; OpenSSL's DES-EDE for the check values and the
// answer; hashlib.sha256 for the code's check).
const std::string kMaster = "Пример мастер-секрета 2026";
const std::string kOtherMaster = "Другой мастер-секрет, длинный";
constexpr std::array<std::uint8_t, 16> kMasterKey = {
    0xE5, 0x98, 0x0E, 0x4C, 0x3E, 0x49, 0xDF, 0xF8, 0x7A, 0xEC, 0x8C, 0xA7, 0xCB, 0x83, 0xB3, 0x79};
constexpr std::array<std::uint8_t, 16> kOtherMasterKey = {
    0x2A, 0x2F, 0x8F, 0x61, 0x29, 0x2F, 0x08, 0xD9, 0x3D, 0x76, 0xB5, 0xEF, 0x3E, 0x86, 0x3D, 0x16};
constexpr char kMasterKeyCheck[] = "0616E2";
constexpr char kOtherMasterKeyCheck[] = "80CE5D";
// The master secrets' own check values: of the keys they give for the serial 00 00 00 00 00 00 00.
constexpr char kMasterCheck[] = "4CA5B8";
constexpr char kOtherMasterCheck[] = "FC298C";
constexpr char kTokenSerial[] = "123456789ABCDE";
constexpr char kPasswordKeyCheck[] = "EC12F7";  // "FEDCBA9876543210"
constexpr char kFactoryKeyCheck[] = "33C4CB";   // "0123456789ABCDEF"
// The answer to kChallengeCode under kMasterKey.
constexpr char kMasterAnswerCode[] = "FF62 BF5F AF09 3CF7 8B";

constexpr char kAdminChanged[] = "Пароль Администратора успешно изменен.";

class AdminKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = StartKnownChallengeToken(sim::Protocol::T1, {});
        ASSERT_TRUE(bridge_);
    }
    void TearDown() override { StopToken(bridge_); }
    std::array<std::uint8_t, 16> Key() {
        return bridge_->With([](sim::Applet& applet) { return applet.state().adminKey; });
    }
    static Finished Cli(std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), {"--reader", kReader, "--stdin"});
        return clitest::Run(kProgram, args, input);
    }
    static std::string Changed(const char* keyCheck) {
        return std::string(kAdminChanged) + "\nКонтрольное значение ключа: " + keyCheck + "\n";
    }

    std::unique_ptr<sim::VpcdBridge> bridge_;
};

// From the factory password to a key derived from a master secret, unblocked with it, rotated
// to another master, back to a typed password and to the factory's: each change tells its
// key's check value, and the token holds the key computed elsewhere.
TEST_F(AdminKeyTest, AMasterSecretSetsUnblocksAndRotatesTheTokensOwnKey) {
    Finished run =
        Cli({"change-admin", "--master", "--serial", kTokenSerial, "--master-check", kMasterCheck},
            kFactoryAdmin + "\n" + kMaster + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, Changed(kMasterKeyCheck));
    EXPECT_EQ(Key(), kMasterKey);

    // The check value may be given in either case.
    run = Cli({"unblock", "--master", "--serial", kTokenSerial, "--master-check", "4ca5b8"},
              kMaster + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kUnblocked) + "\n");

    // Without --serial, the serial the key was derived for is told first.
    run = Cli({"unblock", "--master", "--master-check", kOtherMasterCheck}, kOtherMaster + "\n");
    EXPECT_EQ(run.exit, 11);
    EXPECT_EQ(run.out, std::string("Серийный номер: ") + kTokenSerial + "\n");
    EXPECT_EQ(run.err, std::string("tirva-token: ") + kWrongAdmin +
                           std::to_string(sim::kFactoryAdminTries - 1) + ".\n");

    run = Cli({"change-admin", "--current-master", "--master", "--serial", kTokenSerial,
               "--current-master-check", kMasterCheck, "--master-check", kOtherMasterCheck},
              kMaster + "\n" + kOtherMaster + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, Changed(kOtherMasterKeyCheck));
    EXPECT_EQ(Key(), kOtherMasterKey);

    run = Cli({"change-admin", "--current-master", "--current-master-check", kOtherMasterCheck},
              kOtherMaster + "\nFEDCBA9876543210\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out,
              std::string("Серийный номер: ") + kTokenSerial + "\n" + Changed(kPasswordKeyCheck));
    EXPECT_EQ(Key(), sim::AdminKey("FEDCBA9876543210"));

    run = Cli({"--json", "change-admin"}, "FEDCBA9876543210\n" + kFactoryAdmin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    EXPECT_EQ(json["kcv"].toString().toStdString(), kFactoryKeyCheck);
    EXPECT_EQ(Key(), sim::AdminKey(kFactoryAdmin));

    // Neither master secret is anywhere in what was said.
    for (const std::string& said : {run.out, run.err}) {
        EXPECT_THAT(said, Not(HasSubstr(kMaster)));
        EXPECT_THAT(said, Not(HasSubstr(kOtherMaster)));
    }
}

// The instructions a token received since the log was cleared, in order.
std::vector<std::uint8_t> Instructions(sim::VpcdBridge& bridge) {
    return bridge.With([](sim::Applet& applet) {
        std::vector<std::uint8_t> sent;
        for (const sim::Header& header : applet.log()) sent.push_back(header[1]);
        return sent;
    });
}

// A token that reports a serial number other than the inventory's is sent nothing after its
// serial is read: no challenge asked, no key presented, none set; the text names both serials.
TEST_F(AdminKeyTest, ATokenReportingAnotherSerialReceivesNoKey) {
    constexpr std::uint8_t kSelect = 0xA4, kSerialNumber = 0xFE;
    const std::string mismatch =
        "tirva-token: Токен сообщает серийный номер 123456789ABCDE, а не 0123456789ABCD, "
        "указанный в --serial: ключ для него не выведен, на токен ничего не отправлено.\n";
    const std::vector<std::string> commands[] = {
        {"change-admin", "--master", "--serial", "0123456789ABCD", "--master-check", kMasterCheck},
        {"unblock", "--master", "--serial", "01 23 45 67 89 AB CD", "--master-check", kMasterCheck},
    };
    for (const auto& command : commands) {
        bridge_->With([](sim::Applet& applet) { applet.ClearLog(); });
        const Finished run =
            Cli(command, command.front() == "unblock" ? kMaster + "\n"
                                                      : kFactoryAdmin + "\n" + kMaster + "\n");
        EXPECT_EQ(run.exit, 65) << command.front() << ": " << run.err;
        EXPECT_EQ(run.err, mismatch) << command.front();
        EXPECT_EQ(run.out, "") << command.front();
        EXPECT_THAT(Instructions(*bridge_), ElementsAre(kSelect, kSerialNumber)) << command.front();
        EXPECT_EQ(Key(), sim::AdminKey(kFactoryAdmin));
    }
    const Finished json = Cli({"--json", "change-admin", "--master", "--serial", "0123456789ABCD",
                               "--master-check", kMasterCheck},
                              kFactoryAdmin + "\n" + kMaster + "\n");
    EXPECT_EQ(json.exit, 65);
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(o["code"].toInt(), 65);
    EXPECT_EQ(o["name"].toString(), "SerialMismatch");
    EXPECT_EQ(bridge_->With([](sim::Applet& applet) { return applet.state().adminTries; }),
              sim::kFactoryAdminTries);
}

// A master secret that does not give the check value given with it is refused before the
// token is opened: mistyped, mangled on its way, or another master altogether.
TEST_F(AdminKeyTest, AMasterSecretWithAnotherCheckValueIsRefusedWithNothingSent) {
    bridge_->With([](sim::Applet& applet) { applet.ClearLog(); });
    const Finished run =
        Cli({"change-admin", "--master", "--serial", kTokenSerial, "--master-check", kMasterCheck},
            kFactoryAdmin + "\n" + kOtherMaster + "\n");
    EXPECT_EQ(run.exit, 65) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Контрольное значение этого мастер-секрета другое"));
    EXPECT_THAT(Instructions(*bridge_), IsEmpty());
    EXPECT_EQ(Key(), sim::AdminKey(kFactoryAdmin));

    const Finished current =
        Cli({"change-admin", "--current-master", "--current-master-check", kOtherMasterCheck},
            kMaster + "\n" + kFactoryAdmin + "\n");
    EXPECT_EQ(current.exit, 65) << current.err;
    EXPECT_THAT(Instructions(*bridge_), IsEmpty());
}

// master-check tells a master secret's check value, computed elsewhere, as text and as JSON;
// nothing of the master secret is said.
TEST(MasterCheckTest, TellsTheMasterSecretsCheckValue) {
    const Finished run = clitest::Run(kProgram, {"--stdin", "master-check"}, kMaster + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string("Контрольное значение мастер-секрета: ") + kMasterCheck + "\n");
    const Finished json =
        clitest::Run(kProgram, {"--json", "--stdin", "master-check"}, kOtherMaster + "\n");
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(json.out,
              std::string("{\"code\":0,\"masterCheck\":\"") + kOtherMasterCheck + "\"}\n");
    const Finished refused =
        clitest::Run(kProgram, {"--stdin", "master-check"}, std::string("короткий секрет\n"));
    EXPECT_EQ(refused.exit, 65);
    EXPECT_THAT(refused.err, HasSubstr("не короче 16 символов"));
    for (const Finished& said : {run, json, refused}) {
        EXPECT_THAT(said.out + said.err, Not(HasSubstr(kMaster)));
        EXPECT_THAT(said.out + said.err, Not(HasSubstr(kOtherMaster)));
    }
}

// The helpdesk answers a diversified token's challenge knowing only the master secret and
// the serial the holder read out.
TEST_F(AdminKeyTest, TheHelpdeskAnswersADiversifiedTokenFromTheMasterAndTheSerial) {
    bridge_->With([](sim::Applet& applet) {
        applet.state().adminKey = kMasterKey;
        applet.state().userTries = 0;
    });
    Conversation holder(kProgram, {"--reader", kReader, "--stdin", "unblock", "--remote"});
    EXPECT_EQ(holder.Line(), "Серийный номер: 123456789ABCDE");
    EXPECT_EQ(holder.Line(), std::string("Запрос: ") + kChallengeCode);

    const Finished respond =
        clitest::Run(kProgram,
                     {"--stdin", "respond", "--master", "--serial", "12 34 56 78 9A BC DE",
                      "--master-check", kMasterCheck, kChallengeCode},
                     kMaster + "\n");
    EXPECT_EQ(respond.exit, 0) << respond.err;
    EXPECT_EQ(respond.out, std::string("Серийный номер: 123456789ABCDE\nОтвет: ") +
                               kMasterAnswerCode +
                               "\nКонтрольное значение ключа: " + kMasterKeyCheck + "\n");
    EXPECT_EQ(respond.err, std::string("tirva-token: Ответ даёт права Администратора этого токена: "
                                       "называйте его, только если серийный номер тот, что учёт "
                                       "организации закрепил за проверенным вами владельцем.\n"));
    holder.Say(kMasterAnswerCode);
    const Finished run = holder.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kUnblocked) + "\n");
    EXPECT_EQ(bridge_->With([](sim::Applet& applet) { return applet.state().userTries; }),
              sim::kFactoryUserTries);
}

// Each case is refused by its own rule, which the message names.
TEST(AdminKeyUsageTest, MasterSecretsAreJudgedAndTheOptionsFitTheirCommands) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        int exit;
        const char* said;
    } cases[] = {
        {{"unblock", "--remote", "--master"}, "", 64, "--remote и --master несовместимы"},
        // A key derived for a token needs the inventory's serial, from a terminal as from a pipe.
        {{"change-admin", "--master", "--master-check", kMasterCheck},
         "",
         64,
         "для change-admin --master нужен серийный номер токена по учёту организации"},
        {{"unblock", "--serial", kTokenSerial}, "", 64, "--serial применяется только с"},
        {{"change-admin", "--serial", kTokenSerial}, "", 64, "--serial применяется только с"},
        {{"unblock", "--master"}, "", 64, "--master-check XXXXXX"},
        {{"change-admin", "--current-master"}, "", 64, "--current-master-check XXXXXX"},
        {{"unblock", "--master", "--master-check", "4CA5B"}, "", 64, "6 шестнадцатеричных цифр"},
        {{"unblock", "--master-check", kMasterCheck}, "", 64, "только вместе с --master"},
        {{"change-admin", "--master", "--serial", kTokenSerial, "--current-master-check",
          kMasterCheck},
         "",
         64,
         "только вместе с --current-master"},
        {{"master-check"}, "", 64, "master-check не обращается к токену"},
        {{"respond", "--master", kChallengeCode}, "", 64, "нужен серийный номер токена"},
        {{"respond", "--serial", "123456789ABCDE", kChallengeCode},
         "",
         64,
         "--serial применяется только с respond --master"},
        {{"respond", "--master", "--serial", "123456789ABC", kChallengeCode},
         "",
         64,
         "14 шестнадцатеричных цифр"},
        {{"change-pin", "--master"}, "", 64, "--master применяется только с"},
        {{"unblock", "--current-master"}, "", 64, "--current-master применяется только с"},
        {{"unblock", "--remote", "--wait", "0"}, "", 64, "от 1 до 60"},
        {{"unblock", "--remote", "--wait", "61"}, "", 64, "от 1 до 60"},
        // A wait without a remote unblock.
        {{"unblock", "--wait", "5"}, "", 64, "--wait применяется только с unblock --remote"},
        {{"change-pin", "--remote"}, "", 64, "--remote применяется только с unblock"},
        {{"unblock", "--master", "--master-check", kMasterCheck},
         "короткий секрет\n",
         65,
         "не короче 16 символов"},
        {{"unblock", "--master", "--master-check", kMasterCheck},
         "шестнадцать\tзнаков\n",
         65,
         "управляющих символов"},
        {{"change-admin", "--master", "--serial", kTokenSerial, "--master-check", kMasterCheck},
         kFactoryAdmin + "\n" + "\xFF\xFE длинный мастер-секрет\n",
         65,
         "UTF-8"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--reader", kReader, "--stdin"};
        if (c.args.front() == "respond") args = {"--stdin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished run = clitest::Run(kProgram, args, c.input);
        EXPECT_EQ(run.exit, c.exit) << c.args.front() << " " << c.args.back() << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.said)) << c.args.front() << " " << c.args.back();
    }
    // Asked on a terminal or not, a derived key is set only for the serial given.
    const Finished typed =
        clitest::Run(kProgram, {"--reader", kReader, "change-admin", "--master"});
    EXPECT_EQ(typed.exit, 64);
    EXPECT_THAT(typed.err, HasSubstr("для change-admin --master нужен серийный номер"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteUnblockTest,
                         ::testing::Values(sim::Protocol::T0, sim::Protocol::T1),
                         [](const auto& info) {
                             return info.param == sim::Protocol::T0 ? "T0" : "T1";
                         });

}  // namespace

int main(int argc, char** argv) {
    // A program that ended early is a failed write to report, not a death.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
