// What the Qt tests of the program's windows share, on the fake PC/SC and in a private PC/SC
// world alike: the main window opened on a profile of the test's own (kept in the test's
// ProfileSandbox, profile_sandbox.h), its controls found by id, and the wait for an
// operation's result; for any dialog, text typed as a keyboard types it, a control's id and
// its name for a screen reader.
#pragma once

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "profile_sandbox.h"
#include "ui/main/main_dialog.h"

class QComboBox;
class QPushButton;

namespace window_test {

// ---- The main window ----

// The status line's text while nothing has happened yet.
inline const QString kStartText =
    QStringLiteral("Подключите токен и выберите действие\r(F5 - обновить список)");
// The six action buttons, in the order they are switched.
inline const QList<int> kActionButtons = {1013, 1014, 1002, 1004, 1003, 1020};

// The main window, shown, with the profile `application` of the program's organisation;
// `organisation`: the machine policy and audit record it obeys. None: the defaults (no audit,
// nothing forbidden) and no sink, never this machine's, so that a policy set on the machine
// neither changes the tests nor receives their records.
std::unique_ptr<CUnblockPKCS11Dlg> OpenWindow(const QString& application,
                                              ReaderUpdates updates = ReaderUpdates::OnF5,
                                              std::unique_ptr<Organisation> organisation = nullptr);
// The same, once the window system has exposed it; nullptr if it never was.
std::unique_ptr<CUnblockPKCS11Dlg> OpenExposed(
    const QString& application, std::unique_ptr<Organisation> organisation = nullptr);

QPushButton* Button(const CUnblockPKCS11Dlg& d, int id);
QComboBox* DeviceList(const CUnblockPKCS11Dlg& d);
// The device list's items, in the order shown.
QStringList Items(const CUnblockPKCS11Dlg& d);
// Whether each action button is enabled, in kActionButtons' order.
QList<bool> ButtonStates(const CUnblockPKCS11Dlg& d);
// ButtonStates when every one is `enabled`.
QList<bool> All(bool enabled);

// Waits until the operation that the window runs, if any, is over and its result shown.
bool Finished(const CUnblockPKCS11Dlg& d, int timeoutMs = 30000);

// ---- Any dialog (inline: the credential dialog's test links no window) ----

// Each character as a key press carrying it, as a keyboard with any layout types it.
inline void Type(QWidget* field, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}

// A control's id in its template; 0 for none.
inline int IdOf(const QWidget* w) { return w ? w->property(ui::kControlIdProperty).toInt() : 0; }

// What a screen reader is told the widget is called; empty without an accessible interface.
inline QString AccessibleName(QWidget* w) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    return i != nullptr ? i->text(QAccessible::Name) : QString();
}

}  // namespace window_test
