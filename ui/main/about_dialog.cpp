#include "ui/main/about_dialog.h"

CAboutDlg::CAboutDlg(QWidget* parent) : TemplateDialog(res::kAboutDialog, parent) {}

void CAboutDlg::OnInitDialog() {
    // The width this build really has, not the one the template was written for.
    ui::SetControlText(GetDlgItem(res::kBuildWidth),
                       QStringLiteral("%1 bits").arg(QT_POINTER_SIZE * 8));
}
