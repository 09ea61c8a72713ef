// tirva-token with the master key in SoftHSM2, against the virtual token through the real
// pcscd (runs inside scripts/pcsc-world.sh). The token has the serial 01 23 45 67 89 AB CD and
// hands out the challenge 16 03 EB DF 1C 8A 2E 72, so every key and answer is the scheme's known
// answer, computed with OpenSSL's command line outside this code: Kt
// BF013B01F149CE38A46768328F0D9E46 (check value 1596CF), response code 1C1D F000 DB71 7C5B 72,
// the master's check value 529B78.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sim.h"
#include "softhsm_world.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using clitest::Finished;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kProgram = TIRVA_TOKEN;
const std::string kReader = e2e::kReader0;
const std::string kFactoryAdmin(sim::kFactoryAdminPassword);
const std::string kPin = SoftHsmWorld::kPin;
const std::string kModule = SoftHsmWorld::Module();
const std::string kDerive = SoftHsmWorld::Uri("tirva-master");
const std::string kEncrypt = SoftHsmWorld::Uri("tirva-master-enc");
constexpr char kSerial[] = "0123456789ABCD";
constexpr std::array<std::uint8_t, 7> kSerialBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
constexpr std::array<std::uint8_t, 8> kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};
constexpr std::array<std::uint8_t, 16> kKt = {0xBF, 0x01, 0x3B, 0x01, 0xF1, 0x49, 0xCE, 0x38,
                                              0xA4, 0x67, 0x68, 0x32, 0x8F, 0x0D, 0x9E, 0x46};
constexpr char kChallengeCode[] = "1603 EBDF 1C8A 2E72 06";
constexpr char kResponseCode[] = "1C1D F000 DB71 7C5B 72";
// A typed master secret (version 1) and its check value, as the other tests know them.
const std::string kTypedMaster = "Пример мастер-секрета 2026";
constexpr char kTypedMasterCheck[] = "4CA5B8";

class HsmCliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new SoftHsmWorld(SoftHsmWorld::DefaultKeys()); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(world_->ok()) << world_->error();
        sim::TokenState state;
        state.serial = kSerialBytes;
        bridge_ = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T1, state));
        bridge_->With([](sim::Applet& applet) { applet.faults().fixedChallenge = kChallenge; });
        ASSERT_TRUE(bridge_->Start(10s));
        ASSERT_TRUE(e2e::WaitForCard(kReader, true, 10s));
    }
    void TearDown() override {
        if (!bridge_) return;
        bridge_->Stop();
        EXPECT_TRUE(e2e::WaitForCard(kReader, false, 10s));
    }
    std::array<std::uint8_t, 16> Key() {
        return bridge_->With([](sim::Applet& applet) { return applet.state().adminKey; });
    }
    std::size_t Sent() {
        return bridge_->With([](sim::Applet& applet) { return applet.log().size(); });
    }
    void ClearLog() {
        bridge_->With([](sim::Applet& applet) { applet.ClearLog(); });
    }
    static Finished Cli(std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), {"--reader", kReader, "--stdin"});
        const Finished run = clitest::Run(kProgram, args, input);
        // The HSM's PIN is never said, whatever happened.
        EXPECT_THAT(run.out, Not(HasSubstr(kPin)));
        EXPECT_THAT(run.err, Not(HasSubstr(kPin)));
        return run;
    }

    static SoftHsmWorld* world_;
    std::unique_ptr<sim::VpcdBridge> bridge_;
};
SoftHsmWorld* HsmCliTest::world_ = nullptr;

// From the factory password to Kt, unblocked by the HSM's answer, answered by respond, and
// back to a password: both of the HSM's paths give the same key.
TEST_F(HsmCliTest, RotatesToTheHsmKeyUnblocksAndAnswers) {
    Finished run = Cli(
        {"change-admin", "--master-uri", kDerive, "--pkcs11-module", kModule, "--serial", kSerial},
        kFactoryAdmin + "\n" + kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Контрольное значение ключа: 1596CF\n"));
    EXPECT_THAT(run.out, HasSubstr("derive"));
    EXPECT_EQ(Key(), kKt);

    run = Cli({"unblock", "--master-uri", kDerive + "?module-path=" + kModule}, kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("ПИН Пользователя успешно разблокирован"));

    // Both masters on one HSM token: its PIN is asked once.
    run = Cli({"--json", "change-admin", "--current-master-uri", kDerive, "--master-uri", kEncrypt,
               "--pkcs11-module", kModule, "--serial", kSerial},
              kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    EXPECT_EQ(json["kcv"].toString().toStdString(), "1596CF");
    EXPECT_EQ(json["hsmPath"].toString().toStdString(), "encrypt");
    EXPECT_EQ(Key(), kKt);

    for (const std::string& uri : {kDerive, kEncrypt}) {
        run = clitest::Run(
            kProgram,
            {"--stdin", "respond", kChallengeCode, "--master-uri", uri, "--pkcs11-module", kModule,
             "--serial", kSerial, "--expect-kcv", "1596cf"},
            kPin + "\n");
        EXPECT_EQ(run.exit, 0) << uri << run.err;
        EXPECT_THAT(run.out, HasSubstr(std::string("Ответ: ") + kResponseCode)) << uri;
    }
    // Under another check value than the inventory's, no answer at all.
    run = clitest::Run(kProgram,
                       {"--stdin", "respond", kChallengeCode, "--master-uri", kDerive,
                        "--pkcs11-module", kModule, "--serial", kSerial, "--expect-kcv", "33C4CB"},
                       kPin + "\n");
    EXPECT_EQ(run.exit, 65);
    EXPECT_THAT(run.out, Not(HasSubstr("1C1D")));

    run = Cli({"change-admin", "--current-master-uri", kEncrypt, "--pkcs11-module", kModule},
              kPin + "\n" + kFactoryAdmin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Key(), sim::AdminKey(kFactoryAdmin));
}

// A typed master (version 1) to the HSM (version 2) and on to a password.
TEST_F(HsmCliTest, FromATypedMasterToTheHsmAndBack) {
    Finished run =
        Cli({"change-admin", "--master", "--serial", kSerial, "--master-check", kTypedMasterCheck},
            kFactoryAdmin + "\n" + kTypedMaster + "\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    run = Cli({"change-admin", "--current-master", "--current-master-check", kTypedMasterCheck,
               "--master-uri", kDerive, "--pkcs11-module", kModule, "--serial", kSerial},
              kTypedMaster + "\n" + kPin + "\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Key(), kKt);
    run = Cli({"change-admin", "--current-master-uri", kDerive, "--pkcs11-module", kModule},
              kPin + "\nFEDCBA9876543210\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Key(), sim::AdminKey("FEDCBA9876543210"));
}

// Each failure of the HSM: exit 15, its step in JSON, and nothing at all sent to the token.
TEST_F(HsmCliTest, EachHsmFailureSendsNothing) {
    struct Case {
        std::string uri;
        std::string module;
        std::string pin;
        const char* step;
    } cases[] = {
        {kDerive, "/nonexistent/libnone.so", kPin, "module"},
        {"pkcs11:token=Elsewhere;object=tirva-master", kModule, kPin, "token"},
        {kDerive, kModule, "wrong-pin", "pin"},
        {SoftHsmWorld::Uri("no-such-key"), kModule, kPin, "object"},
        {SoftHsmWorld::Uri("tirva-master-extractable"), kModule, kPin, "attribute"},
    };
    for (const Case& c : cases) {
        for (const bool unblock : {false, true}) {
            ClearLog();
            const std::vector<std::string> args =
                unblock ? std::vector<std::string>{"--json", "unblock",         "--master-uri",
                                                   c.uri,    "--pkcs11-module", c.module}
                        : std::vector<std::string>{
                              "--json",          "change-admin", "--master-uri", c.uri,
                              "--pkcs11-module", c.module,       "--serial",     kSerial};
            const Finished run =
                Cli(args, unblock ? c.pin + "\n" : kFactoryAdmin + "\n" + c.pin + "\n");
            EXPECT_EQ(run.exit, 15) << c.step << run.err;
            const QJsonObject json =
                QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
            EXPECT_EQ(json["name"].toString().toStdString(), "HsmFailed") << c.step;
            EXPECT_EQ(json["hsmStep"].toString().toStdString(), c.step);
            EXPECT_FALSE(json["text"].toString().isEmpty()) << c.step;
            EXPECT_THAT(run.out, Not(HasSubstr(c.pin))) << c.step;
            EXPECT_EQ(Sent(), 0u) << c.step << (unblock ? " unblock" : " change-admin");
            EXPECT_EQ(Key(), sim::AdminKey(kFactoryAdmin));
        }
    }
}

// What the command line refuses before anything: a PIN in the URI, two sources for one side,
// a key from the HSM set without the inventory's serial.
TEST_F(HsmCliTest, UsageErrors) {
    const std::vector<std::string> refused[] = {
        {"unblock", "--master-uri", kDerive + "?pin-value=" + kPin},
        {"unblock", "--master-uri", kDerive + "?pin-source=file:/tmp/pin"},
        {"unblock", "--master", "--master-uri", kDerive},
        {"change-admin", "--current-master", "--current-master-uri", kDerive},
        {"change-admin", "--master-uri", kDerive},
        {"respond", kChallengeCode, "--master-uri", kDerive},
        {"unblock", "--remote", "--master-uri", kDerive},
        {"change-pin", "--master-uri", kDerive},
        {"unblock", "--master-uri", "pkcs11:token=Helpdesk"},
        {"unblock", "--pkcs11-module", kModule},
    };
    for (const auto& args : refused) {
        ClearLog();
        const Finished run = Cli(args, kPin + "\n");
        EXPECT_EQ(run.exit, 64) << args[1] << " " << args.back() << ": " << run.err;
        EXPECT_EQ(Sent(), 0u);
    }
}

TEST_F(HsmCliTest, MasterCheckOfTheHsmsMaster) {
    for (const std::string& uri : {kDerive, kEncrypt}) {
        const Finished run = clitest::Run(
            kProgram, {"--stdin", "master-check", "--master-uri", uri, "--pkcs11-module", kModule},
            kPin + "\n");
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.out, "Контрольное значение мастер-ключа в HSM: 529B78\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
