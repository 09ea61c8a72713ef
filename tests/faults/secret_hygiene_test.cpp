// Where secrets are overwritten: the buffers the code owns are scanned for the secrets after
// the code is done with them (never the allocator's freed memory, which the code does not
// own).
//   - SecretBytes: wiped when moved from, cleared and destroyed; the object holds only a
//     pointer to its block of locked memory, which is never reallocated.
//   - The credential dialog: after OK its three copies hold 'Z' only and its fields are empty,
//     with no undo to bring the secret back; destroyed, its storage holds no secret, whether it
//     ended with OK, Cancel or a refused confirmation.
//   - The secret-changing operations on the fake PC/SC: a command that carries a secret, and
//     the administrator key and cryptogram, are made in the locked heap, so that while one is
//     in flight the stack holds none of them; once an operation has returned, neither its
//     buffers nor the stack it used hold any of the secrets it sent.
// The actions' own copies are checked by tests/ui/actions_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "fake_pcsc.h"
#include "ops/ops.h"
#include "secrets/secret.h"
#include "secrets/secure_memory.h"
#include "ui/credentials/credentials.h"
#include "ui/credentials/secret_edit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::Hex;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Secrets no other byte string in the process is likely to contain.
const Bytes kPin = Text("q7#Lm2$x");
const Bytes kNewPin = Text("Zr9!kP0w");
const Bytes kAdmin = Text("H4w$9pLq2@Xe7!Nc");
const Bytes kNewAdmin = Text("bT6^mQ1&vR8*yU3%");

// The administrator key the tool makes of a password: every byte with odd parity.
Bytes KeyOf(const Bytes& password) {
    Bytes key;
    for (std::uint8_t b : password) key.push_back(DesAdjustParity(b));
    return key;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A case's description as a test name: "change PIN" -> change_PIN.
std::string TestName(std::string text) {
    for (char& ch : text) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return text;
}

bool Contains(const std::uint8_t* data, std::size_t size, const Bytes& secret) {
    if (secret.empty() || size < secret.size()) return false;
    for (std::size_t i = 0; i + secret.size() <= size; ++i) {
        if (std::memcmp(data + i, secret.data(), secret.size()) == 0) return true;
    }
    return false;
}

// ---- SecretBytes --------------------------------------------------------------------------

SecretBytes Secret(const Bytes& bytes) { return SecretBytes(bytes); }

// The whole inline buffer of a SecretBytes, not only its first size() bytes.
bool Holds(const SecretBytes& s, const Bytes& secret) {
    return Contains(s.data(), SecretBytes::kCapacity, secret);
}

TEST(SecretBytesHygiene, MovedFromClearedAndWipedCopiesHoldNoSecret) {
    SecretBytes source = Secret(kAdmin);
    SecretBytes moved(std::move(source));
    EXPECT_FALSE(Holds(source, kAdmin)) << "a move left the secret behind";  // NOLINT
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(Holds(moved, kAdmin));

    SecretBytes assigned = Secret(kPin);
    assigned = std::move(moved);
    EXPECT_FALSE(Holds(moved, kAdmin)) << "a move assignment left the secret behind";  // NOLINT
    EXPECT_FALSE(Holds(assigned, kPin)) << "the value assigned over was not wiped";

    assigned.Clear();
    EXPECT_FALSE(Holds(assigned, kAdmin));
    EXPECT_TRUE(assigned.empty());

    SecretBytes longer = Secret(kNewAdmin);
    longer = Secret(kPin);  // shorter over longer: the tail of the longer one must go too
    EXPECT_FALSE(Holds(longer, Bytes(kNewAdmin.begin() + 8, kNewAdmin.end())));

    SecretBytes wiped = Secret(kNewPin);
    WipeString(wiped);
    EXPECT_EQ(Bytes(wiped.data(), wiped.data() + wiped.size()), Bytes(kNewPin.size(), 'Z'));
    EXPECT_FALSE(Holds(wiped, kNewPin));
}

TEST(SecretBytesHygiene, TheObjectHoldsNoSecretAndItsLockedBlockIsWipedOnDestruction) {
    ProtectProcess();
    alignas(SecretBytes) std::uint8_t storage[sizeof(SecretBytes)];
    auto* secret = new (storage) SecretBytes(kAdmin);
    EXPECT_FALSE(Contains(storage, sizeof storage, kAdmin)) << "the secret sits in the object";
    const std::uint8_t* block = secret->data();
    ASSERT_TRUE(Contains(block, SecretBytes::kCapacity, kAdmin));
    if (!InSecureMemory(block)) {
        secret->~SecretBytes();
        GTEST_SKIP() << "no locked heap here (RLIMIT_MEMLOCK?): a freed ordinary block is not "
                        "ours to read";
    }
    secret->~SecretBytes();
    // The locked heap stays mapped, so its freed block can be read back.
    EXPECT_FALSE(Contains(block, SecretBytes::kCapacity, kAdmin));
}

TEST(SecretBytesHygiene, AnEmptyOneIsMadeFromNothing) {
    const Bytes none;  // its data() is null
    const SecretBytes empty{std::span<const std::uint8_t>(none)};
    EXPECT_TRUE(empty.empty());
}

// ---- The credential dialog ----------------------------------------------------------------

constexpr int kCurrentField = 1006, kNewField = 1007, kRepeatField = 1008, kConfirm = 1009,
              kCancel = 1010, kSetNewPin = 1017;

SecretEdit* Field(const QWidget* dialog, int id) {
    return qobject_cast<SecretEdit*>(ui::FindControl(dialog, id));
}

void Type(QWidget* dialog, int id, const Bytes& text) {
    for (std::uint8_t c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier,
                        QString(QChar::fromLatin1(static_cast<char>(c))));
        QApplication::sendEvent(Field(dialog, id), &press);
    }
}

void Click(QWidget* dialog, int id) {
    qobject_cast<QAbstractButton*>(ui::FindControl(dialog, id))->click();
}

struct DialogCase {
    const char* name;
    std::uint32_t mode;
    Bytes current;
    Bytes fresh;
    Bytes handedOverCurrent;  // zero-filled where the dialog fills it
    Bytes handedOverNew;
};

const DialogCase kDialogCases[] = {
    {"change PIN", PIN_CHANGE, Text("q7#L"), kNewPin, Hex("71 37 23 4C 00 00 00 00"), kNewPin},
    {"unblock, new PIN", PIN_UNBLOCK, kAdmin, Text("Zr9!"), kAdmin, Text("Zr9!")},
    {"change admin", PIN_CHANGE | PIN_ADMIN, kAdmin, kNewAdmin, kAdmin, kNewAdmin},
};

// The dialog lives in storage of the test's, so that what its destruction leaves there can
// be read.
class DialogInStorage {
public:
    explicit DialogInStorage(std::uint32_t mode) {
        dialog_ = new (storage_) CGetUserPIN;
        dialog_->Mode = mode;
        dialog_->CurrentOut = &current;
        dialog_->NewOut = &fresh;
        dialog_->show();
    }
    ~DialogInStorage() { Destroy(); }
    CGetUserPIN* operator->() { return dialog_; }
    CGetUserPIN* get() { return dialog_; }
    void Destroy() {
        if (dialog_ == nullptr) return;
        dialog_->~CGetUserPIN();
        dialog_ = nullptr;
    }
    bool StorageHolds(const Bytes& secret) const {
        return Contains(storage_, sizeof storage_, secret);
    }

    SecretBytes current;
    SecretBytes fresh;

private:
    alignas(CGetUserPIN) std::uint8_t storage_[sizeof(CGetUserPIN)];
    CGetUserPIN* dialog_ = nullptr;
};

class DialogHygiene : public ::testing::TestWithParam<DialogCase> {
protected:
    ui::ModalHook hook_;  // boxes of refused confirmations are answered, not waited for
};

TEST_P(DialogHygiene, AfterOkItsCopiesHoldOnlyZAndItsFieldsNothing) {
    const DialogCase& c = GetParam();
    DialogInStorage dialog(c.mode);
    Type(dialog.get(), kCurrentField, c.current);
    if (c.mode & PIN_UNBLOCK) Click(dialog.get(), kSetNewPin);
    Type(dialog.get(), kNewField, c.fresh);
    Type(dialog.get(), kRepeatField, c.fresh);
    Click(dialog.get(), kConfirm);
    ASSERT_EQ(dialog->result(), QDialog::Accepted);

    EXPECT_EQ(Bytes(dialog.current.data(), dialog.current.data() + dialog.current.size()),
              c.handedOverCurrent);
    EXPECT_EQ(Bytes(dialog.fresh.data(), dialog.fresh.data() + dialog.fresh.size()),
              c.handedOverNew);
    const std::pair<int, std::size_t> copies[] = {{kCurrentField, c.handedOverCurrent.size()},
                                                  {kNewField, c.handedOverNew.size()},
                                                  {kRepeatField, c.fresh.size()}};
    for (const auto& [id, length] : copies) {
        const SecretBytes& entered = dialog->Entered(id);
        EXPECT_EQ(Bytes(entered.data(), entered.data() + entered.size()), Bytes(length, 'Z'))
            << "field " << id;
        SecretEdit* field = Field(dialog.get(), id);
        EXPECT_TRUE(field->isEmpty()) << "field " << id;
        for (const char* keys : {"Ctrl+Z", "Ctrl+Shift+Z", "Ctrl+Y"}) {
            const QKeyCombination key = QKeySequence::fromString(QString::fromLatin1(keys))[0];
            QTest::keyClick(field, key.key(), key.keyboardModifiers());
        }
        EXPECT_TRUE(field->secret().empty()) << "field " << id << " brought the secret back";
    }
    for (const Bytes& secret : {c.current, c.fresh}) {
        EXPECT_FALSE(dialog.StorageHolds(secret)) << "the open dialog still holds a secret";
    }
    dialog.Destroy();
    for (const Bytes& secret : {c.current, c.fresh}) EXPECT_FALSE(dialog.StorageHolds(secret));
}

TEST_P(DialogHygiene, RefusedThenCancelledItLeavesNoSecretInItsStorage) {
    const DialogCase& c = GetParam();
    DialogInStorage dialog(c.mode);
    Type(dialog.get(), kCurrentField, c.current);
    if (c.mode & PIN_UNBLOCK) Click(dialog.get(), kSetNewPin);
    Type(dialog.get(), kNewField, c.fresh);
    Type(dialog.get(), kRepeatField, Text("differs!"));  // refused: the repetition differs
    Click(dialog.get(), kConfirm);
    ASSERT_TRUE(dialog->isVisible()) << "the confirmation was not refused";
    ASSERT_EQ(hook_.boxes().size(), 1u);
    Click(dialog.get(), kCancel);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.current.empty());
    EXPECT_TRUE(dialog.fresh.empty());

    dialog.Destroy();
    for (const Bytes& secret : {c.current, c.fresh}) {
        EXPECT_FALSE(dialog.StorageHolds(secret)) << "the destroyed dialog left a secret";
    }
}

INSTANTIATE_TEST_SUITE_P(ThreeModes, DialogHygiene, ::testing::ValuesIn(kDialogCases),
                         [](const auto& info) { return TestName(info.param.name); });

// ---- The command set and the operations ----------------------------------------------------
//
// The code under test runs deep below the test (Deep), so that what the test then calls to
// look at its buffers lives in the stack above them and cannot overwrite them.

constexpr std::size_t kPad = 16 * 1024;
constexpr std::size_t kStackSpan = 64 * 1024;

// The lowest address of the pad of the last Deep call: the code it ran had its frames below.
const std::uint8_t* deepTop = nullptr;

template <class F>
__attribute__((noinline)) auto Deep(F&& f) {
    std::uint8_t pad[kPad];
    SecureWipe(pad, sizeof pad);
    deepTop = pad;
    // And the stack below, where the code's frames will be, starts clean.
    [&]() __attribute__((noinline)) {
        std::uint8_t below[kStackSpan];
        SecureWipe(below, sizeof below);
    }
    ();
    return f();
}

// Reads memory the code under test owned, after it returned; the sanitizers' checks are off
// because those frames are gone.
__attribute__((noinline, no_sanitize("address", "undefined"))) Bytes Snapshot(
    const std::uint8_t* data, std::size_t size) {
    Bytes copy(size);
    for (std::size_t i = 0; i < size; ++i)
        copy[i] = static_cast<const volatile std::uint8_t*>(data)[i];
    return copy;
}

// Every byte of the stack the last Deep call ran its code in.
Bytes DeadStack() { return Snapshot(deepTop - kStackSpan, kStackSpan); }

// What each exchange left in the buffers the code gave it: commands and answers.
std::vector<Bytes> ExchangeBuffers() {
    std::vector<Bytes> left;
    for (const auto& b : fake::World().buffers) {
        left.push_back(Snapshot(b.command, b.commandLength));
        if (b.response != nullptr) left.push_back(Snapshot(b.response, b.capacity));
    }
    return left;
}

const Bytes kSelect = Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52");
const Bytes kOk = Hex("90 00");
const Bytes kChallenge = Hex("01 23 45 67 89 AB CD EF");
const Bytes kPaddedPin = Cat(Text("q7#L"), Bytes(4, 0));  // as the dialog zero-fills a PIN

Bytes Cryptogram(const Bytes& password) {
    Bytes cryptogram = kChallenge;
    ComputeAdminCryptogram(cryptogram.data(), 8, password.data());
    return cryptogram;
}

// The administrator's challenge and the answer to it under `password`.
std::vector<fake::Step> AdminAuthentication(const Bytes& password) {
    return {{Hex("00 84 00 00 08"), Cat(kChallenge, kOk)},
            {Cat(Hex("00 82 00 03 08"), Cryptogram(password)), kOk}};
}

class StackHygiene : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        SharedPcscContext = 0;
        fake::InsertCard("Reader 0");
    }
    void TearDown() override {
        if (card_ != nullptr) {
            CardDisconnect(card_);
            CardFree(card_);
            CardReleaseContext();
        }
        EXPECT_THAT(fake::World().errors, ::testing::IsEmpty());
        EXPECT_EQ(fake::World().nextStep, fake::World().script.size());
        EXPECT_EQ(fake::World().openContexts, 0);
        fake::Reset();
    }

    CardHandle* Connected() {
        card_ = CardCreate("Reader 0");
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &SharedPcscContext),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(CardConnect("Reader 0", card_), TokenStatus::Ok);
        return card_;
    }

    static void Script(std::vector<fake::Step> steps) { fake::World().script = std::move(steps); }

    // The first of `secrets` that one of `buffers` holds, as text for a failure, or "".
    static std::string Found(const std::vector<Bytes>& buffers, const std::vector<Bytes>& secrets) {
        for (const Bytes& buffer : buffers) {
            for (const Bytes& secret : secrets) {
                if (Contains(buffer.data(), buffer.size(), secret)) return fake::ToHex(secret);
            }
        }
        return "";
    }

    CardHandle* card_ = nullptr;
};

// Each command that carries a secret wipes its command buffer once the exchange is over;
// the exchange wipes what it received.
TEST_F(StackHygiene, TheCommandsWipeTheirBuffers) {
    CardHandle* card = Connected();
    Script({{Cat(Hex("00 20 00 01 08"), kPaddedPin), kOk},
            {Cat(Hex("00 24 01 01 08"), kNewPin), kOk},
            {Cat(Hex("00 24 01 03 10"), KeyOf(kNewAdmin)), kOk}});
    ASSERT_EQ(Deep([&] { return TokenVerify(card, 1, kPaddedPin.data(), 8); }), TokenStatus::Ok);
    EXPECT_EQ(Found(ExchangeBuffers(), {kPaddedPin}), "") << "VERIFY left the PIN";
    ASSERT_EQ(Deep([&] { return TokenChangeReferenceData(card, 1, kNewPin.data(), 8); }),
              TokenStatus::Ok);
    EXPECT_EQ(Found(ExchangeBuffers(), {kNewPin}), "") << "CHANGE REFERENCE DATA left the PIN";
    ASSERT_EQ(Deep([&] { return TokenChangeReferenceData(card, 3, kNewAdmin.data(), 16); }),
              TokenStatus::Ok);
    EXPECT_EQ(Found(ExchangeBuffers(), {kNewAdmin, KeyOf(kNewAdmin)}), "")
        << "CHANGE REFERENCE DATA left the key";
}

// What came back (a challenge, say) leaves the exchange's own buffer once it is delivered.
TEST_F(StackHygiene, TheExchangeWipesWhatItReceived) {
    CardHandle* card = Connected();
    const Bytes getChallenge = Hex("00 84 00 00 08");
    Script({{getChallenge, Cat(kChallenge, kOk)}});
    Bytes delivered(8);
    std::uint32_t length = 8;
    ASSERT_EQ(
        Deep([&] { return CardTransmit(card, getChallenge.data(), 5, delivered.data(), &length); }),
        TokenStatus::Ok);
    ASSERT_EQ(delivered, kChallenge);
    EXPECT_EQ(Found(ExchangeBuffers(), {kChallenge}), "");
}

TEST_F(StackHygiene, TheAdministratorsAuthenticationLeavesNoKeyChallengeOrCryptogram) {
    CardHandle* card = Connected();
    Script(AdminAuthentication(kAdmin));
    const Bytes cryptogram = Cryptogram(kAdmin);
    ASSERT_EQ(Deep([&] { return TokenVerify(card, 3, kAdmin.data(), 16); }), TokenStatus::Ok);
    EXPECT_EQ(Found(ExchangeBuffers(), {kChallenge, cryptogram}), "");
    EXPECT_EQ(Found({DeadStack()}, {kAdmin, KeyOf(kAdmin), kChallenge, cryptogram}), "");
}

TEST_F(StackHygiene, TheCryptogramLeavesNoKey) {
    Bytes challenge = kChallenge;
    ASSERT_EQ(Deep([&] { return ComputeAdminCryptogram(challenge.data(), 8, kAdmin.data()); }),
              TokenStatus::Ok);
    EXPECT_EQ(Found({DeadStack()}, {kAdmin, KeyOf(kAdmin), kChallenge}), "");
}

struct OperationCase {
    const char* name;
    std::function<TokenStatus()> run;
    std::vector<fake::Step> script;  // after the selection
    std::vector<Bytes> secrets;      // what must not stay behind
};

std::vector<OperationCase> OperationCases() {
    std::vector<fake::Step> unblock = AdminAuthentication(kAdmin);
    unblock.push_back({Hex("00 2C 03 01 00"), kOk});
    unblock.push_back({Cat(Hex("00 24 01 01 08"), kNewPin), kOk});
    std::vector<fake::Step> changeAdmin = AdminAuthentication(kAdmin);
    changeAdmin.push_back({Cat(Hex("00 24 01 03 10"), KeyOf(kNewAdmin)), kOk});
    return {
        {"change PIN",
         [] { return OpChangeUserPin("Reader 0", kPaddedPin, kNewPin); },
         {{Cat(Hex("00 20 00 01 08"), kPaddedPin), kOk},
          {Cat(Hex("00 24 01 01 08"), kNewPin), kOk}},
         {kPaddedPin, kNewPin}},
        {"unblock",
         [] { return OpUnblockUserPin("Reader 0", kAdmin, kNewPin); },
         unblock,
         {kAdmin, KeyOf(kAdmin), kNewPin}},
        {"change admin",
         [] { return OpChangeAdminPassword("Reader 0", kAdmin, kNewAdmin); },
         changeAdmin,
         {kAdmin, KeyOf(kAdmin), kNewAdmin, KeyOf(kNewAdmin)}},
    };
}

class OperationHygiene : public StackHygiene,
                         public ::testing::WithParamInterface<OperationCase> {};

// The whole operation: its buffers and the stack it ran on hold none of its secrets.
TEST_P(OperationHygiene, LeavesNoSecretInItsBuffersOrOnItsStack) {
    std::vector<fake::Step> script = {{kSelect, kOk}};
    script.insert(script.end(), GetParam().script.begin(), GetParam().script.end());
    Script(script);
    ASSERT_EQ(Deep(GetParam().run), TokenStatus::Ok);
    EXPECT_EQ(Found(ExchangeBuffers(), GetParam().secrets), "");
    EXPECT_EQ(Found({DeadStack()}, GetParam().secrets), "");
}

// A command that carries a secret, the secret's bytes in its data field.
bool CarriesSecret(const std::uint8_t* command, std::size_t length) {
    if (length <= 5) return false;
    const std::uint8_t ins = command[1];
    return ins == 0x20 || ins == 0x24 || ins == 0x82 || ins == 0x2C;
}

// What a core taken while a command is in flight would hold: the command that carries a
// secret lies in the locked heap (which cores leave out), and the stack, the frames in use
// and those below them alike, holds none of the operation's secrets.
TEST_P(OperationHygiene, WhileACommandIsInFlightNoSecretIsOnTheStack) {
    ProtectProcess();  // the locked heap, as the programs have it
    std::vector<fake::Step> script = {{kSelect, kOk}};
    script.insert(script.end(), GetParam().script.begin(), GetParam().script.end());
    Script(script);
    std::vector<std::string> found;
    std::size_t secretCommands = 0;
    fake::World().beforeStep = [&](std::size_t step) {
        const auto& sent = fake::World().buffers.back();
        if (CarriesSecret(sent.command, sent.commandLength)) {
            ++secretCommands;
            if (!InSecureMemory(sent.command)) {
                found.push_back("step " + std::to_string(step) + ": built outside locked memory");
            }
        }
        const std::string onStack = Found({DeadStack()}, GetParam().secrets);
        if (!onStack.empty()) found.push_back("step " + std::to_string(step) + ": " + onStack);
    };
    ASSERT_EQ(Deep(GetParam().run), TokenStatus::Ok);
    EXPECT_GE(secretCommands, 2u);
    EXPECT_THAT(found, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(SecretChanges, OperationHygiene, ::testing::ValuesIn(OperationCases()),
                         [](const auto& info) { return TestName(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
