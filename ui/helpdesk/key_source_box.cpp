/*
 * Builds the form on which an operator picks one of three key sources and types what it needs, and
 * computes the answer to a token's challenge from two of them. The constructor fills the fields
 * from the machine policy and then the profile; changing the choice shows another set of rows and
 * empties the secret fields. Answer checks the serial, then hands over to the master secret or HSM
 * path, which refuses bad input with a text and the field to correct. Typed secrets pass through
 * one conversion to UTF-8 before use, and the HSM path saves its URI and module after success.
 */
#include "ui/helpdesk/key_source_box.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStandardItemModel>
#include <array>
#include <memory>

#include "hex/hex.h"
#include "rules/texts.h"
#include "keys/helpdesk.h"
#include "keys/hsm.h"
#include "keys/key_source.h"
#include "keys/pkcs11.h"
#include "policy/policy.h"
#include "rules/rules.h"
#include "ui/credentials/secret_edit.h"

namespace {

// The profile's section and entries: beside the reader the window remembers.
const QString kSection = QStringLiteral("Settings");
// Joined to the section with a slash when read and when written, as in "Settings/HsmUri"; the two
// uses must stay the same or the remembered value is not found.
const QString kUriEntry = QStringLiteral("HsmUri");
const QString kModuleEntry = QStringLiteral("Pkcs11Module");

// Windows-1251's 0x80 to 0xBF as Unicode (0x98 has no character; the field never holds it).
constexpr std::array<char16_t, 64> kUpper = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// A field's Windows-1251 bytes as UTF-8 (a master secret, an HSM's PIN), in locked memory,
// with no copy on the ordinary heap. False when a byte has no character or it does not fit.
bool Utf8Of(const SecretBytes& cp1251, SecretBytes& utf8) {
    // The output is emptied before the input is read, so the two arguments must be different
    // objects.
    utf8.Clear();
    for (const std::uint8_t byte : cp1251.view()) {
        // Bytes below 0x80 are ASCII and keep their value as the code point.
        char16_t c = byte;
        if (byte >= 0xC0) {
            // 0xC0 to 0xFF are the Russian letters А to я, in one unbroken run in both sets: 0xC0
            // gives U+0410 and 0xFF gives U+044F.
            c = static_cast<char16_t>(0x0410 + (byte - 0xC0));
        } else if (byte >= 0x80) {
            c = kUpper[byte - 0x80];
            if (c == 0) return false;
        }
        bool fits = true;
        if (c < 0x80) {
            fits = utf8.Append(static_cast<std::uint8_t>(c));
        } else if (c < 0x800) {
            // Two bytes, 110xxxxx 10xxxxxx: U+0410 becomes 0xD0 0x90.
            fits = utf8.Append(static_cast<std::uint8_t>(0xC0 | (c >> 6))) &&
                   utf8.Append(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else {
            // Three bytes, for table entries from U+0800 up: byte 0xB9 is U+2116, which becomes
            // 0xE2 0x84 0x96.
            fits = utf8.Append(static_cast<std::uint8_t>(0xE0 | (c >> 12))) &&
                   utf8.Append(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F))) &&
                   utf8.Append(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        }
        if (!fits) {
            // Part of a secret must not pass for the whole one, so what was already written goes
            // too.
            utf8.Clear();
            return false;
        }
    }
    return true;
}

QLabel* RowLabel(const char* text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setBuddy(buddy);
    return label;
}

QLineEdit* TextField(const char* name, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(QString::fromUtf8(name));
    return field;
}

SecretEdit* SecretField(const char* name, QWidget* parent) {
    auto* field = new SecretEdit(parent);
    field->setAccessibleName(QString::fromUtf8(name));
    return field;
}

// No answer, the reason and the field to correct; the serial and the HSM labels keep their empty
// defaults.
KeySourceBox::Outcome Refused(const char* text, QWidget* focus) {
    return {std::nullopt, QString::fromUtf8(text), focus};
}

}  // namespace

KeySourceBox::KeySourceBox(ProfileLocation profile, QWidget* parent)
    : QWidget(parent), profile_(std::move(profile)) {
    choice_ = new QComboBox(this);
    choice_->setAccessibleName(QStringLiteral("Источник ключа"));
    // The items are added in the order of Choice's values, since the index is cast to Choice and
    // back; a new source needs the same place in both.
    choice_->addItem(QStringLiteral("Пароль администратора"));
    choice_->addItem(QStringLiteral("Мастер-секрет (ключ токена выводится из него)"));
    choice_->addItem(QStringLiteral("Мастер-ключ в HSM"));
    password_ = SecretField("Пароль администратора", this);
    // The limit is taken from the credential rules, so the field follows them if they change.
    password_->setMaxLength(credentials::LayoutFor(PIN_UNBLOCK).currentLimit);
    master_ = SecretField("Мастер-секрет", this);
    serial_ = TextField(texts::kTokenSerialName, this);
    serial_->setPlaceholderText(QStringLiteral("01 23 45 67 89 AB CD"));
    masterCheck_ = TextField("Контрольное значение мастер-секрета", this);
    masterCheck_->setPlaceholderText(QStringLiteral("XXXXXX"));
    masterCheck_->setMaxLength(6);
    uri_ = TextField("URI мастер-ключа в HSM", this);
    uri_->setPlaceholderText(QStringLiteral("pkcs11:token=Helpdesk;object=tirva-master"));
    module_ = TextField("Модуль PKCS#11", this);
    hsmPin_ = SecretField("ПИН HSM", this);

    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    int row = 0;
    // Adds the label and then its field to the same row; the row number moves on only after the
    // field. Show relies on this order to find the label.
    const auto add = [&](const char* label, QWidget* field) {
        grid_->addWidget(RowLabel(label, field, this), row, 0);
        grid_->addWidget(field, row++, 1);
    };
    add("Источник ключа:", choice_);
    add("Пароль администратора:", password_);
    add("Серийный номер токена:", serial_);
    add(texts::kMasterLabel, master_);
    add("Контрольное значение:", masterCheck_);
    add("URI ключа в HSM:", uri_);
    add("Модуль PKCS#11:", module_);
    add("ПИН HSM:", hsmPin_);
    grid_->setColumnStretch(1, 1);

    // The machine policy first, then what this user's profile remembers.
    const policy::Reading reading = policy::ReadMachinePolicy();
    if (reading.ok()) {
        if (reading.policy.typedMaster() == policy::Permission::Denied) {
            // A combo box's own model is a QStandardItemModel, which can disable a single item;
            // the source stays in the list but cannot be picked there, and the indices of the
            // others do not shift.
            if (auto* model = qobject_cast<QStandardItemModel*>(choice_->model())) {
                model->item(static_cast<int>(Choice::Master))->setEnabled(false);
            }
        }
        if (reading.policy.hsmUri())
            uri_->setText(QString::fromStdString(*reading.policy.hsmUri()));
        if (reading.policy.pkcs11Module()) {
            module_->setText(QString::fromStdString(*reading.policy.pkcs11Module()));
        }
    }
    if (!profile_.organisation.isEmpty()) {
        const QSettings settings(profile_.organisation, profile_.application);
        const QString uri = settings.value(kSection + u'/' + kUriEntry).toString();
        const QString module = settings.value(kSection + u'/' + kModuleEntry).toString();
        // An empty remembered value does not count, so the policy's text stays in the field.
        if (!uri.isEmpty()) uri_->setText(uri);
        if (!module.isEmpty()) module_->setText(module);
    }

    // Connected after the items are added: adding the first one already changes the index, so the
    // first Show is called by hand below.
    connect(choice_, &QComboBox::currentIndexChanged, this,
            [this](int index) { Show(static_cast<Choice>(index)); });
    Show(Choice::Password);
}

// The fields are child widgets, deleted later by the QWidget base, so they still exist here.
KeySourceBox::~KeySourceBox() { ClearSecrets(); }

KeySourceBox::Choice KeySourceBox::choice() const {
    return static_cast<Choice>(choice_->currentIndex());
}

// Goes through the combo box, whose signal runs Show. Setting the index it already has emits
// nothing, so the typed secrets then stay.
void KeySourceBox::setChoice(Choice choice) { choice_->setCurrentIndex(static_cast<int>(choice)); }

void KeySourceBox::ClearSecrets() {
    password_->clear();
    master_->clear();
    hsmPin_->clear();
}

void KeySourceBox::Show(Choice choice) {
    const auto show = [&](QWidget* field, bool visible) {
        field->setVisible(visible);
        // The label is the layout item just before its field: the password field is item 3, after
        // the choice's two items and its own label at 2.
        if (QLayoutItem* item = grid_->itemAt(grid_->indexOf(field) - 1)) {
            if (QWidget* label = item->widget()) label->setVisible(visible);
        }
    };
    show(password_, choice == Choice::Password);
    // The serial serves both sources that compute an answer, so it is kept when switching between
    // them.
    show(serial_, choice != Choice::Password);
    show(master_, choice == Choice::Master);
    show(masterCheck_, choice == Choice::Master);
    show(uri_, choice == Choice::Hsm);
    show(module_, choice == Choice::Hsm);
    show(hsmPin_, choice == Choice::Hsm);
    // A secret typed for another source goes with it.
    ClearSecrets();
}

// Not for the Password choice: whatever is not Master goes to the HSM path. The serial is checked
// before any secret is read, so a mistyped one leaves the secret fields filled.
KeySourceBox::Outcome KeySourceBox::Answer(const ChallengeBlock& challenge) {
    const Choice chosen = choice();
    SerialNumber serial{};
    if (!ParseHex(serial_->text().toStdString(), serial, " ")) {
        return Refused(
            "Серийный номер токена — 14 шестнадцатеричных цифр, как его прочитал "
            "пользователь.",
            serial_);
    }
    Outcome outcome =
        chosen == Choice::Master ? FromMaster(challenge, serial) : FromHsm(challenge, serial);
    // Set for an HSM failure too, as that also carries an answer; a refusal has no serial.
    if (outcome.answer) outcome.serial = serial;
    return outcome;
}

KeySourceBox::Outcome KeySourceBox::FromMaster(const ChallengeBlock& challenge,
                                               const SerialNumber& serial) {
    // The comparison below is exact, so "a1b2c3" is first raised to "A1B2C3".
    const std::string expected = masterCheck_->text().trimmed().toUpper().toStdString();
    if (expected.size() != 6 ||
        expected.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return Refused(
            "Контрольное значение мастер-секрета — 6 шестнадцатеричных цифр из учёта "
            "организации.",
            masterCheck_);
    }
    SecretBytes master;
    const bool read = Utf8Of(master_->secret(), master);
    // Emptied before the checks, so after any refusal below the secret must be typed again.
    master_->clear();
    if (!read || CheckMasterSecret(master.view()) != MasterSecretProblem::None) {
        return Refused("Мастер-секрет — не короче 16 символов, без управляющих символов.", master_);
    }
    if (MasterCheckValue(master.view()) != expected) {
        return Refused(
            "Контрольное значение этого мастер-секрета другое: он введён с ошибкой "
            "или это другой мастер-секрет.",
            master_);
    }
    // The key source is given a view of the local buffer, which must outlive this call.
    return {ops::AnswerChallenge(KeySource::Master(master.view()), serial, challenge), {}, nullptr};
}

KeySourceBox::Outcome KeySourceBox::FromHsm(const ChallengeBlock& challenge,
                                            const SerialNumber& serial) {
    const std::string uri = uri_->text().trimmed().toStdString();
    Pkcs11Target target;
    // The URI and module are judged before the PIN is read, so these refusals leave the PIN in its
    // field.
    switch (ReadPkcs11Uri(uri, target)) {
        case UriReading::Ok:
            break;
        case UriReading::HasPin:
            return Refused(
                "В URI не должно быть pin-value и pin-source: ПИН HSM вводится в "
                "своё поле.",
                uri_);
        case UriReading::NoObject:
        case UriReading::Malformed:
            return Refused(
                "URI ключа в HSM — URI PKCS#11, например "
                "pkcs11:token=Helpdesk;object=tirva-master.",
                uri_);
    }
    const std::string module = module_->text().trimmed().toStdString();
    // The module may come from the field or from the URI itself; one is enough.
    if (module.empty() && target.modulePath.empty() && target.moduleName.empty()) {
        return Refused("Укажите модуль PKCS#11 этого HSM.", module_);
    }
    SecretBytes pin;
    const bool read = Utf8Of(hsmPin_->secret(), pin);
    hsmPin_->clear();
    if (!read || pin.empty()) return Refused("Введите ПИН HSM.", hsmPin_);
    HsmFailure failure;
    std::unique_ptr<HsmMaster> hsm = HsmMaster::Open(uri, module, pin.view(), failure);
    // The PIN is needed only to open the HSM and is gone before the answer is computed.
    pin.Clear();
    ops::ChallengeAnswer answer;
    if (!hsm) {
        // A failure to open is reported as an answer with a failed status, not as a refusal: no
        // field is named for correction.
        answer.status = TokenStatus::CommandFailed;
        answer.hsm = failure;
        return {answer, {}, nullptr};
    }
    answer = ops::AnswerChallenge(KeySource::Hsm(*hsm), serial, challenge);
    // The labels are copied into the outcome here because the HSM object is released on the next
    // line.
    Outcome outcome{answer, {}, nullptr, std::nullopt, hsm->tokenLabel(), hsm->objectLabel()};
    hsm.reset();  // logged out and finalised at once
    // Only values that produced a good answer are remembered, so a failed try leaves the profile
    // as it was. The PIN is not written.
    if (answer.ok() && !profile_.organisation.isEmpty()) {
        QSettings settings(profile_.organisation, profile_.application);
        settings.setValue(kSection + u'/' + kUriEntry, uri_->text().trimmed());
        settings.setValue(kSection + u'/' + kModuleEntry, module_->text().trimmed());
        settings.sync();
    }
    return outcome;
}
