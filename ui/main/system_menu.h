// The about item in the window's system menu, and the helpdesk unblock's items below it. On
// Windows that menu is the program's own, and the item is the way to the about box (F1 too);
// elsewhere the window manager owns the menu, F1 alone opens the box, and the helpdesk items
// are reached from the window itself. One small file per platform implements this.
#pragma once

#include <QByteArray>

class QWidget;

namespace ui {

constexpr unsigned kAboutCommand = 0x0010;
// The helpdesk unblock's two sides, below the about item.
constexpr unsigned kRemoteUnblockCommand = 0x0100;
constexpr unsigned kRespondCommand = 0x0110;

// Appends a separator and the item `text` (UTF-8, with its & mnemonic) to the window's
// system menu, with kAboutCommand as its command. Nothing where the platform has no such menu.
void AppendAboutItem(QWidget& window, const char* text);

// Appends the item `text` (UTF-8) with `command` to the window's system menu; nothing where
// the platform has no such menu.
void AppendSystemMenuItem(QWidget& window, unsigned command, const char* text);

// The command of a system-menu message that `message` carries (Qt's nativeEvent arguments),
// or 0 when it carries none.
unsigned SystemMenuCommand(const QByteArray& eventType, const void* message);

}  // namespace ui
