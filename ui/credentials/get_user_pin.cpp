#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>

#include "ui/credentials/credentials.h"

namespace {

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

    auto applyLayout = [&](const credentials::Layout& layout) {
        setWindowTitle(QString::fromUtf8(layout.caption));
        confirm_->setText(QString::fromUtf8(layout.button));
        ui::SetControlText(currentLabel_, QString::fromUtf8(layout.currentLabel));
        ui::SetControlText(newLabel_, QString::fromUtf8(layout.newLabel));
        ui::SetControlText(repeatLabel_, QString::fromUtf8(layout.repeatLabel));
        current_->setMaxLength(layout.currentLimit);
        new_->setMaxLength(layout.newLimit);
        repeat_->setMaxLength(layout.newLimit);
    };
    auto enableNewFields = [&](bool enable) {
        for (QWidget* w : {newLabel_, static_cast<QWidget*>(new_), repeatLabel_,
                           static_cast<QWidget*>(repeat_)}) {
            w->setEnabled(enable);
        }
    };

    if (Mode & PIN_UNBLOCK) {
        applyLayout(credentials::LayoutFor(Mode));
        setNewPin_->setChecked(false);
        setNewPin_->show();
        enableNewFields(false);
    } else if (Mode & PIN_CHANGE) {
        setNewPin_->hide();
        applyLayout(credentials::LayoutFor(Mode));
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
    const auto refuse = [&](const credentials::Refusal& refusal) {
        const ui::Box box =
            refusal.error ? ui::Box{QString::fromUtf8(refusal.text), QStringLiteral("Ошибка"),
                                    ui::BoxIcon::Error, ui::BoxButtons::Ok, /*foreground=*/true}
                          : ui::Box{QString::fromUtf8(refusal.text), QStringLiteral("Внимание"),
                                    ui::BoxIcon::Warning, ui::BoxButtons::Ok, /*foreground=*/false};
        Refuse(box, refusal.field == credentials::Field::New ? new_ : current_);
    };

    if (const auto refusal = credentials::CheckNewSecret(Mode, enteredNew_, enteredRepeat_)) {
        return refuse(*refusal);
    }
    // Only what was typed is judged, and an unblock that sets no PIN has nothing to judge.
    if ((Mode & PIN_CHECK_STRENGTH) && !((Mode & PIN_UNBLOCK) && enteredNew_.empty()) &&
        !CheckPasswordStrength(enteredNew_.view())) {
        new_->setFocus();
        return;
    }
    if (const auto refusal = credentials::CheckCurrentSecret(Mode, enteredCurrent_)) {
        return refuse(*refusal);
    }
    credentials::PadForToken(Mode, enteredCurrent_, enteredNew_);

    *CurrentOut = enteredCurrent_;
    *NewOut = enteredNew_;
    WipeString(enteredCurrent_);
    WipeString(enteredNew_);
    WipeString(enteredRepeat_);
    // setText, unlike clear, also drops the fields' undo history.
    for (QLineEdit* field : {current_, new_, repeat_}) field->setText({});
    done(QDialog::Accepted);
}
