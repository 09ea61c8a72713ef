#include <openssl/crypto.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStringEncoder>
#include <QValidator>
#include <algorithm>

#include "ui/credentials/credentials.h"

namespace {

constexpr std::size_t kPinMin = 4;
constexpr std::size_t kPinMax = 8;
constexpr std::size_t kAdminLength = 16;

// The Windows-1251 bytes of `text`, the form the token receives; false, and nothing, when
// that encoding lacks one of its characters.
bool ToWindows1251(QStringView text, SecretBytes& out) {
    out.Clear();
    QStringEncoder encoder("windows-1251");
    char scratch[256];
    if (!encoder.isValid() ||
        encoder.requiredSpace(text.size()) > static_cast<qsizetype>(sizeof scratch)) {
        return false;
    }
    const char* end = encoder.appendToBuffer(scratch, text);
    bool ok = !encoder.hasError();
    for (const char* p = scratch; ok && p != end; ++p)
        ok = out.Append(static_cast<std::uint8_t>(*p));
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (!ok) out.Clear();
    return ok;
}

// A character that Windows-1251 lacks would have to reach the token as something else, so
// the fields refuse it as it is typed or pasted.
class Windows1251Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        SecretBytes bytes;
        return ToWindows1251(input, bytes) ? Acceptable : Invalid;
    }
};

SecretBytes ReadField(const QLineEdit* field) {
    SecretBytes bytes;
    ToWindows1251(field->text(), bytes);
    return bytes;
}

bool LengthBetween(const SecretBytes& s, std::size_t low, std::size_t high) {
    return s.size() >= low && s.size() <= high;
}

}  // namespace

CGetUserPIN::CGetUserPIN(QWidget* parent) : ui::TemplateDialog(res::kCredentialDialog, parent) {
    current_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kCurrentSecret));
    new_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kNewSecret));
    repeat_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kRepeatSecret));
    confirm_ = qobject_cast<QPushButton*>(GetDlgItem(res::kConfirm));
    currentLabel_ = GetDlgItem(res::kCurrentSecretLabel);
    newLabel_ = GetDlgItem(res::kNewSecretLabel);
    repeatLabel_ = GetDlgItem(res::kRepeatSecretLabel);
    setNewPin_ = qobject_cast<QCheckBox*>(GetDlgItem(res::kSetNewPin));

    for (QLineEdit* field : {current_, new_, repeat_}) {
        field->setValidator(new Windows1251Validator(field));
    }
    connect(confirm_, &QPushButton::clicked, this, &CGetUserPIN::OnConfirm);
    if (auto* cancel = qobject_cast<QPushButton*>(GetDlgItem(res::kCancel))) {
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    connect(setNewPin_, &QCheckBox::clicked, this, &CGetUserPIN::OnSetNewPinToggled);
}

CGetUserPIN::~CGetUserPIN() {
    // Whatever was typed leaves the fields with the dialog.
    for (QLineEdit* field : {current_, new_, repeat_}) field->setText({});
}

const SecretBytes& CGetUserPIN::Entered(int fieldId) const {
    if (fieldId == res::kCurrentSecret) return enteredCurrent_;
    if (fieldId == res::kNewSecret) return enteredNew_;
    return enteredRepeat_;
}

void CGetUserPIN::OnInitDialog() {
    for (QLineEdit* field : {current_, new_, repeat_}) field->setText({});
    new_->setEnabled((Mode & PIN_CHANGE) != 0);
    repeat_->setEnabled((Mode & PIN_CHANGE) != 0);

    auto setTexts = [&](const char* caption, const char* button, const char* current,
                        const char* newLabel, const char* repeat) {
        setWindowTitle(QString::fromUtf8(caption));
        confirm_->setText(QString::fromUtf8(button));
        ui::SetControlText(currentLabel_, QString::fromUtf8(current));
        ui::SetControlText(newLabel_, QString::fromUtf8(newLabel));
        ui::SetControlText(repeatLabel_, QString::fromUtf8(repeat));
    };
    auto setLimits = [&](int current, int newLimit) {
        current_->setMaxLength(current);
        new_->setMaxLength(newLimit);
        repeat_->setMaxLength(newLimit);
    };
    auto enableNewFields = [&](bool enable) {
        for (QWidget* w : {newLabel_, static_cast<QWidget*>(new_), repeatLabel_,
                           static_cast<QWidget*>(repeat_)}) {
            w->setEnabled(enable);
        }
    };

    if (Mode & PIN_UNBLOCK) {
        setLimits(kAdminLength, kPinMax);
        setTexts(
            "Разблокирование ПИН пользователя ", "Разблокировать",
            "Текущий пароль администратора:", "Новый ПИН пользователя:", "Повторите новый ПИН:");
        setNewPin_->setChecked(false);
        setNewPin_->show();
        enableNewFields(false);
    } else if (Mode & PIN_CHANGE) {
        setNewPin_->hide();
        if (Mode & PIN_ADMIN) {
            setLimits(kAdminLength, kAdminLength);
            setTexts("Смена пароля администратора", "Изменить",
                     "Текущий пароль администратора:", "Новый пароль:", "Повторите новый пароль:");
        } else {
            setLimits(kPinMax, kPinMax);
            setTexts("Смена ПИН пользователя", "Изменить",
                     "Текущий ПИН пользователя:", "Новый ПИН:", "Повторите новый ПИН:");
        }
        enableNewFields(true);
    }
    current_->setFocus();
}

void CGetUserPIN::OnSetNewPinToggled() {
    const bool ticked = setNewPin_->isChecked();
    for (QWidget* w :
         {newLabel_, static_cast<QWidget*>(new_), repeatLabel_, static_cast<QWidget*>(repeat_)}) {
        w->setEnabled(ticked);
    }
    if (!ticked) {
        new_->setText({});
        repeat_->setText({});
    }
}

void CGetUserPIN::Refuse(const ui::Box& box, QWidget* focus) {
    ui::ShowBox(this, box);
    focus->setFocus();
}

void CGetUserPIN::OnConfirm() {
    enteredCurrent_ = ReadField(current_);
    enteredNew_ = ReadField(new_);
    enteredRepeat_ = ReadField(repeat_);
    const bool change = (Mode & PIN_CHANGE) != 0;
    const bool admin = (Mode & PIN_ADMIN) != 0;
    const auto error = [](const char* text) {
        return ui::Box{QString::fromUtf8(text), QStringLiteral("Ошибка"), ui::BoxIcon::Error,
                       ui::BoxButtons::Ok, /*foreground=*/true};
    };
    const auto warning = [](const char* text) {
        return ui::Box{QString::fromUtf8(text), QStringLiteral("Внимание"), ui::BoxIcon::Warning,
                       ui::BoxButtons::Ok, /*foreground=*/false};
    };

    if (change && admin && enteredNew_.size() != kAdminLength) {
        return Refuse(error("Новый пароль Администратора должен быть длиной 16 символов!"), new_);
    }
    if (change && !admin && !LengthBetween(enteredNew_, kPinMin, kPinMax)) {
        return Refuse(warning("Новый ПИН Пользователя должен быть не менее 4 символов!"), new_);
    }
    // The repetition is compared with what was typed, before any zero-filling.
    if (!(enteredNew_ == enteredRepeat_)) {
        return Refuse(error(admin ? "Новый пароль не совпадает в двух строках! Повторите ввод."
                                  : "Новый ПИН не совпадает в двух строках! Повторите ввод."),
                      new_);
    }
    // Only what was typed is judged, and an unblock that sets no PIN has nothing to judge.
    if ((Mode & PIN_CHECK_STRENGTH) && !((Mode & PIN_UNBLOCK) && enteredNew_.empty()) &&
        !CheckPasswordStrength(enteredNew_.view())) {
        new_->setFocus();
        return;
    }
    if ((Mode & PIN_UNBLOCK) || (change && admin)) {
        if (enteredCurrent_.size() != kAdminLength) {
            return Refuse(warning("Необходимо ввести пароль Администратора! Длина 16 символов!"),
                          current_);
        }
    } else {
        if (!LengthBetween(enteredCurrent_, kPinMin, kPinMax)) {
            return Refuse(
                warning("Необходимо ввести текущий ПИН Пользователя! Длина от 4 до 8 символов!"),
                current_);
        }
        PadPin(enteredCurrent_);
    }
    // A PIN to verify or change travels as 8 bytes; an unblock's new PIN goes as typed.
    if (change && !admin) PadPin(enteredNew_);

    *CurrentOut = enteredCurrent_;
    *NewOut = enteredNew_;
    WipeString(enteredCurrent_);
    WipeString(enteredNew_);
    WipeString(enteredRepeat_);
    // setText, unlike clear, also drops the fields' undo history.
    for (QLineEdit* field : {current_, new_, repeat_}) field->setText({});
    done(QDialog::Accepted);
}
