/*
 * Opens the main window for a test and reads its controls by id. OpenExposed builds on OpenWindow,
 * and the lookup helpers search the window afresh on each call, keeping no state.
 */
#include "window_fixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

namespace window_test {

std::unique_ptr<CUnblockPKCS11Dlg> OpenWindow(const QString& application, ReaderUpdates updates,
                                              std::unique_ptr<Organisation> organisation) {
    if (organisation == nullptr) {
        organisation =
            std::make_unique<Organisation>(policy::Reading{}, audit::Program::Window,
                                           std::vector<std::unique_ptr<audit::Sink>>{}, nullptr);
    }
    auto d = std::make_unique<CUnblockPKCS11Dlg>(
        ProfileLocation{QString::fromUtf8(kProfileOrganisation), application}, nullptr, updates,
        std::move(organisation));
    d->show();
    return d;
}

std::unique_ptr<CUnblockPKCS11Dlg> OpenExposed(const QString& application,
                                               std::unique_ptr<Organisation> organisation) {
    auto d = OpenWindow(application, ReaderUpdates::OnF5, std::move(organisation));
    // On a timeout the window is destroyed on return, so callers check for null first.
    if (!QTest::qWaitForWindowExposed(d.get())) return nullptr;
    return d;
}

QPushButton* Button(const CUnblockPKCS11Dlg& d, int id) {
    // Null also when the id belongs to a control of another class.
    return qobject_cast<QPushButton*>(d.GetDlgItem(id));
}

QComboBox* DeviceList(const CUnblockPKCS11Dlg& d) {
    return qobject_cast<QComboBox*>(d.GetDlgItem(1005));
}

QStringList Items(const CUnblockPKCS11Dlg& d) {
    QStringList items;
    for (int i = 0; i < DeviceList(d)->count(); ++i) items << DeviceList(d)->itemText(i);
    return items;
}

QList<bool> ButtonStates(const CUnblockPKCS11Dlg& d) {
    QList<bool> states;
    // States line up with the ids by index: the third is control 1002.
    for (int id : kActionButtons) states << d.GetDlgItem(id)->isEnabled();
    return states;
}

// Sized from kActionButtons, so it still compares with ButtonStates when a button is added.
QList<bool> All(bool enabled) { return QList<bool>(kActionButtons.size(), enabled); }

bool Finished(const CUnblockPKCS11Dlg& d, int timeoutMs) {
    // qWaitFor keeps processing events between checks; false means the operation was still running
    // at the timeout.
    return QTest::qWaitFor([&] { return !d.OperationRunning(); }, timeoutMs);
}

}  // namespace window_test
