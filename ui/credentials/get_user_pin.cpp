#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "ui/credentials/credentials.h"

CGetUserPIN::CGetUserPIN(QWidget* parent) : ui::TemplateDialog(res::kCredentialDialog, parent) {
    current_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kCurrentSecret));
    new_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kNewSecret));
    repeat_ = qobject_cast<QLineEdit*>(GetDlgItem(res::kRepeatSecret));
    confirm_ = qobject_cast<QPushButton*>(GetDlgItem(res::kConfirm));
    currentLabel_ = GetDlgItem(res::kCurrentSecretLabel);
    newLabel_ = GetDlgItem(res::kNewSecretLabel);
    repeatLabel_ = GetDlgItem(res::kRepeatSecretLabel);
    setNewPin_ = qobject_cast<QCheckBox*>(GetDlgItem(res::kSetNewPin));
}

CGetUserPIN::~CGetUserPIN() = default;

void CGetUserPIN::OnInitDialog() {}
void CGetUserPIN::OnConfirm() {}
void CGetUserPIN::OnSetNewPinToggled() {}
void CGetUserPIN::Refuse(const ui::Box&, QWidget*) {}
