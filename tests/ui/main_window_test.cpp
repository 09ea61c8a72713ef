// The application object, the about box and the main window, on the fake PC/SC, with the
// profile in a store of each test's own (ProfileSandbox). Keys go through the application
// object, as the window system's do.
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <functional>
#include <memory>

#include "fake_pcsc.h"
#include "ui/main/about_dialog.h"
#include "ui/main/app.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "window_fixture.h"

namespace {

using window_test::All;
using window_test::ButtonStates;
using window_test::DeviceList;
using window_test::IdOf;
using window_test::Items;
using window_test::kActionButtons;
using window_test::kStartText;

// The default application name for Open, Remember and Remembered, so what a test stores beforehand
// is what the window reads. A test that passes another name works on a separate profile.
const QString kProgram = QStringLiteral("UnblockTirvaWindows");
const QString kOrganisation = QString::fromUtf8(kProfileOrganisation);
const QString kReaderKey = QStringLiteral("Settings/Reader");

// What the service reports of a reader with a card in it.
constexpr DWORD kCard = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;

// Must run before the window is opened, since the stored name is looked up at start. The QSettings
// object is a temporary, and its destruction at the end of the statement writes the value out.
void Remember(const QString& name, const QString& application = kProgram) {
    QSettings(kOrganisation, application).setValue(kReaderKey, name);
}

// Invalid when nothing is remembered.
QVariant Remembered(const QString& application = kProgram) {
    // A fresh QSettings reads the store each time. A missing key gives an invalid QVariant, which
    // differs from a stored empty string, so tests can tell "never written" from "written empty".
    return QSettings(kOrganisation, application).value(kReaderKey);
}

// Replaces the whole list in the fake but leaves listResult alone: a test that set an error there
// must clear it itself. Tests with a running watch use this only before the window opens and go
// through fake::Change afterwards.
void SetReaders(const QStringList& names) {
    fake::World().readers.clear();
    for (const QString& name : names) fake::World().readers.push_back(name.toStdString());
}

// A key pressed and released while `window` is active: it goes to the focused control.
void PressKey(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              bool autoRepeat = false) {
    // focusWidget() names the child that has or would get the focus, even if the window system has
    // not activated the window. Without such a child the window itself receives the key.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
    // sendEvent delivers at once through the application object, so whatever the key starts, a
    // modal dialog included, has finished before this returns and the caller can check without
    // waiting.
    QApplication::sendEvent(target, &press);
    // The release goes to the same target even if the press moved the focus or hid the window, so
    // the press must not destroy that widget.
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(target, &release);
}

// Counts the presses of one key that reach a widget.
class KeyRecorder : public QObject {
public:
    // An event filter sees the event before the widget handles it, so a press is counted whether
    // or not the widget makes use of it. Qt drops the filter when the recorder is destroyed.
    KeyRecorder(QWidget* watched, Qt::Key key) : key_(key) { watched->installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == key_) {
            ++presses;
        }
        // False lets the event go on to the widget; true would swallow the key and change the
        // behaviour under test.
        return false;
    }

private:
    Qt::Key key_;
};

}  // namespace

// Drives the real main window against the fake card service. Qt Test calls init and cleanup around
// each test function and each row of its _data table, so a row starts with an empty profile store
// and a reset fake. A test first sets readers, results and the remembered name, then opens the
// window, because the first listing happens during opening. Most tests open it through Open and
// refresh with F5; the watch tests at the end use OpenWatched and change the fake while the window
// is up.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Leaves the reader updates at OpenWindow's default; OpenWatched below asks for the watch
    // explicitly. Tests that count calls to the service, such as startUp and f5, rely on no watch
    // adding its own.
    std::unique_ptr<CUnblockPKCS11Dlg> Open(const QString& application = kProgram) {
        return window_test::OpenWindow(application);
    }

    std::unique_ptr<ProfileSandbox> profiles_;

private slots:
    void init();
    void cleanup();

    void startUp_data();
    void startUp();
    void statusAfterF5_data();
    void statusAfterF5();
    void f5_data();
    void f5();
    void f5KeepsTheChosenReader();
    void f5WithTheListOpen();
    void rememberedReaderFoundByPrefix_data();
    void rememberedReaderFoundByPrefix();
    void rememberedReaderMissing_data();
    void rememberedReaderMissing();
    void selectionChangeWritesProfileAtOnce();
    void unusableProfile();
    void enableActionButtonsSwitchesTheSix();
    void tabOrder();
    void exactTexts();
    void sectionCaptionsInterruptTheirLines();
    void windowKindAndKeys();
    void f1_data();
    void f1();
    void sysCommand_data();
    void sysCommand();
    void initInstanceRunsTheMainWindow();
    void profileFollowsExecutableName_data();
    void profileFollowsExecutableName();
    void windowIcon();
    void startSelectsTheReaderWithACard_data();
    void startSelectsTheReaderWithACard();
    void watchFollowsReadersCardsAndService();
    void watchKeepsAResultInTheStatusLine();
    void watchWaitsWhileUpdatesAreHeld();
    void closingStopsTheWatch();
};

// The sandbox must exist before a test touches QSettings, so Remember and the window work in the
// test's own store. The fake is reset here too, so results set by the previous row do not leak
// into this one.
void MainWindowTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    fake::Reset();
}

// Runs after the test function has returned, so windows held in its local variables are already
// destroyed. A context or a reader list still open at this point was therefore leaked by the
// program.
void MainWindowTest::cleanup() {
    const fake::Pcsc& w = fake::World();
    // The message is guarded because the macro may evaluate it even when the check passes, and
    // front() of an empty list is undefined.
    QVERIFY2(w.errors.empty(), w.errors.empty() ? "" : w.errors.front().c_str());
    QCOMPARE(w.openContexts, 0);
    QCOMPARE(w.openAllocations, 0);
    profiles_.reset();
}

void MainWindowTest::startUp_data() {
    QTest::addColumn<QStringList>("readers");
    // Service results travel as qlonglong because LONG has a different width on Windows and with
    // pcsc-lite; startUp casts them back to LONG when it fills the fake.
    QTest::addColumn<qlonglong>("establishResult");
    QTest::addColumn<qlonglong>("listResult");
    QTest::addColumn<qlonglong>("freeResult");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no reader: the service says so")
        << QStringList{} << 0LL << qlonglong(SCARD_E_NO_READERS_AVAILABLE) << 0LL << QStringList{}
        << -1 << false;
    QTest::newRow("no reader: an empty list")
        << QStringList{} << 0LL << 0LL << 0LL << QStringList{} << -1 << false;
    QTest::newRow("no service") << QStringList{} << qlonglong(SCARD_E_NO_SERVICE) << 0LL << 0LL
                                << QStringList{} << -1 << false;
    QTest::newRow("one reader") << QStringList{"Reader 0"} << 0LL << 0LL << 0LL
                                << QStringList{"Reader 0"} << 0 << true;
    QTest::newRow("several readers, sorted without regard to case")
        << QStringList{"vpcd b", "Считыватель «Тирва» (Ч1)", "Alpha (1234)", "beta"} << 0LL << 0LL
        << 0LL << QStringList{"Alpha (1234)", "beta", "vpcd b", "Считыватель «Тирва» (Ч1)"} << 0
        << true;
    // Here the names are read before releasing fails. They stay in the list, sorted, but the
    // listing counts as failed: the index is -1 and the action buttons are disabled.
    QTest::newRow("names gathered before a late failure stay, unselected")
        << QStringList{"Reader B", "Reader A"} << 0LL << 0LL << qlonglong(SCARD_E_INVALID_HANDLE)
        << QStringList{"Reader A", "Reader B"} << -1 << false;
}

void MainWindowTest::startUp() {
    QFETCH(QStringList, readers);
    QFETCH(qlonglong, establishResult);
    QFETCH(qlonglong, listResult);
    QFETCH(qlonglong, freeResult);
    QFETCH(QStringList, items);
    QFETCH(int, selected);
    QFETCH(bool, enabled);
    SetReaders(readers);
    fake::World().establishResult = LONG(establishResult);
    fake::World().listResult = LONG(listResult);
    fake::World().freeResult = LONG(freeResult);

    auto d = Open();
    QCOMPARE(Items(*d), items);
    QCOMPARE(DeviceList(*d)->currentIndex(), selected);
    QCOMPARE(ButtonStates(*d), All(enabled));
    // The list stays enabled even when it is empty. A disabled widget cannot hold the focus, which
    // is expected on the list a few lines below.
    QVERIFY(DeviceList(*d)->isEnabled());
    // The start text replaces whatever the enumeration reported.
    QCOMPARE(d->StatusText(), kStartText);
    QCOMPARE(qobject_cast<QLabel*>(d->GetDlgItem(1015))->text(),
             QStringLiteral("Подключите токен и выберите действие\n(F5 - обновить список)"));
    QCOMPARE(d->focusWidget(), DeviceList(*d));
    QCOMPARE(fake::Calls("SCardEstablishContext"), 1);  // listed once
    QVERIFY(!Remembered().isValid());                   // nothing is written at start
}

void MainWindowTest::statusAfterF5_data() {
    QTest::addColumn<qlonglong>("establishResult");
    QTest::addColumn<qlonglong>("listResult");
    QTest::addColumn<QStringList>("readers");
    QTest::addColumn<QString>("status");
    // Windows' service stops with its last reader: no service there is no readers; pcscd is
    // missing only when the set-up is wrong, and the error says how to start it.
    QTest::newRow("no service")
        << qlonglong(SCARD_E_NO_SERVICE) << 0LL << QStringList{}
        << (kPcscServiceStopsWithoutReaders
                ? QStringLiteral("Устройства не обнаружены! F5-обновить")
                : QStringLiteral("Ошибка поиска устройств (8010001D)! F5-обновить\r"
                                 "Запустите pcscd: sudo systemctl start pcscd.socket"));
    QTest::newRow("service stopped")
        << qlonglong(SCARD_E_SERVICE_STOPPED) << 0LL << QStringList{}
        << (kPcscServiceStopsWithoutReaders
                ? QStringLiteral("Устройства не обнаружены! F5-обновить")
                : QStringLiteral("Ошибка поиска устройств (8010001E)! F5-обновить\r"
                                 "Запустите pcscd: sudo systemctl start pcscd.socket"));
    QTest::newRow("no reader attached")
        << 0LL << qlonglong(SCARD_E_NO_READERS_AVAILABLE) << QStringList{}
        << "Ошибка поиска устройств (8010002E)! F5-обновить";
    // An empty list with a success code gets the plain "no devices" text without a number, while
    // the row above, where the service itself returns 8010002E, shows that code.
    QTest::newRow("an empty list")
        << 0LL << 0LL << QStringList{} << "Устройства не обнаружены! F5-обновить";
    // A successful listing leaves the status line empty after F5. This is the only row with an
    // empty status, and statusAfterF5 derives the expected button state from it.
    QTest::newRow("a reader") << 0LL << 0LL << QStringList{"Reader 0"} << "";
}

void MainWindowTest::statusAfterF5() {
    QFETCH(qlonglong, establishResult);
    QFETCH(qlonglong, listResult);
    QFETCH(QStringList, readers);
    QFETCH(QString, status);
    fake::World().establishResult = LONG(establishResult);
    fake::World().listResult = LONG(listResult);
    SetReaders(readers);
    auto d = Open();
    // The start text hides the outcome of the first listing, so the messages in the table can be
    // seen only after F5 lists the readers a second time.
    QCOMPARE(d->StatusText(), kStartText);
    PressKey(d.get(), Qt::Key_F5);
    QCOMPARE(d->StatusText(), status);
    // The buttons are enabled exactly when the listing had nothing to report, which here means the
    // row with a reader.
    QCOMPARE(ButtonStates(*d), All(status.isEmpty()));
}

void MainWindowTest::f5_data() {
    // Modifiers are stored as int, a type Qt Test can hold in a column without registration, and
    // converted back when the key is sent.
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<bool>("acts");
    QTest::newRow("F5") << int(Qt::NoModifier) << false << true;
    QTest::newRow("Shift+F5") << int(Qt::ShiftModifier) << false << true;
    QTest::newRow("Ctrl+F5") << int(Qt::ControlModifier) << false << true;
    QTest::newRow("Ctrl+Shift+F5") << int(Qt::ControlModifier | Qt::ShiftModifier) << false << true;
    QTest::newRow("F5 held down") << int(Qt::NoModifier) << true << true;
    QTest::newRow("Ctrl+Alt+F5, an ordinary key on Windows")
        << int(Qt::ControlModifier | Qt::AltModifier) << false << true;
    // Alt without Ctrl makes a system key on Windows, and such a key does not refresh. Adding
    // Shift makes no difference, while Ctrl+Alt in the row above counts as an ordinary key and
    // does refresh.
    QTest::newRow("Alt+F5") << int(Qt::AltModifier) << false << false;
    QTest::newRow("Alt+Shift+F5") << int(Qt::AltModifier | Qt::ShiftModifier) << false << false;
}

// F5 empties the status line, lists the readers again and re-evaluates the buttons; the
// focused control gets the key either way.
void MainWindowTest::f5() {
    QFETCH(int, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(bool, acts);
    // The window starts without readers so that a refresh shows in four places at once: the status
    // line, the list, the buttons and the number of contexts established.
    fake::World().listResult = SCARD_E_NO_READERS_AVAILABLE;
    auto d = Open();
    QCOMPARE(ButtonStates(*d), All(false));
    const QString result = QStringLiteral("Серийный номер: 01020AFF00107F");
    d->SetStatusText(result);
    // A reader is attached after the start.
    fake::World().listResult = SCARD_S_SUCCESS;
    SetReaders({"Reader 0"});
    // Attached to the focused control to prove that the key still arrives there exactly once, also
    // when the window has acted on it.
    KeyRecorder focused(d->focusWidget(), Qt::Key_F5);

    PressKey(d.get(), Qt::Key_F5, Qt::KeyboardModifiers(modifiers), autoRepeat);
    QCOMPARE(focused.presses, 1);
    QCOMPARE(d->StatusText(), acts ? QString() : result);
    QCOMPARE(Items(*d), acts ? QStringList{"Reader 0"} : QStringList{});
    QCOMPARE(ButtonStates(*d), All(acts));
    // One context belongs to the listing at start; a second appears only if the key caused a
    // refresh.
    QCOMPARE(fake::Calls("SCardEstablishContext"), acts ? 2 : 1);
}

void MainWindowTest::f5KeepsTheChosenReader() {
    SetReaders({"Reader A", "Reader B"});
    auto d = Open();
    // The arrow key is a choice by the user and is written to the profile, unlike the selection of
    // Reader A that the program made at start.
    PressKey(d.get(), Qt::Key_Down);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader B"));
    PressKey(d.get(), Qt::Key_F5);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader B"));
    QCOMPARE(ButtonStates(*d), All(true));

    // A chosen reader whose name begins another one's stays chosen too.
    SetReaders({"Reader A", "Reader A 2"});
    // Reader B is no longer attached, so this refresh falls back to the first item, Reader A. Down
    // and Up then make Reader A the user's own choice, which is what writes it to the profile.
    PressKey(d.get(), Qt::Key_F5);
    PressKey(d.get(), Qt::Key_Down);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A 2"));
    PressKey(d.get(), Qt::Key_Up);
    QCOMPARE(Remembered().toString(), QStringLiteral("Reader A"));
    // A search by prefix from the second item, as at start, would land on "Reader A 2", since that
    // name begins with "Reader A". The refresh is expected to keep the exact name instead.
    PressKey(d.get(), Qt::Key_F5);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A"));

    // The chosen reader is gone: the first item, nothing written.
    SetReaders({"Reader C", "Reader A"});
    PressKey(d.get(), Qt::Key_F5);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A"));
    QCOMPARE(Remembered().toString(), QStringLiteral("Reader A"));
}

// An open drop-down list is a window of its own; its keys still belong to the main window.
void MainWindowTest::f5WithTheListOpen() {
    SetReaders({"Reader A"});
    auto d = Open();
    DeviceList(*d)->showPopup();
    QWidget* popup = QApplication::activePopupWidget();
    QVERIFY(popup != nullptr);
    // Any text other than empty will do: it has to be there so that the refresh can be seen to
    // remove it.
    d->SetStatusText(QStringLiteral("Операция выполняется..."));
    SetReaders({"Reader A", "Reader B"});
    // The key goes to the popup, not to the main window, so the refresh works only if the program
    // traces the key from the popup back to its dialog. The list is also refilled while it is
    // open.
    PressKey(popup, Qt::Key_F5);
    QCOMPARE(d->StatusText(), QString());
    QCOMPARE(Items(*d), (QStringList{"Reader A", "Reader B"}));
    QCOMPARE(ButtonStates(*d), All(true));
    DeviceList(*d)->hidePopup();
}

void MainWindowTest::rememberedReaderFoundByPrefix_data() {
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QStringList>("readers");
    QTest::addColumn<QString>("selected");
    // The sorted list is "Reader A" (0), "Reader A 2" (1). The search begins at index 1, where the
    // name starts with the remembered text, so the exact match at index 0 is never reached.
    QTest::newRow("the search starts at the second item")
        << "Reader A" << QStringList{"Reader A", "Reader A 2"} << "Reader A 2";
    // Sorted, the items are ab, abc, b. Starting at index 1, "abc" begins with "ab" and wins
    // before the search comes round to "ab" at index 0.
    QTest::newRow("the first item is examined last")
        << "ab" << QStringList{"b", "abc", "ab"} << "abc";
    // Sorted, the items are ab, b, c. Neither b nor c begins with "ab", so the search wraps round
    // and ends at index 0.
    QTest::newRow("only the first item matches") << "ab" << QStringList{"b", "ab", "c"} << "ab";
    QTest::newRow("case does not matter") << "reader a" << QStringList{"READER A"} << "READER A";
    QTest::newRow("Cyrillic case does not matter")
        << "считыватель «тирва»" << QStringList{"Alpha", "СЧИТЫВАТЕЛЬ «ТИРВА» 0"}
        << "СЧИТЫВАТЕЛЬ «ТИРВА» 0";
    // The remembered text ends in a blank, and that blank counts in the comparison: "Token (1)"
    // begins with "Token " and is found. The shorter text then stays in the profile as it was.
    QTest::newRow("a name remembered cut before '('")
        << "Token " << QStringList{"Token (1)", "Other"} << "Token (1)";
    QTest::newRow("a whole name with parentheses")
        << "Token (2)" << QStringList{"Token (1)", "Token (2)"} << "Token (2)";
}

void MainWindowTest::rememberedReaderFoundByPrefix() {
    QFETCH(QString, remembered);
    QFETCH(QStringList, readers);
    QFETCH(QString, selected);
    Remember(remembered);
    SetReaders(readers);
    auto d = Open();
    QCOMPARE(DeviceList(*d)->currentText(), selected);
    // toStdString gives UTF-8, so for Cyrillic readers this also checks the encoding of the name
    // that GetSelectedReaderName returns.
    QCOMPARE(d->GetSelectedReaderName(), selected.toStdString());
    QCOMPARE(ButtonStates(*d), All(true));
    QCOMPARE(Remembered().toString(), remembered);  // found, not rewritten
}

void MainWindowTest::rememberedReaderMissing_data() {
    QTest::addColumn<QVariant>("remembered");
    QTest::newRow("not in the list") << QVariant(QStringLiteral("Gone (9)"));
    QTest::newRow("nothing remembered") << QVariant();
    // The empty text is a prefix of any name, so searching for it from the second item would
    // choose Zeta. It has to be treated as nothing remembered, which gives index 0.
    QTest::newRow("remembered empty") << QVariant(QString(""));
}

void MainWindowTest::rememberedReaderMissing() {
    QFETCH(QVariant, remembered);
    if (remembered.isValid()) Remember(remembered.toString());
    // These names tell the two ways of sorting apart: by character code "Zeta" comes before
    // "alpha", without regard to case "alpha" comes first and is the one selected.
    SetReaders({"Zeta", "alpha"});
    auto d = Open();
    QCOMPARE(DeviceList(*d)->currentIndex(), 0);
    QCOMPARE(d->GetSelectedReaderName(), std::string("alpha"));
    QCOMPARE(ButtonStates(*d), All(true));
    QCOMPARE(d->StatusText(), kStartText);
    QCOMPARE(Remembered(), remembered);  // left as it was
}

void MainWindowTest::selectionChangeWritesProfileAtOnce() {
    const QString withSerial = QStringLiteral("Reader B (12 34)");
    const QString cyrillic = QStringLiteral("Считыватель «Тирва» (Ч1)");
    // Sorted, the list is Reader A, Reader B (12 34) and the Cyrillic name, so two presses of Down
    // visit the other two in turn.
    SetReaders({cyrillic, "Reader A", withSerial});
    {
        // The inner block destroys this window before the next one opens, so the second window can
        // learn the choice only from the profile.
        auto d = Open();
        QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A"));
        PressKey(d.get(), Qt::Key_Down);
        // The whole name, at once, before any action.
        QCOMPARE(Remembered().toString(), withSerial);
        QCOMPARE(d->GetSelectedReaderName(), withSerial.toStdString());
        PressKey(d.get(), Qt::Key_Down);
        QCOMPARE(Remembered().toString(), cyrillic);
        QCOMPARE(d->GetSelectedReaderName(), cyrillic.toStdString());
        QCOMPARE(ButtonStates(*d), All(true));
        QCOMPARE(d->StatusText(), kStartText);
        QVERIFY(profiles_->Persisted(kOrganisation, kProgram));
    }
    // The next start finds it; a program under another name has a profile of its own.
    QCOMPARE(DeviceList(*Open())->currentText(), cyrillic);
    // Nothing is stored under "Renamed", so the choice made under kProgram has no effect here and
    // the first item is selected. The temporary window lives until the comparison is done.
    QCOMPARE(DeviceList(*Open("Renamed"))->currentText(), QStringLiteral("Reader A"));
}

// A profile that can be neither read nor written (a directory where its file should be).
void MainWindowTest::unusableProfile() {
    if (!profiles_->MakeUnusable(kOrganisation, kProgram)) {
        QSKIP("this platform's profile store cannot be made unusable from a test");
    }
    SetReaders({"Reader B", "Reader A"});
    auto d = Open();
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A"));
    PressKey(d.get(), Qt::Key_Down);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader B"));
    QCOMPARE(ButtonStates(*d), All(true));
    QCOMPARE(d->StatusText(), kStartText);  // nothing reported
    // The attempt to save must not have removed the obstacle to make room for the profile.
    QVERIFY(profiles_->StillUnusable(kOrganisation, kProgram));
}

void MainWindowTest::enableActionButtonsSwitchesTheSix() {
    SetReaders({"Reader 0"});
    auto d = Open();
    // Direct children only: widgets that Qt creates inside a control, such as the parts of the
    // combo box, are not the window's own controls.
    const QList<QWidget*> controls =
        d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // With a reader present the buttons start enabled, so the sequence false, true, false makes a
    // real change on each call.
    for (bool enable : {false, true, false}) {
        d->EnableActionButtons(enable);
        for (QWidget* w : controls) {
            const bool action = kActionButtons.contains(IdOf(w));
            // The controls outside kActionButtons must stay enabled in both states, so that the
            // device list and the labels remain usable without a reader.
            QCOMPARE(w->isEnabled(), action ? enable : true);
        }
    }
}

void MainWindowTest::tabOrder() {
    SetReaders({"Reader 0"});
    auto d = Open();
    QCOMPARE(IdOf(d->focusWidget()), 1005);
    QList<int> order;
    // Seven presses pass the six action buttons and come back to the list, 1005, which proves that
    // the chain is closed. The identifiers do not rise along the way, so creation or number order
    // cannot be relied on for it.
    for (int i = 0; i < 7; ++i) {
        PressKey(d.get(), Qt::Key_Tab);
        order << IdOf(d->focusWidget());
    }
    QCOMPARE(order, (QList<int>{1002, 1004, 1013, 1003, 1014, 1020, 1005}));
    PressKey(d.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(IdOf(d->focusWidget()), 1020);

    // With the buttons disabled only the device list is left.
    d->EnableActionButtons(false);
    // The focus was on button 1020, which has just been disabled, so it is put on the list
    // explicitly instead of depending on where Qt moved it.
    DeviceList(*d)->setFocus();
    PressKey(d.get(), Qt::Key_Tab);
    QCOMPARE(IdOf(d->focusWidget()), 1005);
}

void MainWindowTest::exactTexts() {
    SetReaders({"Reader 0"});
    auto d = Open();
    QCOMPARE(d->windowTitle(), QStringLiteral("Управление  Тирва-Windows"));
    // Texts are looked up by identifier because two of them occur twice: "Изменить" on 1002 and
    // 1003, "Статус" on 1013 and 1014.
    const QList<std::pair<int, QString>> buttons = {
        {1002, "Изменить"}, {1004, "Разблокировать"}, {1013, "Статус"},
        {1003, "Изменить"}, {1014, "Статус"},         {1020, "Получить SN"},
    };
    for (const auto& [id, text] : buttons) {
        QCOMPARE(qobject_cast<QPushButton*>(d->GetDlgItem(id))->text(), text);
    }
    QStringList labels;
    for (QLabel* label : d->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Only labels without an identifier are collected, which leaves out the status label 1015,
        // whose text changes.
        if (IdOf(label) == 0) labels << label->text();
    }
    QCOMPARE(labels, (QStringList{
                         "Выберите устройство для управления:", "  Прочее:  ",
                         "  Пароль Администратора:  ", "  ПИН Пользователя:  ", "  Состояние:  "}));
    QCOMPARE(d->StatusText(), kStartText);
    d->SetStatusText(QStringLiteral("Ошибка операции (Неверный ПИН-код)."));
    QCOMPARE(d->StatusText(), QStringLiteral("Ошибка операции (Неверный ПИН-код)."));
}

// Each section caption paints over its etched line, so the line looks interrupted.
void MainWindowTest::sectionCaptionsInterruptTheirLines() {
    SetReaders({"Reader 0"});
    auto d = Open();
    // Pixels are read at widget coordinates, which fits the grabbed image only at a device pixel
    // ratio of 1.
    const QImage image = d->grab().toImage();
    const QColor background = d->palette().color(QPalette::Window);
    const auto lines = d->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly);
    int captions = 0;
    for (QLabel* label : d->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // The two leading blanks mark a section caption. They also leave a strip without glyphs at
        // the left edge of the label, which the pixel check below needs.
        if (!label->text().startsWith(QStringLiteral("  "))) continue;
        ++captions;
        const QFrame* line = nullptr;
        for (const QFrame* f : lines) {
            // A caption and its line are paired by overlap alone, so moving a caption off its line
            // makes the check fail here, before any pixel is read.
            if (f->frameShape() == QFrame::HLine && f->geometry().intersects(label->geometry())) {
                line = f;
            }
        }
        QVERIFY2(line != nullptr, qPrintable(label->text()));
        const int y = line->geometry().top();
        // The line shows left of the caption and is hidden under its leading blanks.
        QVERIFY2(image.pixelColor(line->x() + 2, y) != background, qPrintable(label->text()));
        QVERIFY2(image.pixelColor(label->x() + 2, y) == background, qPrintable(label->text()));
        // right() is the last column inside the label, so three further is past the caption, where
        // the line has to show again.
        QVERIFY2(image.pixelColor(label->geometry().right() + 3, y) != background,
                 qPrintable(label->text()));
    }
    // Without this count the loop would pass even if no caption was found at all.
    QCOMPARE(captions, 4);
}

void MainWindowTest::windowKindAndKeys() {
    SetReaders({"Reader 0"});
    auto d = Open();
    QCOMPARE(d->windowType(), Qt::Window);  // its own taskbar entry
    QVERIFY(d->windowFlags() & Qt::WindowMinimizeButtonHint);
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    QCOMPARE(d->minimumSize(), d->maximumSize());
    // Qt makes push buttons in a dialog autoDefault unless told otherwise, and such a button would
    // take Enter. The last part of this test depends on Enter reaching the dialog instead.
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
    // Escape ends it, and so does the close box.
    PressKey(d.get(), Qt::Key_Escape);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Rejected));
    d->show();
    QVERIFY(d->close());
    QVERIFY(!d->isVisible());
    // Enter with the device list focused ends it too: there is no default button.
    d->show();
    DeviceList(*d)->setFocus();
    PressKey(d.get(), Qt::Key_Return);
    QVERIFY(!d->isVisible());
    // Enter ends the dialog with Accepted, whereas Escape above gave Rejected, so the two ways out
    // can be told apart by the result.
    QCOMPARE(d->result(), int(QDialog::Accepted));
}

void MainWindowTest::f1_data() {
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("opens");
    QTest::newRow("F1") << int(Qt::NoModifier) << true;
    // F1 differs from F5 here: Shift is enough to stop it, whereas Shift+F5 still refreshes.
    QTest::newRow("Shift+F1") << int(Qt::ShiftModifier) << false;
    QTest::newRow("Alt+F1") << int(Qt::AltModifier) << false;
}

void MainWindowTest::f1() {
    QFETCH(int, modifiers);
    QFETCH(bool, opens);
    SetReaders({"Reader 0"});
    auto d = Open();
    ui::ModalHook hook;
    // The callback fills these while the about box is up, and the checks follow after it has
    // closed. A failing Qt Test macro inside the callback would leave only the callback, not the
    // test.
    bool isAbout = false;
    bool ownedByMain = false;
    bool closedByEnter = false;
    bool widthFits = false;
    QString title;
    QString width;
    QStringList texts;
    hook.OnNextDialog([&](QDialog& about) {
        isAbout = qobject_cast<CAboutDlg*>(&about) != nullptr;
        ownedByMain = about.parentWidget() == d.get();
        title = about.windowTitle();
        auto* widthLabel = qobject_cast<QLabel*>(ui::FindControl(&about, 1019));
        width = ui::ControlText(widthLabel);
        // Measures the text in the label's own font: if it were wider than the label, the end
        // would be cut off on screen.
        widthFits = QFontMetrics(widthLabel->font()).horizontalAdvance(widthLabel->text()) <=
                    widthLabel->width();
        for (QLabel* label : about.findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) texts << label->text();
        }
        PressKey(&about, Qt::Key_Return);
        closedByEnter = !about.isVisible() && about.result() == QDialog::Accepted;
        return 0;
    });
    PressKey(d.get(), Qt::Key_F1, Qt::KeyboardModifiers(modifiers));
    // The key was handled synchronously, so an empty record here means that no dialog was opened,
    // not that one is still to come.
    if (!opens) {
        QVERIFY(hook.dialogs().empty());
        return;
    }
    QCOMPARE(hook.dialogs(), std::vector<QString>{QStringLiteral("dialog100")});
    QVERIFY(isAbout);
    QVERIFY(ownedByMain);
    QVERIFY(closedByEnter);
    QCOMPARE(title, QStringLiteral("О программе"));
    // The expected text follows from the pointer size of this build: 8 bytes give "64 bits",
    // otherwise "32 bits".
    QCOMPARE(width, QLatin1String(sizeof(void*) == 8 ? "64 bits" : "32 bits"));
    QVERIFY(widthFits);
    QCOMPARE(texts.value(0), QStringLiteral("UnblockTirvaWindows, версия 1.0.0.1"));
    QCOMPARE(texts.size(), 3);  // the version, the maker's notice, the width
    QVERIFY(d->isVisible());
}

void MainWindowTest::sysCommand_data() {
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<bool>("opens");
    // Windows keeps the low four bits of a system command for itself, so they are masked off
    // before comparing. 16, 17 and 31 all become 16 under 0xFFF0 and open the box, while 15
    // becomes 0 and 32 stays 32.
    QTest::newRow("16") << 16u << true;
    QTest::newRow("17") << 17u << true;
    QTest::newRow("31") << 31u << true;
    QTest::newRow("15") << 15u << false;
    QTest::newRow("32") << 32u << false;
    QTest::newRow("close (F060)") << 0xF060u << false;
}

void MainWindowTest::sysCommand() {
    QFETCH(unsigned, command);
    QFETCH(bool, opens);
    SetReaders({"Reader 0"});
    auto d = Open();
    ui::ModalHook hook;
    // Calls the handler directly, so the test needs neither a system menu nor a window system that
    // has one. The hook records the dialog even though no callback was set for it.
    d->OnSysCommand(command);
    QCOMPARE(hook.dialogs().size(), std::size_t(opens ? 1 : 0));
}

void MainWindowTest::initInstanceRunsTheMainWindow() {
    SetReaders({"Reader A", "Reader B"});
    ui::ModalHook hook;
    QString title;
    QString status;
    bool closedByEscape = false;
    hook.OnNextDialog([&](QDialog& dialog) {
        auto* main = qobject_cast<CUnblockPKCS11Dlg*>(&dialog);
        // If another dialog came up, the title would stay empty and closedByEscape false, so the
        // checks after InitInstance would fail.
        if (main == nullptr || !main->isVisible()) return 0;
        title = main->windowTitle();
        status = main->StatusText();
        // Moves from Reader A to Reader B, which stores the choice; the checks at the end look for
        // it in the profile.
        PressKey(main, Qt::Key_Down);
        PressKey(main, Qt::Key_Escape);
        closedByEscape = !main->isVisible();
        return 0;
    });
    // The cast holds because main creates the application as CUnblockPKCS11App. With a plain
    // QApplication it would be undefined behaviour.
    auto* app = static_cast<CUnblockPKCS11App*>(QCoreApplication::instance());
    QCOMPARE(app->InitInstance(), false);
    QCOMPARE(title, QStringLiteral("Управление  Тирва-Windows"));
    QCOMPARE(status, kStartText);
    QVERIFY(closedByEscape);
    // The profile is named after this executable.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // The test executable's own name is used here in place of kProgram, because InitInstance picks
    // the profile itself and is given no name by the test.
    QCOMPARE(Remembered(self).toString(), QStringLiteral("Reader B"));
    QVERIFY(profiles_->Persisted(kOrganisation, self));
}

void MainWindowTest::profileFollowsExecutableName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("application");
    QTest::newRow("installed") << "/usr/bin/UnblockTirvaWindows"
                               << "UnblockTirvaWindows";
    QTest::newRow("with an extension") << "C:/Program Files/Tirva/UnblockTirvaWindows.exe"
                                       << "UnblockTirvaWindows";
    QTest::newRow("two dots: the last extension goes") << "/opt/x/Unblock.v2.exe"
                                                       << "Unblock.v2";
    QTest::newRow("renamed copy") << "/home/u/renamed"
                                  << "renamed";
}

void MainWindowTest::profileFollowsExecutableName() {
    QFETCH(QString, path);
    QFETCH(QString, application);
    // The paths are only taken apart as text; no file has to exist at them.
    const ProfileLocation p = ProfileFor(path);
    // Compared with a literal rather than with kProfileOrganisation, which the helpers above share
    // with the program: changing that constant would make earlier profiles unreachable, and only a
    // literal shows it.
    QCOMPARE(p.organisation,
             QStringLiteral("Локальные приложения, созданные с помощью мастера приложений"));
    QCOMPARE(p.application, application);
}

void MainWindowTest::windowIcon() {
    auto d = Open();
    const QList<QSize> sizes = d->windowIcon().availableSizes();
    for (int size : {16, 32, 48, 64}) QVERIFY(sizes.contains(QSize(size, size)));
    // Each size is drawn and checked on its own, so an image scaled from another size to the wrong
    // dimensions or without transparency is caught.
    for (int size : res::kIconSizes) {
        const QImage image = res::DrawProgramIcon(size);
        QCOMPARE(image.size(), QSize(size, size));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);                  // a transparent corner
        QCOMPARE(image.pixelColor(size / 2, size / 2).alpha(), 255);  // an opaque body
    }
}

void MainWindowTest::startSelectsTheReaderWithACard_data() {
    QTest::addColumn<QStringList>("readers");
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("selected");
    QTest::newRow("the one with a card")
        << QStringList{"Reader C", "Reader A", "Reader B"} << QStringList{"Reader B"} << ""
        << "Reader B";
    // The service names Reader C first, but the list is sorted A, B, C, and B is the first in it
    // with a card.
    QTest::newRow("the first of two with a card, in the list's order")
        << QStringList{"Reader C", "Reader A", "Reader B"} << QStringList{"Reader C", "Reader B"}
        << ""
        << "Reader B";
    QTest::newRow("none with a card: the first name")
        << QStringList{"Reader B", "Reader A"} << QStringList{} << ""
        << "Reader A";
    // The remembered reader wins although it is empty and the other one holds a card.
    QTest::newRow("the remembered reader comes first")
        << QStringList{"Reader B", "Reader A"} << QStringList{"Reader B"} << "Reader A"
        << "Reader A";
    QTest::newRow("a remembered reader that is gone does not count")
        << QStringList{"Reader B", "Reader A"} << QStringList{"Reader B"} << "Reader Z"
        << "Reader B";
}

void MainWindowTest::startSelectsTheReaderWithACard() {
    QFETCH(QStringList, readers);
    QFETCH(QStringList, cards);
    QFETCH(QString, remembered);
    QFETCH(QString, selected);
    SetReaders(readers);
    for (const QString& card : cards) fake::World().readerStates[card.toStdString()] = kCard;
    // An empty column means that nothing is stored. The last check still holds then, because an
    // invalid QVariant converts to an empty string.
    if (!remembered.isEmpty()) Remember(remembered);
    auto d = Open();
    QCOMPARE(DeviceList(*d)->currentText(), selected);
    QCOMPARE(ButtonStates(*d), All(true));
    QCOMPARE(d->StatusText(), kStartText);
    // Chosen by the program, not the user: nothing is written.
    QCOMPARE(Remembered().toString(), remembered);
}

namespace {

// The service stops: on Windows as it does when the last reader is unplugged, which is no
// reader; elsewhere pcscd is missing, and the error says how to start it.
const QString kNoService = kPcscServiceStopsWithoutReaders
                               ? QStringLiteral("Устройства не обнаружены! F5-обновить")
                               : QStringLiteral(
                                     "Ошибка поиска устройств (8010001D)! F5-обновить\r"
                                     "Запустите pcscd: sudo systemctl start pcscd.socket");
const QString kNoReaders = QStringLiteral("Ошибка поиска устройств (8010002E)! F5-обновить");

// While such a window is open, the tests change the fake through fake::Change and look at its
// state through fake::Read, since the watch uses it at the same time.
std::unique_ptr<CUnblockPKCS11Dlg> OpenWatched() {
    return window_test::OpenWindow(kProgram, ReaderUpdates::Watched);
}

// Until the window's reader watch waits for the next change in the service.
bool WatchWaits() {
    // At most 1000 rounds of 5 ms, about five seconds. qWait runs the event loop, so the window
    // can show changes that the watch has reported in the meantime.
    for (int i = 0; i < 1000; ++i) {
        int waiting = 0;
        fake::Read([&](const fake::Pcsc& w) { waiting = w.waiting; });
        if (waiting == 1) return true;
        QTest::qWait(5);
    }
    return false;
}

}  // namespace

// Readers, cards and the service change after the window opened; the window follows each
// change by itself, keeping the user's choice while that reader is there.
void MainWindowTest::watchFollowsReadersCardsAndService() {
    SetReaders({"Reader B"});
    auto d = OpenWatched();
    QVERIFY(d->WatchingReaders());
    // The steps form one history: each starts from the readers, cards and choice the step before
    // left behind, so they cannot be reordered or removed singly.
    struct Step {
        const char* what;
        std::function<void(fake::Pcsc&)> change;
        QStringList items;
        QString selected;  // empty: none
        QString status;
    };
    const auto setReaders = [](QStringList names) {
        // The names are captured by value because the returned function runs later, when the
        // parameter no longer exists.
        return [names](fake::Pcsc& w) {
            w.readers.clear();
            for (const QString& n : names) w.readers.push_back(n.toStdString());
            // An empty list is reported as an error code, which is where the 8010002E text comes
            // from; a list with names clears that error again.
            w.listResult = names.isEmpty() ? LONG(SCARD_E_NO_READERS_AVAILABLE) : 0;
        };
    };
    const Step steps[] = {
        {"a reader arrives: the program's choice stays",
         setReaders({"Reader A", "Reader B"}),
         {"Reader A", "Reader B"},
         "Reader B",
         kStartText},
        {"a token arrives: the program's choice follows it",
         [](fake::Pcsc& w) {
             // Assigning the map replaces all states, so Reader A is now the only one with a card.
             // The selection may move to it because the user has not chosen anything yet.
             w.readerStates = {{"Reader A", kCard}};
         },
         {"Reader A", "Reader B"},
         "Reader A",
         kStartText},
        {"the user's reader stays while it is there",
         [&](fake::Pcsc& w) {
             // (the user chooses Reader B before this change)
             setReaders({"Reader B", "Reader C"})(w);
             // The card moves to Reader C and stays there in the later steps. Reader B must
             // therefore hold its place now, and win again when it returns, as the user's
             // remembered choice against a reader with a card.
             w.readerStates = {{"Reader C", kCard}};
         },
         {"Reader B", "Reader C"},
         "Reader B",
         kStartText},
        {"the user's reader leaves: the one with the token",
         setReaders({"Reader C"}),
         {"Reader C"},
         "Reader C",
         kStartText},
        {"the last reader leaves", setReaders({}), {}, "", kNoReaders},
        {"the user's reader is back, and taken as remembered",
         setReaders({"Reader C", "Reader B"}),
         {"Reader B", "Reader C"},
         "Reader B",
         kStartText},
        {"the service stops",
         [](fake::Pcsc& w) {
             w.establishResult = SCARD_E_NO_SERVICE;
             w.serviceResult = SCARD_F_COMM_ERROR;
         },
         {},
         "",
         kNoService},
        {"the service is back, after a quiet retry",
         [](fake::Pcsc& w) {
             // Both results set by the previous step have to be cleared. listResult needs no
             // change, as it has been 0 since the last setReaders call with names.
             w.establishResult = SCARD_S_SUCCESS;
             w.serviceResult = SCARD_S_SUCCESS;
             w.readers = {"Reader D", "Reader B"};
         },
         {"Reader B", "Reader D"},
         "Reader B",
         kStartText},
    };
    for (const Step& step : steps) {
        // The step is recognised by the beginning of its text, as is the service's return below,
        // so rewording these rows means changing the comparisons too.
        if (QByteArray(step.what).startsWith("the user's reader stays")) {
            // The list is Reader A, Reader B with A selected, so Down makes B the user's choice
            // and stores it before the readers change.
            PressKey(d.get(), Qt::Key_Down);
            QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader B"));
            QCOMPARE(Remembered().toString(), QStringLiteral("Reader B"));
        }
        const bool serviceBack = QByteArray(step.what).startsWith("the service is back");
        // Changing the fake only when the watch is waiting makes sure that the change itself wakes
        // it. After the service has stopped there is nothing to wait in, the watch only retries,
        // so this check would time out for that step.
        if (!serviceBack) QVERIFY2(WatchWaits(), step.what);
        fake::Change(step.change);
        // The window learns of the change through its event loop, so the comparison is repeated
        // for up to ten seconds instead of being made once.
        QTRY_COMPARE_WITH_TIMEOUT(Items(*d), step.items, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(DeviceList(*d)->currentText(), step.selected, 10000);
        QCOMPARE(d->StatusText(), step.status);
        QCOMPARE(ButtonStates(*d), All(!step.selected.isEmpty()));
        QVERIFY2(DeviceList(*d)->isEnabled(), step.what);
    }
    // F5 still lists the readers itself.
    QVERIFY(WatchWaits());
    fake::Change([](fake::Pcsc& w) { w.readers.push_back("Reader E"); });
    PressKey(d.get(), Qt::Key_F5);
    // Compared at once, without running the event loop: the new reader can be in the list only
    // because F5 listed it, not because the watch reported it.
    QCOMPARE(Items(*d), (QStringList{"Reader B", "Reader D", "Reader E"}));
    QCOMPARE(d->StatusText(), QString());
    // Destroyed here rather than at the end of the function, so the next line can check that the
    // watch's context is gone with the window.
    d.reset();
    fake::Read([](const fake::Pcsc& w) { QCOMPARE(w.openContexts, 0); });
}

// A result in the status line is the user's to read: a change of readers that leaves the
// list usable does not replace it.
void MainWindowTest::watchKeepsAResultInTheStatusLine() {
    SetReaders({"Reader A"});
    auto d = OpenWatched();
    const QString result = QStringLiteral("Серийный номер: 01020AFF00107F");
    // The text is neither the start text nor a listing error, so the window has to treat it as a
    // result and keep it.
    d->SetStatusText(result);
    QVERIFY(WatchWaits());
    fake::Change([](fake::Pcsc& w) { w.readers = {"Reader A", "Reader B"}; });
    QTRY_COMPARE_WITH_TIMEOUT(Items(*d), (QStringList{"Reader A", "Reader B"}), 10000);
    QCOMPARE(d->StatusText(), result);
    QCOMPARE(DeviceList(*d)->currentText(), QStringLiteral("Reader A"));
}

// While an operation runs, its buttons stay as it set them; the latest look is shown after.
void MainWindowTest::watchWaitsWhileUpdatesAreHeld() {
    fake::World().listResult = SCARD_E_NO_READERS_AVAILABLE;
    auto d = OpenWatched();
    QCOMPARE(ButtonStates(*d), All(false));
    // Held before the change is made; otherwise the watch could update the window first and the
    // test would prove nothing.
    d->HoldReaderUpdates(true);
    QVERIFY(WatchWaits());
    fake::Change([](fake::Pcsc& w) {
        w.listResult = 0;
        w.readers = {"Reader A"};
    });
    // The watch has seen it once it waits again.
    QTRY_VERIFY_WITH_TIMEOUT(fake::Calls("SCardGetStatusChange") >= 3, 10000);
    QVERIFY(WatchWaits());
    // Delivers whatever the watch has queued for the window. The unchanged list below then shows
    // that the update was held back, not merely undelivered.
    QCoreApplication::processEvents();
    QCOMPARE(Items(*d), QStringList{});
    QCOMPARE(ButtonStates(*d), All(false));
    d->HoldReaderUpdates(false);
    // Checked without waiting: releasing the hold applies the latest state within the call itself.
    QCOMPARE(Items(*d), QStringList{"Reader A"});
    QCOMPARE(ButtonStates(*d), All(true));
    QCOMPARE(d->StatusText(), kStartText);
}

// Closing the window ends the watch's wait through SCardCancel and releases its context;
// shown again, it watches again.
void MainWindowTest::closingStopsTheWatch() {
    SetReaders({"Reader A"});
    auto d = OpenWatched();
    QVERIFY(WatchWaits());
    PressKey(d.get(), Qt::Key_Escape);
    QVERIFY(!d->isVisible());
    QVERIFY(!d->WatchingReaders());
    // Read directly after the key, without retrying, so closing must not return until the wait has
    // been cancelled and its context released.
    fake::Read([](const fake::Pcsc& w) {
        QCOMPARE(w.cancelledWaits, 1);
        QCOMPARE(w.waiting, 0);
        QCOMPARE(w.openContexts, 0);
    });
    d->show();
    QVERIFY(d->WatchingReaders());
    QVERIFY(WatchWaits());
    // Shows that the second watch really works after the restart, and not only that it waits.
    fake::Change([](fake::Pcsc& w) { w.readers = {"Reader A", "Reader B"}; });
    QTRY_COMPARE_WITH_TIMEOUT(Items(*d), (QStringList{"Reader A", "Reader B"}), 10000);
}

int main(int argc, char** argv) {
    // It has to be this class and not a plain QApplication: the keys sent by PressKey pass through
    // it, and initInstanceRunsTheMainWindow casts the application to it.
    CUnblockPKCS11App app(argc, argv);
    // Fixes the font resolution, so text widths and the geometry that the tests measure do not
    // depend on the screen's setting.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    MainWindowTest test;
    // qExec returns the number of failed tests, so the process ends with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
