#include <QCheckBox>
#include <QPushButton>

#include "ui/credentials/credentials.h"
#include "ui/credentials/secret_edit.h"

namespace {

// The template's password fields become SecretEdits, which keep what is typed in the locked
// heap as Windows-1251 and refuse a character that Windows-1251 lacks as it is typed or
// pasted: a secret never reaches the token with a stand-in.
QWidget* CreateSecretField(const res::Control& control, QWidget* parent) {
    if (control.kind != res::Kind::Edit || !(control.style & res::kPassword)) return nullptr;
    return new SecretEdit(parent);
}

}  // namespace

CGetUserPIN::CGetUserPIN(QWidget* parent)
    : ui::TemplateDialog(res::kCredentialDialog, parent, CreateSecretField) {
    current_ = qobject_cast<SecretEdit*>(GetDlgItem(res::kCurrentSecret));
    new_ = qobject_cast<SecretEdit*>(GetDlgItem(res::kNewSecret));
    repeat_ = qobject_cast<SecretEdit*>(GetDlgItem(res::kRepeatSecret));
    confirm_ = qobject_cast<QPushButton*>(GetDlgItem(res::kConfirm));
    currentLabel_ = GetDlgItem(res::kCurrentSecretLabel);
    newLabel_ = GetDlgItem(res::kNewSecretLabel);
    repeatLabel_ = GetDlgItem(res::kRepeatSecretLabel);
    setNewPin_ = qobject_cast<QCheckBox*>(GetDlgItem(res::kSetNewPin));
    // Its text only makes sense beside the fields it opens; a screen reader says it alone.
    setNewPin_->setAccessibleName(QStringLiteral("Установить новый ПИН пользователя"));

    connect(confirm_, &QPushButton::clicked, this, &CGetUserPIN::OnConfirm);
    if (auto* cancel = qobject_cast<QPushButton*>(GetDlgItem(res::kCancel))) {
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    connect(setNewPin_, &QCheckBox::clicked, this, &CGetUserPIN::OnSetNewPinToggled);
}

CGetUserPIN::~CGetUserPIN() {
    // Whatever was typed leaves the fields with the dialog (the fields wipe themselves too).
    for (SecretEdit* field : {current_, new_, repeat_}) field->clear();
}

const SecretBytes& CGetUserPIN::Entered(int fieldId) const {
    if (fieldId == res::kCurrentSecret) return enteredCurrent_;
    if (fieldId == res::kNewSecret) return enteredNew_;
    return enteredRepeat_;
}

void CGetUserPIN::OnInitDialog() {
    for (SecretEdit* field : {current_, new_, repeat_}) field->clear();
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
        new_->clear();
        repeat_->clear();
    }
}

void CGetUserPIN::Refuse(const ui::Box& box, QWidget* focus) {
    ui::ShowBox(this, box);
    focus->setFocus();
}

ui::Box RefusalBox(const credentials::Refusal& refusal) {
    return refusal.error ? ui::Box{QString::fromUtf8(refusal.text), QStringLiteral("Ошибка"),
                                   ui::BoxIcon::Error, ui::BoxButtons::Ok, /*foreground=*/true}
                         : ui::Box{QString::fromUtf8(refusal.text), QStringLiteral("Внимание"),
                                   ui::BoxIcon::Warning, ui::BoxButtons::Ok,
                                   /*foreground=*/false};
}

void CGetUserPIN::OnConfirm() {
    enteredCurrent_ = current_->secret();
    enteredNew_ = new_->secret();
    enteredRepeat_ = repeat_->secret();
    const auto refuse = [&](const credentials::Refusal& refusal) {
        Refuse(RefusalBox(refusal), refusal.field == credentials::Field::New ? new_ : current_);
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
    // Overwritten in place; the fields keep no history to bring them back.
    for (SecretEdit* field : {current_, new_, repeat_}) field->clear();
    done(QDialog::Accepted);
}
