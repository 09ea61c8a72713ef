// The window's audit record and the machine policy, end to end: the window off-screen, the
// virtual token (tirva-sim, served by a pcscd of its own: scripts/pcsc-world.sh --sim t1), a
// journald of its own (scripts/journal-world.sh, inside the PC/SC world) and
// /etc/tirva/policy.conf in that world's private layer over /etc, written by each test before
// it opens the window (which reads the policy once, as it starts). Records are read back as an
// organisation reads them: journalctl -o json, and the JSON lines of the AuditFile.
//
// The token lives for the whole run (the journal's world has a network of its own, so the
// token cannot be served from this process): each test leaves it with the PIN kPin and the
// factory administrator password, and the tries full, which cleanup() checks.
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audit_world.h"
#include "ops/ops.h"
#include "sim.h"
#include "ui/credentials/credentials.h"
#include "ui/credentials/secret_edit.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/popup_menu_hook.h"
#include "ui/main/profile.h"
#include "ui/res/res.h"
#include "window_fixture.h"
#include "world.h"

namespace {

// The policy and record of the machine, which here is the world's: its private /etc and its
// journal (the fixture's default is none, so that other tests never reach a machine's).
std::unique_ptr<Organisation> ThisMachine() {
    return Organisation::ForMachine(audit::Program::Window, nullptr);
}

using namespace std::chrono_literals;
using audit_world::Field;
using audit_world::Fields;
using audit_world::kAdmin;
using audit_world::kFactoryPin;
using audit_world::kNewPin;
using audit_world::kPin;
using audit_world::kSerial;
using audit_world::kWrongAdmin;
using audit_world::kWrongPin;
using window_test::Button;
using window_test::Finished;
using window_test::Type;

const std::string kReader = e2e::kReader0;

// The records' fixed ids.
constexpr char kChangePinAttempt[] = "0ef35f32cde04942810c89f5d99a559d";
constexpr char kChangePinOutcome[] = "9b500369689d437a8f8b62b24b57bbbd";
constexpr char kRemoteAttempt[] = "2bfd0260069f4c2e88a38e166e8e68ce";
constexpr char kRemoteOutcome[] = "a48225b00a454a33aa223a3eae9b90f6";
constexpr char kRespondOutcome[] = "2b82653473794083b0472381028c6b14";

// The window's words.
const QString kPinChanged = QStringLiteral("ПИН Пользователя успешно изменен.");
const QString kUnblockedAndSet =
    QStringLiteral("ПИН Пользователя успешно разблокирован и установлен");
const QString kNotRecorded = QStringLiteral(
    "Операция не выполнена, на токен ничего не отправлено: политика машины требует записи "
    "аудита (Audit = required), а запись не сделана: ");

SecretView View(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The tries left as the token tells them, read past the window (a read is never recorded).
int TriesLeft(Secret secret) {
    std::uint32_t count = 0;
    return ops::GetTriesLeft(kReader, secret, &count).ok() ? static_cast<int>(count) : -1;
}

// What a user does in the credential dialog: type into its fields and confirm.
struct Typing {
    QString current;
    bool tickSetNewPin = false;
    QString newSecret;
    QString repeat;
};

void TypeIntoNextDialog(ui::ModalHook& hook, const Typing& typing) {
    hook.OnNextDialog([typing](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        if (pin == nullptr) return 2;
        QTest::keyClicks(ui::FindControl(pin, 1006), typing.current);
        if (typing.tickSetNewPin) QTest::mouseClick(ui::FindControl(pin, 1017), Qt::LeftButton);
        QTest::keyClicks(ui::FindControl(pin, 1007), typing.newSecret);
        QTest::keyClicks(ui::FindControl(pin, 1008), typing.repeat);
        qobject_cast<QPushButton*>(ui::FindControl(pin, 1009))->click();
        return 2;
    });
}

// The commands of every pop-up menu shown, in order.
std::vector<std::vector<int>> Commands(const ui::PopupMenuHook& menus) {
    std::vector<std::vector<int>> all;
    for (const auto& popup : menus.popups()) all.push_back(popup.commands);
    return all;
}

}  // namespace

class AuditUiE2eTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // journald running.
    void aPinChangeLeavesItsAttemptAndOutcome();
    void theHelpdeskPairSharesTheChallengeRefAndTheReason();
    void theHelpdeskUnblockDeniedLeavesTheHelpdesksSideOnly_data();
    void theHelpdeskUnblockDeniedLeavesTheHelpdesksSideOnly();
    // journald stopped, its socket left.
    void requiredWithTheJournalStoppedSendsNoSecret();

private:
    // The journal's records since the last call (or the test's start).
    std::vector<Fields> NewRecords() { return records_.New(); }
    // A challenge or an answer shown in this test: in no record, as shown or as bytes.
    void Shown(const QString& code) { records_.Shown(code.toStdString()); }
    // An attempt and its outcome of `action` by the window, sharing their operation, naming
    // the token and the reader.
    void ExpectPair(const std::vector<Fields>& records, const std::string& action,
                    const char* attemptId, const char* outcomeId, const std::string& outcome,
                    const std::string& name);

    std::unique_ptr<ProfileSandbox> profiles_;
    std::string file_;
    audit_world::TestRecords records_;
};

void AuditUiE2eTest::initTestCase() {
    QVERIFY2(audit_world::EtcIsPrivate(), "run inside scripts/journal-world.sh --policy");
    QVERIFY(qEnvironmentVariableIsSet("JOURNAL_WORLD_DIR"));
    QVERIFY2(e2e::WaitForCard(kReader, true, 10s), "pcscd did not see the token");
    QVERIFY(audit_world::WritePolicy("Audit = off\n"));
    QVERIFY(ops::ChangeUserPin(kReader, View(kFactoryPin), View(kPin)).ok());
}

void AuditUiE2eTest::cleanupTestCase() {
    audit_world::WritePolicy("Audit = off\n");
    QVERIFY(ops::ChangeUserPin(kReader, View(kPin), View(kFactoryPin)).ok());
}

void AuditUiE2eTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    file_ = audit_world::WorldFile("audit.jsonl");
    records_.Begin(file_);
}

// Every record in the journal and the file, scanned for every secret typed and every code
// shown in this test; then the token as the next test expects it.
void AuditUiE2eTest::cleanup() {
    const std::string all = audit_world::ReadFile(file_) + audit_world::JournalText();
    // Which one is not said: the output would hold it too.
    QVERIFY2(records_.SecretsIn(all).empty(), "a secret of this test is in the records");

    QVERIFY(audit_world::WritePolicy("Audit = off\n"));
    QCOMPARE(TriesLeft(Secret::UserPin), sim::kFactoryUserTries);
    QCOMPARE(TriesLeft(Secret::AdminPassword), sim::kFactoryAdminTries);
    // Each secret taken (the tries read first: these would reset them).
    QVERIFY2(ops::ChangeUserPin(kReader, View(kPin), View(kPin)).ok(), "the PIN changed");
    QVERIFY2(ops::UnblockUserPin(kReader, AdminSecret{KeySource::Password(View(kAdmin))}, {}).ok(),
             "the administrator password changed");
    profiles_.reset();
}

void AuditUiE2eTest::ExpectPair(const std::vector<Fields>& records, const std::string& action,
                                const char* attemptId, const char* outcomeId,
                                const std::string& outcome, const std::string& name) {
    QCOMPARE(records.size(), std::size_t(2));
    const Fields& attempt = records[0];
    const Fields& result = records[1];
    QCOMPARE(Field(attempt, "TIRVA_EVENT"), std::string("attempt"));
    QCOMPARE(Field(result, "TIRVA_EVENT"), std::string("outcome"));
    QCOMPARE(Field(attempt, "TIRVA_OPERATION").size(), std::size_t(36));
    QCOMPARE(Field(result, "TIRVA_OPERATION"), Field(attempt, "TIRVA_OPERATION"));
    for (const Fields& r : records) {
        QCOMPARE(Field(r, "TIRVA_PROGRAM"), std::string("window"));
        QCOMPARE(Field(r, "TIRVA_ACTION"), action);
        QCOMPARE(Field(r, "TIRVA_SERIAL"), std::string(kSerial));
        QCOMPARE(Field(r, "TIRVA_READER"), kReader);
    }
    QCOMPARE(Field(attempt, "MESSAGE_ID"), std::string(attemptId));
    QCOMPARE(Field(attempt, "TIRVA_OUTCOME"), std::string());
    QCOMPARE(Field(result, "MESSAGE_ID"), std::string(outcomeId));
    QCOMPARE(Field(result, "TIRVA_OUTCOME"), outcome);
    QCOMPARE(Field(result, "TIRVA_NAME"), name);
}

// Audit = on: each change of the user PIN through the window, a wrong PIN's included, leaves
// its attempt and outcome in the journal and the same records in the file.
void AuditUiE2eTest::aPinChangeLeavesItsAttemptAndOutcome() {
    QVERIFY(audit_world::WritePolicy("Audit = on\nAuditFile = " + file_ + "\n"));
    const auto window = window_test::OpenExposed("audit_ui_e2e_test", ThisMachine());
    QVERIFY(window);
    QCOMPARE(window->GetSelectedReaderName(), kReader);
    ui::ModalHook hook;
    const struct {
        std::string current;
        std::string fresh;
        std::string outcome;
        std::string name;
        std::string triesLeft;
    } steps[] = {
        {kWrongPin, kNewPin, "failure", "WrongPin", "2"},
        {kPin, kNewPin, "success", "Ok", "<none>"},
        {kNewPin, kPin, "success", "Ok", "<none>"},
    };
    std::vector<Fields> journal;
    for (const auto& step : steps) {
        TypeIntoNextDialog(
            hook, {QString::fromStdString(step.current), false, QString::fromStdString(step.fresh),
                   QString::fromStdString(step.fresh)});
        Button(*window, 1002)->click();
        QVERIFY(Finished(*window, 60000));
        if (step.outcome == "success") QCOMPARE(window->StatusText(), kPinChanged);
        const std::vector<Fields> records = NewRecords();
        ExpectPair(records, "change-pin", kChangePinAttempt, kChangePinOutcome, step.outcome,
                   step.name);
        QCOMPARE(Field(records[1], "TIRVA_TRIES_LEFT"), step.triesLeft);
        journal.insert(journal.end(), records.begin(), records.end());
    }
    // The journal's records and the file's are the same records.
    const std::vector<Fields> file = audit_world::FileRecords(audit_world::ReadFile(file_));
    QCOMPARE(file.size(), journal.size());
    for (std::size_t i = 0; i < journal.size(); ++i) {
        Fields own = journal[i];
        own.erase("MESSAGE");
        own.erase("MESSAGE_ID");
        own.erase("PRIORITY");
        QCOMPARE(own, file[i]);
    }
}

// The helpdesk unblock through the window: the holder's dialog records its attempt when the
// challenge shows; the helpdesk's dialog, given the challenge, records its answer; the holder's
// outcome follows. All three carry the pairing reference (reckoned here from the challenge
// shown) and the reason each typed; none the challenge or the answer.
void AuditUiE2eTest::theHelpdeskPairSharesTheChallengeRefAndTheReason() {
    QVERIFY(audit_world::WritePolicy("Audit = on\nAuditFile = " + file_ + "\n"));
    const auto window = window_test::OpenExposed("audit_ui_e2e_test", ThisMachine());
    QVERIFY(window);
    const QString reason = QStringLiteral("Заявка 4711");
    ui::ModalHook hook;
    bool shown = false;
    std::vector<Fields> attempt;
    std::vector<Fields> answered;
    QString challenge;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        // The PIN it had: the token is left as found.
        Type(holder->newPinField(), QString::fromStdString(kPin));
        Type(holder->repeatField(), QString::fromStdString(kPin));
        Type(holder->reasonField(), reason);
        holder->requestButton()->click();
        shown = QTest::qWaitFor([&] { return holder->responseField()->isEnabled(); }, 30000);
        if (!shown) return dialog.result();
        challenge = holder->challengeField()->text();
        Shown(challenge);
        attempt = NewRecords();

        // The helpdesk, told the challenge code, answers it in its own dialog.
        CHelpdeskDlg helpdesk(window.get(), &window->organisation());
        helpdesk.show();
        Type(helpdesk.challengeField(), challenge);
        Type(helpdesk.passwordField(), QString::fromStdString(kAdmin));
        Type(helpdesk.reasonField(), reason);
        helpdesk.computeButton()->click();
        const QString answer = helpdesk.responseField()->text();
        Shown(answer);
        answered = NewRecords();
        Type(holder->responseField(), answer);
        holder->confirmButton()->click();
        return dialog.result();
    });
    window->OnRemoteUnblock();
    QVERIFY(Finished(*window, 60000));
    QVERIFY(shown);
    QCOMPARE(window->StatusText(), kUnblockedAndSet);
    QVERIFY(hook.boxes().empty());
    const std::string ref =
        audit_world::ChallengeRef(audit_world::ChallengeHex(challenge.toStdString()));

    QCOMPARE(attempt.size(), std::size_t(1));
    QCOMPARE(answered.size(), std::size_t(1));
    const Fields& r = answered[0];
    QCOMPARE(Field(r, "TIRVA_EVENT"), std::string("outcome"));
    QCOMPARE(Field(r, "TIRVA_ACTION"), std::string("respond"));
    QCOMPARE(Field(r, "TIRVA_PROGRAM"), std::string("window"));
    QCOMPARE(Field(r, "MESSAGE_ID"), std::string(kRespondOutcome));
    QCOMPARE(Field(r, "TIRVA_OUTCOME"), std::string("success"));
    QCOMPARE(Field(r, "TIRVA_CURRENT_KEY_SOURCE"), std::string("password"));
    QCOMPARE(Field(r, "TIRVA_KCV"), std::string("<none>"));
    QVERIFY(Field(r, "TIRVA_OPERATION") != Field(attempt[0], "TIRVA_OPERATION"));

    std::vector<Fields> pair = attempt;
    const std::vector<Fields> outcome = NewRecords();
    pair.insert(pair.end(), outcome.begin(), outcome.end());
    ExpectPair(pair, "unblock-remote", kRemoteAttempt, kRemoteOutcome, "success", "Ok");
    std::vector<Fields> three = pair;
    three.insert(three.begin() + 1, r);
    for (const Fields& record : three) {
        QCOMPARE(Field(record, "TIRVA_CHALLENGE_REF"), ref);
        QCOMPARE(Field(record, "TIRVA_REASON"), reason.toStdString());
    }
    // The same three, in that order, in the file.
    const std::vector<Fields> file = audit_world::FileRecords(audit_world::ReadFile(file_));
    QCOMPARE(file.size(), std::size_t(3));
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(Field(file[i], "TIRVA_OPERATION"), Field(three[i], "TIRVA_OPERATION"));
        QCOMPARE(Field(file[i], "TIRVA_CHALLENGE_REF"), ref);
    }
}

void AuditUiE2eTest::theHelpdeskUnblockDeniedLeavesTheHelpdesksSideOnly_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("holdersEntry");
    QTest::newRow("allowed") << QStringLiteral("allowed") << true;
    QTest::newRow("denied") << QStringLiteral("denied") << false;
}

// HelpdeskUnblock = denied: the helpdesk menu, from its button and from a right click on the
// unblock button, has the helpdesk's entry alone, and the holder's side, asked for anyway,
// is refused with a box and leaves no record; the helpdesk's side answers, recorded.
void AuditUiE2eTest::theHelpdeskUnblockDeniedLeavesTheHelpdesksSideOnly() {
    QFETCH(QString, word);
    QFETCH(bool, holdersEntry);
    QVERIFY(audit_world::WritePolicy("Audit = on\nAuditFile = " + file_ +
                                     "\nHelpdeskUnblock = " + word.toStdString() + "\n"));
    const auto window = window_test::OpenExposed("audit_ui_e2e_test", ThisMachine());
    QVERIFY(window);
    ui::PopupMenuHook menus;
    window->RemoteButton()->click();
    QWidget* unblock = window->GetDlgItem(1004);
    QVERIFY(unblock->isEnabled());
    const QPoint inside(unblock->width() / 2, unblock->height() / 2);
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, unblock->mapToGlobal(inside));
    QApplication::sendEvent(unblock, &click);
    const std::vector<int> expected = holdersEntry
                                          ? std::vector<int>{res::kRemoteUnblock, res::kRespond}
                                          : std::vector<int>{res::kRespond};
    QCOMPARE(Commands(menus), (std::vector<std::vector<int>>{expected, expected}));
    if (holdersEntry) return;

    ui::ModalHook hook;
    window->OnCommand(res::kRemoteUnblock);
    QCOMPARE(hook.dialogs().size(), std::size_t(0));
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QVERIFY(hook.boxes().back().box.text.contains(QStringLiteral("политикой организации")));

    // The helpdesk's side: an answer to a challenge code read to it.
    const QString code = QStringLiteral("1603 EBDF 1C8A 2E72 06");
    Shown(code);
    QString answer;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* helpdesk = qobject_cast<CHelpdeskDlg*>(&dialog);
        if (helpdesk == nullptr) return QDialog::Rejected;
        Type(helpdesk->challengeField(), code);
        Type(helpdesk->passwordField(), QString::fromStdString(kAdmin));
        helpdesk->computeButton()->click();
        answer = helpdesk->responseField()->text();
        return QDialog::Accepted;
    });
    window->OnCommand(res::kRespond);
    QVERIFY(!answer.isEmpty());
    Shown(answer);
    const std::vector<Fields> records = NewRecords();
    QCOMPARE(records.size(), std::size_t(1));
    QCOMPARE(Field(records[0], "TIRVA_ACTION"), std::string("respond"));
    QCOMPARE(Field(records[0], "TIRVA_CHALLENGE_REF"),
             audit_world::ChallengeRef(audit_world::ChallengeHex(code.toStdString())));
    QCOMPARE(Field(records[0], "TIRVA_REASON"), std::string("<none>"));
}

// Audit = required, journald stopped: each action that would send a secret ends in a box that
// says why, before any secret reaches the token. The secrets typed are wrong ones, so that a
// VERIFY or an authentication that did reach it would have cost a try. The file, which takes
// records, holds each attempt closed by its outcome.
void AuditUiE2eTest::requiredWithTheJournalStoppedSendsNoSecret() {
    QVERIFY(audit_world::WritePolicy("Audit = required\nAuditFile = " + file_ + "\n"));
    const auto window = window_test::OpenExposed("audit_ui_e2e_test", ThisMachine());
    QVERIFY(window);
    ui::ModalHook hook;
    const struct {
        int button;
        Typing typing;
        std::string action;
    } cases[] = {
        {1002,
         {QString::fromStdString(kWrongPin), false, QString::fromStdString(kNewPin),
          QString::fromStdString(kNewPin)},
         "change-pin"},
        {1004,
         {QString::fromStdString(kWrongAdmin), true, QString::fromStdString(kNewPin),
          QString::fromStdString(kNewPin)},
         "unblock"},
        {1003,
         {QString::fromStdString(kWrongAdmin), false, QString::fromStdString(kAdmin),
          QString::fromStdString(kAdmin)},
         "change-admin"},
    };
    std::size_t boxes = 0;
    std::size_t lines = 0;
    for (const auto& c : cases) {
        TypeIntoNextDialog(hook, c.typing);
        Button(*window, c.button)->click();
        QVERIFY(Finished(*window, 60000));
        QCOMPARE(hook.boxes().size(), ++boxes);
        const QString said = hook.boxes().back().box.text;
        QVERIFY2(said.startsWith(kNotRecorded), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("журнал systemd")), qPrintable(said));
        QCOMPARE(window->StatusText(), said);
        const std::vector<Fields> file = audit_world::FileRecords(audit_world::ReadFile(file_));
        QCOMPARE(file.size(), lines + 2);
        QCOMPARE(Field(file[lines], "TIRVA_EVENT"), std::string("attempt"));
        QCOMPARE(Field(file[lines], "TIRVA_ACTION"), c.action);
        QCOMPARE(Field(file[lines], "TIRVA_PROGRAM"), std::string("window"));
        QCOMPARE(Field(file[lines + 1], "TIRVA_OPERATION"), Field(file[lines], "TIRVA_OPERATION"));
        QCOMPARE(Field(file[lines + 1], "TIRVA_OUTCOME"), std::string("failure"));
        QCOMPARE(Field(file[lines + 1], "TIRVA_NAME"), std::string("AuditNotRecorded"));
        lines = file.size();
    }

    // The holder's helpdesk unblock: no challenge is shown, a box says why.
    bool challengeShown = false;
    bool ended = false;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        Type(holder->newPinField(), QString::fromStdString(kNewPin));
        Type(holder->repeatField(), QString::fromStdString(kNewPin));
        holder->requestButton()->click();
        ended = QTest::qWaitFor([&] { return !window->OperationRunning(); }, 30000);
        challengeShown = !holder->challengeField()->text().isEmpty();
        if (challengeShown) Shown(holder->challengeField()->text());
        return QDialog::Rejected;
    });
    window->OnRemoteUnblock();
    QVERIFY(Finished(*window, 60000));
    QVERIFY(ended);
    QVERIFY(!challengeShown);
    QCOMPARE(hook.boxes().size(), ++boxes);
    QVERIFY(hook.boxes().back().box.text.startsWith(kNotRecorded));

    QCOMPARE(NewRecords().size(), std::size_t(0));
    QCOMPARE(TriesLeft(Secret::UserPin), sim::kFactoryUserTries);
    QCOMPARE(TriesLeft(Secret::AdminPassword), sim::kFactoryAdminTries);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    AuditUiE2eTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "audit_ui_e2e_test.moc"
