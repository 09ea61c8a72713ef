// The helpdesk unblock in the window, on the fake PC/SC: the holder's dialog driven through the
// modal hook while the operation holds the token on its thread, the helpdesk's dialog on its
// own, the source between the operation and the dialog, and the ways in from the main window.
// The known answer (the challenge 16 03 EB DF 1C 8A 2E 72 under the password
// "0123456789ABCDEF" is answered 1C 94 44 0D 73 6A D8 64, code "1C94 440D 736A D864 6A") is
// the one the helpdesk tool and the token's own tests use.
#include "ui/helpdesk/helpdesk.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "card/card.h"
#include "fake_pcsc.h"
#include "rules/texts.h"
#include "ui/credentials/secret_edit.h"
#include "ui/main/main_dialog.h"
#include "ui/main/popup_menu_hook.h"
#include "ui/main/profile.h"
#include "window_fixture.h"

namespace {

using fake::Hex;
using fake::InsertCard;
using window_test::Finished;
using window_test::Type;
using Script = std::vector<fake::Step>;

const fake::Step kSelect{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")};
const fake::Step kSerial{Hex("80 FE 06 00 07"), Hex("01 23 45 67 89 AB CD 90 00")};
const fake::Step kChallenge{Hex("00 84 00 00 08"), Hex("16 03 EB DF 1C 8A 2E 72 90 00")};
const fake::Bytes kAuthenticate = Hex("00 82 00 03 08 1C 94 44 0D 73 6A D8 64");
const fake::Step kReset{Hex("00 2C 03 01 00"), Hex("90 00")};
const QString kChallengeCode = QStringLiteral("1603 EBDF 1C8A 2E72 06");
const QString kResponseCode = QStringLiteral("1C94 440D 736A D864 6A");

bool SentAuthenticate() {
    const auto& sent = fake::World().sent;
    return std::any_of(sent.begin(), sent.end(),
                       [](const fake::Bytes& c) { return c.size() > 1 && c[1] == 0x82; });
}

// What the holder's dialog showed and allowed while the test drove it.
struct HolderSeen {
    bool challengeShown = false;
    QString serial;
    QString challenge;
    QString countdown;
    struct Typed {
        QString text;
        bool confirmEnabled;
        QString message;
    };
    std::vector<Typed> typed;
};

enum class Finish { Confirm, CancelButton, Escape };

// Drives the holder's dialog: a new PIN, the request, each text typed as the answer in turn
// (each seen), then the dialog ended as `finish` says.
std::function<int(QDialog&)> DriveHolder(HolderSeen& seen, QString newPin, QStringList answers,
                                         Finish finish) {
    return [&seen, newPin, answers, finish](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        Type(holder->newPinField(), newPin);
        Type(holder->repeatField(), newPin);
        holder->requestButton()->click();
        seen.challengeShown =
            QTest::qWaitFor([&] { return holder->responseField()->isEnabled(); }, 20000);
        seen.serial = holder->serialField()->text();
        seen.challenge = holder->challengeField()->text();
        seen.countdown = holder->countdown()->text();
        for (const QString& answer : answers) {
            holder->responseField()->selectAll();
            holder->responseField()->del();
            Type(holder->responseField(), answer);
            seen.typed.push_back(
                {answer, holder->confirmButton()->isEnabled(), holder->responseMessage()->text()});
        }
        switch (finish) {
            case Finish::Confirm:
                holder->confirmButton()->click();
                break;
            case Finish::CancelButton:
                holder->cancelButton()->click();
                break;
            case Finish::Escape:
                QTest::keyClick(holder->responseField(), Qt::Key_Escape);
                break;
        }
        return dialog.result();
    };
}

}  // namespace

class HelpdeskTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CUnblockPKCS11Dlg> Open() { return window_test::OpenExposed("helpdesk_test"); }

    std::unique_ptr<ProfileSandbox> profiles_;

private slots:
    void init();
    void cleanup();

    void responseFieldGatesOk();
    void endingTheWaitSendsNothingMore_data();
    void endingTheWaitSendsNothingMore();
    void roundTrip_data();
    void roundTrip();
    void aFailureBeforeTheChallengeClosesTheDialog();
    void aMistypedNewPinIsRefusedBeforeTheTokenIsTouched();
    void sourceWaitsInSlices();
    void helpdeskComputesTheAnswer_data();
    void helpdeskComputesTheAnswer();
    void windowOffersBothSides();
    void everyNewControlHasAName();
};

void HelpdeskTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    fake::Reset();
    LastStatusWord = 0;
    SharedPcscContext = 0;
}

void HelpdeskTest::cleanup() {
    const fake::Pcsc& w = fake::World();
    QVERIFY2(w.errors.empty(), w.errors.empty() ? "" : w.errors.front().c_str());
    QCOMPARE(w.nextStep, w.script.size());
    QCOMPARE(w.openContexts, 0);
    QCOMPARE(w.openCards, 0);
    QCOMPARE(w.openTransactions, 0);
    profiles_.reset();
}

// OK is enabled only while the answer reads; a malformed one and one whose check fails are
// said in the dialog, a code still being typed is not judged yet.
void HelpdeskTest::responseFieldGatesOk() {
    InsertCard();
    fake::World().script = {kSelect, kSerial, kChallenge};
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    HolderSeen seen;
    const QString malformed = QString::fromUtf8(texts::kResponseMalformed);
    const QString wrongCheck = QString::fromUtf8(texts::kResponseWrongCheck);
    struct Row {
        QString text;
        bool ok;
        QString message;
    };
    const std::vector<Row> rows = {
        {"", false, ""},
        {"1C94 440D", false, ""},                       // still being typed
        {"1C94 440D 736A D864 6G", false, malformed},   // not a hex digit
        {"1C94 440D 736A D864 6A0", false, malformed},  // a digit too many
        {"1C94 440D 736A D864 6B", false, wrongCheck},  // a typo the check finds
        {"1C94 440D 736A D865 6A", false, wrongCheck},
        {"1C94 440D 736A D864 6A", true, ""},
        {"  1c94-440d-736a-d864-6a ", true, ""},  // either case, dashes, blanks around
        {"1C94440D736AD8646A", true, ""},
    };
    QStringList texts;
    for (const Row& r : rows) texts << r.text;
    hook.OnNextDialog(DriveHolder(seen, {}, texts, Finish::Escape));
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QVERIFY(seen.challengeShown);
    QCOMPARE(seen.typed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QVERIFY2(seen.typed[i].confirmEnabled == rows[i].ok, qPrintable(rows[i].text));
        QCOMPARE(seen.typed[i].message, rows[i].message);
    }
    QVERIFY(!SentAuthenticate());
}

// Cancel, Escape: no answer, nothing more sent, and the status line says so, with no box.
void HelpdeskTest::endingTheWaitSendsNothingMore_data() {
    QTest::addColumn<int>("finish");
    QTest::newRow("Cancel") << int(Finish::CancelButton);
    QTest::newRow("Escape") << int(Finish::Escape);
}

void HelpdeskTest::endingTheWaitSendsNothingMore() {
    QFETCH(int, finish);
    InsertCard();
    fake::World().script = {kSelect, kSerial, kChallenge};
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    HolderSeen seen;
    // A valid answer typed, then the wait given up: it must not be sent all the same.
    hook.OnNextDialog(DriveHolder(seen, "5678", {kResponseCode}, Finish(finish)));
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QVERIFY(seen.challengeShown);
    QVERIFY(seen.typed.front().confirmEnabled);
    QVERIFY(!SentAuthenticate());
    QCOMPARE(fake::World().sent.size(), std::size_t(3));
    QCOMPARE(d->StatusText(),
             QStringLiteral("Ожидание ответа прервано, на токен больше ничего не отправлено."));
    QVERIFY(hook.boxes().empty());
    // The token was let go with a reset, as after every secret operation.
    QCOMPARE(fake::World().endDispositions.back(), DWORD(SCARD_RESET_CARD));
}

// The answer typed reaches the token as EXTERNAL AUTHENTICATE, and the result is told as the
// ordinary unblock tells it.
void HelpdeskTest::roundTrip_data() {
    QTest::addColumn<QString>("newPin");
    QTest::addColumn<Script>("rest");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("box");
    QTest::newRow("without a new PIN") << QString() << Script{{kAuthenticate, Hex("90 00")}, kReset}
                                       << "ПИН Пользователя успешно разблокирован"
                                       << "";
    QTest::newRow("with a new PIN, sent as typed")
        << "56"
        << Script{{kAuthenticate, Hex("90 00")},
                  kReset,
                  {Hex("00 24 01 01 02 35 36"), Hex("90 00")}}
        << "ПИН Пользователя успешно разблокирован и установлен"
        << "";
    QTest::newRow("the token refuses the answer")
        << "5678" << Script{{kAuthenticate, Hex("63 C4")}} << "Ошибка операции (Неправильный ПИН)."
        << "Операция не завершена!";
}

void HelpdeskTest::roundTrip() {
    QFETCH(QString, newPin);
    QFETCH(Script, rest);
    QFETCH(QString, status);
    QFETCH(QString, box);
    InsertCard();
    Script script = {kSelect, kSerial, kChallenge};
    script.insert(script.end(), rest.begin(), rest.end());
    fake::World().script = script;
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    HolderSeen seen;
    hook.OnNextDialog(DriveHolder(seen, newPin, {kResponseCode}, Finish::Confirm));
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QVERIFY(seen.challengeShown);
    QCOMPARE(seen.serial, QStringLiteral("0123456789ABCD"));
    QCOMPARE(seen.challenge, kChallengeCode);
    QVERIFY2(seen.countdown.contains(QStringLiteral("осталось 10:00")) ||
                 seen.countdown.contains(QStringLiteral("осталось 9:5")),
             qPrintable(seen.countdown));
    QCOMPARE(fake::World().sent.at(3), kAuthenticate);
    QCOMPARE(d->StatusText(), status);
    if (box.isEmpty()) {
        QVERIFY(hook.boxes().empty());
    } else {
        QCOMPARE(hook.boxes().size(), std::size_t(1));
        QCOMPARE(hook.boxes().front().box.text, box);
    }
}

// The operation fails before any challenge (here the applet is missing): the dialog closes by
// itself and the failure is told as the ordinary unblock's.
// The new PIN and its repetition differ: the unblock's own refusal, nothing asked of the token,
// and the request stays to be made again once the PIN is typed right.
void HelpdeskTest::aMistypedNewPinIsRefusedBeforeTheTokenIsTouched() {
    InsertCard();
    fake::World().script = {kSelect, kSerial, kChallenge};
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    bool requestStayed = false;
    int connectsAfterRefusal = -1;
    bool challengeShown = false;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        Type(holder->newPinField(), QStringLiteral("5678"));
        Type(holder->repeatField(), QStringLiteral("5679"));
        holder->requestButton()->click();
        connectsAfterRefusal = fake::Calls("SCardConnect");
        requestStayed = holder->requestButton()->isEnabled();
        holder->newPinField()->clear();
        holder->repeatField()->clear();
        Type(holder->newPinField(), QStringLiteral("5678"));
        Type(holder->repeatField(), QStringLiteral("5678"));
        holder->requestButton()->click();
        challengeShown =
            QTest::qWaitFor([&] { return holder->responseField()->isEnabled(); }, 20000);
        holder->cancelButton()->click();
        return dialog.result();
    });
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QCOMPARE(connectsAfterRefusal, 0);
    QVERIFY(requestStayed);
    QVERIFY(challengeShown);
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(hook.boxes().front().box.text,
             QStringLiteral("Новый ПИН не совпадает в двух строках! Повторите ввод."));
    QVERIFY(!SentAuthenticate());
}

void HelpdeskTest::aFailureBeforeTheChallengeClosesTheDialog() {
    InsertCard();
    fake::World().script = {{kSelect.command, Hex("6A 82")}};
    auto d = Open();
    QVERIFY(d);
    ui::ModalHook hook;
    bool closedByItself = false;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        holder->requestButton()->click();
        closedByItself = QTest::qWaitFor([&] { return !dialog.isVisible(); }, 20000);
        return dialog.result();
    });
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QVERIFY(closedByItself);
    QCOMPARE(d->StatusText(), QStringLiteral("Ошибка операции (Ошибка SW команды: 6A82)."));
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(hook.boxes().front().box.text, QStringLiteral("Операция не завершена!"));
}

// The source as the operation sees it: pending while the dialog has no answer, the answer once
// given from the window's thread, ended once cancelled or once its time is up.
void HelpdeskTest::sourceWaitsInSlices() {
    const ChallengeBlock known = {0x1C, 0x94, 0x44, 0x0D, 0x73, 0x6A, 0xD8, 0x64};
    {
        auto source = std::make_shared<DialogResponseSource>(std::chrono::minutes(10));
        source->Challenge({}, {});
        ChallengeBlock response{};
        QCOMPARE(source->Await(10, response), ResponseSource::Wait::Pending);
        std::thread answer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            source->Answer(known);
        });
        ResponseSource::Wait wait = ResponseSource::Wait::Pending;
        for (int i = 0; i < 1000 && wait == ResponseSource::Wait::Pending; ++i) {
            wait = source->Await(20, response);
        }
        answer.join();
        QCOMPARE(wait, ResponseSource::Wait::Answered);
        QVERIFY(response == known);
        // A later cancel changes nothing: the answer stands.
        source->Finish(DialogResponseSource::End::Cancelled);
        QCOMPARE(source->end(), DialogResponseSource::End::Answered);
    }
    {
        auto source = std::make_shared<DialogResponseSource>(std::chrono::minutes(10));
        source->Challenge({}, {});
        source->Finish(DialogResponseSource::End::Cancelled);
        ChallengeBlock response{};
        QCOMPARE(source->Await(1000, response), ResponseSource::Wait::Ended);
        source->Answer(known);  // too late: nothing more is sent
        QCOMPARE(source->Await(1000, response), ResponseSource::Wait::Ended);
        QVERIFY(response == ChallengeBlock{});
    }
    {
        auto source = std::make_shared<DialogResponseSource>(std::chrono::milliseconds(30));
        source->Challenge({}, {});
        ChallengeBlock response{};
        ResponseSource::Wait wait = ResponseSource::Wait::Pending;
        for (int i = 0; i < 1000 && wait == ResponseSource::Wait::Pending; ++i) {
            wait = source->Await(10, response);
        }
        QCOMPARE(wait, ResponseSource::Wait::Ended);
        QCOMPARE(source->end(), DialogResponseSource::End::Expired);
    }
    QTest::qWait(10);  // the queued challenges find no dialog
}

void HelpdeskTest::helpdeskComputesTheAnswer_data() {
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("response");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("box");
    const QString password = QStringLiteral("0123456789ABCDEF");
    QTest::newRow("the known answer") << kChallengeCode << password << kResponseCode << ""
                                      << "";
    QTest::newRow("typed in lower case with dashes")
        << "1603-ebdf-1c8a-2e72-06" << password << kResponseCode << ""
        << "";
    QTest::newRow("a typo the check finds") << "1603 EBDF 1C8A 2E72 07" << password << ""
                                            << QString::fromUtf8(texts::kChallengeWrongCheck) << "";
    QTest::newRow("too short, said once asked")
        << "1603 EBDF 1C8A 2E72 0" << password << ""
        << QString::fromUtf8(texts::kChallengeMalformed) << "";
    QTest::newRow("not hex") << "1603 EBDF 1C8A 2E7Z 06" << password << ""
                             << QString::fromUtf8(texts::kChallengeMalformed) << "";
    QTest::newRow("a password of 15 characters")
        << kChallengeCode << "0123456789ABCDE"
        << ""
        << ""
        << "Необходимо ввести пароль Администратора! Длина 16 символов!";
    QTest::newRow("another password, another answer") << kChallengeCode << "FEDCBA9876543210"
                                                      << "*"
                                                      << ""
                                                      << "";
}

void HelpdeskTest::helpdeskComputesTheAnswer() {
    QFETCH(QString, challenge);
    QFETCH(QString, password);
    QFETCH(QString, response);
    QFETCH(QString, message);
    QFETCH(QString, box);
    ui::ModalHook hook;
    CHelpdeskDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Type(dialog.challengeField(), challenge);
    Type(dialog.passwordField(), password);
    QCOMPARE(dialog.passwordField()->length(), password.size());
    dialog.computeButton()->click();
    if (response == u'*') {
        // Computed, and not the factory password's answer.
        QCOMPARE(dialog.responseField()->text().size(), kResponseCode.size());
        QVERIFY(dialog.responseField()->text() != kResponseCode);
    } else {
        QCOMPARE(dialog.responseField()->text(), response);
    }
    QCOMPARE(dialog.challengeMessage()->text(), message);
    QCOMPARE(dialog.copyButton()->isEnabled(), !response.isEmpty());
    if (box.isEmpty()) {
        QVERIFY(hook.boxes().empty());
    } else {
        QCOMPARE(hook.boxes().size(), std::size_t(1));
        QCOMPARE(hook.boxes().front().box.text, box);
    }
    // Once the answer is computed the password is gone from the field.
    if (!response.isEmpty()) QCOMPARE(dialog.passwordField()->length(), 0);
    // Beside the answer, what it is worth: the token's administrator rights.
    auto* grants = dialog.findChild<QLabel*>(QStringLiteral("answerGrantsAdmin"));
    QVERIFY(grants != nullptr && grants->isVisible());
    QCOMPARE(grants->text(),
             QStringLiteral("Ответ даёт права Администратора этого токена: называйте его, только "
                            "если серийный номер тот, что учёт организации закрепил за "
                            "проверенным вами владельцем."));
    // A changed challenge takes the answer away.
    if (!response.isEmpty()) {
        Type(dialog.challengeField(), QStringLiteral("0"));
        QCOMPARE(dialog.responseField()->text(), QString());
        QVERIFY(!dialog.copyButton()->isEnabled());
    }
}

// The button beside "Получить SN", Ctrl+R and the unblock button's context menu offer both
// sides; the helpdesk's needs no token.
void HelpdeskTest::windowOffersBothSides() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    QPushButton* button = d->RemoteButton();
    QVERIFY(button->isVisible());
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QVERIFY(!button->autoDefault() && !button->isDefault());
    for (QWidget* w : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w == button || !w->isVisible() || w->geometry().isEmpty()) continue;
        QVERIFY2(!w->geometry().intersects(button->geometry()), qPrintable(w->objectName()));
    }

    ui::PopupMenuHook menus;
    ui::ModalHook hook;
    menus.ChooseNext(res::kRespond);
    button->click();
    QCOMPARE(menus.popups().size(), std::size_t(1));
    QCOMPARE(menus.popups().front().items,
             (QStringList{"Разблокировать ПИН через Администратора...",
                          "Ответить на запрос пользователя (Администратор)..."}));
    QCOMPARE(hook.dialogs(), (std::vector<QString>{"CHelpdeskDlg"}));

    // The unblock button's context menu, to the mouse; the holder's side opens from it.
    menus.ChooseNext(res::kRemoteUnblock);
    QWidget* unblock = d->GetDlgItem(1004);
    QTest::mouseClick(d->windowHandle(), Qt::RightButton, Qt::NoModifier,
                      unblock->geometry().center());
    QCOMPARE(menus.popups().size(), std::size_t(2));
    QCOMPARE(hook.dialogs().size(), std::size_t(2));
    QCOMPARE(hook.dialogs().back(), QStringLiteral("CRemoteUnblockDlg"));

    // Ctrl+R, with the focus anywhere in the window. Qt's minimal platform (the Windows
    // edition's tests) activates no window, and shortcuts wait for an active one: there the
    // shortcut is shown to be Ctrl+R for the whole window and its activation is fired.
    const QList<QShortcut*> shortcuts = d->findChildren<QShortcut*>();
    QCOMPARE(shortcuts.size(), 1);
    QCOMPARE(shortcuts.front()->key(), QKeySequence(Qt::CTRL | Qt::Key_R));
    QCOMPARE(shortcuts.front()->context(), Qt::WindowShortcut);
    d->activateWindow();
    if (QTest::qWaitForWindowActive(d.get(), 1000)) {
        QTest::keyClick(d->focusWidget(), Qt::Key_R, Qt::ControlModifier);
    } else {
        emit shortcuts.front()->activated();
    }
    QCOMPARE(menus.popups().size(), std::size_t(3));

    // Without a token the helpdesk's side still opens; the holder's is refused as the unblock.
    d->EnableActionButtons(false);
    QVERIFY(button->isEnabled());
    menus.ChooseNext(res::kRespond);
    button->click();
    QCOMPARE(hook.dialogs().back(), QStringLiteral("CHelpdeskDlg"));
}

void HelpdeskTest::everyNewControlHasAName() {
    InsertCard();
    auto d = Open();
    QVERIFY(d);
    QVERIFY(!window_test::AccessibleName(d->RemoteButton()).isEmpty());
    CRemoteUnblockDlg holder(
        std::make_shared<DialogResponseSource>(), [](SecretBytes&, std::optional<audit::Reason>) {}, d.get());
    CHelpdeskDlg helpdesk(d.get());
    for (QDialog* dialog : {static_cast<QDialog*>(&holder), static_cast<QDialog*>(&helpdesk)}) {
        dialog->show();
        int named = 0;
        for (QWidget* w : dialog->findChildren<QWidget*>()) {
            if (w->focusPolicy() == Qt::NoFocus) continue;
            QVERIFY2(!window_test::AccessibleName(w).isEmpty(), w->metaObject()->className());
            ++named;
        }
        QVERIFY(named >= 6);
        dialog->hide();
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    HelpdeskTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "helpdesk_test.moc"
