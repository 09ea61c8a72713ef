// What the main window's implementation files (main_dialog_*.cpp) share, and no one else.
#pragma once

#include <QString>
#include <QWidget>

#include "rules/organisation.h"
#include "ui/common/common.h"
#include "ui/res/res.h"

namespace main_dialog {

// The status line at the start, and again once readers are there after none were.
inline constexpr char kStartText[] = "Подключите токен и выберите действие\r(F5 - обновить список)";

inline constexpr char kErrorCaption[] = "Ошибка";

// An error box owned by the window. `reason`: what the status line says, told to screen
// readers with the box.
inline void ShowError(QWidget& window, const char* text, const QString& reason = {}) {
    ui::ShowBox(&window, {QString::fromUtf8(text), QString::fromUtf8(kErrorCaption),
                          ui::BoxIcon::Error, ui::BoxButtons::Ok, false, reason});
}

// Whether a menu's command is offered: the holder's side of the helpdesk unblock is not
// where the machine policy turned it off (HelpdeskUnblock = denied).
inline bool Offered(const Organisation& organisation, int command) {
    return command != res::kRemoteUnblock || organisation.HelpdeskUnblockAllowed();
}

}  // namespace main_dialog
