// Windows: the window's own system menu, and WM_SYSCOMMAND for its commands.
#define NOMINMAX
#include <windows.h>

#include <QString>
#include <QWidget>
#include <string>

#include "ui/main/system_menu.h"

namespace ui {

void AppendAboutItem(QWidget& window, const char* text) {
    // FALSE asks for the window's own modifiable copy of the system menu; TRUE would reset it to
    // the default. winId() creates the native window if there is none yet.
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(window.winId()), FALSE);
    // Tested before the separator is added, so an empty text doesn't leave a separator with
    // nothing below it.
    if (menu == nullptr || text == nullptr || *text == '\0') return;
    const std::wstring item = QString::fromUtf8(text).toStdWString();
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kAboutCommand, item.c_str());
}

void AppendSystemMenuItem(QWidget& window, unsigned command, const char* text) {
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(window.winId()), FALSE);
    if (menu == nullptr || text == nullptr || *text == '\0') return;
    const std::wstring item = QString::fromUtf8(text).toStdWString();
    AppendMenuW(menu, MF_STRING, command, item.c_str());
}

unsigned SystemMenuCommand(const QByteArray& eventType, const void* message) {
    // The cast below holds for this event type alone.
    if (eventType != "windows_generic_MSG" || message == nullptr) return 0;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_SYSCOMMAND) return 0;
    // The system's own commands, such as SC_CLOSE, come back too, so callers must compare the
    // value.
    return static_cast<unsigned>(msg->wParam);
}

}  // namespace ui
