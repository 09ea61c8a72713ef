// The main window's menus and commands: the system menu (the about box, F1, the helpdesk
// unblock's items), the helpdesk button's menu, the status line's context menu, and the copy
// of the status line to the clipboard.
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

#include "rules/organisation.h"
#include "ui/main/about_dialog.h"
#include "ui/main/main_dialog.h"
#include "ui/main/main_dialog_shared.h"
#include "ui/main/popup_menu.h"
#include "ui/main/system_menu.h"

namespace {

using main_dialog::ShowError;

constexpr char kCopyFailed[] = "Серийный номер не удалось скопировать в буфер обмена!";

}  // namespace

void CUnblockPKCS11Dlg::OnSysCommand(unsigned command) {
    if ((command & 0xFFF0u) != ui::kAboutCommand) return;
    CAboutDlg about(this);
    ui::RunModal(about);
}

void CUnblockPKCS11Dlg::keyPressEvent(QKeyEvent* event) {
    // F1 everywhere; on Windows the system menu's item too.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        OnSysCommand(ui::kAboutCommand);
        return;
    }
    TemplateDialog::keyPressEvent(event);
}

bool CUnblockPKCS11Dlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    const unsigned command = ui::SystemMenuCommand(eventType, message);
    if ((command & 0xFFF0u) == ui::kRemoteUnblockCommand ||
        (command & 0xFFF0u) == ui::kRespondCommand) {
        // Not while an operation runs: the window takes no input then.
        if (!OperationRunning())
            OnCommand((command & 0xFFF0u) == ui::kRemoteUnblockCommand ? res::kRemoteUnblock
                                                                       : res::kRespond);
        *result = 0;
        return true;
    }
    if ((command & 0xFFF0u) == ui::kAboutCommand) {
        OnSysCommand(command);
        *result = 0;
        return true;
    }
    return TemplateDialog::nativeEvent(eventType, message, result);
}

void CUnblockPKCS11Dlg::OnRemoteMenu(const QPoint& screenPoint) {
    TrackMenu(res::kRemoteMenu, screenPoint);
}

// The first pop-up of menu resource `menuId`, shown at a screen point; the command chosen is
// carried out.
void CUnblockPKCS11Dlg::TrackMenu(int menuId, const QPoint& screenPoint) {
    const res::Menu* resource = res::FindMenu(menuId);
    if (resource == nullptr || resource->popups.empty()) return;
    const res::PopupMenu& popup = resource->popups.front();
    QMenu menu(this);
    menu.setTitle(QString::fromUtf8(popup.text));
    menu.setAccessibleName(QString::fromUtf8(popup.text));
    for (const res::MenuItem& item : popup.items) {
        if (!main_dialog::Offered(*organisation_, item.command)) continue;
        menu.addAction(QString::fromUtf8(item.text))->setData(item.command);
    }
    const int command = ui::TrackPopupMenu(menu, screenPoint);
    if (command != 0) OnCommand(command);
}

void CUnblockPKCS11Dlg::contextMenuEvent(QContextMenuEvent* event) {
    // Only a mouse click has a point of the user's choosing; a request from the keyboard
    // (the Menu key, Shift+F10) has none.
    if (event->reason() == QContextMenuEvent::Mouse) {
        OnContextMenu(event->globalPos());
    } else {
        OnContextMenu(std::nullopt);
    }
    event->accept();
}

void CUnblockPKCS11Dlg::OnContextMenu(std::optional<QPoint> screenPoint) {
    // The unblock button offers the helpdesk unblock too, to the mouse.
    const QWidget* unblock = GetDlgItem(res::kUnblockUserPin);
    if (screenPoint && unblock->isEnabled() &&
        QRect(unblock->mapToGlobal(QPoint(0, 0)), unblock->size()).contains(*screenPoint)) {
        OnRemoteMenu(*screenPoint);
        return;
    }
    const QWidget* statusLine = GetDlgItem(res::kStatusLine);
    // Left and top edges inside, right and bottom edges outside.
    const QRect screenRect(statusLine->mapToGlobal(QPoint(0, 0)), statusLine->size());
    if (!screenPoint || !screenRect.contains(*screenPoint)) return;
    TrackMenu(res::kStatusLineMenu, *screenPoint);
}

void CUnblockPKCS11Dlg::OnCommand(int command) {
    if (command == res::kCopyStatusLine) OnCopyStatusLine();
    if (command == res::kRemoteUnblock) OnRemoteUnblock();
    if (command == res::kRespond) OnRespond();
}

// Qt's clipboard reports nothing: a platform that cannot take the clipboard only warns. What
// the clipboard holds afterwards tells whether the text got there.
void CUnblockPKCS11Dlg::OnCopyStatusLine() {
    const QString text = StatusText();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard != nullptr) clipboard->setText(text, QClipboard::Clipboard);
    const QMimeData* held =
        clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (held == nullptr || !held->hasText() || held->text() != text) ShowError(*this, kCopyFailed);
}
