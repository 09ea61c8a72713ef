// The window under the organisation's machine policy and audit record, off-screen on the fake
// PC/SC: each window is given an Organisation of the test's own (its policy text, and a sink
// that keeps or refuses the records), so that nothing depends on this machine's policy.
// Answers are the helpdesk tests' known ones: the challenge 16 03 EB DF 1C 8A 2E 72 under the
// password "0123456789ABCDEF" is answered "1C94 440D 736A D864 6A".
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <algorithm>
#include <limits>
#include <memory>

#include "audit/audit.h"
#include "audit/texts.h"
#include "card/card.h"
#include "fake_pcsc.h"
#include "policy/policy.h"
#include "policy/texts.h"
#include "rules/organisation.h"
#include "ui/credentials/credentials.h"
#include "ui/credentials/secret_edit.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/popup_menu_hook.h"
#include "ui/res/res.h"
#include "window_fixture.h"

namespace {

using fake::Bytes;
using fake::Hex;
using window_test::Finished;
using window_test::Type;

const fake::Step kSelect{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")};
const fake::Step kSerial{Hex("80 FE 06 00 07"), Hex("01 23 45 67 89 AB CD 90 00")};
const fake::Step kChallenge{Hex("00 84 00 00 08"), Hex("16 03 EB DF 1C 8A 2E 72 90 00")};
const fake::Step kAuthenticate{Hex("00 82 00 03 08 1C 94 44 0D 73 6A D8 64"), Hex("90 00")};
const fake::Step kReset{Hex("00 2C 03 01 00"), Hex("90 00")};
// The PIN "4821" changed to "73950", zero-filled to 8 as the token takes them.
const fake::Step kVerifyPin{Hex("00 20 00 01 08 34 38 32 31 00 00 00 00"), Hex("90 00")};
const fake::Step kChangePin{Hex("00 24 01 01 08 37 33 39 35 30 00 00 00"), Hex("90 00")};
const QString kChallengeCode = QStringLiteral("1603 EBDF 1C8A 2E72 06");
const QString kResponseCode = QStringLiteral("1C94 440D 736A D864 6A");
constexpr char kChallengeRef[] = "D41FD43DD7EDFA7E";  // SHA-256 as Python's hashlib has it
const QString kPassword = QStringLiteral("0123456789ABCDEF");
const QString kReasonText = QStringLiteral("Заявка №4711");
const QString kReasonName = QStringLiteral("Причина или номер заявки (необязательно)");
const QString kHolderEntry = QStringLiteral("Разблокировать ПИН через Администратора...");
const QString kHelpdeskEntry = QStringLiteral("Ответить на запрос пользователя (Администратор)...");

// Keeps the records it takes; refuses them all while `refuse` is set, and every one after the
// first `takes`.
struct KeepingSink : audit::Sink {
    struct State {
        std::vector<audit::Record> records;
        bool refuse = false;
        std::size_t takes = std::numeric_limits<std::size_t>::max();
    };
    explicit KeepingSink(std::shared_ptr<State> state) : state(std::move(state)) {}
    bool Write(const audit::Record& record, std::string& problem) override {
        if (state->refuse || state->records.size() >= state->takes) {
            problem = "журнал недоступен";
            return false;
        }
        state->records.push_back(record);
        return true;
    }
    std::shared_ptr<State> state;
};

// The window's organisation under `policyText`, recording to `sink`.
std::unique_ptr<Organisation> OrganisationOf(const char* policyText,
                                             std::shared_ptr<KeepingSink::State> sink) {
    std::vector<std::unique_ptr<audit::Sink>> sinks;
    sinks.push_back(std::make_unique<KeepingSink>(std::move(sink)));
    audit::Environment environment;
    environment.now = [] { return std::chrono::system_clock::time_point(); };
    environment.random = [](std::span<std::uint8_t> out) {
        static std::uint8_t next = 0;
        for (std::uint8_t& b : out) b = ++next;
        return true;
    };
    environment.identity = {"helpdesk-7", "petrova", "1001", true};
    return std::make_unique<Organisation>(
        policy::ParsePolicyFile(policyText, "/etc/tirva/policy.conf"), audit::Program::Window,
        std::move(sinks), nullptr, environment);
}

std::string Field(const audit::Record& record, std::string_view name) {
    for (const audit::Field& f : audit::Fields(record)) {
        if (f.name == name) return f.present ? f.value : "<none>";
    }
    return "<no such field>";
}

// Answers the next credential dialog with the PIN and the new one, as its OK hands them over:
// zero-filled to 8.
void AnswerPins(ui::ModalHook& hook) {
    hook.OnNextDialog([](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        if (pin == nullptr) return 2;
        *pin->CurrentOut = SecretBytes(Hex("34 38 32 31 00 00 00 00"));
        *pin->NewOut = SecretBytes(Hex("37 33 39 35 30 00 00 00"));
        return 1;
    });
}

// A PIN change through the window, its credential dialog answered; true once the window has
// finished it.
bool ChangePin(CUnblockPKCS11Dlg& d, ui::ModalHook& hook) {
    AnswerPins(hook);
    d.OnChangeUserPin();
    return Finished(d);
}

// The status line after a PIN change whose record the journal refused: the result, and beneath
// it `notRecorded` with the journal's reason.
QString ChangedButNotRecorded(const char* notRecorded) {
    return QStringLiteral("ПИН Пользователя успешно изменен.\r") + QString::fromUtf8(notRecorded) +
           QStringLiteral("журнал недоступен.");
}

// Shows the helpdesk's dialog and types the challenge and the password into it; true once it
// was shown.
bool ShowWithChallenge(CHelpdeskDlg& dialog) {
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return false;
    Type(dialog.challengeField(), kChallengeCode);
    Type(dialog.passwordField(), kPassword);
    return true;
}

bool Sent(std::uint8_t instruction) {
    const auto& sent = fake::World().sent;
    return std::any_of(sent.begin(), sent.end(),
                       [&](const Bytes& c) { return c.size() > 1 && c[1] == instruction; });
}

}  // namespace

class AuditWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CUnblockPKCS11Dlg> Open(const char* policyText) {
        return window_test::OpenExposed("audit_window_test", OrganisationOf(policyText, sink_));
    }

    std::unique_ptr<ProfileSandbox> profiles_;
    std::shared_ptr<KeepingSink::State> sink_;

private slots:
    void init();
    void cleanup();

    void helpdeskUnblockDeniedTakesTheHoldersEntryOut();
    void aBrokenPolicyRefusesEverySecretActionWithABox();
    void requiredNotRecordedIsABoxAndNothingSent();
    void onNotRecordedIsSaidOnTheStatusLine();
    void requiredOutcomeNotRecordedLeavesTheResultStanding();
    void theHoldersReasonReachesTheRecord();
    void theHelpdesksReasonReachesTheRecord();
    void requiredNotRecordedShowsNoAnswer();
    void theReasonFieldsHaveNames();
};

void AuditWindowTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    sink_ = std::make_shared<KeepingSink::State>();
    fake::Reset();
    LastStatusWord = 0;
    SharedPcscContext = 0;
}

void AuditWindowTest::cleanup() {
    const fake::Pcsc& w = fake::World();
    QVERIFY2(w.errors.empty(), w.errors.empty() ? "" : w.errors.front().c_str());
    QCOMPARE(w.nextStep, w.script.size());
    QCOMPARE(w.openContexts, 0);
    QCOMPARE(w.openCards, 0);
    QCOMPARE(w.openTransactions, 0);
    profiles_.reset();
}

// HelpdeskUnblock = denied: the helpdesk button's menu, Ctrl+R's and the unblock button's right
// click offer the helpdesk's side alone, which still opens; the holder's, asked for all the
// same, is a box and touches no token.
void AuditWindowTest::helpdeskUnblockDeniedTakesTheHoldersEntryOut() {
    fake::InsertCard();
    auto d = Open("HelpdeskUnblock = denied\n");
    QVERIFY(d);
    ui::PopupMenuHook menus;
    ui::ModalHook hook;

    menus.ChooseNext(res::kRespond);
    d->RemoteButton()->click();
    QCOMPARE(menus.popups().size(), std::size_t(1));
    QCOMPARE(hook.dialogs(), (std::vector<QString>{"CHelpdeskDlg"}));

    QWidget* unblock = d->GetDlgItem(res::kUnblockUserPin);
    QTest::mouseClick(d->windowHandle(), Qt::RightButton, Qt::NoModifier,
                      unblock->geometry().center());
    QCOMPARE(menus.popups().size(), std::size_t(2));

    const QList<QShortcut*> shortcuts = d->findChildren<QShortcut*>();
    QCOMPARE(shortcuts.size(), 1);
    d->activateWindow();
    if (QTest::qWaitForWindowActive(d.get(), 1000)) {
        QTest::keyClick(d->focusWidget(), Qt::Key_R, Qt::ControlModifier);
    } else {
        emit shortcuts.front()->activated();
    }
    QCOMPARE(menus.popups().size(), std::size_t(3));
    for (const auto& popup : menus.popups()) {
        QCOMPARE(popup.items, QStringList{kHelpdeskEntry});
        QCOMPARE(popup.commands, std::vector<int>{res::kRespond});
    }

    d->OnRemoteUnblock();
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(hook.boxes().front().box.text,
             QString::fromUtf8(policy::texts::kHelpdeskUnblockDenied));
    QCOMPARE(hook.dialogs().size(), std::size_t(1));  // the helpdesk's only
    QVERIFY(fake::World().sent.empty());

    // Allowed: the holder's entry is there, first.
    auto allowed = Open("HelpdeskUnblock = allowed\n");
    QVERIFY(allowed);
    allowed->RemoteButton()->click();
    QCOMPARE(menus.popups().back().items, (QStringList{kHolderEntry, kHelpdeskEntry}));
}

// A policy that does not parse: each secret action, the holder's helpdesk unblock and the
// helpdesk's answer are refused with a box naming the file, the line and the key; no secret is
// asked for and the token is not touched.
void AuditWindowTest::aBrokenPolicyRefusesEverySecretActionWithABox() {
    fake::InsertCard();
    auto d = Open("# the organisation's\nAudit = maybe\n");
    QVERIFY(d);
    ui::ModalHook hook;
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"change PIN", [&] { d->OnChangeUserPin(); }},
        {"unblock", [&] { d->OnUnblockUserPin(); }},
        {"change admin", [&] { d->OnChangeAdminPassword(); }},
        {"holder's helpdesk unblock", [&] { d->OnRemoteUnblock(); }},
        {"helpdesk's answer", [&] { d->OnRespond(); }},
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        actions[i].second();
        QVERIFY2(hook.boxes().size() == i + 1, actions[i].first);
        const QString text = hook.boxes().back().box.text;
        QVERIFY2(text.startsWith(QString::fromUtf8(policy::texts::kBroken)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("/etc/tirva/policy.conf, строка 2, ключ Audit")),
                 qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("maybe")), qPrintable(text));
    }
    QVERIFY(hook.dialogs().empty());
    QVERIFY(fake::World().sent.empty());
    QVERIFY(sink_->records.empty());
}

// Required, and the journal refuses the attempt: the PIN typed is never sent (the serial read
// right after SELECT is all), a box says why and the status line keeps it.
void AuditWindowTest::requiredNotRecordedIsABoxAndNothingSent() {
    fake::InsertCard();
    fake::World().script = {kSelect, kSerial};
    auto d = Open("Audit = required\n");
    QVERIFY(d);
    sink_->refuse = true;
    ui::ModalHook hook;
    QVERIFY(ChangePin(*d, hook));
    QVERIFY(!Sent(0x20));
    QCOMPARE(fake::World().sent.size(), std::size_t(2));
    const QString said = QString::fromUtf8(audit::texts::kNotRecordedRequired) +
                         QStringLiteral("журнал недоступен.");
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    QCOMPARE(hook.boxes().front().box.text, said);
    QCOMPARE(d->StatusText(), said);
}

// On, and the journal refuses: the PIN is changed all the same, the status line tells it and,
// beneath, the failure to record; no box.
void AuditWindowTest::onNotRecordedIsSaidOnTheStatusLine() {
    fake::InsertCard();
    fake::World().script = {kSelect, kSerial, kVerifyPin, kChangePin};
    auto d = Open("Audit = on\n");
    QVERIFY(d);
    sink_->refuse = true;
    ui::ModalHook hook;
    QVERIFY(ChangePin(*d, hook));
    QVERIFY(hook.boxes().empty());
    QCOMPARE(d->StatusText(), ChangedButNotRecorded(audit::texts::kNotRecordedOnce));

    // Said once a run: the next operation's result stands alone.
    fake::World().script.insert(fake::World().script.end(),
                                {kSelect, kSerial, kVerifyPin, kChangePin});
    QVERIFY(ChangePin(*d, hook));
    QCOMPARE(d->StatusText(), QStringLiteral("ПИН Пользователя успешно изменен."));
}

// Required, the attempt recorded and the outcome not: the PIN was changed, which the status
// line says, and beneath it the failure to record; no box.
void AuditWindowTest::requiredOutcomeNotRecordedLeavesTheResultStanding() {
    fake::InsertCard();
    fake::World().script = {kSelect, kSerial, kVerifyPin, kChangePin};
    auto d = Open("Audit = required\n");
    QVERIFY(d);
    sink_->takes = 1;
    ui::ModalHook hook;
    QVERIFY(ChangePin(*d, hook));
    QVERIFY(hook.boxes().empty());
    QCOMPARE(d->StatusText(), ChangedButNotRecorded(audit::texts::kOutcomeNotRecorded));
    QCOMPARE(sink_->records.size(), std::size_t(1));
    QCOMPARE(Field(sink_->records[0], "event"), std::string("attempt"));
}

// The reason typed in the holder's dialog is in the helpdesk unblock's attempt and outcome,
// beside the challenge's reference and the serial.
void AuditWindowTest::theHoldersReasonReachesTheRecord() {
    fake::InsertCard();
    fake::World().script = {kSelect, kSerial, kChallenge, kAuthenticate, kReset};
    auto d = Open("Audit = on\n");
    QVERIFY(d);
    ui::ModalHook hook;
    bool challengeShown = false;
    hook.OnNextDialog([&](QDialog& dialog) -> int {
        auto* holder = qobject_cast<CRemoteUnblockDlg*>(&dialog);
        if (holder == nullptr) return QDialog::Rejected;
        Type(holder->reasonField(), QStringLiteral("  ") + kReasonText + QStringLiteral(" "));
        holder->requestButton()->click();
        challengeShown =
            QTest::qWaitFor([&] { return holder->responseField()->isEnabled(); }, 20000);
        Type(holder->responseField(), kResponseCode);
        holder->confirmButton()->click();
        return dialog.result();
    });
    d->OnRemoteUnblock();
    QVERIFY(Finished(*d));
    QVERIFY(challengeShown);
    QCOMPARE(d->StatusText(), QStringLiteral("ПИН Пользователя успешно разблокирован"));
    QCOMPARE(sink_->records.size(), std::size_t(2));
    for (const audit::Record& r : sink_->records) {
        QCOMPARE(Field(r, "action"), std::string("unblock-remote"));
        QCOMPARE(Field(r, "program"), std::string("window"));
        QCOMPARE(Field(r, "reason"), kReasonText.toStdString());  // trimmed
        QCOMPARE(Field(r, "challengeRef"), std::string(kChallengeRef));
        QCOMPARE(Field(r, "serial"), std::string("0123456789ABCD"));
        QCOMPARE(Field(r, "reader"), std::string("Reader 0"));
    }
    QCOMPARE(Field(sink_->records[1], "outcome"), std::string("success"));
}

// The reason typed in the helpdesk's dialog is in the answer's record, which names no serial
// (the dialog asks for none) and no check value (a password's), and carries the challenge's
// reference, never the challenge or the answer.
void AuditWindowTest::theHelpdesksReasonReachesTheRecord() {
    auto organisation = OrganisationOf("Audit = on\n", sink_);
    ui::ModalHook hook;
    CHelpdeskDlg dialog(nullptr, organisation.get());
    QVERIFY(ShowWithChallenge(dialog));
    Type(dialog.reasonField(), kReasonText);
    dialog.computeButton()->click();
    QCOMPARE(dialog.responseField()->text(), kResponseCode);
    QVERIFY(hook.boxes().empty());
    QCOMPARE(sink_->records.size(), std::size_t(1));
    const audit::Record& r = sink_->records.front();
    QCOMPARE(Field(r, "event"), std::string("outcome"));
    QCOMPARE(Field(r, "action"), std::string("respond"));
    QCOMPARE(Field(r, "program"), std::string("window"));
    QCOMPARE(Field(r, "outcome"), std::string("success"));
    QCOMPARE(Field(r, "currentKeySource"), std::string("password"));
    QCOMPARE(Field(r, "reason"), kReasonText.toStdString());
    QCOMPARE(Field(r, "challengeRef"), std::string(kChallengeRef));
    QCOMPARE(Field(r, "serial"), std::string("<none>"));
    QCOMPARE(Field(r, "kcv"), std::string("<none>"));
    const QString json = QString::fromStdString(audit::RecordJson(r));
    for (const QString& secret : {QStringLiteral("1603EBDF1C8A2E72"), QStringLiteral("1C94440D"),
                                  kChallengeCode, kResponseCode, kPassword}) {
        QVERIFY2(!json.contains(secret, Qt::CaseInsensitive), qPrintable(json));
    }

    // An empty reason is none.
    dialog.reasonField()->clear();
    Type(dialog.passwordField(), kPassword);
    dialog.computeButton()->click();
    QCOMPARE(sink_->records.size(), std::size_t(2));
    QCOMPARE(Field(sink_->records.back(), "reason"), std::string("<none>"));
}

// Required, and the journal refuses: no answer is shown, a box says the record was not made;
// the password is gone from the field all the same.
void AuditWindowTest::requiredNotRecordedShowsNoAnswer() {
    auto organisation = OrganisationOf("Audit = required\n", sink_);
    sink_->refuse = true;
    ui::ModalHook hook;
    CHelpdeskDlg dialog(nullptr, organisation.get());
    QVERIFY(ShowWithChallenge(dialog));
    dialog.computeButton()->click();
    QCOMPARE(dialog.responseField()->text(), QString());
    QVERIFY(!dialog.copyButton()->isEnabled());
    QCOMPARE(dialog.passwordField()->length(), 0);
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    // What was withheld, then why.
    QCOMPARE(hook.boxes().front().box.text,
             QString::fromUtf8(audit::texts::kAnswerWithheld) + u'\n' +
                 QString::fromUtf8(audit::texts::kOutcomeNotRecorded) +
                 QStringLiteral("журнал недоступен."));
    QVERIFY(sink_->records.empty());
}

// Both helpdesk dialogs' reason fields have a name for screen readers.
void AuditWindowTest::theReasonFieldsHaveNames() {
    CRemoteUnblockDlg holder(std::make_shared<DialogResponseSource>(),
                             [](SecretBytes&, std::optional<audit::Reason>) {});
    CHelpdeskDlg helpdesk;
    for (QLineEdit* field : {holder.reasonField(), helpdesk.reasonField()}) {
        QVERIFY(field != nullptr);
        QCOMPARE(window_test::AccessibleName(field), kReasonName);
        QCOMPARE(field->maxLength(), int(audit::kReasonMaxLength));
        QVERIFY(field->focusPolicy() != Qt::NoFocus);
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    AuditWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "audit_window_test.moc"
