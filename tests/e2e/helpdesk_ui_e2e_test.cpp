// The helpdesk unblock through the window, the real pcscd, its vpcd driver and the virtual
// token: the holder's dialog shows the token's challenge while the operation holds the token,
// the helpdesk's dialog (the same program, as a helpdesk would run it elsewhere) answers it
// under the factory password, and the answer typed back unblocks the PIN and sets a new one.
// Given up instead, nothing more reaches the token. Run inside scripts/pcsc-world.sh,
// off-screen.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>

#include "sim.h"
#include "ui/credentials/secret_edit.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "window_fixture.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using window_test::Finished;
using window_test::Type;

// The token hands out this challenge; its answer under the factory password is known.
constexpr std::array<std::uint8_t, 8> kChallenge = {0x16, 0x03, 0xEB, 0xDF, 0x1C, 0x8A, 0x2E, 0x72};

struct Seen {
    bool challengeShown = false;
    QString serial;
    QString challenge;
    QString answer;
};

}  // namespace

class HelpdeskUiE2eTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void theHelpdesksAnswerUnblocks();
    void givenUpNothingMoreIsSent();

private:
    sim::TokenState State() {
        return bridge_->With([](sim::Applet& applet) { return applet.state(); });
    }
    // Runs the holder's side from the window; `drive` gets the dialog once the challenge shows.
    bool RunHolder(CUnblockPKCS11Dlg& window, ui::ModalHook& hook, const QString& newPin,
                   Seen& seen, std::function<void(CRemoteUnblockDlg&)> drive) {
        hook.OnNextDialog([&, newPin, drive](QDialog& dialog) -> int {
            auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
            if (holder == nullptr) return QDialog::Rejected;
            Type(holder->newPinField(), newPin);
            Type(holder->repeatField(), newPin);
            holder->requestButton()->click();
            seen.challengeShown =
                QTest::qWaitFor([&] { return holder->responseField()->isEnabled(); }, 30000);
            seen.serial = holder->serialField()->text();
            seen.challenge = holder->challengeField()->text();
            if (seen.challengeShown) drive(*holder);
            return dialog.result();
        });
        window.OnRemoteUnblock();
        return Finished(window, 60000);
    }

    std::unique_ptr<ProfileSandbox> profiles_;
    std::unique_ptr<sim::VpcdBridge> bridge_;
};

void HelpdeskUiE2eTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    sim::TokenState blocked;
    blocked.userTries = 0;
    sim::Applet applet(sim::Protocol::T1, blocked);
    applet.faults().fixedChallenge = kChallenge;
    bridge_ = std::make_unique<sim::VpcdBridge>(std::move(applet));
    QVERIFY2(bridge_->Start(10s), "vpcd did not accept the token");
    QVERIFY2(e2e::WaitForCard(e2e::kReader0, true, 10s), "pcscd did not see the token");
}

void HelpdeskUiE2eTest::cleanup() {
    if (bridge_) {
        bridge_->Stop();
        e2e::WaitForCard(e2e::kReader0, false, 10s);
    }
    bridge_.reset();
    profiles_.reset();
}

void HelpdeskUiE2eTest::theHelpdesksAnswerUnblocks() {
    const auto window = window_test::OpenExposed("helpdesk_ui_e2e_test");
    QVERIFY(window);
    QCOMPARE(window->GetSelectedReaderName(), e2e::kReader0);
    ui::ModalHook hook;
    Seen seen;
    const bool finished = RunHolder(*window, hook, "5678", seen, [&](CRemoteUnblockDlg& holder) {
        // The helpdesk, told the challenge code, answers it.
        CHelpdeskDlg helpdesk;
        helpdesk.show();
        Type(helpdesk.challengeField(), holder.challengeField()->text());
        Type(helpdesk.passwordField(), QString::fromLatin1(sim::kFactoryAdminPassword));
        helpdesk.computeButton()->click();
        seen.answer = helpdesk.responseField()->text();
        Type(holder.responseField(), seen.answer);
        holder.confirmButton()->click();
    });
    QVERIFY(finished);
    QVERIFY(seen.challengeShown);
    QCOMPARE(seen.serial, QStringLiteral("123456789ABCDE"));
    QCOMPARE(seen.challenge, QStringLiteral("1603 EBDF 1C8A 2E72 06"));
    QCOMPARE(seen.answer, QStringLiteral("1C94 440D 736A D864 6A"));
    QCOMPARE(window->StatusText(),
             QStringLiteral("ПИН Пользователя успешно разблокирован и установлен"));
    QVERIFY(hook.boxes().empty());
    QCOMPARE(State().userTries, sim::kFactoryUserTries);
    QCOMPARE(State().userPin, sim::PaddedPin("5678"));
}

void HelpdeskUiE2eTest::givenUpNothingMoreIsSent() {
    const auto window = window_test::OpenExposed("helpdesk_ui_e2e_test");
    QVERIFY(window);
    ui::ModalHook hook;
    Seen seen;
    const bool finished = RunHolder(*window, hook, "5678", seen, [](CRemoteUnblockDlg& holder) {
        // The right answer typed, and then Cancel.
        Type(holder.responseField(), QStringLiteral("1C94 440D 736A D864 6A"));
        holder.cancelButton()->click();
    });
    QVERIFY(finished);
    QVERIFY(seen.challengeShown);
    QCOMPARE(window->StatusText(),
             QStringLiteral("Ожидание ответа прервано, на токен больше ничего не отправлено."));
    // Still blocked, the administrator's tries untouched, the old PIN in place.
    QCOMPARE(State().userTries, 0);
    QCOMPARE(State().adminTries, sim::kFactoryAdminTries);
    QCOMPARE(State().userPin, sim::PaddedPin(sim::kFactoryUserPin));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    HelpdeskUiE2eTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "helpdesk_ui_e2e_test.moc"
