// The main window follows the real service by itself: a token arriving in a reader, pcscd
// stopping and starting again; closing the window ends its watch. Run inside
// scripts/pcsc-world.sh (pcscd with vpcd's two readers, no token yet), off-screen.
#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <csignal>
#include <memory>

#include "sim.h"
#include "ui/main/app.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "window_fixture.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using window_test::All;
using window_test::ButtonStates;
using window_test::DeviceList;
using window_test::Items;
using window_test::kStartText;

const QString kReader0 = QString::fromStdString(e2e::kReader0);
const QString kReader1 = QString::fromStdString(e2e::kReader1);
const QString kNoService = QStringLiteral(
    "Ошибка поиска устройств (8010001D)! F5-обновить\r"
    "Запустите pcscd: sudo systemctl start pcscd.socket");
constexpr int kTimeoutMs = 20000;  // only a fault waits this long

QString Selected(const CUnblockPKCS11Dlg& d) { return DeviceList(d)->currentText(); }

bool ButtonsEnabled(const CUnblockPKCS11Dlg& d) { return ButtonStates(d) == All(true); }

bool Running(pid_t pid) { return QDir(QStringLiteral("/proc/%1").arg(pid)).exists(); }

}  // namespace

class HotplugUiE2eTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void windowFollowsTokenAndService();

private:
    std::unique_ptr<ProfileSandbox> profiles_;
};

void HotplugUiE2eTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
}

void HotplugUiE2eTest::windowFollowsTokenAndService() {
    const pid_t pcscd = qEnvironmentVariableIntValue("PCSCD_PID");
    const QString world = qEnvironmentVariable("PCSC_WORLD_DIR");
    QVERIFY2(pcscd > 0 && !world.isEmpty(), "run inside scripts/pcsc-world.sh");

    const auto window = window_test::OpenWindow("hotplug_ui_e2e_test", ReaderUpdates::Watched);
    QVERIFY(window->WatchingReaders());
    QCOMPARE(Items(*window), (QStringList{kReader0, kReader1}));
    QCOMPARE(Selected(*window), kReader0);  // no token anywhere: the first name

    // A token arrives in the second reader: with nothing remembered, the window goes there.
    sim::VpcdBridge token(sim::Applet(sim::Protocol::T1), sim::kVpcdPort + 1);
    QVERIFY2(token.Start(10s), "vpcd did not accept the token");
    QTRY_COMPARE_WITH_TIMEOUT(Selected(*window), kReader1, kTimeoutMs);
    QCOMPARE(window->StatusText(), kStartText);
    QVERIFY(ButtonsEnabled(*window));
    token.Stop();
    QVERIFY(e2e::WaitForCard(e2e::kReader1, false, 10s));

    // pcscd stops: the readers go, and the list says so.
    QCOMPARE(::kill(pcscd, SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!Running(pcscd), kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->StatusText(), kNoService, kTimeoutMs);
    QCOMPARE(Items(*window), QStringList{});
    QVERIFY(!ButtonsEnabled(*window));

    // pcscd starts again, as the world started it: the window finds it by itself.
    QProcess again;
    again.setProcessChannelMode(QProcess::MergedChannels);
    again.setStandardOutputFile(QDir(world).filePath("pcscd-again.log"));
    again.start(QStringLiteral("pcscd"),
                {"--foreground", "--info", "--config", QDir(world).filePath("reader.conf.d")});
    QVERIFY2(again.waitForStarted(), "pcscd did not start");
    QTRY_COMPARE_WITH_TIMEOUT(Items(*window), (QStringList{kReader0, kReader1}), kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->StatusText(), kStartText, kTimeoutMs);
    QCOMPARE(Selected(*window), kReader0);
    QVERIFY(ButtonsEnabled(*window));

    // Closing ends the watch, through the real service's cancel.
    window->reject();
    QVERIFY(!window->WatchingReaders());

    again.terminate();
    QVERIFY(again.waitForFinished(10000));
}

int main(int argc, char** argv) {
    CUnblockPKCS11App app(argc, argv);
    HotplugUiE2eTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "hotplug_ui_e2e_test.moc"
