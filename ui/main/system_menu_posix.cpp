// Linux: the window manager owns the system menu; the about box has F1 alone.
#include "ui/main/system_menu.h"

namespace ui {

void AppendAboutItem(QWidget&, const char*) {}

void AppendSystemMenuItem(QWidget&, unsigned, const char*) {}

unsigned SystemMenuCommand(const QByteArray&, const void*) { return 0; }

}  // namespace ui
