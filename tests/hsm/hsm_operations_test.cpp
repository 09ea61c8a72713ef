// The operations on a token with the master in SoftHSM2, the token scripted on the fake PC/SC:
// the APDUs are those of the scheme's known answer (serial 01 23 45 67 89 AB CD, Kt
// BF013B01F149CE38A46768328F0D9E46, challenge 16 03 EB DF 1C 8A 2E 72 answered
// 1C 1D F0 00 DB 71 7C 5B), computed with OpenSSL's command line outside this code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../unit/fixture.h"
#include "ops/ops.h"
#include "softhsm_world.h"

namespace {

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr char kReader[] = "Reader 0";
const Bytes kSelect = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
const Bytes kOk = Hex("90 00");
const Bytes kSerialCommand = Hex("80 FE 06 00 07");
const Bytes kSerialAnswer = Hex("01 23 45 67 89 AB CD 90 00");
const Bytes kGetChallenge = Hex("00 84 00 00 08");
const Bytes kChallenge = Hex("16 03 EB DF 1C 8A 2E 72");
const Bytes kHsmAnswer = Hex("00 82 00 03 08 1C 1D F0 00 DB 71 7C 5B");
const Bytes kResetCounter = Hex("00 2C 03 01 00");
const Bytes kSetKt = Hex("00 24 01 03 10 BF 01 3B 01 F1 49 CE 38 A4 67 68 32 8F 0D 9E 46");
// The factory password "0123456789ABCDEF" answers the same challenge so.
const Bytes kFactory = Hex("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46");
const Bytes kFactoryAnswer = Hex("00 82 00 03 08 1C 94 44 0D 73 6A D8 64");
// As the token stores it: each byte with odd parity.
const Bytes kSetFactory = Hex("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46");

SecretView Text(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

class HsmOperationTest : public FakePcscTest {
protected:
    static void SetUpTestSuite() { world_ = new SoftHsmWorld(SoftHsmWorld::DefaultKeys()); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        FakePcscTest::SetUp();
        ASSERT_TRUE(world_->ok()) << world_->error();
    }
    static void Token(const std::vector<fake::Step>& afterSelection) {
        fake::Reset();
        InsertCard(kReader);
        auto& script = fake::World().script;
        script = {{kSelect, kOk}};
        script.insert(script.end(), afterSelection.begin(), afterSelection.end());
    }
    static std::unique_ptr<HsmMaster> Open(const char* object) {
        HsmFailure failure;
        auto master = HsmMaster::Open(SoftHsmWorld::Uri(object), SoftHsmWorld::Module(),
                                      Text(SoftHsmWorld::kPin), failure);
        EXPECT_NE(master, nullptr) << HsmStepName(failure.step);
        return master;
    }
    static SoftHsmWorld* world_;
};
SoftHsmWorld* HsmOperationTest::world_ = nullptr;

TEST_F(HsmOperationTest, RotatesToKtAndUnblocksWithTheHsmsAnswer) {
    for (const char* object : {"tirva-master", "tirva-master-enc"}) {
        SCOPED_TRACE(object);
        const auto master = Open(object);
        ASSERT_NE(master, nullptr);

        Token({{kSerialCommand, kSerialAnswer},
               {kGetChallenge, Cat(kChallenge, kOk)},
               {kFactoryAnswer, kOk},
               {kSetKt, kOk}});
        std::string keyCheck;
        const OpResult rotated =
            ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Password(kFactory)},
                                AdminSecret{KeySource::Hsm(*master)}, &keyCheck);
        EXPECT_EQ(rotated.status, TokenStatus::Ok);
        EXPECT_EQ(keyCheck, "1596CF");
        EXPECT_FALSE(rotated.hsm.failed());
        EXPECT_EQ(fake::World().nextStep, fake::World().script.size());

        Token({{kSerialCommand, kSerialAnswer},
               {kGetChallenge, Cat(kChallenge, kOk)},
               {kHsmAnswer, kOk},
               {kResetCounter, kOk}});
        EXPECT_EQ(ops::UnblockUserPin(kReader, AdminSecret{KeySource::Hsm(*master)}, {}).status,
                  TokenStatus::Ok);
        EXPECT_EQ(fake::World().nextStep, fake::World().script.size());

        // Back to the factory password, proven by the HSM's answer.
        Token({{kSerialCommand, kSerialAnswer},
               {kGetChallenge, Cat(kChallenge, kOk)},
               {kHsmAnswer, kOk},
               {kSetFactory, kOk}});
        EXPECT_EQ(ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Hsm(*master)},
                                      AdminSecret{KeySource::Password(kFactory)}, &keyCheck)
                      .status,
                  TokenStatus::Ok);
        EXPECT_EQ(fake::World().nextStep, fake::World().script.size());
    }
}

TEST_F(HsmOperationTest, TheHelpdesksAnswerComesFromTheHsm) {
    const auto master = Open("tirva-master");
    ASSERT_NE(master, nullptr);
    const SerialNumber serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    const ChallengeBlock challenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};
    const ops::ChallengeAnswer answer =
        ops::AnswerChallenge(KeySource::Hsm(*master), serial, challenge);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.response, "1C1D F000 DB71 7C5B 72");
    EXPECT_EQ(answer.keyCheck, "1596CF");
    const ops::ChallengeAnswer none =
        ops::AnswerChallenge(KeySource::Hsm(*master), std::nullopt, challenge);
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.response, "");
}

// A token reporting another serial than the inventory's is presented nothing from the HSM.
TEST_F(HsmOperationTest, AnotherSerialIsPresentedNothing) {
    const auto master = Open("tirva-master");
    ASSERT_NE(master, nullptr);
    const SerialNumber inventory = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCE};
    Token({{kSerialCommand, kSerialAnswer}});
    const OpResult result =
        ops::UnblockUserPin(kReader, AdminSecret{KeySource::Hsm(*master), inventory}, {});
    EXPECT_EQ(result.status, TokenStatus::InvalidParameter);
    EXPECT_TRUE(result.aftermath.serialMismatch);
    EXPECT_EQ(fake::World().sent.size(), 2u);
}

// An HSM that keeps derived keys sensitive cannot give Kt for a rotation: the failure is the
// HSM's, named, and nothing but SELECT and the serial reached the token.
TEST_F(HsmOperationTest, ARotationTheHsmRefusesSendsNothing) {
    setenv("TIRVA_FAKE_PKCS11", "sensitive-only", 1);
    HsmFailure failure;
    const auto master = HsmMaster::Open("pkcs11:token=Fake;object=tirva-master", TIRVA_FAKE_PKCS11,
                                        Text("1234"), failure);
    ASSERT_NE(master, nullptr) << HsmStepName(failure.step);
    Token({{kSerialCommand, kSerialAnswer}});
    std::string keyCheck = "stale";
    const OpResult result = ops::ChangeAdminKey(kReader, AdminSecret{KeySource::Password(kFactory)},
                                                AdminSecret{KeySource::Hsm(*master)}, &keyCheck);
    EXPECT_EQ(result.status, TokenStatus::CommandFailed);
    EXPECT_EQ(result.hsm.step, HsmStep::Mechanism);
    EXPECT_TRUE(result.hsm.rotationRefused);
    EXPECT_EQ(keyCheck, "");
    EXPECT_EQ(fake::World().sent.size(), 2u);
    unsetenv("TIRVA_FAKE_PKCS11");
}

}  // namespace
