// The helpdesk dialog's key sources, off-screen: the master key in SoftHSM2 (its known answer,
// computed with OpenSSL's command line outside this code), a typed master secret with the
// serial and its check value (the answer as Python's hashlib and OpenSSL compute it), their
// refusals, the HSM's URI and module remembered in the profile, and every field named for a
// screen reader.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "keys/hsm.h"
#include "profile_sandbox.h"
#include "softhsm_world.h"
#include "ui/common/common.h"
#include "ui/credentials/secret_edit.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/helpdesk/key_source_box.h"
#include "window_fixture.h"

namespace {

using window_test::Type;

// Both expected answers belong to this challenge together with the serial 01 23 45 67 89 AB CD. A
// change to either input means computing kHsmResponse and kMasterResponse anew with an independent
// tool, not copying what the dialog shows.
const QString kChallenge = QStringLiteral("1603 EBDF 1C8A 2E72 06");
const QString kHsmResponse = QStringLiteral("1C1D F000 DB71 7C5B 72");
// "Пример мастер-секрета 2026" for the serial 01 23 45 67 89 AB CD.
const QString kMasterResponse = QStringLiteral("1DF2 7732 D082 2B01 91");
// Only the test of remembered fields hands this to its dialogs; the other tests construct
// CHelpdeskDlg without it.
const ProfileLocation kProfile{QStringLiteral("Tirva test"), QStringLiteral("helpdesk-hsm-test")};

}  // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase. The tests
// share world_ and sandbox_, but each builds its own dialog and ModalHook, so typed fields and
// caught message boxes don't carry over.
class HelpdeskHsmTest : public QObject {
    Q_OBJECT
private slots:
    // A failed check here makes Qt Test skip all the test functions, so a missing or broken
    // SoftHSM setup is reported once, with its own error text.
    void initTestCase() {
        world_ = std::make_unique<SoftHsmWorld>(SoftHsmWorld::DefaultKeys());
        QVERIFY2(world_->ok(), world_->error().c_str());
        QVERIFY(sandbox_.isValid());
    }
    void cleanupTestCase() { world_.reset(); }

    void theHsmAnswersAndItsPlaceIsRemembered();
    void aTypedMasterAnswersWithItsSerialAndCheckValue_data();
    void aTypedMasterAnswersWithItsSerialAndCheckValue();
    void theHsmsFailureIsSaidInItsOwnWords();
    void onlyTheChosenSourcesFieldsShowAndEachIsNamed();

private:
    // Held by pointer so that it is built in initTestCase, where a failure can be reported, and
    // released in cleanupTestCase.
    std::unique_ptr<SoftHsmWorld> world_;
    // Constructed with the test object, so it is in place before the first dialog exists and
    // outlives them all.
    ProfileSandbox sandbox_;
};

// Runs the same flow against two key objects that must give the same answer, then opens a third
// dialog on the same profile to see what was kept.
void HelpdeskHsmTest::theHsmAnswersAndItsPlaceIsRemembered() {
    for (const char* object : {"tirva-master", "tirva-master-enc"}) {
        // A fresh hook for each pass, so boxes() holds only what this dialog raised.
        ui::ModalHook hook;
        CHelpdeskDlg dialog(nullptr, nullptr, kProfile);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        KeySourceBox* box = dialog.keySource();
        // The source is chosen before the PIN is typed, because switching sources wipes a typed
        // secret.
        box->setChoice(KeySourceBox::Choice::Hsm);
        Type(dialog.challengeField(), kChallenge);
        box->serialField()->setText(QStringLiteral("01 23 45 67 89 AB CD"));
        box->uriField()->setText(QString::fromStdString(SoftHsmWorld::Uri(object)));
        box->moduleField()->setText(QString::fromStdString(SoftHsmWorld::Module()));
        Type(box->hsmPinField(), QString::fromLatin1(SoftHsmWorld::kPin));
        dialog.computeButton()->click();
        // The inner check keeps front() from being called on an empty list if the message is
        // evaluated when the test passes.
        QVERIFY2(hook.boxes().empty(),
                 hook.boxes().empty() ? "" : qPrintable(hook.boxes().front().box.text));
        QCOMPARE(dialog.responseField()->text(), kHsmResponse);
        QVERIFY(dialog.copyButton()->isEnabled());
        // The PIN must be gone from the field once the answer is shown.
        QCOMPARE(box->hsmPinField()->length(), 0);
    }
    // A new dialog finds the URI and module where the last answer left them.
    CHelpdeskDlg again(nullptr, nullptr, kProfile);
    // The loop's second pass used tirva-master-enc, so that URI must have replaced the first one.
    QCOMPARE(again.keySource()->uriField()->text(),
             QString::fromStdString(SoftHsmWorld::Uri("tirva-master-enc")));
    QCOMPARE(again.keySource()->moduleField()->text(),
             QString::fromStdString(SoftHsmWorld::Module()));
    QVERIFY(sandbox_.Persisted(kProfile.organisation, kProfile.application));
}

// An empty response column means a refusal, and an empty box column means no message is expected.
// Each row has exactly one of the two filled.
void HelpdeskHsmTest::aTypedMasterAnswersWithItsSerialAndCheckValue_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("master");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("response");
    QTest::addColumn<QString>("box");
    const QString master = QStringLiteral("Пример мастер-секрета 2026");
    QTest::newRow("as recorded") << "01 23 45 67 89 AB CD" << master << "4ca5b8" << kMasterResponse
                                 << "";
    // This master has 29 characters, enough for the length rule, but 4CA5B8 is the check value of
    // the first row's master, so the mismatch is what gets reported.
    QTest::newRow("another master")
        << "0123456789ABCD" << QStringLiteral("Другой мастер-секрет, длинный") << "4CA5B8"
        << ""
        << "Контрольное значение этого мастер-секрета другое: он введён с ошибкой или это "
           "другой мастер-секрет.";
    QTest::newRow("no check value")
        << "0123456789ABCD" << master << ""
        << ""
        << "Контрольное значение мастер-секрета — 6 шестнадцатеричных цифр из учёта "
           "организации.";
    // Twelve digits where fourteen are needed; the master and its check value are the right ones.
    QTest::newRow("a serial too short")
        << "0123456789AB" << master << "4CA5B8"
        << ""
        << "Серийный номер токена — 14 шестнадцатеричных цифр, как его прочитал пользователь.";
    // Eight characters, half the minimum of 16. The expected message is the one about length, not
    // the one about the check value.
    QTest::newRow("a master too short")
        << "0123456789ABCD" << QStringLiteral("короткий") << "4CA5B8"
        << ""
        << "Мастер-секрет — не короче 16 символов, без "
           "управляющих символов.";
}

void HelpdeskHsmTest::aTypedMasterAnswersWithItsSerialAndCheckValue() {
    QFETCH(QString, serial);
    QFETCH(QString, master);
    QFETCH(QString, check);
    QFETCH(QString, response);
    QFETCH(QString, box);
    ui::ModalHook hook;
    CHelpdeskDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    KeySourceBox* source = dialog.keySource();
    source->setChoice(KeySourceBox::Choice::Master);
    Type(dialog.challengeField(), kChallenge);
    source->serialField()->setText(serial);
    source->masterCheckField()->setText(check);
    Type(source->masterField(), master);
    // Proves that every typed character reached the field, Cyrillic included: 26 for the first
    // row's master. Without this, a lost keystroke would look like a wrong check value.
    QCOMPARE(source->masterField()->length(), master.size());
    dialog.computeButton()->click();
    QCOMPARE(dialog.responseField()->text(), response);
    if (box.isEmpty()) {
        QVERIFY(hook.boxes().empty());
    } else {
        // The count is compared first, since a failed QCOMPARE returns from the function and so
        // front() is reached only when a box exists.
        QCOMPARE(hook.boxes().size(), std::size_t(1));
        QCOMPARE(hook.boxes().front().box.text, box);
    }
}

// Each case breaks one thing, the PIN, the key's attributes or the object's name, and expects the
// message for that step.
void HelpdeskHsmTest::theHsmsFailureIsSaidInItsOwnWords() {
    struct Case {
        std::string uri;
        const char* pin;
        HsmStep step;
    } cases[] = {
        {SoftHsmWorld::Uri("tirva-master"), "wrong-pin", HsmStep::Pin},
        {SoftHsmWorld::Uri("tirva-master-extractable"), SoftHsmWorld::kPin, HsmStep::Attribute},
        {SoftHsmWorld::Uri("no-such-key"), SoftHsmWorld::kPin, HsmStep::Object},
    };
    for (const Case& c : cases) {
        ui::ModalHook hook;
        CHelpdeskDlg dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        KeySourceBox* box = dialog.keySource();
        box->setChoice(KeySourceBox::Choice::Hsm);
        Type(dialog.challengeField(), kChallenge);
        box->serialField()->setText(QStringLiteral("0123456789ABCD"));
        box->uriField()->setText(QString::fromStdString(c.uri));
        box->moduleField()->setText(QString::fromStdString(SoftHsmWorld::Module()));
        Type(box->hsmPinField(), QString::fromLatin1(c.pin));
        dialog.computeButton()->click();
        QCOMPARE(dialog.responseField()->text(), QString());
        QCOMPARE(hook.boxes().size(), std::size_t(1));
        // The expected wording comes from a failure with only its step set, cut before the first
        // "(" and trimmed: "Text (detail)" would become "Text". Comparing just the start leaves
        // room for details that differ from run to run.
        HsmFailure failure;
        failure.step = c.step;
        QVERIFY2(hook.boxes().front().box.text.startsWith(
                     QString::fromStdString(HsmFailureText(failure)).section(u'(', 0, 0).trimmed()),
                 qPrintable(hook.boxes().front().box.text));
        // The message must not repeat the PIN that was typed, and the field is emptied after a
        // failure as well as after an answer.
        QVERIFY(!hook.boxes().front().box.text.contains(QString::fromLatin1(c.pin)));
        QCOMPARE(box->hsmPinField()->length(), 0);
    }
}

// The dialog is shown first because isVisible() is false for every child of a window that isn't
// shown.
void HelpdeskHsmTest::onlyTheChosenSourcesFieldsShowAndEachIsNamed() {
    CHelpdeskDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    KeySourceBox* box = dialog.keySource();
    struct Case {
        KeySourceBox::Choice choice;
        // Borrowed pointers: the widgets belong to the dialog, which outlives the table.
        std::vector<QWidget*> shown;
        std::vector<QWidget*> hidden;
    } cases[] = {
        {KeySourceBox::Choice::Password,
         {box->passwordField()},
         {box->serialField(), box->masterField(), box->uriField(), box->hsmPinField()}},
        {KeySourceBox::Choice::Master,
         {box->serialField(), box->masterField(), box->masterCheckField()},
         {box->passwordField(), box->uriField(), box->moduleField(), box->hsmPinField()}},
        {KeySourceBox::Choice::Hsm,
         {box->serialField(), box->uriField(), box->moduleField(), box->hsmPinField()},
         {box->passwordField(), box->masterField(), box->masterCheckField()}},
    };
    for (const Case& c : cases) {
        box->setChoice(c.choice);
        for (QWidget* w : c.shown) QVERIFY2(w->isVisible(), qPrintable(w->accessibleName()));
        for (QWidget* w : c.hidden) QVERIFY2(!w->isVisible(), qPrintable(w->accessibleName()));
        int named = 0;
        for (QWidget* w : dialog.findChildren<QWidget*>()) {
            // Looks only at widgets that are visible and can take focus, the ones a keyboard user
            // can land on; plain labels are passed over.
            if (w->focusPolicy() == Qt::NoFocus || !w->isVisible()) continue;
            // The class name is printed because a widget that fails here has no name to show.
            QVERIFY2(!window_test::AccessibleName(w).isEmpty(), w->metaObject()->className());
            ++named;
        }
        // Keeps the loop from passing without having checked anything, for instance if the filter
        // skipped every widget.
        QVERIFY(named >= 6);
    }
    // Switching the source wipes a secret typed for the one before.
    box->setChoice(KeySourceBox::Choice::Hsm);
    Type(box->hsmPinField(), QStringLiteral("1234"));
    box->setChoice(KeySourceBox::Choice::Password);
    QCOMPARE(box->hsmPinField()->length(), 0);
}

// The QApplication must exist before the tests create widgets. qExec returns the number of failed
// tests, so the exit code is zero only when all pass.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    HelpdeskHsmTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "helpdesk_hsm_test.moc"
