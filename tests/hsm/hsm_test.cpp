// The master in an HSM, on SoftHSM2: the known answers of the scheme's version 2 through both
// paths, the master's checks, and each step at which reaching the HSM can fail. The expected
// values were computed with OpenSSL's command line outside this code (AES-256-ECB of D, odd
// parity, then two-key triple DES).
#include "keys/hsm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "card/status.h"
#include "keys/helpdesk.h"
#include "keys/key_source.h"
#include "keys/pkcs11.h"
#include "softhsm_world.h"

namespace {

// The expected key and check values hold only for this serial together with the master bytes 00 to
// 1F that SoftHsmWorld stores. Changing any of the seven bytes means computing them anew.
constexpr std::array<std::uint8_t, 7> kSerial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
constexpr std::array<std::uint8_t, 8> kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};

// Gives a view of the characters without the terminating zero. It owns nothing, so the text must
// outlive the view, and a null pointer is not allowed because strlen reads it.
SecretView Text(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// One SoftHSM world serves the whole suite, since initialising a token and creating its keys is
// needed only once. Each test opens its own HsmMaster on it and must leave the stored keys as they
// are, or the tests after it would see the change.
class HsmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new SoftHsmWorld(SoftHsmWorld::DefaultKeys()); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    // The world's constructor reports trouble through error() instead of throwing. A fatal failure
    // here makes GoogleTest skip the test body, so the output names the setup stage that failed
    // and not a puzzling HsmStep.
    void SetUp() override { ASSERT_TRUE(world_->ok()) << world_->error(); }

    // Returns null when the master is refused, with the reason left in `failure`. The default PIN
    // is the right one, so a test passes `pin` only to have the login refused.
    static std::unique_ptr<HsmMaster> Open(const std::string& object, HsmFailure& failure,
                                           const char* pin = SoftHsmWorld::kPin) {
        return HsmMaster::Open(SoftHsmWorld::Uri(object), SoftHsmWorld::Module(), Text(pin),
                               failure);
    }
    static SoftHsmWorld* world_;
};
SoftHsmWorld* HsmTest::world_ = nullptr;

// The two objects hold the same key value but differ in their permitted use: one may only derive,
// the other only encrypt. Their attributes therefore force the path, and equal results show that
// both paths compute the same thing.
TEST_F(HsmTest, BothPathsGiveTheKnownAnswers) {
    struct Case {
        const char* object;
        HsmPath path;
    } cases[] = {{"tirva-master", HsmPath::Derive}, {"tirva-master-enc", HsmPath::Encrypt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        HsmFailure failure;
        const auto master = Open(c.object, failure);
        ASSERT_NE(master, nullptr) << HsmStepName(failure.step);
        EXPECT_EQ(master->path(), c.path);
        EXPECT_EQ(master->tokenLabel(), SoftHsmWorld::kToken);
        EXPECT_EQ(master->objectLabel(), c.object);

        std::array<std::uint8_t, 8> response{};
        std::string check;
        // The check value returned beside the response belongs to the token's key, not to the
        // master: it is the same 1596CF that KeyCheckValue gives for the key itself below.
        ASSERT_TRUE(master->Answer(kSerial, kChallenge, response, &check));
        EXPECT_EQ(FormatResponseCode(kChallenge, response), "1C1D F000 DB71 7C5B 72");
        EXPECT_EQ(check, "1596CF");

        SecretBytes key;
        ASSERT_TRUE(master->TokenKey(kSerial, key));
        // Sixteen bytes, the two halves of a two-key triple DES key, each byte with odd parity: BF
        // has seven one bits, 01 has one, 3B has five. A path that left out the parity step would
        // fail here.
        EXPECT_EQ(FormatHex(key.view()), "BF013B01F149CE38A46768328F0D9E46");
        EXPECT_EQ(KeyCheckValue(key.view()), "1596CF");

        // This one depends on the master alone, no serial being passed, so it is the same for both
        // objects.
        EXPECT_EQ(master->MasterCheck(), "529B78");
    }
}

TEST_F(HsmTest, TheKeySourceAnswersThroughTheHsm) {
    HsmFailure failure;
    const auto master = Open("tirva-master", failure);
    ASSERT_NE(master, nullptr);
    // The source is built from a reference to the master, which is declared first and so outlives
    // it.
    const KeySource source = KeySource::Hsm(*master);
    EXPECT_TRUE(source.given());
    EXPECT_TRUE(source.perToken());
    std::array<std::uint8_t, 8> response{};
    std::string check;
    ASSERT_TRUE(AnswerWith(source, kSerial, kChallenge, response, &check));
    EXPECT_EQ(FormatResponseCode(kChallenge, response), "1C1D F000 DB71 7C5B 72");
    EXPECT_EQ(check, "1596CF");
    // No serial, no key: a per-token source never guesses.
    EXPECT_FALSE(AnswerWith(source, {}, kChallenge, response, &check));
    SecretBytes key;
    // Six bytes of a seven-byte serial must be refused, not padded or used as they are. The next
    // call passes the same `key` object with the full serial and must fill it, so a refusal may
    // not spoil it.
    EXPECT_FALSE(DeriveKey(source, std::span(kSerial).first(6), key));
    ASSERT_TRUE(DeriveKey(source, kSerial, key));
    EXPECT_EQ(FormatHex(key.view()), "BF013B01F149CE38A46768328F0D9E46");
}

// Each row gets the earlier steps right and breaks one, so the reported step also tells how far
// Open came. HsmStep::Object, for instance, means that the module was loaded, the token found and
// the PIN accepted. The last row relies on this: its module argument is empty, so it can reach
// Object only through the URI's module-path.
TEST_F(HsmTest, EachStepFailsByName) {
    struct Case {
        const char* name;
        std::string uri;
        std::string module;
        const char* pin;
        HsmStep step;
    } cases[] = {
        {"no such module", SoftHsmWorld::Uri("tirva-master"), "/nonexistent/libnone.so",
         SoftHsmWorld::kPin, HsmStep::Module},
        {"no module named", SoftHsmWorld::Uri("tirva-master"), "", SoftHsmWorld::kPin,
         HsmStep::Module},
        {"another token", "pkcs11:token=Elsewhere;object=tirva-master", SoftHsmWorld::Module(),
         SoftHsmWorld::kPin, HsmStep::Token},
        {"a wrong PIN", SoftHsmWorld::Uri("tirva-master"), SoftHsmWorld::Module(), "wrong-pin",
         HsmStep::Pin},
        {"no such object", SoftHsmWorld::Uri("no-such-key"), SoftHsmWorld::Module(),
         SoftHsmWorld::kPin, HsmStep::Object},
        {"an extractable master", SoftHsmWorld::Uri("tirva-master-extractable"),
         SoftHsmWorld::Module(), SoftHsmWorld::kPin, HsmStep::Attribute},
        {"an AES-128 master", SoftHsmWorld::Uri("tirva-master-128"), SoftHsmWorld::Module(),
         SoftHsmWorld::kPin, HsmStep::Attribute},
        {"a non-sensitive master", SoftHsmWorld::Uri("tirva-master-open"), SoftHsmWorld::Module(),
         SoftHsmWorld::kPin, HsmStep::Attribute},
        // The URI's own module-path serves when no module is given.
        {"the module in the URI",
         SoftHsmWorld::Uri("no-such-key") + "?module-path=" + SoftHsmWorld::Module(), "",
         SoftHsmWorld::kPin, HsmStep::Object},
    };
    for (const Case& c : cases) {
        // A fresh failure for each row, so that a step left by the row before cannot pass for this
        // one's.
        HsmFailure failure;
        const auto master = HsmMaster::Open(c.uri, c.module, Text(c.pin), failure);
        EXPECT_EQ(master, nullptr) << c.name;
        EXPECT_EQ(failure.step, c.step) << c.name << ": " << HsmStepName(failure.step);
        const std::string text = HsmFailureText(failure);
        EXPECT_FALSE(text.empty()) << c.name;
        // The text is meant for people and may be shown or logged, so the PIN that was tried must
        // not appear in it, whichever step failed.
        EXPECT_EQ(text.find(c.pin), std::string::npos) << c.name;
    }
}

// Both attempts run in one process against one token, so the refused login must leave no session
// or module state behind that would spoil the second.
TEST_F(HsmTest, AWrongPinThenTheRightOneStillOpens) {
    HsmFailure failure;
    EXPECT_EQ(Open("tirva-master", failure, "wrong-pin"), nullptr);
    EXPECT_EQ(failure.step, HsmStep::Pin);
    EXPECT_NE(Open("tirva-master", failure), nullptr) << HsmStepName(failure.step);
}

// In PKCS#11 a login belongs to the application and the token, not to one session, so a second
// master on the same token needs no PIN. SharesLogin must agree on both the token and the module:
// the two refusals below change one of them at a time.
TEST_F(HsmTest, TwoMastersOnOneTokenShareTheLogin) {
    HsmFailure failure;
    const auto first = Open("tirva-master", failure);
    ASSERT_NE(first, nullptr);
    const std::string uri = SoftHsmWorld::Uri("tirva-master-enc");
    EXPECT_TRUE(first->SharesLogin(uri, SoftHsmWorld::Module()));
    EXPECT_FALSE(first->SharesLogin("pkcs11:token=Other;object=x", SoftHsmWorld::Module()));
    EXPECT_FALSE(first->SharesLogin(uri, "/usr/lib/other.so"));
    // No PIN given: the first master's login serves.
    const auto second = HsmMaster::Open(uri, SoftHsmWorld::Module(), {}, failure, first.get());
    // The first master lends its login through a plain pointer. Being declared earlier, it is
    // destroyed after the second.
    ASSERT_NE(second, nullptr) << HsmStepName(failure.step);
    SecretBytes key;
    ASSERT_TRUE(second->TokenKey(kSerial, key));
    EXPECT_EQ(KeyCheckValue(key.view()), "1596CF");
}

// A module without the derivation mechanism: a derive-only master cannot be used.
TEST(HsmMechanism, ADeriveOnlyMasterWithoutTheMechanismIsRefused) {
    // The fields are label, derive, encrypt, sensitive, extractable and length in bytes. The list
    // of mechanisms leaves out CKM_AES_ECB_ENCRYPT_DATA, which the derive path needs. A world
    // points SOFTHSM2_CONF at its own directory for the whole process, so two worlds cannot be in
    // use at once; HsmTest's is deleted when its suite ends.
    SoftHsmWorld world({{"tirva-master", true, false, true, false, 32},
                        {"tirva-master-enc", false, true, true, false, 32}},
                       "CKM_AES_ECB,CKM_DES3_ECB");
    ASSERT_TRUE(world.ok()) << world.error();
    HsmFailure failure;
    EXPECT_EQ(HsmMaster::Open(SoftHsmWorld::Uri("tirva-master"), SoftHsmWorld::Module(),
                              Text(SoftHsmWorld::kPin), failure),
              nullptr);
    // The refusal must come from Open, before any answer is asked for.
    EXPECT_EQ(failure.step, HsmStep::Mechanism);
    // The encrypt-only master needs no derivation.
    const auto master = HsmMaster::Open(SoftHsmWorld::Uri("tirva-master-enc"),
                                        SoftHsmWorld::Module(), Text(SoftHsmWorld::kPin), failure);
    ASSERT_NE(master, nullptr) << HsmStepName(failure.step);
    EXPECT_EQ(master->MasterCheck(), "529B78");
}

// What SoftHSM never does, on a module of the tests' own: a locked PIN, the final try (PKCS#11
// counts no tries: its flags are told), and derived keys forced sensitive, which answer but
// cannot be written to a token.
TEST(HsmFakeModule, LockedFinalTryAndSensitiveOnly) {
    const std::string uri = "pkcs11:token=Fake;object=tirva-master";
    HsmFailure failure;
    // The quoted name is the environment variable that selects the fake's behaviour; the bare
    // macro of the same name below is the module's path. The final argument 1 overwrites the old
    // value, which the later cases need because they switch modes within one process.
    setenv("TIRVA_FAKE_PKCS11", "locked", 1);
    EXPECT_EQ(HsmMaster::Open(uri, TIRVA_FAKE_PKCS11, Text("1234"), failure), nullptr);
    EXPECT_EQ(failure.step, HsmStep::PinLocked);
    EXPECT_NE(HsmFailureText(failure).find("заблокирован"), std::string::npos);

    setenv("TIRVA_FAKE_PKCS11", "final-try", 1);
    EXPECT_EQ(HsmMaster::Open(uri, TIRVA_FAKE_PKCS11, Text("1234"), failure), nullptr);
    // The final try is still a wrong PIN, not a locked one: the step stays Pin and the separate
    // flag carries the warning.
    EXPECT_EQ(failure.step, HsmStep::Pin);
    EXPECT_TRUE(failure.pinFinalTry);
    EXPECT_NE(HsmFailureText(failure).find("последняя попытка"), std::string::npos);

    setenv("TIRVA_FAKE_PKCS11", "sensitive-only", 1);
    const auto master = HsmMaster::Open(uri, TIRVA_FAKE_PKCS11, Text("1234"), failure);
    ASSERT_NE(master, nullptr) << HsmStepName(failure.step);
    EXPECT_EQ(master->path(), HsmPath::Derive);
    SecretBytes key;
    // Open succeeds in this mode and only handing out the key is refused. The reason is then read
    // from the master's own failure(), since the local `failure` was filled by Open alone.
    EXPECT_FALSE(master->TokenKey(kSerial, key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(master->failure().step, HsmStep::Mechanism);
    EXPECT_TRUE(master->failure().rotationRefused);
    EXPECT_NE(HsmFailureText(master->failure()).find("CKK_DES2"), std::string::npos);
    unsetenv("TIRVA_FAKE_PKCS11");
}

// Our own URI reader (Windows') reads what p11-kit's reads.
TEST(Pkcs11Uri, OurReaderAgreesWithP11Kit) {
    // A null token, object or id means that the URI does not give that attribute, while a missing
    // module path is an empty string. The id is compared as hex, so %01%AB is expected as 01AB. An
    // id without a label is enough to name an object, but a token alone is not.
    struct Case {
        const char* uri;
        UriReading reading;
        const char* token;
        const char* object;
        const char* id;  // hex
        const char* modulePath;
    } cases[] = {
        {"pkcs11:token=Helpdesk;object=tirva-master", UriReading::Ok, "Helpdesk", "tirva-master",
         nullptr, ""},
        {"pkcs11:token=Help%20desk;object=tirva%2Dmaster;id=%01%AB", UriReading::Ok, "Help desk",
         "tirva-master", "01AB", ""},
        {"pkcs11:object=k?module-path=/usr/lib/softhsm/libsofthsm2.so", UriReading::Ok, nullptr,
         "k", nullptr, "/usr/lib/softhsm/libsofthsm2.so"},
        {"pkcs11:id=%02;manufacturer=SoftHSM%20project", UriReading::Ok, nullptr, nullptr, "02",
         ""},
        {"pkcs11:token=T;object=k?pin-value=1234", UriReading::HasPin, nullptr, nullptr, nullptr,
         ""},
        {"pkcs11:token=T;object=k?pin-source=file:/tmp/pin", UriReading::HasPin, nullptr, nullptr,
         nullptr, ""},
        {"pkcs11:token=T", UriReading::NoObject, nullptr, nullptr, nullptr, ""},
        {"pkcs11:object=%4", UriReading::Malformed, nullptr, nullptr, nullptr, ""},
        {"pkcs11:object=%zz", UriReading::Malformed, nullptr, nullptr, nullptr, ""},
        {"pkcs12:object=k", UriReading::Malformed, nullptr, nullptr, nullptr, ""},
        {"object=k", UriReading::Malformed, nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        Pkcs11Target own, p11kit;
        const UriReading ownReading = ReadPkcs11UriOwn(c.uri, own);
        EXPECT_EQ(ownReading, c.reading) << c.uri;
        EXPECT_EQ(ReadPkcs11Uri(c.uri, p11kit), c.reading) << c.uri;
        // Only a successful reading has defined fields to compare; the nulls in the other rows are
        // fillers.
        if (c.reading != UriReading::Ok) continue;
        for (const Pkcs11Target* target : {&own, &p11kit}) {
            EXPECT_EQ(target->tokenGiven, c.token != nullptr) << c.uri;
            // The guard is needed because comparing a std::string with a null pointer is
            // undefined.
            if (c.token) {
                EXPECT_EQ(target->token, c.token) << c.uri;
            }
            EXPECT_EQ(target->objectGiven, c.object != nullptr) << c.uri;
            if (c.object) {
                EXPECT_EQ(target->object, c.object) << c.uri;
            }
            EXPECT_EQ(target->idGiven, c.id != nullptr) << c.uri;
            if (c.id) {
                EXPECT_EQ(FormatHex(target->id), c.id) << c.uri;
            }
            EXPECT_EQ(target->modulePath, c.modulePath) << c.uri;
        }
    }
}

}  // namespace
