// The main window's six actions, the status line's context menu and the copy of the status
// line to the clipboard.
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
#include "rules/outcome.h"
#include "rules/texts.h"
#include "ui/credentials/credentials.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/operation_runner.h"
#include "ui/main/popup_menu.h"

namespace {

constexpr char kErrorCaption[] = "Ошибка";
constexpr char kNoToken[] = "Токен не выбран!";
constexpr char kNoDevice[] = "Устройство не выбрано!";
constexpr char kNotCompleted[] = "Операция не завершена!";
constexpr char kCopyFailed[] = "Серийный номер не удалось скопировать в буфер обмена!";
// Below kCardBusyText, in the status line's second line.
constexpr char kCloseToStopWaiting[] = "Закройте окно, чтобы прекратить ожидание.";

// Followed by the platform's limit and ")."
constexpr char kSwapWarning[] =
    "Внимание: ПИН и пароли могут попасть в файл подкачки,\rпамять для них не закреплена (";

// What the credential dialog returns once it has handed the secrets over.
constexpr int kIdOk = 1;

struct SecretAction {
    using Operation = TokenStatus (*)(std::string_view, SecretView, SecretView);
    const char* noName;
    std::uint32_t mode;
    Operation operation;
    outcome::SecretOperation kind;
    bool bareFailure;  // the result's text alone in the status line, not wrapped
    const char* failureBox;
    const char* success;
    const char* newSecretSet;  // appended to `success` when a new secret was given, or nullptr
};

constexpr SecretAction kChangeUserPin = {
    .noName = kNoToken,
    .mode = PIN_CHANGE,
    .operation = OpChangeUserPin,
    .kind = outcome::SecretOperation::ChangeUserPin,
    .bareFailure = true,
    .failureBox = "Операция прервана по ошибке!",
    .success = texts::kPinChanged,
    .newSecretSet = nullptr,
};
constexpr SecretAction kUnblockUserPin = {
    .noName = kNoToken,
    .mode = PIN_UNBLOCK,
    .operation = OpUnblockUserPin,
    .kind = outcome::SecretOperation::UnblockUserPin,
    .bareFailure = false,
    .failureBox = kNotCompleted,
    .success = texts::kPinUnblocked,
    .newSecretSet = texts::kNewPinSet,
};
constexpr SecretAction kChangeAdminPassword = {
    .noName = kNoDevice,
    .mode = PIN_CHANGE | PIN_ADMIN,
    .operation = OpChangeAdminPassword,
    .kind = outcome::SecretOperation::ChangeAdminPassword,
    .bareFailure = false,
    .failureBox = kNotCompleted,
    .success = texts::kAdminPasswordChanged,
    .newSecretSet = nullptr,
};

struct TriesAction {
    int selector;
    const char* failureBox;
    const char* success;  // the count follows
};

constexpr TriesAction kUserTries = {0, "Статус токена не получен!", texts::kUserPinTries};
constexpr TriesAction kAdminTries = {1, "Статус устройства не получен!",
                                     texts::kAdminPasswordTries};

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

QString WrappedFailure(const std::string& detail) {
    return QString::fromUtf8("Ошибка операции (") + QString::fromStdString(detail) + u')' + u'.';
}

// The status line first, so that it already holds the detail while the box is open.
void ReportFailure(CUnblockPKCS11Dlg& window, const QString& statusText, const char* box) {
    window.SetStatusText(statusText);
    ShowError(window, box, statusText);
}

// What an operation on its thread hands to the window's thread: the result, and its text read
// at once, before anything else can change the status word it may show.
struct Outcome {
    TokenStatus status = TokenStatus::Ok;
    std::string detail;
    OpAftermath aftermath;  // what a secret-changing operation knows beyond its result
};

// The secrets of one run of a secret-changing action, from the dialog to the token.
struct SecretRun {
    SecretBytes current;
    SecretBytes newSecret;
    bool newSecretGiven = false;
    Outcome outcome;
};

// On the operation's thread.
void Run(SecretRun& run, const std::string& name, SecretAction::Operation operation) {
    run.outcome.status = operation(name, run.current.view(), run.newSecret.view());
    run.outcome.detail = TokenResultText(run.outcome.status);
    run.outcome.aftermath = LastOpAftermath;
    run.newSecretGiven = !run.newSecret.empty();
    // The secrets are done with; they need not wait in memory while a box is open.
    WipeString(run.current);
    WipeString(run.newSecret);
}

// Back on the window's thread.
void ShowOutcome(CUnblockPKCS11Dlg& window, const SecretAction& action, const SecretRun& run) {
    const Outcome& o = run.outcome;
    if (const auto said =
            outcome::Explain(action.kind, o.status, o.aftermath, run.newSecretGiven, o.detail)) {
        // The status line says what came of it. When the token may have changed, the box
        // says that too, and what to do, in tirva-token's words, not as a plain failure; an
        // unblock half done, or a token kept by another program, keeps the action's own box.
        const std::string text = said->text();
        ReportFailure(window, QString::fromStdString(said->headline),
                      said->mayHaveChanged ? text.c_str() : action.failureBox);
        return;
    }
    if (o.status != TokenStatus::Ok) {
        ReportFailure(
            window,
            action.bareFailure ? QString::fromStdString(o.detail) : WrappedFailure(o.detail),
            action.failureBox);
        return;
    }
    QString text = QString::fromUtf8(action.success);
    if (action.newSecretSet != nullptr && run.newSecretGiven) {
        text += QString::fromUtf8(action.newSecretSet);
    }
    window.SetStatusText(text);
}

void RunSecretAction(CUnblockPKCS11Dlg& window, const SecretAction& action) {
    const std::string name = window.GetSelectedReaderName();
    if (name.empty()) {
        ShowError(window, action.noName);
        return;
    }
    window.WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    {
        CGetUserPIN dialog(&window);
        dialog.Mode = action.mode;
        dialog.CurrentOut = &run->current;
        dialog.NewOut = &run->newSecret;
        if (ui::RunModal(dialog) != kIdOk) return;
    }
    ShowBusy(window);
    window.RunOperation([run, name, operation = action.operation] { Run(*run, name, operation); },
                        [run, &window, &action] { ShowOutcome(window, action, *run); });
}

void RunTriesAction(CUnblockPKCS11Dlg& window, const TriesAction& action) {
    const std::string name = window.GetSelectedReaderName();
    if (name.empty()) {
        ShowError(window, kNoDevice);
        return;
    }
    ShowBusy(window);
    auto outcome = std::make_shared<Outcome>();
    auto count = std::make_shared<std::uint32_t>(0);
    window.RunOperation(
        [outcome, count, name, selector = action.selector] {
            outcome->status = OpGetTriesLeft(name, selector, count.get());
            outcome->detail = TokenResultText(outcome->status);
        },
        [outcome, count, &window, &action] {
            if (outcome->status != TokenStatus::Ok) {
                ReportFailure(window, WrappedFailure(outcome->detail), action.failureBox);
                return;
            }
            window.SetStatusText(QString::fromUtf8(action.success) +
                                 QString::number(static_cast<std::int32_t>(*count)));
        });
}

// The helpdesk unblock ended without an answer: nothing more was sent.
constexpr char kAnswerCancelled[] =
    "Ожидание ответа прервано, на токен больше ничего не отправлено.";
// Followed by the minutes waited.
constexpr char kAnswerExpired[] =
    "Ответ не получен за %1 мин.; на токен больше ничего не отправлено.";

// On the operation's thread: as Run, with the answer from the holder's dialog.
void RunRemote(SecretRun& run, const std::string& name, DialogResponseSource& source) {
    run.outcome.status = OpUnblockUserPinRemote(name, source, run.newSecret.view());
    run.outcome.detail = TokenResultText(run.outcome.status);
    run.outcome.aftermath = LastOpAftermath;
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

void CUnblockPKCS11Dlg::OnChangeUserPin() { RunSecretAction(*this, kChangeUserPin); }
void CUnblockPKCS11Dlg::OnUnblockUserPin() { RunSecretAction(*this, kUnblockUserPin); }
void CUnblockPKCS11Dlg::OnChangeAdminPassword() { RunSecretAction(*this, kChangeAdminPassword); }
void CUnblockPKCS11Dlg::OnUserPinTries() { RunTriesAction(*this, kUserTries); }
void CUnblockPKCS11Dlg::OnAdminTries() { RunTriesAction(*this, kAdminTries); }

void CUnblockPKCS11Dlg::OnRemoteUnblock() {
    const std::string name = GetSelectedReaderName();
    if (name.empty()) {
        ShowError(*this, kUnblockUserPin.noName);
        return;
    }
    WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    auto source = std::make_shared<DialogResponseSource>();
    QPointer<CRemoteUnblockDlg> dialog;
    // The operation starts from the dialog, once the new PIN is chosen, and the dialog stays
    // open while it holds the token; its result is told as the ordinary unblock's.
    const auto start = [this, run, source, name, &dialog](SecretBytes& newPin) {
        run->newSecret = newPin;
        ShowBusy(*this);
        RunOperation(
            [run, source, name] { RunRemote(*run, name, *source); },
            [this, run, source, shown = dialog] {
                if (shown != nullptr) shown->OnOperationEnded();
                const DialogResponseSource::End end = source->end();
                if (run->outcome.status == TokenStatus::Timeout &&
                    end == DialogResponseSource::End::Cancelled) {
                    SetStatusText(QString::fromUtf8(kAnswerCancelled));
                } else if (run->outcome.status == TokenStatus::Timeout &&
                           end == DialogResponseSource::End::Expired) {
                    ReportFailure(
                        *this, QString::fromUtf8(kAnswerExpired).arg(helpdesk::kAnswerWait.count()),
                        kUnblockUserPin.failureBox);
                } else {
                    ShowOutcome(*this, kUnblockUserPin, *run);
                }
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
    const res::Menu* resource = res::FindMenu(res::kRemoteMenu);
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

// The previous text stays in the status line while the number is read.
void CUnblockPKCS11Dlg::OnGetSerialNumber() {
    const std::string name = GetSelectedReaderName();
    if (name.empty()) {
        ShowError(*this, kNoDevice);
        return;
    }
    auto outcome = std::make_shared<Outcome>();
    auto serial = std::make_shared<SerialNumber>();
    RunOperation(
        [outcome, serial, name] {
            outcome->status = OpGetSerialNumber(name, serial.get());
            outcome->detail = TokenResultText(outcome->status);
        },
        [outcome, serial, this] {
            if (outcome->status != TokenStatus::Ok) {
                ReportFailure(*this, WrappedFailure(outcome->detail), kNotCompleted);
                return;
            }
            SetStatusText(QString::fromUtf8(texts::kSerialNumber) +
                          QString::fromStdString(FormatHex(*serial)));
        });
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
