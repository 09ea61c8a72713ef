// The main window's six actions, the status line's context menu and the copy of the status
// line to the clipboard.
#include "rules/actions.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <memory>

#include "card/secret.h"
#include "card/secure_memory.h"
#include "ops/ops.h"
#include "rules/texts.h"
#include "rules/window_report.h"
#include "ui/credentials/credentials.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/operation_runner.h"
#include "ui/main/popup_menu.h"

namespace {

constexpr char kErrorCaption[] = "Ошибка";
constexpr char kCopyFailed[] = "Серийный номер не удалось скопировать в буфер обмена!";
// Below kCardBusyText, in the status line's second line.
constexpr char kCloseToStopWaiting[] = "Закройте окно, чтобы прекратить ожидание.";

// Followed by the platform's limit and ")."
constexpr char kSwapWarning[] =
    "Внимание: ПИН и пароли могут попасть в файл подкачки,\rпамять для них не закреплена (";

// What the credential dialog returns once it has handed the secrets over.
constexpr int kIdOk = 1;

// `reason`: what the status line says, told to screen readers with the box.
void ShowError(CUnblockPKCS11Dlg& window, const char* text, const QString& reason = {}) {
    ui::ShowBox(&window, {QString::fromUtf8(text), QString::fromUtf8(kErrorCaption),
                          ui::BoxIcon::Error, ui::BoxButtons::Ok, false, reason});
}

// Painted at once, before the operation starts on its thread.
void ShowBusy(CUnblockPKCS11Dlg& window) {
    window.SetStatusText(QString::fromUtf8(texts::kBusy));
    window.GetDlgItem(res::kStatusLine)->repaint();
}

// The status line first, so that it already holds the detail while the box is open.
void Show(CUnblockPKCS11Dlg& window, const report::WindowReport& report) {
    const QString status = QString::fromStdString(report.status);
    window.SetStatusText(status);
    if (report.box) ShowError(window, report.box->c_str(), status);
}

// The secrets of one run of a secret-changing action, from the dialog to the token, and what
// came of it.
struct SecretRun {
    SecretBytes current;
    SecretBytes newSecret;
    bool newSecretGiven = false;
    OpResult result;
};

// On the operation's thread.
void Run(SecretRun& run, const std::string& name, Action action) {
    run.result = RunSecretAction(action, name, AdminSecret{run.current.view(), {}},
                                 AdminSecret{run.newSecret.view(), {}});
    run.newSecretGiven = !run.newSecret.empty();
    // The secrets are done with; they need not wait in memory while a box is open.
    WipeString(run.current);
    WipeString(run.newSecret);
}

// Back on the window's thread.
void ShowOutcome(CUnblockPKCS11Dlg& window, Action action, const SecretRun& run) {
    Show(window, report::OfSecretAction(action, run.result, run.newSecretGiven));
}

// The reader selected, or empty after the action's box said none is.
std::string SelectedReader(CUnblockPKCS11Dlg& window, Action action) {
    std::string name = window.GetSelectedReaderName();
    if (name.empty()) ShowError(window, Describe(action).noReader);
    return name;
}

void RunSecretAction(CUnblockPKCS11Dlg& window, Action action) {
    const std::string name = SelectedReader(window, action);
    if (name.empty()) return;
    window.WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    {
        CGetUserPIN dialog(&window);
        dialog.Mode = Describe(action).mode;
        dialog.CurrentOut = &run->current;
        dialog.NewOut = &run->newSecret;
        if (ui::RunModal(dialog) != kIdOk) return;
    }
    ShowBusy(window);
    window.RunOperation([run, name, action] { Run(*run, name, action); },
                        [run, &window, action] { ShowOutcome(window, action, *run); });
}

// A reading: on success the status line shows the action's text and the value read. The tries
// say that the operation runs; the serial number's leaves the previous text while it is read.
template <class Value>
void RunReading(CUnblockPKCS11Dlg& window, Action action,
                OpResult (*read)(const std::string&, Value&), std::string (*shown)(const Value&)) {
    const std::string name = SelectedReader(window, action);
    if (name.empty()) return;
    if (action != Action::SerialNumber) ShowBusy(window);
    struct Reading {
        OpResult result;
        Value value{};
    };
    auto reading = std::make_shared<Reading>();
    window.RunOperation([reading, name, read] { reading->result = read(name, reading->value); },
                        [reading, &window, action, shown] {
                            Show(window,
                                 report::OfReading(action, reading->result, shown(reading->value)));
                        });
}

OpResult ReadUserTries(const std::string& name, std::uint32_t& count) {
    return ops::GetTriesLeft(name, Secret::UserPin, &count);
}
OpResult ReadAdminTries(const std::string& name, std::uint32_t& count) {
    return ops::GetTriesLeft(name, Secret::AdminPassword, &count);
}
std::string ShownCount(const std::uint32_t& count) { return report::CountText(count); }
OpResult ReadSerial(const std::string& name, SerialNumber& serial) {
    return ops::GetSerialNumber(name, &serial);
}
std::string ShownSerial(const SerialNumber& serial) { return report::SerialText(serial); }

// How the holder's dialog saw the wait for the answer end.
report::AnswerEnd AnswerEndOf(DialogResponseSource::End end) {
    switch (end) {
        case DialogResponseSource::End::None:
            break;
        case DialogResponseSource::End::Answered:
            return report::AnswerEnd::Answered;
        case DialogResponseSource::End::Cancelled:
            return report::AnswerEnd::Cancelled;
        case DialogResponseSource::End::Expired:
            return report::AnswerEnd::Expired;
    }
    return report::AnswerEnd::None;
}

// On the operation's thread: as Run, with the answer from the holder's dialog.
void RunRemote(SecretRun& run, const std::string& name, DialogResponseSource& source) {
    run.result = ops::UnblockUserPinRemote(name, source, run.newSecret.view());
    run.newSecretGiven = !run.newSecret.empty();
    WipeString(run.newSecret);
}

}  // namespace

void CUnblockPKCS11Dlg::OnTokenWait(CardWaitEvent event) {
    if (!OperationRunning() || abandoned_) return;
    QWidget* statusLine = GetDlgItem(res::kStatusLine);
    if (event == CardWaitEvent::Busy) {
        tokenBusy_ = true;
        statusBeforeWait_ = StatusText();
        SetStatusText(QString::fromUtf8(kCardBusyText) + u'\r' +
                      QString::fromUtf8(kCloseToStopWaiting));
    } else if (tokenBusy_) {
        tokenBusy_ = false;
        SetStatusText(statusBeforeWait_);
    }
    statusLine->repaint();
}

void CUnblockPKCS11Dlg::WarnOnceIfSecretsUnlocked() {
    if (memoryChecked_) return;
    memoryChecked_ = true;
    if (SecretMemoryLocked()) return;
    // Two lines, as the status line has room for.
    SetStatusText(QString::fromUtf8(kSwapWarning) + QString::fromStdString(SecretMemoryLimit()) +
                  QStringLiteral(")."));
}

void CUnblockPKCS11Dlg::OnChangeUserPin() { RunSecretAction(*this, Action::ChangeUserPin); }
void CUnblockPKCS11Dlg::OnUnblockUserPin() { RunSecretAction(*this, Action::UnblockUserPin); }
void CUnblockPKCS11Dlg::OnChangeAdminPassword() {
    RunSecretAction(*this, Action::ChangeAdminPassword);
}
void CUnblockPKCS11Dlg::OnUserPinTries() {
    RunReading(*this, Action::UserPinTries, ReadUserTries, ShownCount);
}
void CUnblockPKCS11Dlg::OnAdminTries() {
    RunReading(*this, Action::AdminPasswordTries, ReadAdminTries, ShownCount);
}

void CUnblockPKCS11Dlg::OnRemoteUnblock() {
    const std::string name = SelectedReader(*this, Action::UnblockUserPin);
    if (name.empty()) return;
    WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    auto source = std::make_shared<DialogResponseSource>();
    QPointer<CRemoteUnblockDlg> dialog;
    // The operation starts from the dialog, once the new PIN is chosen, and the dialog stays
    // open while it holds the token; its result is told as the ordinary unblock's.
    const auto start = [this, run, source, name, &dialog](SecretBytes& newPin) {
        run->newSecret = newPin;
        ShowBusy(*this);
        RunOperation([run, source, name] { RunRemote(*run, name, *source); },
                     [this, run, source, shown = dialog] {
                         if (shown != nullptr) shown->OnOperationEnded();
                         Show(*this,
                              report::OfRemoteUnblock(
                                  run->result, run->newSecretGiven, AnswerEndOf(source->end()),
                                  static_cast<int>(helpdesk::kAnswerWait.count())));
                     });
    };
    CRemoteUnblockDlg holder(source, start, this);
    dialog = &holder;
    source->Attach(&holder);
    ui::RunModal(holder);
}

void CUnblockPKCS11Dlg::OnRespond() {
    CHelpdeskDlg helpdesk(this);
    ui::RunModal(helpdesk);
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
        menu.addAction(QString::fromUtf8(item.text))->setData(item.command);
    }
    const int command = ui::TrackPopupMenu(menu, screenPoint);
    if (command != 0) OnCommand(command);
}

void CUnblockPKCS11Dlg::OnGetSerialNumber() {
    RunReading(*this, Action::SerialNumber, ReadSerial, ShownSerial);
}

// The window takes no input while an operation runs; no control is disabled, so the focus
// stays on the button that was pressed.
void CUnblockPKCS11Dlg::RunOperation(std::function<void()> operation, std::function<void()> done) {
    if (OperationRunning()) return;  // one at a time; the window takes no input meanwhile
    // Readers coming and going wait too: they would switch the buttons mid-operation.
    HoldReaderUpdates(true);
    inputBlock_ = std::make_unique<ui::InputBlock>(this);
    done_ = std::move(done);
    tokenBusy_ = false;
    runner_->Start(std::move(operation));
}

// No runner: the window is being destroyed, and one given up is no longer its own.
bool CUnblockPKCS11Dlg::OperationRunning() const { return runner_ != nullptr && runner_->Busy(); }

void CUnblockPKCS11Dlg::done(int result) {
    if (OperationRunning() && tokenBusy_ && !abandoned_) {
        // Another program holds the token and nothing has been sent: the wait is given up and
        // the window closes now. Should the wait end meanwhile, the operation sends nothing.
        abandoned_ = true;
        CardWaitAbandoned = true;
        StopReaderWatch();
        TemplateDialog::done(result);
        return;
    }
    if (OperationRunning()) {
        closeWhenDone_ = result;
        return;
    }
    StopReaderWatch();
    TemplateDialog::done(result);
}

void CUnblockPKCS11Dlg::OnOperationDone() {
    runner_->Finish();
    tokenBusy_ = false;
    inputBlock_.reset();
    if (abandoned_) {
        // Closed already: the result of a wait given up is nobody's.
        done_ = nullptr;
        emit operationFinished();
        return;
    }
    if (refreshWhenDone_) {
        refreshWhenDone_ = false;
        RefreshDeviceList();
    }
    // The latest look at the readers, if one came meanwhile; the result is written after it.
    HoldReaderUpdates(false);
    const std::function<void()> show = std::move(done_);
    done_ = nullptr;
    resultPending_ = show != nullptr;
    if (show) show();
    resultPending_ = false;
    emit operationFinished();
    if (closeWhenDone_) {
        const int result = *closeWhenDone_;
        closeWhenDone_.reset();
        done(result);
    }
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
