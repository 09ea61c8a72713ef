// The main window.
#pragma once

#include <QIcon>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card/card.h"
#include "rules/organisation.h"
#include "ui/common/common.h"
#include "ui/main/profile.h"

class QCloseEvent;
class QComboBox;
class QContextMenuEvent;
class QKeyEvent;
class QPushButton;
class OperationRunner;
class ReaderWatcher;

// Whether the main window watches readers come and go, or lists them only at start and on F5.
enum class ReaderUpdates { OnF5, Watched };

// The main window, template 102. Its members are defined by job, each group below in the
// file its heading names.
class CUnblockPKCS11Dlg : public ui::TemplateDialog {
    Q_OBJECT
public:
    // ---- Construction, first showing, the status line: main_dialog_setup.cpp ----

    // `organisation`: the machine policy obeyed and the audit record kept; none: this
    // machine's (Organisation::ForMachine).
    explicit CUnblockPKCS11Dlg(ProfileLocation profile, QWidget* parent = nullptr,
                               ReaderUpdates updates = ReaderUpdates::OnF5,
                               std::unique_ptr<Organisation> organisation = nullptr);
    // Waits for an operation still running: the token is never left in the middle of one. An
    // operation whose wait for the token was given up (OperationAbandoned) is not waited for:
    // its thread ends on its own, whenever PC/SC lets it.
    ~CUnblockPKCS11Dlg() override;

    // The status line's exact text; a lone CR in it is shown as a line break.
    void SetStatusText(const QString& text);
    QString StatusText() const;

    // ---- The reader list: main_dialog_readers.cpp ----

    // The selected item's whole text as PC/SC named the reader; empty when none is selected.
    std::string GetSelectedReaderName() const;
    void EnableActionButtons(bool enable);
    // Lists the readers again and shows them (ShowReaders).
    void RefreshDeviceList();
    // Puts a look at the readers into the device list and selects one as readers::SelectListed
    // decides (rules/readers.h): the reader the user chose (or the remembered one) while it is
    // listed, else the one the remembered name begins, else one that holds a card. A failed
    // listing or an empty one disables the buttons and says so in the status line.
    void ShowReaders(const ReaderLook& look);
    // A look reported by the reader watch: shown as ShowReaders does, and a status line that
    // said the listing had failed or found nothing gets the start text again once readers
    // are there. While updates are held (an operation runs), only the latest is kept, and
    // shown when they are released.
    void OnReadersChanged(const ReaderLook& look);
    void HoldReaderUpdates(bool hold);
    bool WatchingReaders() const { return watcher_ != nullptr; }

    // Sees each key press for this window before it is delivered; false: it is delivered.
    bool PreTranslateMessage(const QKeyEvent& event);

    void OnDeviceSelChange();

    // ---- The actions: main_dialog_actions.cpp ----

    // Right before a secret is first asked for: when the memory for secrets could not be
    // locked, or the machine policy has keys the program does not know, the status line says
    // so, once.
    void WarnOnceIfSecretsUnlocked();
    // Whether the machine policy lets an operation that sends a secret run: while it is
    // broken, a box says why and false is returned.
    bool PolicyAllowsSecrets();
    Organisation& organisation() { return *organisation_; }

    // The six actions.
    void OnChangeUserPin();
    void OnUnblockUserPin();
    void OnChangeAdminPassword();
    void OnUserPinTries();
    void OnAdminTries();
    void OnGetSerialNumber();

    // The helpdesk unblock, for when the administrator is not at the token: the holder's
    // dialog (the token's challenge out, the administrator's answer in, while the operation
    // holds the token) and the helpdesk's (the answer computed, no token needed). Both are
    // in the menu of the helpdesk button beside the serial number's (a button outside
    // the tab order, which Ctrl+R opens from the keyboard), and in the unblock button's
    // context menu.
    void OnRemoteUnblock();
    void OnRespond();

    // ---- The menus and commands: main_dialog_menus.cpp ----

    // A system-menu command; 16 to 31 open the about box.
    void OnSysCommand(unsigned command);
    // Shows the helpdesk button's menu at a screen point.
    void OnRemoteMenu(const QPoint& screenPoint);
    QPushButton* RemoteButton() const { return remoteButton_; }

    // The status line's context menu, asked for at a screen point; nullopt: asked for from
    // the keyboard, which never shows it.
    void OnContextMenu(std::optional<QPoint> screenPoint);
    // A command chosen in a menu that this window owns.
    void OnCommand(int command);
    void OnCopyStatusLine();

    // ---- The token operation: main_dialog_operation.cpp ----

    // A token operation runs on a thread of its own, one at a time (the operations share
    // process-wide state), so that the window stays painted and movable meanwhile. The window
    // takes no input until it is over, and its controls stay as they are, the focus with
    // them; `done` then runs on this window's thread to show the result, and the status text
    // it sets is also told to screen readers. A request to close the window waits for it.
    void RunOperation(std::function<void()> operation, std::function<void()> done);
    bool OperationRunning() const;
    // What the card layer says of the running operation's wait for a token that another
    // program holds (card.h: CardWait): the status line tells of it, and closing the window
    // then gives the wait up instead of waiting for it.
    void OnTokenWait(CardWaitEvent event);
    // Closed while the operation waited for the token: its thread may still be inside PC/SC,
    // where nothing breaks the wait off, and the program is to end without waiting for it.
    // Nothing was sent to the token.
    bool OperationAbandoned() const { return abandoned_; }

signals:
    // The last operation's result has been shown.
    void operationFinished();

protected:
    // main_dialog_setup.cpp
    void OnInitDialog() override;
    void showEvent(QShowEvent* event) override;
    // main_dialog_menus.cpp
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The system menu's commands, where the program has one (Windows).
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    // main_dialog_operation.cpp: closing (the close box, Escape) while an operation runs
    // happens once it is over; the reader watch stops when the window closes.
    void done(int result) override;

private:
    void TrackMenu(int menuId, const QPoint& screenPoint);  // main_dialog_menus.cpp
    void StartReaderWatch();                                // main_dialog_readers.cpp
    void StopReaderWatch();
    void OnOperationDone();  // main_dialog_operation.cpp

    ProfileLocation profile_;
    std::unique_ptr<Organisation> organisation_;
    QIcon icon_;
    QComboBox* deviceList_;
    QPushButton* remoteButton_;
    ReaderUpdates updates_;
    std::unique_ptr<ReaderWatcher> watcher_;
    unsigned watchRound_ = 0;  // counts the watches started
    ReaderLook shown_;         // the look the device list shows
    bool chosen_ = false;      // the selection is the user's or the remembered one
    bool held_ = false;
    std::optional<ReaderLook> heldLook_;
    std::unique_ptr<OperationRunner> runner_;
    std::function<void()> done_;
    std::unique_ptr<ui::InputBlock> inputBlock_;  // while an operation runs
    ui::Announcer announcer_{this};
    bool resultPending_ = false;        // the next status text is an operation's result
    std::optional<int> closeWhenDone_;  // the result the window closes with
    bool refreshWhenDone_ = false;
    bool memoryChecked_ = false;  // whether the memory for secrets is locked was asked
    bool tokenBusy_ = false;      // the operation waits for a token another program holds
    bool abandoned_ = false;
    QString statusBeforeWait_;
};
