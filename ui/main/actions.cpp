// The main window's six actions, the status line's context menu and the copy of the status
// line to the clipboard.
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>

#include "card/secret.h"
#include "ops/ops.h"
#include "ui/credentials/credentials.h"
#include "ui/main/app.h"

namespace {

constexpr char kErrorCaption[] = "Ошибка";
constexpr char kBusyText[] = "Операция выполняется...";
constexpr char kNoToken[] = "Токен не выбран!";
constexpr char kNoDevice[] = "Устройство не выбрано!";
constexpr char kNotCompleted[] = "Операция не завершена!";
constexpr char kCopyFailed[] = "Серийный номер не удалось скопировать в буфер обмена!";

// What the credential dialog returns once it has handed the secrets over.
constexpr int kIdOk = 1;

struct SecretAction {
    const char* noName;
    std::uint32_t mode;
    TokenStatus (*operation)(std::string_view, SecretView, SecretView);
    bool bareFailure;  // the result's text alone in the status line, not wrapped
    const char* failureBox;
    const char* success;
    const char* newSecretSet;  // appended to `success` when a new secret was given, or nullptr
};

constexpr SecretAction kChangeUserPin = {
    .noName = kNoToken,
    .mode = PIN_CHANGE,
    .operation = OpChangeUserPin,
    .bareFailure = true,
    .failureBox = "Операция прервана по ошибке!",
    .success = "ПИН Пользователя успешно изменен.",
    .newSecretSet = nullptr,
};
constexpr SecretAction kUnblockUserPin = {
    .noName = kNoToken,
    .mode = PIN_UNBLOCK,
    .operation = OpUnblockUserPin,
    .bareFailure = false,
    .failureBox = kNotCompleted,
    .success = "ПИН Пользователя успешно разблокирован",
    .newSecretSet = " и установлен",
};
constexpr SecretAction kChangeAdminPassword = {
    .noName = kNoDevice,
    .mode = PIN_CHANGE | PIN_ADMIN,
    .operation = OpChangeAdminPassword,
    .bareFailure = false,
    .failureBox = kNotCompleted,
    .success = "Пароль Администратора успешно изменен.",
    .newSecretSet = nullptr,
};

struct TriesAction {
    int selector;
    const char* failureBox;
    const char* success;  // the count follows
};

constexpr TriesAction kUserTries = {0, "Статус токена не получен!",
                                    "Попыток предъявления ПИН Пользователя: "};
constexpr TriesAction kAdminTries = {1, "Статус устройства не получен!",
                                     "Попыток предъявления пароля Администратора: "};

void ShowError(CUnblockPKCS11Dlg& window, const char* text) {
    ui::ShowBox(&window,
                {QString::fromUtf8(text), QString::fromUtf8(kErrorCaption), ui::BoxIcon::Error});
}

// The operation about to run blocks the thread that would paint the text later, so it is
// painted now.
void ShowBusy(CUnblockPKCS11Dlg& window) {
    window.SetStatusText(QString::fromUtf8(kBusyText));
    window.GetDlgItem(res::kStatusLine)->repaint();
}

QString WrappedFailure(const std::string& detail) {
    return QString::fromUtf8("Ошибка операции (") + QString::fromStdString(detail) + u')' + u'.';
}

// The status line first, so that it already holds the detail while the box is open.
void ReportFailure(CUnblockPKCS11Dlg& window, const QString& statusText, const char* box) {
    window.SetStatusText(statusText);
    ShowError(window, box);
}

void RunSecretAction(CUnblockPKCS11Dlg& window, const SecretAction& action) {
    const std::string name = window.GetSelectedReaderName();
    if (name.empty()) {
        ShowError(window, action.noName);
        return;
    }
    SecretBytes current;
    SecretBytes newSecret;
    {
        CGetUserPIN dialog(&window);
        dialog.Mode = action.mode;
        dialog.CurrentOut = &current;
        dialog.NewOut = &newSecret;
        if (ui::RunModal(dialog) != kIdOk) return;
    }
    ShowBusy(window);
    const TokenStatus r = action.operation(name, current.view(), newSecret.view());
    // At once: the text of a refused command reads the status word the operation left.
    const std::string detail = TokenResultText(r);
    const bool newSecretGiven = !newSecret.empty();
    // The secrets are done with; they need not wait in memory while a box is open.
    WipeString(current);
    WipeString(newSecret);
    if (r != TokenStatus::Ok) {
        ReportFailure(window,
                      action.bareFailure ? QString::fromStdString(detail) : WrappedFailure(detail),
                      action.failureBox);
        return;
    }
    QString text = QString::fromUtf8(action.success);
    if (action.newSecretSet != nullptr && newSecretGiven) {
        text += QString::fromUtf8(action.newSecretSet);
    }
    window.SetStatusText(text);
}

void RunTriesAction(CUnblockPKCS11Dlg& window, const TriesAction& action) {
    const std::string name = window.GetSelectedReaderName();
    if (name.empty()) {
        ShowError(window, kNoDevice);
        return;
    }
    ShowBusy(window);
    std::uint32_t count = 0;
    const TokenStatus r = OpGetTriesLeft(name, action.selector, &count);
    const std::string detail = TokenResultText(r);
    if (r != TokenStatus::Ok) {
        ReportFailure(window, WrappedFailure(detail), action.failureBox);
        return;
    }
    window.SetStatusText(QString::fromUtf8(action.success) +
                         QString::number(static_cast<std::int32_t>(count)));
}

}  // namespace

void CUnblockPKCS11Dlg::OnChangeUserPin() { RunSecretAction(*this, kChangeUserPin); }
void CUnblockPKCS11Dlg::OnUnblockUserPin() { RunSecretAction(*this, kUnblockUserPin); }
void CUnblockPKCS11Dlg::OnChangeAdminPassword() { RunSecretAction(*this, kChangeAdminPassword); }
void CUnblockPKCS11Dlg::OnUserPinTries() { RunTriesAction(*this, kUserTries); }
void CUnblockPKCS11Dlg::OnAdminTries() { RunTriesAction(*this, kAdminTries); }

// The previous text stays in the status line while the number is read.
void CUnblockPKCS11Dlg::OnGetSerialNumber() {
    const std::string name = GetSelectedReaderName();
    if (name.empty()) {
        ShowError(*this, kNoDevice);
        return;
    }
    SerialNumber serial{};
    const TokenStatus r = OpGetSerialNumber(name, &serial);
    const std::string detail = TokenResultText(r);
    if (r != TokenStatus::Ok) {
        ReportFailure(*this, WrappedFailure(detail), kNotCompleted);
        return;
    }
    SetStatusText(QString::fromUtf8("Серийный номер: ") +
                  QString::fromStdString(FormatHex(serial)));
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
    const res::Menu* resource = res::FindMenu(res::kStatusLineMenu);
    if (resource == nullptr || resource->popups.empty()) return;
    const res::PopupMenu& popup = resource->popups.front();
    const QWidget* statusLine = GetDlgItem(res::kStatusLine);
    // Left and top edges inside, right and bottom edges outside.
    const QRect screenRect(statusLine->mapToGlobal(QPoint(0, 0)), statusLine->size());
    if (!screenPoint || !screenRect.contains(*screenPoint)) return;
    QMenu menu(this);
    menu.setTitle(QString::fromUtf8(popup.text));
    for (const res::MenuItem& item : popup.items) {
        menu.addAction(QString::fromUtf8(item.text))->setData(item.command);
    }
    const int command = ui::TrackPopupMenu(menu, *screenPoint);
    if (command != 0) OnCommand(command);
}

void CUnblockPKCS11Dlg::OnCommand(int command) {
    if (command == res::kCopyStatusLine) OnCopyStatusLine();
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
