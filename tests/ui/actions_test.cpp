// The main window's six actions through the whole stack on the fake PC/SC, the status line's
// context menu and the copy to the clipboard. The credential dialog is answered through the
// modal hook, as its caller sees it: Mode in, secrets out, a result.
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <semaphore>
#include <thread>

#include "card/card.h"
#include "fake_pcsc.h"
#include "secrets/secure_memory.h"
#include "ui/credentials/credentials.h"
#include "ui/main/main_dialog.h"
#include "ui/main/operation_runner.h"
#include "ui/main/popup_menu_hook.h"
#include "ui/main/profile.h"
#include "window_fixture.h"

namespace {

using fake::Bytes;
using fake::Hex;
using fake::InsertCard;
using window_test::Button;
using window_test::ButtonStates;
using window_test::Finished;
using window_test::kStartText;
using Script = std::vector<fake::Step>;

constexpr char kReader[] = "Reader 0";
const QString kBusyText = QStringLiteral("Операция выполняется...");
const QString kErrorCaption = QStringLiteral("Ошибка");

// Commands as the token receives them.
const fake::Step kSelect{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")};
// Administrator: a published two-key triple-DES known answer.
const QByteArray kAdmin = QByteArray::fromHex("0123456789ABCDEFFEDCBA9876543210");
const fake::Step kChallenge{Hex("00 84 00 00 08"), Hex("01 23 45 67 89 AB CD E7 90 00")};
const Bytes kAuthenticate = Hex("00 82 00 03 08 7F 1D 0A 77 82 6B 8A FF");
const fake::Step kReset{Hex("00 2C 03 01 00"), Hex("90 00")};

fake::Step Step(const char* command, const char* response) { return {Hex(command), Hex(response)}; }

SecretBytes SecretOf(const QByteArray& bytes) {
    return SecretBytes({reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        static_cast<std::size_t>(bytes.size())});
}

QByteArray BytesOf(const SecretBytes& secret) {
    return QByteArray(reinterpret_cast<const char*>(secret.data()),
                      static_cast<qsizetype>(secret.size()));
}

// Each painting of the status line: the text it showed and how many PC/SC calls had been
// made by then (kDuring while an operation ran: its thread is making them).
class PaintRecorder : public QObject {
public:
    static constexpr std::size_t kDuring = std::numeric_limits<std::size_t>::max();
    struct Paint {
        QString text;
        std::size_t calls;
    };

    explicit PaintRecorder(const CUnblockPKCS11Dlg& window)
        : window_(window), statusLine_(window.GetDlgItem(1015)) {
        statusLine_->installEventFilter(this);
    }
    std::vector<Paint> paints;

    bool Painted(const QString& text) const {
        return std::any_of(paints.begin(), paints.end(),
                           [&](const Paint& p) { return p.text == text; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == statusLine_ && event->type() == QEvent::Paint) {
            paints.push_back({ui::ControlText(statusLine_),
                              window_.OperationRunning() ? kDuring : fake::World().calls.size()});
        }
        return false;
    }

private:
    const CUnblockPKCS11Dlg& window_;
    QWidget* statusLine_;
};

// What the action handed the credential dialog.
struct CredentialRun {
    bool isCredentialDialog = false;
    bool ownedByMain = false;
    std::uint32_t mode = 0;
    bool outsDistinctAndEmpty = false;
    SecretBytes* currentOut = nullptr;  // valid only while the action runs
    SecretBytes* newOut = nullptr;
};

// Answers the next credential dialog as the real one answers OK: both secrets written, then 1.
void AnswerCredentials(ui::ModalHook& hook, const QWidget* main, CredentialRun& run,
                       const QByteArray& current, const QByteArray& newSecret) {
    hook.OnNextDialog([&run, main, current, newSecret](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        run.isCredentialDialog = pin != nullptr;
        if (pin == nullptr) return 2;
        run.ownedByMain = pin->parentWidget() == main;
        run.mode = pin->Mode;
        run.outsDistinctAndEmpty = pin->CurrentOut != nullptr && pin->NewOut != nullptr &&
                                   pin->CurrentOut != pin->NewOut && pin->CurrentOut->empty() &&
                                   pin->NewOut->empty();
        run.currentOut = pin->CurrentOut;
        run.newOut = pin->NewOut;
        if (!run.outsDistinctAndEmpty) return 2;
        *pin->CurrentOut = SecretOf(current);
        *pin->NewOut = SecretOf(newSecret);
        return 1;
    });
}

// What the action holds when its first message box opens: the status line's text, and its two
// secrets. The action is still running then, so the dialog's pointers still address its own.
class AtFirstBox : public QObject {
public:
    AtFirstBox(const CUnblockPKCS11Dlg& window, const CredentialRun& run)
        : window_(window), run_(run) {
        qApp->installEventFilter(this);
    }
    bool seen = false;
    QString status;
    QByteArray current;
    QByteArray newSecret;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (seen || event->type() != QEvent::Show || !qobject_cast<QMessageBox*>(watched)) {
            return false;
        }
        seen = true;
        status = window_.StatusText();
        if (run_.currentOut != nullptr) {
            current = BytesOf(*run_.currentOut);
            newSecret = BytesOf(*run_.newOut);
        }
        return false;
    }

private:
    const CUnblockPKCS11Dlg& window_;
    const CredentialRun& run_;
};

// `reason`: what the box tells screen readers beside its text (the status line's detail).
void CheckErrorBox(const ui::ModalHook::ShownBox& shown, const QString& text, const QWidget* owner,
                   const QString& reason = {}) {
    QCOMPARE(shown.box.text, text);
    QCOMPARE(shown.box.caption, kErrorCaption);
    QCOMPARE(shown.box.icon, ui::BoxIcon::Error);
    QCOMPARE(shown.box.buttons, ui::BoxButtons::Ok);
    QVERIFY(shown.owned);
    QCOMPARE(shown.owner.data(), owner);
    QCOMPARE(shown.box.description, reason);
}

}  // namespace

class ActionsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CUnblockPKCS11Dlg> Open() { return window_test::OpenExposed("actions_test"); }

    // A right click at a point of the main window, given in the status line's coordinates;
    // through the window, as the window system delivers it.
    static void RightClick(CUnblockPKCS11Dlg& d, QPoint onStatusLine) {
        const QPoint inWindow = d.GetDlgItem(1015)->mapTo(&d, onStatusLine);
        QTest::mouseClick(d.windowHandle(), Qt::RightButton, Qt::NoModifier, inWindow);
    }

    std::unique_ptr<ProfileSandbox> profiles_;

private slots:
    void init();
    void cleanup();

    void actions_data();
    void actions();
    void tokenKeptByAnotherProgram_data();
    void tokenKeptByAnotherProgram();
    void emptyName_data();
    void emptyName();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void windowStaysUsableAfterFaults();
    void theWindowLivesWhileAnOperationRuns_data();
    void theWindowLivesWhileAnOperationRuns();
    void destroyedWhileAnOperationRunsItWaits();
    void warnsOnceWhenSecretsCannotBeLocked();
    void saysWhenAnotherProgramHoldsTheToken();
    void closingWhileAnotherProgramHoldsTheTokenEndsTheWait();
    void destroyedAfterGivingUpTheWaitItWaitsForNothing();

    void contextMenuByMouse_data();
    void contextMenuByMouse();
    void contextMenuElsewhere();
    void contextMenuFromTheKeyboard_data();
    void contextMenuFromTheKeyboard();
    void copyPutsTheWholeLine_data();
    void copyPutsTheWholeLine();
    void copyTheSerialNumber();
    void copyThatDoesNotTake();
};

void ActionsTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    fake::Reset();
    LastStatusWord = 0;
    SharedPcscContext = 0;
}

void ActionsTest::cleanup() {
    const fake::Pcsc& w = fake::World();
    QVERIFY2(w.errors.empty(), w.errors.empty() ? "" : w.errors.front().c_str());
    QCOMPARE(w.nextStep, w.script.size());  // every scripted command was sent
    QCOMPARE(w.openContexts, 0);
    QCOMPARE(w.openCards, 0);
    QCOMPARE(w.openTransactions, 0);
    QCOMPARE(w.openAllocations, 0);
    QCOMPARE(SharedPcscContext, SCARDCONTEXT(0));
    profiles_.reset();
}

// Each button from the click to the status line and its box. The script is exactly what the
// token must receive: the fake refuses any other command, so a secret that reached it
// changed in any byte fails the row.
void ActionsTest::actions_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("mode");  // -1: no credential dialog
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("newSecret");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("box");  // empty: none

    const QByteArray none;
    const QByteArray pin = QByteArray::fromHex("3132333400000000");  // "1234" padded to 8
    const QByteArray newPin = QByteArray::fromHex("3536373839000000");
    const Script changePin = {kSelect, Step("00 20 00 01 08 31 32 33 34 00 00 00 00", "90 00"),
                              Step("00 24 01 01 08 35 36 37 38 39 00 00 00", "90 00")};
    const fake::Step authenticated{kAuthenticate, Hex("90 00")};
    const QByteArray newAdmin = "0123456789ABCDEF";
    const fake::Step changeAdmin =
        Step("00 24 01 03 10 31 31 32 32 34 34 37 37 38 38 40 43 43 45 45 46", "90 00");

    QTest::newRow("user tries") << 1013 << -1 << none << none
                                << Script{kSelect, Step("00 20 00 01 00", "63 C3")}
                                << "Попыток предъявления ПИН Пользователя: 3"
                                << "";
    QTest::newRow("user tries, none left: a count, not an error")
        << 1013 << -1 << none << none << Script{kSelect, Step("00 20 00 01 00", "63 C0")}
        << "Попыток предъявления ПИН Пользователя: 0"
        << "";
    QTest::newRow("user tries refused")
        << 1013 << -1 << none << none << Script{kSelect, Step("00 20 00 01 00", "69 83")}
        << "Ошибка операции (Ошибка SW команды: 6983)."
        << "Статус токена не получен!";
    QTest::newRow("admin tries") << 1014 << -1 << none << none
                                 << Script{kSelect, Step("00 20 00 03 00", "63 CA")}
                                 << "Попыток предъявления пароля Администратора: 10"
                                 << "";
    QTest::newRow("admin tries, no applet")
        << 1014 << -1 << none << none << Script{{kSelect.command, Hex("6A 82")}}
        << "Ошибка операции (Ошибка SW команды: 6A82)."
        << "Статус устройства не получен!";
    QTest::newRow("serial number")
        << 1020 << -1 << none << none
        << Script{kSelect, Step("80 FE 06 00 07", "01 02 0A FF 00 10 7F 90 00")}
        << "Серийный номер: 01020AFF00107F"
        << "";
    QTest::newRow("serial number too short")
        << 1020 << -1 << none << none
        << Script{kSelect, Step("80 FE 06 00 07", "01 02 0A FF 00 10 90 00")}
        << "Ошибка операции (Ошибка выполнения команды)."
        << "Операция не завершена!";
    QTest::newRow("change PIN: 4 characters handed over as 8 bytes go as those 8 bytes")
        << 1002 << int(PIN_CHANGE) << pin << newPin << changePin
        << "ПИН Пользователя успешно изменен."
        << "";
    QTest::newRow("change PIN: Windows-1251 bytes go as they are")
        << 1002 << int(PIN_CHANGE) << QByteArray::fromHex("C0E1E2E3E4000000")
        << QByteArray::fromHex("FF3031A8B8000000")
        << Script{kSelect, Step("00 20 00 01 08 C0 E1 E2 E3 E4 00 00 00", "90 00"),
                  Step("00 24 01 01 08 FF 30 31 A8 B8 00 00 00", "90 00")}
        << "ПИН Пользователя успешно изменен."
        << "";
    QTest::newRow("change PIN, wrong PIN: the result's text alone")
        << 1002 << int(PIN_CHANGE) << pin << newPin
        << Script{kSelect, Step("00 20 00 01 08 31 32 33 34 00 00 00 00", "63 C2")}
        << "Неправильный ПИН"
        << "Операция прервана по ошибке!";
    QTest::newRow("change PIN, blocked")
        << 1002 << int(PIN_CHANGE) << pin << newPin
        << Script{kSelect, Step("00 20 00 01 08 31 32 33 34 00 00 00 00", "69 83")}
        << "ПИН заблокирован"
        << "Операция прервана по ошибке!";
    QTest::newRow("change PIN, change refused")
        << 1002 << int(PIN_CHANGE) << pin << newPin
        << Script{changePin[0], changePin[1], {changePin[2].command, Hex("6A 80")}}
        << "Ошибка SW команды: 6A80"
        << "Операция прервана по ошибке!";
    QTest::newRow("unblock without a new PIN") << 1004 << int(PIN_UNBLOCK) << kAdmin << none
                                               << Script{kSelect, kChallenge, authenticated, kReset}
                                               << "ПИН Пользователя успешно разблокирован"
                                               << "";
    QTest::newRow("unblock with a new PIN, sent as typed")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("56")
        << Script{kSelect, kChallenge, authenticated, kReset, Step("00 24 01 01 02 35 36", "90 00")}
        << "ПИН Пользователя успешно разблокирован и установлен"
        << "";
    QTest::newRow("unblock, wrong password")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("5678")
        << Script{kSelect, kChallenge, {kAuthenticate, Hex("63 C4")}}
        << "Ошибка операции (Неправильный ПИН)."
        << "Операция не завершена!";
    // The PIN is unblocked all the same: the status line says so, lest it be unblocked again.
    QTest::newRow("unblock, new PIN refused after the reset")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("5678")
        << Script{kSelect, kChallenge, authenticated, kReset,
                  Step("00 24 01 01 04 35 36 37 38", "67 00")}
        << "ПИН разблокирован, новый не установлен (Ошибка SW команды: 6700): действует "
           "прежний ПИН."
        << "Операция не завершена!";
    // A change sent and not answered: the token may have taken it. The status line says so,
    // and the box says it with what to do.
    const QString checkUserPin =
        " Прежде чем вводить прежний ПИН, попробуйте новый или узнайте число попыток: "
        "tirva-token tries user (в окне — «Статус»).";
    const QString mayHaveChangedPin =
        "Ответ на смену ПИН не получен (Ошибка выполнения команды): ПИН Пользователя мог "
        "измениться.";
    QTest::newRow("change PIN, the token vanishes after the change was sent")
        << 1002 << int(PIN_CHANGE) << pin << newPin
        << Script{changePin[0], changePin[1], {changePin[2].command, {}, SCARD_W_REMOVED_CARD}}
        << mayHaveChangedPin << mayHaveChangedPin + checkUserPin;
    QTest::newRow("change PIN, the token vanishes before the change was sent")
        << 1002 << int(PIN_CHANGE) << pin << newPin
        << Script{changePin[0], {changePin[1].command, {}, SCARD_W_REMOVED_CARD}}
        << "Ошибка выполнения команды"
        << "Операция прервана по ошибке!";
    const QString checkUnblocked =
        " Число попыток покажет tirva-token tries user (в окне — «Статус»).";
    const QString mayHaveUnblocked =
        "Ответ на разблокирование не получен (Ошибка выполнения команды): ПИН мог быть "
        "разблокирован.";
    QTest::newRow("unblock, the token vanishes after the reset was sent")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << none
        << Script{kSelect, kChallenge, authenticated, {kReset.command, {}, SCARD_E_NO_SMARTCARD}}
        << mayHaveUnblocked << mayHaveUnblocked + checkUnblocked;
    const QString mayHaveUnblockedNotSet =
        "Ответ на разблокирование не получен (Служба смарт-карт не найдена): ПИН мог быть "
        "разблокирован.";
    QTest::newRow("unblock with a new PIN, the service stops after the reset was sent")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("5678")
        << Script{kSelect, kChallenge, authenticated, {kReset.command, {}, SCARD_E_NO_SERVICE}}
        << mayHaveUnblockedNotSet
        << mayHaveUnblockedNotSet + " Новый ПИН не установлен." + checkUnblocked;
    const QString mayHaveSet =
        "ПИН разблокирован, но новый ПИН мог быть установлен: ответ не получен (Считыватель "
        "токена не найден).";
    QTest::newRow("unblock with a new PIN, the reader goes after the new PIN was sent")
        << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("5678")
        << Script{kSelect,
                  kChallenge,
                  authenticated,
                  kReset,
                  {Hex("00 24 01 01 04 35 36 37 38"), {}, SCARD_E_READER_UNAVAILABLE}}
        << mayHaveSet << mayHaveSet + checkUserPin;
    const QString mayHaveChangedAdmin =
        "Ответ на смену пароля Администратора не получен (Ошибка выполнения команды): пароль "
        "мог измениться.";
    QTest::newRow("change admin password, an answer without a status word")
        << 1003 << int(PIN_CHANGE | PIN_ADMIN) << kAdmin << newAdmin
        << Script{kSelect, kChallenge, authenticated, {changeAdmin.command, Hex("90")}}
        << mayHaveChangedAdmin
        << mayHaveChangedAdmin +
               " Прежде чем вводить прежний пароль, попробуйте новый или узнайте число попыток: "
               "tirva-token tries admin (в окне — «Статус»).";
    QTest::newRow("change admin password")
        << 1003 << int(PIN_CHANGE | PIN_ADMIN) << kAdmin << newAdmin
        << Script{kSelect, kChallenge, authenticated, changeAdmin}
        << "Пароль Администратора успешно изменен."
        << "";
    QTest::newRow("change admin password, blocked")
        << 1003 << int(PIN_CHANGE | PIN_ADMIN) << kAdmin << newAdmin
        << Script{kSelect, kChallenge, {kAuthenticate, Hex("69 83")}}
        << "Ошибка операции (ПИН заблокирован)."
        << "Операция не завершена!";
}

void ActionsTest::actions() {
    QFETCH(int, button);
    QFETCH(int, mode);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, newSecret);
    QFETCH(Script, script);
    QFETCH(QString, status);
    QFETCH(QString, box);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    const QString before = QStringLiteral("Серийный номер: 12345678\r9ABCDE");
    d->SetStatusText(before);
    fake::World().script = script;
    LastStatusWord = 0x1234;  // left by an earlier operation

    ui::ModalHook hook;
    CredentialRun run;
    if (mode >= 0) AnswerCredentials(hook, d.get(), run, current, newSecret);
    AtFirstBox atBox(*d, run);
    PaintRecorder painted(*d);
    const std::size_t callsBefore = fake::World().calls.size();
    Button(*d, button)->click();
    QVERIFY(Finished(*d));

    QCOMPARE(d->StatusText(), status);
    if (box.isEmpty()) {
        QVERIFY(hook.boxes().empty());
    } else {
        QCOMPARE(hook.boxes().size(), std::size_t(1));
        CheckErrorBox(hook.boxes().front(), box, d.get(), status);
        QCOMPARE(atBox.status, status);  // the detail is there while the box is open
    }
    if (mode >= 0) {
        QCOMPARE(hook.dialogs(), std::vector<QString>{QStringLiteral("dialog131")});
        QVERIFY(run.isCredentialDialog);
        QVERIFY(run.ownedByMain);
        QCOMPARE(run.mode, std::uint32_t(mode));
        QVERIFY(run.outsDistinctAndEmpty);
    } else {
        QVERIFY(hook.dialogs().empty());
    }
    // The secrets are wiped once the operation has returned: by the time a box opens, both
    // hold 'Z' only, each of its former length.
    if (mode >= 0 && !box.isEmpty()) {
        QVERIFY(atBox.seen);
        QCOMPARE(atBox.current, QByteArray(current.size(), 'Z'));
        QCOMPARE(atBox.newSecret, QByteArray(newSecret.size(), 'Z'));
    }
    // The busy text reached the screen before the operation's first PC/SC call; the serial
    // number leaves the previous text in place instead.
    const bool busyPainted =
        std::any_of(painted.paints.begin(), painted.paints.end(),
                    [&](const auto& p) { return p.text == kBusyText && p.calls == callsBefore; });
    QCOMPARE(busyPainted, button != 1020);
    if (button == 1020) QVERIFY(!painted.Painted(kBusyText));
    // Nothing else changed: the list, the selection and the buttons.
    QCOMPARE(d->GetSelectedReaderName(), std::string(kReader));
    QCOMPARE(ButtonStates(*d), QList<bool>(6, true));
}

// Another program keeps the token open: each secret action gives up with nothing sent and
// says why in the status line, and the box says what to do, whoever's program it is.
void ActionsTest::tokenKeptByAnotherProgram_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("newSecret");
    QTest::newRow("change PIN") << 1002 << int(PIN_CHANGE)
                                << QByteArray::fromHex("3132333400000000")
                                << QByteArray::fromHex("3536373800000000");
    QTest::newRow("unblock") << 1004 << int(PIN_UNBLOCK) << kAdmin << QByteArray("5678");
    QTest::newRow("change admin password")
        << 1003 << int(PIN_CHANGE | PIN_ADMIN) << kAdmin << QByteArray("0123456789ABCDEF");
}

void ActionsTest::tokenKeptByAnotherProgram() {
    QFETCH(int, button);
    QFETCH(int, mode);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, newSecret);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    fake::World().connectResults.assign(1000, SCARD_E_SHARING_VIOLATION);
    ui::ModalHook hook;
    CredentialRun run;
    AnswerCredentials(hook, d.get(), run, current, newSecret);
    Button(*d, button)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(run.mode, std::uint32_t(mode));
    const QString status = QStringLiteral(
        "Токен занят другой программой: закройте её и повторите (на токен ничего не отправлено).");
    QCOMPARE(d->StatusText(), status);
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    CheckErrorBox(hook.boxes().front(),
                  status + QStringLiteral(" Если эту программу запустили не вы, завершить её "
                                          "может администратор компьютера."),
                  d.get(), status);
    QVERIFY(fake::World().sent.empty());
}

void ActionsTest::emptyName_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("change PIN") << 1002 << "Токен не выбран!";
    QTest::newRow("unblock") << 1004 << "Токен не выбран!";
    QTest::newRow("change admin password") << 1003 << "Устройство не выбрано!";
    QTest::newRow("user tries") << 1013 << "Устройство не выбрано!";
    QTest::newRow("admin tries") << 1014 << "Устройство не выбрано!";
    QTest::newRow("serial number") << 1020 << "Устройство не выбрано!";
}

// An empty list: the buttons are disabled, so the handlers are called as the buttons would.
void ActionsTest::emptyName() {
    QFETCH(int, button);
    QFETCH(QString, text);
    auto d = Open();
    QVERIFY(d);
    QCOMPARE(ButtonStates(*d), QList<bool>(6, false));
    const std::map<int, void (CUnblockPKCS11Dlg::*)()> handlers = {
        {1002, &CUnblockPKCS11Dlg::OnChangeUserPin},
        {1004, &CUnblockPKCS11Dlg::OnUnblockUserPin},
        {1003, &CUnblockPKCS11Dlg::OnChangeAdminPassword},
        {1013, &CUnblockPKCS11Dlg::OnUserPinTries},
        {1014, &CUnblockPKCS11Dlg::OnAdminTries},
        {1020, &CUnblockPKCS11Dlg::OnGetSerialNumber},
    };
    ui::ModalHook hook;
    const std::size_t callsBefore = fake::World().calls.size();
    (d.get()->*handlers.at(button))();
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    CheckErrorBox(hook.boxes().front(), text, d.get());
    QVERIFY(hook.dialogs().empty());
    QCOMPARE(d->StatusText(), kStartText);
    QCOMPARE(fake::World().calls.size(), callsBefore);
    QCOMPARE(ButtonStates(*d), QList<bool>(6, false));
}

void ActionsTest::cancelChangesNothing_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("change PIN, Cancel") << 1002 << 2;
    QTest::newRow("unblock, closed") << 1004 << 0;
    QTest::newRow("change admin password, Cancel") << 1003 << 2;
    QTest::newRow("unblock, an unknown result") << 1004 << 7;
}

void ActionsTest::cancelChangesNothing() {
    QFETCH(int, button);
    QFETCH(int, result);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    const QString before = QStringLiteral("Попыток предъявления ПИН Пользователя: 3");
    d->SetStatusText(before);
    ui::ModalHook hook;
    CredentialRun run;
    // Even secrets written before giving up are not used.
    hook.OnNextDialog([&run, result](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        run.isCredentialDialog = pin != nullptr;
        if (pin != nullptr && pin->CurrentOut != nullptr && pin->NewOut != nullptr) {
            *pin->CurrentOut = SecretOf(kAdmin);
            *pin->NewOut = SecretOf("12345678");
        }
        return result;
    });
    PaintRecorder painted(*d);
    const std::size_t callsBefore = fake::World().calls.size();
    Button(*d, button)->click();
    QVERIFY(run.isCredentialDialog);
    QCOMPARE(d->StatusText(), before);
    QVERIFY(!painted.Painted(kBusyText));
    QCOMPARE(fake::World().calls.size(), callsBefore);
    QVERIFY(hook.boxes().empty());
    QCOMPARE(hook.dialogs().size(), std::size_t(1));
}

// A pcscd that is gone, a reader that went away, a card pulled out mid-command: each is
// reported, and the next action works as if nothing had happened.
void ActionsTest::windowStaysUsableAfterFaults() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    fake::Pcsc& w = fake::World();

    w.establishResult = SCARD_E_NO_SERVICE;
    Button(*d, 1013)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Ошибка операции (Ошибка выполнения команды)."));
    w.establishResult = SCARD_S_SUCCESS;

    w.connectResult = SCARD_E_READER_UNAVAILABLE;
    Button(*d, 1020)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Ошибка операции (Считыватель токена не найден)."));
    w.connectResult = SCARD_S_SUCCESS;

    w.script = {{kSelect.command, {}, SCARD_W_REMOVED_CARD}};
    CredentialRun run;
    AnswerCredentials(hook, d.get(), run, kAdmin, {});
    Button(*d, 1004)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Ошибка операции (Ошибка выполнения команды)."));

    QCOMPARE(hook.boxes().size(), std::size_t(3));
    CheckErrorBox(hook.boxes()[0], QStringLiteral("Статус токена не получен!"), d.get(),
                  QStringLiteral("Ошибка операции (Ошибка выполнения команды)."));
    CheckErrorBox(hook.boxes()[1], QStringLiteral("Операция не завершена!"), d.get(),
                  QStringLiteral("Ошибка операции (Считыватель токена не найден)."));
    CheckErrorBox(hook.boxes()[2], QStringLiteral("Операция не завершена!"), d.get(),
                  QStringLiteral("Ошибка операции (Ошибка выполнения команды)."));

    w.script.push_back(kSelect);
    w.script.push_back(Step("00 20 00 03 00", "63 C9"));
    Button(*d, 1014)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Попыток предъявления пароля Администратора: 9"));
    QCOMPARE(hook.boxes().size(), std::size_t(3));
    QCOMPARE(ButtonStates(*d), QList<bool>(6, true));
    QCOMPARE(d->GetSelectedReaderName(), std::string(kReader));
}

namespace {

// Holds an operation at one of its scripted commands, on the operation's own thread, until
// the test lets it go on; an operation that reaches the command on the window's own thread
// (where holding it would hang the test) is only noted.
class Holder {
public:
    explicit Holder(std::size_t step) {
        fake::World().beforeStep = [this, step](std::size_t number) {
            if (number != step) return;
            if (QThread::currentThread() == qApp->thread()) {
                onWindowThread_ = true;
                return;
            }
            reached_.release();
            goOn_.acquire();
        };
    }
    ~Holder() { fake::World().beforeStep = nullptr; }

    // True once the operation waits at the step; false if it ran on the window's thread or
    // never came.
    bool Reached() {
        if (onWindowThread_) return false;
        return reached_.try_acquire_for(std::chrono::seconds(30));
    }
    bool onWindowThread() const { return onWindowThread_; }
    void GoOn() { goOn_.release(); }

private:
    bool onWindowThread_ = false;  // written on the window's thread only
    std::binary_semaphore reached_{0};
    std::binary_semaphore goOn_{0};
};

}  // namespace

// While the token works, the credential dialog is gone and the window is painted with the
// busy text. It takes no input at all, yet no control is disabled: the focus stays on the
// button that was pressed (a control disabled under the focus would hand it on, and a screen
// reader would announce each move). F5 and closing wait. Then the result is shown, where the
// focus still is, and the window takes input again.
void ActionsTest::theWindowLivesWhileAnOperationRuns_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("busy");  // the status line meanwhile
    QTest::addColumn<QString>("status");
    QTest::newRow("change PIN") << 1002
                                << Script{kSelect,
                                          Step("00 20 00 01 08 31 32 33 34 00 00 00 00", "90 00"),
                                          Step("00 24 01 01 08 35 36 37 38 39 00 00 00", "90 00")}
                                << kBusyText << "ПИН Пользователя успешно изменен.";
    QTest::newRow("user tries") << 1013 << Script{kSelect, Step("00 20 00 01 00", "63 C3")}
                                << kBusyText << "Попыток предъявления ПИН Пользователя: 3";
    QTest::newRow("serial number: the previous text stays meanwhile")
        << 1020 << Script{kSelect, Step("80 FE 06 00 07", "01 02 0A FF 00 10 7F 90 00")}
        << "Попыток предъявления ПИН Пользователя: 2"
        << "Серийный номер: 01020AFF00107F";
}

void ActionsTest::theWindowLivesWhileAnOperationRuns() {
    QFETCH(int, button);
    QFETCH(Script, script);
    QFETCH(QString, busy);
    QFETCH(QString, status);
    InsertCard();
    fake::World().readers = {kReader, "Reader 1"};  // so that the wheel would have a choice
    auto d = Open();
    QVERIFY(d);
    d->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
    d->SetStatusText(QStringLiteral("Попыток предъявления ПИН Пользователя: 2"));
    fake::World().script = script;
    ui::ModalHook hook;
    ui::PopupMenuHook menus;
    QPointer<QDialog> credentials;
    hook.OnNextDialog([&credentials](QDialog& dialog) {
        credentials = &dialog;
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        *pin->CurrentOut = SecretOf(QByteArray::fromHex("3132333400000000"));
        *pin->NewOut = SecretOf(QByteArray::fromHex("3536373839000000"));
        return 1;
    });
    QSignalSpy finished(d.get(), &CUnblockPKCS11Dlg::operationFinished);
    QPushButton* pressed = Button(*d, button);
    QPushButton* other = Button(*d, button == 1020 ? 1013 : 1020);
    auto* list = qobject_cast<QComboBox*>(d->GetDlgItem(1005));
    pressed->setFocus();
    Holder holder(2);  // the command after the selection
    // A check that fails ends the test early: the operation is let go first, and waited for.
    struct LetGo {
        Holder& holder;
        const CUnblockPKCS11Dlg& window;
        bool done = false;
        ~LetGo() {
            if (done) return;
            holder.GoOn();
            Finished(window);
        }
    } letGo{holder, *d};
    QTest::keyClick(pressed, Qt::Key_Space);
    QVERIFY2(!holder.onWindowThread(), "the operation ran on the window's thread");
    QVERIFY2(holder.Reached(), "the operation did not reach its second command");

    // The window lives: events are handled and it is painted, as it is now.
    QVERIFY(d->OperationRunning());
    QVERIFY2(!credentials || !credentials->isVisible(), "the credential dialog is still shown");
    int paints = 0;
    struct PaintCounter : QObject {
        int& count;
        explicit PaintCounter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
    } counter(paints);
    d->installEventFilter(&counter);
    d->update();
    QTRY_VERIFY(paints > 0);
    d->removeEventFilter(&counter);
    QCOMPARE(d->StatusText(), busy);
    // Nothing disabled, the focus where the key was pressed.
    QCOMPARE(ButtonStates(*d), QList<bool>(6, true));
    QVERIFY(list->isEnabled());
    QCOMPARE(d->focusWidget(), pressed);

    // Whatever the user does meanwhile is dropped: keys, clicks, the wheel, the context menu,
    // F5; a press from assistive technology starts nothing either.
    QList<QWidget*> focusedMeanwhile;
    const auto focusWatch = connect(qApp, &QApplication::focusChanged, this,
                                    [&](QWidget*, QWidget* now) { focusedMeanwhile << now; });
    const int listed = fake::Calls("SCardListReaders");
    const std::size_t calls = fake::World().calls.size();
    const QString selected = list->currentText();
    for (const Qt::Key k : {Qt::Key_Space, Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Return,
                            Qt::Key_Escape, Qt::Key_F5, Qt::Key_F1}) {
        QTest::keyClick(pressed, k);
    }
    QTest::keyClick(list, Qt::Key_Down);
    // Clicks as the window system delivers them: to the window first.
    for (QWidget* target : {static_cast<QWidget*>(other), static_cast<QWidget*>(list)}) {
        QTest::mouseClick(d->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          target->geometry().center());
    }
    QWheelEvent wheel(QPointF(5, 5), list->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list, &wheel);
    RightClick(*d, QPoint(5, 5));
    other->click();
    pressed->click();
    QCoreApplication::processEvents();
    disconnect(focusWatch);
    for (QWidget* w : focusedMeanwhile) QCOMPARE(w, pressed);
    QCOMPARE(d->focusWidget(), pressed);
    QCOMPARE(hook.dialogs().size(), std::size_t(button == 1002 ? 1 : 0));
    QVERIFY(hook.boxes().empty());
    QVERIFY(menus.popups().empty());
    QCOMPARE(list->currentText(), selected);
    QCOMPARE(fake::Calls("SCardListReaders"), listed);
    QCOMPARE(fake::World().calls.size(), calls);
    QCOMPARE(d->StatusText(), busy);
    QVERIFY(d->isVisible());
    // A close from the program (or the window manager's close box) waits for the operation.
    d->close();
    QVERIFY(d->isVisible());
    QCOMPARE(finished.count(), 0);

    letGo.done = true;
    holder.GoOn();
    QVERIFY(finished.wait(30000));
    QVERIFY(!d->OperationRunning());
    QCOMPARE(d->StatusText(), status);
    QVERIFY(hook.boxes().empty());
    QCOMPARE(ButtonStates(*d), QList<bool>(6, true));
    QVERIFY(list->isEnabled());
    QCOMPARE(d->GetSelectedReaderName(), std::string(kReader));
    QCOMPARE(d->focusWidget(), pressed);
    QCOMPARE(pressed->accessibleDescription(), status);  // told where the focus is
    // And then the window closes, as asked.
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Rejected));
    // Shown again, it takes keys as before.
    d->show();
    d->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
    pressed->setFocus();
    QTest::keyClick(pressed, Qt::Key_Tab);
    QVERIFY(d->focusWidget() != pressed);
}

// The window destroyed in the middle of an operation (the program ends): the operation is
// completed, and every connection and transaction it opened is closed (checked in cleanup).
void ActionsTest::destroyedWhileAnOperationRunsItWaits() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    fake::World().script = {kSelect, Step("00 20 00 03 00", "63 C9")};
    Holder holder(2);
    Button(*d, 1014)->click();
    QVERIFY(holder.Reached());
    std::thread later([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.GoOn();
    });
    d.reset();
    later.join();
    QCOMPARE(fake::World().nextStep, std::size_t(2));
}

// A right click at a point given as a fraction of the status line's size plus pixels.
void ActionsTest::contextMenuByMouse_data() {
    QTest::addColumn<QPointF>("fraction");
    QTest::addColumn<QPoint>("offset");
    QTest::addColumn<bool>("shows");
    QTest::newRow("middle") << QPointF(0.5, 0.5) << QPoint() << true;
    QTest::newRow("top-left corner: inside") << QPointF(0, 0) << QPoint() << true;
    QTest::newRow("last pixel inside") << QPointF(1, 1) << QPoint(-1, -1) << true;
    QTest::newRow("right edge: outside") << QPointF(1, 0.5) << QPoint() << false;
    QTest::newRow("bottom edge: outside") << QPointF(0.5, 1) << QPoint() << false;
    QTest::newRow("just left of it") << QPointF(0, 0.5) << QPoint(-1, 0) << false;
    QTest::newRow("just above it") << QPointF(0.5, 0) << QPoint(0, -1) << false;
}

void ActionsTest::contextMenuByMouse() {
    QFETCH(QPointF, fraction);
    QFETCH(QPoint, offset);
    QFETCH(bool, shows);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    QWidget* statusLine = d->GetDlgItem(1015);
    const QPoint point(qRound(fraction.x() * statusLine->width()) + offset.x(),
                       qRound(fraction.y() * statusLine->height()) + offset.y());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ui::PopupMenuHook menus;
    ui::ModalHook hook;
    RightClick(*d, point);
    QCOMPARE(menus.popups().size(), std::size_t(shows ? 1 : 0));
    if (shows) {
        const auto& popup = menus.popups().front();
        QCOMPARE(popup.title, QStringLiteral("MENU2COPY"));
        QCOMPARE(popup.items, QStringList{QStringLiteral("Копировать")});
        QCOMPARE(popup.commands, std::vector<int>{32771});
        QCOMPARE(popup.screenPoint, statusLine->mapToGlobal(point));
        QCOMPARE(popup.owner.data(), d.get());
    }
    // Dismissed: nothing is copied.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QVERIFY(hook.boxes().empty());
    // A left click is no request for a menu at all.
    QTest::mouseClick(d->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      statusLine->mapTo(d.get(), point));
    QCOMPARE(menus.popups().size(), std::size_t(shows ? 1 : 0));
}

// Right clicks on the other controls and on the window's background reach the window too.
void ActionsTest::contextMenuElsewhere() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    ui::PopupMenuHook menus;
    for (int id : {1005, 1002, 1020}) {
        QWidget* control = d->GetDlgItem(id);
        QTest::mouseClick(d->windowHandle(), Qt::RightButton, Qt::NoModifier,
                          control->geometry().center());
    }
    QTest::mouseClick(d->windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(2, 2));
    QVERIFY(menus.popups().empty());
    // The same clicks in the status line do show it.
    RightClick(*d, QPoint(1, 1));
    QCOMPARE(menus.popups().size(), std::size_t(1));
}

// Off-screen and under X11 no key makes a context-menu request; under Windows the Menu key and
// Shift+F10 do, as a keyboard request. So the requests are sent as such, with a point inside
// the status line: the point must not count.
void ActionsTest::contextMenuFromTheKeyboard_data() {
    QTest::addColumn<int>("reason");
    QTest::newRow("a keyboard request at a point in the status line")
        << int(QContextMenuEvent::Keyboard);
    QTest::newRow("a request of no known origin there") << int(QContextMenuEvent::Other);
}

void ActionsTest::contextMenuFromTheKeyboard() {
    QFETCH(int, reason);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    ui::PopupMenuHook menus;
    QWidget* statusLine = d->GetDlgItem(1015);
    const QPoint inside(statusLine->width() / 2, statusLine->height() / 2);
    QContextMenuEvent request(QContextMenuEvent::Reason(reason), inside,
                              statusLine->mapToGlobal(inside));
    QApplication::sendEvent(statusLine, &request);
    QVERIFY(menus.popups().empty());
    // The same request from the mouse does show it: the request reached the window.
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, statusLine->mapToGlobal(inside));
    QApplication::sendEvent(statusLine, &click);
    QCOMPARE(menus.popups().size(), std::size_t(1));
}

void ActionsTest::copyPutsTheWholeLine_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("the start text, with its lone CR") << kStartText;
    QTest::newRow("a serial number") << QStringLiteral("Серийный номер: 01020AFF00107F");
    QTest::newRow("an error") << QStringLiteral("Ошибка операции (Ошибка SW команды: 6A82).");
    QTest::newRow("an empty line") << QString();
}

void ActionsTest::copyPutsTheWholeLine() {
    QFETCH(QString, text);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    d->SetStatusText(text);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    ui::PopupMenuHook menus;
    ui::ModalHook hook;
    menus.ChooseNext(32771);
    RightClick(*d, QPoint(3, 3));
    QCOMPARE(menus.popups().size(), std::size_t(1));
    const QMimeData* held = clipboard->mimeData();
    QVERIFY(held != nullptr && held->hasText());
    QCOMPARE(held->text(), text);
    QCOMPARE(d->StatusText(), text);
    QVERIFY(hook.boxes().empty());
}

void ActionsTest::copyTheSerialNumber() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    fake::World().script = {kSelect, Step("80 FE 06 00 07", "01 02 0A FF 00 10 7F 90 00")};
    Button(*d, 1020)->click();
    QVERIFY(Finished(*d));
    ui::PopupMenuHook menus;
    menus.ChooseNext(32771);
    RightClick(*d, QPoint(d->GetDlgItem(1015)->width() / 2, 1));
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("Серийный номер: 01020AFF00107F"));
}

// Another owner keeps the clipboard, as when the platform refuses to hand it over.
void ActionsTest::copyThatDoesNotTake() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    const QString line = QStringLiteral("Серийный номер: 01020AFF00107F");
    d->SetStatusText(line);
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString other = QStringLiteral("someone else's");
    bool taken = false;
    const auto connection = connect(clipboard, &QClipboard::dataChanged, this, [&] {
        if (taken) return;
        taken = true;
        clipboard->setText(other);
    });
    ui::ModalHook hook;
    d->OnCommand(32771);
    disconnect(connection);
    QVERIFY(taken);
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    CheckErrorBox(hook.boxes().front(),
                  QStringLiteral("Серийный номер не удалось скопировать в буфер обмена!"), d.get());
    QCOMPARE(d->StatusText(), line);
}

// Right before the first secret is asked for, and only then, the status line says once that
// the memory for secrets could not be locked. Run as well with too little lockable memory
// (TIRVA_EXPECT_UNLOCKED, see CMakeLists.txt), where the warning must show.
void ActionsTest::warnsOnceWhenSecretsCannotBeLocked() {
    const bool unlocked = !SecretMemoryLocked();
    if (qEnvironmentVariableIsSet("TIRVA_EXPECT_UNLOCKED")) QVERIFY(unlocked);
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    const QString warning =
        QStringLiteral(
            "Внимание: ПИН и пароли могут попасть в файл подкачки,\rпамять для них "
            "не закреплена (") +
        QString::fromStdString(SecretMemoryLimit()) + QStringLiteral(").");

    // Reading the tries asks for no secret, and says nothing of it.
    fake::World().script = {kSelect, Step("00 20 00 01 00", "63 C3")};
    Button(*d, 1013)->click();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Попыток предъявления ПИН Пользователя: 3"));

    ui::ModalHook hook;
    QStringList shown;  // the status line while each credential dialog was open
    for (int i = 0; i < 2; ++i) {
        hook.OnNextDialog([&](QDialog&) {
            shown << d->StatusText();
            return 2;  // cancelled
        });
    }
    Button(*d, 1002)->click();
    d->SetStatusText(QStringLiteral("after the first"));
    Button(*d, 1004)->click();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0],
             unlocked ? warning : QStringLiteral("Попыток предъявления ПИН Пользователя: 3"));
    QCOMPARE(shown[1], QStringLiteral("after the first"));  // once
    QVERIFY(hook.boxes().empty());
}

const QString kTokenBusy = QStringLiteral(
    "Токен занят другой программой. Ожидание...\rЗакройте окно, чтобы прекратить ожидание.");

// Another program holds the token: PC/SC holds the named call until `released` (or 30 s).
void HoldWhileAnotherProgramHasIt(const char* call, std::binary_semaphore& released) {
    fake::World().beforeWait = [call, &released](std::string_view now) {
        if (now == call) (void)released.try_acquire_for(std::chrono::seconds(30));
    };
}

// After about two seconds the status line says that another program holds the token; once
// it lets go, the operation goes on and shows its result as ever.
void ActionsTest::saysWhenAnotherProgramHoldsTheToken() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    const QString before = QStringLiteral("Попыток предъявления ПИН Пользователя: 2");
    d->SetStatusText(before);
    fake::World().script = {kSelect, Step("80 FE 06 00 07", "01 02 0A FF 00 10 7F 90 00")};
    std::binary_semaphore released(0);
    HoldWhileAnotherProgramHasIt("SCardBeginTransaction", released);
    ui::ModalHook hook;
    Button(*d, 1020)->click();
    QVERIFY(QTest::qWaitFor([&] { return d->StatusText() == kTokenBusy; }, 10000));
    QVERIFY(d->OperationRunning());
    QCOMPARE(fake::Calls("SCardTransmit"), 0);
    released.release();
    QVERIFY(Finished(*d));
    QCOMPARE(d->StatusText(), QStringLiteral("Серийный номер: 01020AFF00107F"));
    QVERIFY(hook.boxes().empty());
    QVERIFY(!d->OperationAbandoned());
}

// Closing the window while it waits for the token closes it at once; the wait, should it end,
// sends nothing, and nothing more is shown.
void ActionsTest::closingWhileAnotherProgramHoldsTheTokenEndsTheWait() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    std::binary_semaphore released(0);
    HoldWhileAnotherProgramHasIt("SCardConnect", released);
    ui::ModalHook hook;
    CredentialRun run;
    AnswerCredentials(hook, d.get(), run, QByteArray::fromHex("3132333400000000"),
                      QByteArray::fromHex("3536373839000000"));
    Button(*d, 1002)->click();
    QVERIFY(QTest::qWaitFor([&] { return d->StatusText() == kTokenBusy; }, 10000));
    d->close();
    QVERIFY2(!d->isVisible(), "the window waited for the token before closing");
    QVERIFY(d->OperationRunning());
    QVERIFY(d->OperationAbandoned());
    released.release();  // the other program lets go
    QVERIFY(Finished(*d));
    QCOMPARE(fake::Calls("SCardTransmit"), 0);
    QVERIFY(hook.boxes().empty());
    QVERIFY(!d->isVisible());
    d.reset();
    CardWaitAbandoned = false;  // for the tests after this one
}

// The window given up waiting is destroyed at once, though the wait goes on inside PC/SC: the
// program is to end then. The operation's thread ends on its own whenever the wait does,
// sends nothing, and leaves nothing open.
void ActionsTest::destroyedAfterGivingUpTheWaitItWaitsForNothing() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    std::binary_semaphore released(0);
    std::atomic<bool> waitOver{false};
    fake::World().beforeWait = [&released, &waitOver](std::string_view now) {
        if (now != "SCardConnect") return;
        (void)released.try_acquire_for(std::chrono::seconds(30));
        waitOver = true;
    };
    ui::ModalHook hook;
    CredentialRun run;
    AnswerCredentials(hook, d.get(), run, QByteArray::fromHex("3132333400000000"),
                      QByteArray::fromHex("3536373839000000"));
    Button(*d, 1002)->click();
    QVERIFY(QTest::qWaitFor([&] { return d->StatusText() == kTokenBusy; }, 10000));
    const QPointer<OperationRunner> runner = d->findChild<OperationRunner*>();
    QVERIFY(runner);
    d->close();
    QVERIFY(d->OperationAbandoned());
    d.reset();
    QVERIFY2(!waitOver, "the window waited for the operation it had given up");
    QVERIFY(runner);     // still running
    released.release();  // the other program lets go
    QVERIFY(QTest::qWaitFor([&] { return runner.isNull(); }, 30000));
    QVERIFY(waitOver);
    QCOMPARE(fake::Calls("SCardTransmit"), 0);
    QVERIFY(hook.boxes().empty());
    CardWaitAbandoned = false;  // for the tests after this one
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    ActionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "actions_test.moc"
