// The main window's construction and first showing: its controls wired up, the helpdesk
// button placed, the system menu's items added; its destruction; the status line's text.
#include <QComboBox>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <utility>

#include "rules/organisation.h"
#include "ui/main/main_dialog.h"
#include "ui/main/main_dialog_shared.h"
#include "ui/main/operation_runner.h"
#include "ui/main/reader_watcher.h"
#include "ui/main/system_menu.h"

CUnblockPKCS11Dlg::CUnblockPKCS11Dlg(ProfileLocation profile, QWidget* parent,
                                     ReaderUpdates updates,
                                     std::unique_ptr<Organisation> organisation)
    : TemplateDialog(res::kMainDialog, parent),
      profile_(std::move(profile)),
      // The recorder's words are shown by the window when the operation is over (TakeSaid).
      organisation_(organisation != nullptr
                        ? std::move(organisation)
                        : Organisation::ForMachine(audit::Program::Window, nullptr)),
      icon_(res::ProgramIcon()),
      deviceList_(qobject_cast<QComboBox*>(GetDlgItem(res::kDeviceList))),
      remoteButton_(new QPushButton(QStringLiteral("Запрос-ответ..."), this)),
      updates_(updates),
      runner_(std::make_unique<OperationRunner>(this)) {
    // Delivered by this window's thread, and dropped if the window is gone by then.
    connect(runner_.get(), &OperationRunner::operationDone, this,
            &CUnblockPKCS11Dlg::OnOperationDone, Qt::QueuedConnection);
    connect(runner_.get(), &OperationRunner::tokenWait, this, &CUnblockPKCS11Dlg::OnTokenWait);
    // The helpdesk unblock's way in: in the empty right half of the "Прочее" row, after every
    // control of the template, and out of the tab order, so that the template's controls
    // keep their places, order and keys. Ctrl+R reaches it from the keyboard; it stays enabled
    // without a token, as the helpdesk's side needs none.
    remoteButton_->setObjectName(QStringLiteral("remoteButton"));
    remoteButton_->setGeometry(ui::MapDialogRect(baseUnits(), QRect(152, 108, 67, 14)));
    remoteButton_->setAutoDefault(false);
    remoteButton_->setFocusPolicy(Qt::NoFocus);
    remoteButton_->setAccessibleName(
        QStringLiteral("Запрос-ответ: разблокирование через Администратора (Ctrl+R)"));
    remoteButton_->setToolTip(QStringLiteral(
        "Администратора нет рядом: разблокировать ПИН по запросу к нему, или ответить на "
        "запрос пользователя (Ctrl+R)"));
    connect(remoteButton_, &QPushButton::clicked, this, [this] {
        if (!OperationRunning())
            OnRemoteMenu(remoteButton_->mapToGlobal(QPoint(0, remoteButton_->height())));
    });
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(shortcut, &QShortcut::activated, remoteButton_, &QPushButton::click);
    // Only a change the user makes counts, not one made from code.
    connect(deviceList_, &QComboBox::activated, this, &CUnblockPKCS11Dlg::OnDeviceSelChange);
    const std::pair<int, void (CUnblockPKCS11Dlg::*)()> handlers[] = {
        {res::kChangeUserPin, &CUnblockPKCS11Dlg::OnChangeUserPin},
        {res::kUnblockUserPin, &CUnblockPKCS11Dlg::OnUnblockUserPin},
        {res::kChangeAdminPassword, &CUnblockPKCS11Dlg::OnChangeAdminPassword},
        {res::kUserTries, &CUnblockPKCS11Dlg::OnUserPinTries},
        {res::kAdminTries, &CUnblockPKCS11Dlg::OnAdminTries},
        {res::kSerialNumber, &CUnblockPKCS11Dlg::OnGetSerialNumber},
    };
    for (const auto& [id, handler] : handlers) {
        // The buttons stay enabled while an operation runs; assistive technology can still
        // press one (its press action clicks), and that waits for nothing either.
        connect(qobject_cast<QPushButton*>(GetDlgItem(id)), &QPushButton::clicked, this,
                [this, handler] {
                    if (!OperationRunning()) (this->*handler)();
                });
    }
}

CUnblockPKCS11Dlg::~CUnblockPKCS11Dlg() {
    // A wait given up may last inside PC/SC for good: its thread is left to end on its own.
    if (abandoned_ && runner_->isRunning()) runner_.release()->Abandon();
    runner_.reset();
    StopReaderWatch();
}

void CUnblockPKCS11Dlg::OnInitDialog() {
    ui::AppendAboutItem(*this, res::String(res::kAboutItemString));
    if (const res::Menu* remote = res::FindMenu(res::kRemoteMenu)) {
        for (const res::MenuItem& item : remote->popups.front().items) {
            if (!main_dialog::Offered(*organisation_, item.command)) continue;
            ui::AppendSystemMenuItem(*this,
                                     item.command == res::kRemoteUnblock ? ui::kRemoteUnblockCommand
                                                                         : ui::kRespondCommand,
                                     item.text);
        }
    }
    setWindowIcon(icon_);
    RefreshDeviceList();
    SetStatusText(QString::fromUtf8(main_dialog::kStartText));
    deviceList_->setFocus();
}

void CUnblockPKCS11Dlg::showEvent(QShowEvent* event) {
    TemplateDialog::showEvent(event);  // the first time, OnInitDialog has listed the readers
    StartReaderWatch();
}

void CUnblockPKCS11Dlg::SetStatusText(const QString& text) {
    ui::SetControlText(GetDlgItem(res::kStatusLine), text);
    // Screen readers ignore a label that changes away from the focus: an operation's result is
    // told where the focus is, and any other text makes the last result out of date.
    if (std::exchange(resultPending_, false)) {
        announcer_.Announce(text);
    } else {
        announcer_.Withdraw();
    }
}

QString CUnblockPKCS11Dlg::StatusText() const {
    return ui::ControlText(GetDlgItem(res::kStatusLine));
}
