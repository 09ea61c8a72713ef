// The main window's actions driven as a user drives them, through the real pcscd, its vpcd
// driver and the virtual token: a blocked user PIN is unblocked with a new PIN typed into
// the credential dialog, and that PIN then changes itself. Run inside scripts/pcsc-world.sh,
// off-screen.
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>

#include "sim.h"
#include "ui/credentials/credentials.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "window_fixture.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using window_test::Button;
using window_test::Finished;

// What a user does in the credential dialog: type into the fields, tick the box if asked,
// click the confirm button.
struct Typing {
    QString current;
    bool tickSetNewPin = false;
    QString newSecret;
    QString repeat;
};

// The dialog's mode as the action set it, and whether the dialog closed itself with OK.
struct DialogSeen {
    std::uint32_t mode = 0;
    bool acceptedByConfirm = false;
};

void TypeIntoNextDialog(ui::ModalHook& hook, const Typing& typing, DialogSeen& seen) {
    hook.OnNextDialog([typing, &seen](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        if (pin == nullptr) return 2;
        seen.mode = pin->Mode;
        QTest::keyClicks(ui::FindControl(pin, 1006), typing.current);
        if (typing.tickSetNewPin) QTest::mouseClick(ui::FindControl(pin, 1017), Qt::LeftButton);
        QTest::keyClicks(ui::FindControl(pin, 1007), typing.newSecret);
        QTest::keyClicks(ui::FindControl(pin, 1008), typing.repeat);
        qobject_cast<QPushButton*>(ui::FindControl(pin, 1009))->click();
        seen.acceptedByConfirm = !pin->isVisible() && pin->result() == 1;
        return 2;  // left open: the user gave up
    });
}

}  // namespace

class ActionsUiE2eTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void unblockWithANewPinThatThenChangesItself();

private:
    sim::TokenState State() {
        return bridge_->With([](sim::Applet& applet) { return applet.state(); });
    }

    std::unique_ptr<ProfileSandbox> profiles_;
    std::unique_ptr<sim::VpcdBridge> bridge_;
};

void ActionsUiE2eTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    sim::TokenState blocked;
    blocked.userTries = 0;
    bridge_ = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T1, blocked));
    QVERIFY2(bridge_->Start(10s), "vpcd did not accept the token");
    QVERIFY2(e2e::WaitForCard(e2e::kReader0, true, 10s), "pcscd did not see the token");
}

void ActionsUiE2eTest::cleanup() {
    if (bridge_) {
        bridge_->Stop();
        e2e::WaitForCard(e2e::kReader0, false, 10s);
    }
    bridge_.reset();
    profiles_.reset();
}

void ActionsUiE2eTest::unblockWithANewPinThatThenChangesItself() {
    const auto window = window_test::OpenExposed("actions_ui_e2e_test");
    QVERIFY(window);
    QCOMPARE(window->GetSelectedReaderName(), e2e::kReader0);
    ui::ModalHook hook;
    // A click, and the wait until the operation it starts has shown its result.
    const auto click = [&](int id) {
        Button(*window, id)->click();
        return Finished(*window, 60000);
    };

    // The token says the user PIN is blocked.
    QVERIFY(click(1013));
    QCOMPARE(window->StatusText(), QStringLiteral("Ошибка операции (Ошибка SW команды: 6983)."));
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(hook.boxes().back().box.text, QStringLiteral("Статус токена не получен!"));

    DialogSeen unblock;
    TypeIntoNextDialog(
        hook, {QString::fromLatin1(sim::kFactoryAdminPassword), true, "5678", "5678"}, unblock);
    QVERIFY(click(1004));
    QCOMPARE(unblock.mode, PIN_UNBLOCK);
    QVERIFY(unblock.acceptedByConfirm);
    QCOMPARE(window->StatusText(),
             QStringLiteral("ПИН Пользователя успешно разблокирован и установлен"));
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(State().userTries, sim::kFactoryUserTries);
    QCOMPARE(State().userPin, sim::PaddedPin("5678"));

    // The new PIN verifies: it changes itself.
    DialogSeen change;
    TypeIntoNextDialog(hook, {"5678", false, "2468", "2468"}, change);
    QVERIFY(click(1002));
    QCOMPARE(change.mode, PIN_CHANGE);
    QVERIFY(change.acceptedByConfirm);
    QCOMPARE(window->StatusText(), QStringLiteral("ПИН Пользователя успешно изменен."));
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(State().userPin, sim::PaddedPin("2468"));

    QVERIFY(click(1013));
    QCOMPARE(window->StatusText(), QStringLiteral("Попыток предъявления ПИН Пользователя: 3"));
    QCOMPARE(hook.dialogs().size(), std::size_t(2));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    ActionsUiE2eTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "actions_ui_e2e_test.moc"
