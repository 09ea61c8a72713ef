// The about box.
#pragma once

#include "ui/common/common.h"

// The about box, template 100.
class CAboutDlg : public ui::TemplateDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    void OnInitDialog() override;
};
