// The credential dialog, off-screen, in its three modes; the password strength check.
#include "ui/credentials/credentials.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ui/credentials/secret_edit.h"
#include "window_fixture.h"

namespace {

using window_test::IdOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kChangePin = PIN_CHANGE;
constexpr std::uint32_t kUnblock = PIN_UNBLOCK;
constexpr std::uint32_t kChangeAdmin = PIN_CHANGE | PIN_ADMIN;

// The braces do not make a list of two elements: pointers cannot become bytes, so the vector's
// constructor for a range is chosen. An empty secret gives an empty vector.
Bytes BytesOf(const SecretBytes& s) { return {s.data(), s.data() + s.size()}; }
Bytes Latin(const char* text) { return Bytes(text, text + std::strlen(text)); }
// Right only for texts of at most 8 characters, since resize() also cuts; the 16-character
// administrator passwords are therefore compared with Latin(). "12" becomes '1', '2' and six zero
// bytes.
Bytes Padded(const char* text) {
    Bytes b = Latin(text);
    b.resize(8, 0);
    return b;
}

// Gives null if the control is not a SecretEdit. The tests use the result unchecked, so the id has
// to be 1006, 1007 or 1008.
SecretEdit* Field(const QDialog& d, int id) {
    return qobject_cast<SecretEdit*>(ui::FindControl(&d, id));
}
// What a field holds: the Windows-1251 bytes of what was typed.
Bytes Held(const QDialog& d, int id) { return BytesOf(Field(d, id)->secret()); }
// The Windows-1251 bytes of an ASCII text, which are its own (the rows type only ASCII).
Bytes Ascii(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return Bytes(bytes.begin(), bytes.end());
}

// Why a paste was refused, as the box says it.
const QString kControlRefused = QStringLiteral(
    "ПИН и пароль не могут содержать управляющие символы (перевод строки, табуляцию и "
    "подобные)! Допустимы буквы, цифры и знаки препинания.");
const QString kNotWindows1251Refused = QStringLiteral(
    "ПИН и пароль могут содержать только символы кодировки Windows-1251: латинские и "
    "русские буквы, цифры и знаки препинания!");

// A dialog as an action runs it: mode set, two empty strings of the caller's.
struct Run {
    // The mode and both output pointers are in place before show(), so the tests find the dialog
    // already laid out for its mode. The dialog holds pointers to current and fresh, which is why
    // a Run must stay where it was built.
    explicit Run(std::uint32_t mode) : dialog(std::make_unique<CGetUserPIN>()) {
        dialog->Mode = mode;
        dialog->CurrentOut = &current;
        dialog->NewOut = &fresh;
        dialog->show();
    }
    void Type(int id, const QString& text) { window_test::Type(Field(*dialog, id), text); }
    // Inside this method current and fresh are the parameters, the texts to type, not the members
    // of the same names. For an unblock with its box not ticked the tests pass empty texts,
    // because the two fields for the new PIN are disabled.
    void Fill(const QString& current, const QString& fresh, const QString& repeat) {
        Type(1006, current);
        Type(1007, fresh);
        Type(1008, repeat);
    }
    void Confirm() { qobject_cast<QPushButton*>(ui::FindControl(dialog.get(), 1009))->click(); }
    // Clicks rather than sets, so a second call takes the tick away again, as
    // tickingTheBoxEnablesAndUntickingEmpties uses it.
    void Tick() { qobject_cast<QCheckBox*>(ui::FindControl(dialog.get(), 1017))->click(); }
    // Both halves are needed: a dialog that was cancelled is hidden too, with Rejected as its
    // result.
    bool Accepted() const { return !dialog->isVisible() && dialog->result() == QDialog::Accepted; }

    // Declared before the dialog, so the two strings are destroyed after it and its pointers to
    // them stay good as long as it exists.
    SecretBytes current;
    SecretBytes fresh;
    std::unique_ptr<CGetUserPIN> dialog;
};

}  // namespace

// The dialog tests work through a Run as a user would: type, tick, confirm or cancel. They then
// compare what reached the caller's two strings, what the dialog still holds and what ModalHook
// recorded. A test that expects a message box creates its ModalHook before the step that opens it,
// so the box is answered in code. The later groups drive SecretEdit and the strength and padding
// functions without the dialog.
class CredentialsTest : public QObject {
    Q_OBJECT

private slots:
    void layouts_data();
    void layouts();
    void validation_data();
    void validation();
    void handsOverPaddedPins();
    void handsOverAnUnblocksNewPinAsTyped_data();
    void handsOverAnUnblocksNewPinAsTyped();
    void wipesItsOwnCopiesAfterOk();
    void tickingTheBoxEnablesAndUntickingEmpties();
    void limits_data();
    void limits();
    void cyrillicArrivesAsWindows1251();
    void refusesCharactersWindows1251Lacks();
    void cancelHandsOverNothing_data();
    void cancelHandsOverNothing();
    void enterConfirms();
    void strengthCheckWhenAsked();

    void secretFieldEditing_data();
    void secretFieldEditing();
    void secretFieldPaste_data();
    void secretFieldPaste();
    void secretFieldCopiesNothing();
    void secretFieldForAScreenReader();

    void weakness_data();
    void weakness();
    void keyboardRows();
    void strengthQuestion_data();
    void strengthQuestion();
    void wipeAndPad();
};

// ---- Layouts ------------------------------------------------------------------------------

void CredentialsTest::layouts_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("labels");  // 1016, 1011, 1012
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<int>>("limits");  // 1006, 1007, 1008
    QTest::addColumn<bool>("checkBoxShown");
    QTest::addColumn<bool>("newFieldsEnabled");

    QTest::newRow("change user PIN")
        << int(kChangePin) << "Смена ПИН пользователя"
        << QStringList{"Текущий ПИН пользователя:", "Новый ПИН:", "Повторите новый ПИН:"}
        << "Изменить" << QList<int>{8, 8, 8} << false << true;
    // The caption ends in a blank, and windowTitle() is compared with it exactly. In this mode the
    // first field takes an administrator password of 16 characters, while the new PIN is limited
    // to 8.
    QTest::newRow("unblock") << int(kUnblock) << "Разблокирование ПИН пользователя "
                             << QStringList{"Текущий пароль администратора:",
                                            "Новый ПИН пользователя:", "Повторите новый ПИН:"}
                             << "Разблокировать" << QList<int>{16, 8, 8} << true << false;
    QTest::newRow("change administrator password")
        << int(kChangeAdmin) << "Смена пароля администратора"
        << QStringList{"Текущий пароль администратора:", "Новый пароль:", "Повторите новый пароль:"}
        << "Изменить" << QList<int>{16, 16, 16} << false << true;
}

void CredentialsTest::layouts() {
    QFETCH(int, mode);
    QFETCH(QString, caption);
    QFETCH(QStringList, labels);
    QFETCH(QString, button);
    QFETCH(QList<int>, limits);
    QFETCH(bool, checkBoxShown);
    QFETCH(bool, newFieldsEnabled);

    Run run(mode);
    const CGetUserPIN& d = *run.dialog;
    QCOMPARE(d.windowTitle(), caption);
    QCOMPARE(ui::ControlText(ui::FindControl(&d, 1016)), labels[0]);
    QCOMPARE(ui::ControlText(ui::FindControl(&d, 1011)), labels[1]);
    QCOMPARE(ui::ControlText(ui::FindControl(&d, 1012)), labels[2]);
    QCOMPARE(ui::ControlText(ui::FindControl(&d, 1009)), button);
    QCOMPARE(ui::ControlText(ui::FindControl(&d, 1010)), QStringLiteral("Отмена"));
    QCOMPARE((QList<int>{Field(d, 1006)->maxLength(), Field(d, 1007)->maxLength(),
                         Field(d, 1008)->maxLength()}),
             limits);
    auto* box = qobject_cast<QCheckBox*>(ui::FindControl(&d, 1017));
    QCOMPARE(box->isVisible(), checkBoxShown);
    QVERIFY(!box->isChecked());
    QCOMPARE(box->text(), QStringLiteral("Установить:"));
    // The two fields for the new value and their labels change together: in an unblock they stay
    // disabled until the box is ticked.
    for (int id : {1011, 1007, 1012, 1008}) {
        QCOMPARE(ui::FindControl(&d, id)->isEnabled(), newFieldsEnabled);
    }
    QVERIFY(ui::FindControl(&d, 1016)->isEnabled());
    QVERIFY(Field(d, 1006)->isEnabled());
    for (int id : {1006, 1007, 1008}) {
        // A password field to anyone who asks, empty.
        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(Field(d, id));
        QVERIFY(field != nullptr);
        QCOMPARE(field->role(), QAccessible::EditableText);
        QVERIFY(field->state().passwordEdit);
        QVERIFY(Field(d, id)->isEmpty());
    }
    QCOMPARE(IdOf(d.focusWidget()), 1006);
    QVERIFY(qobject_cast<QPushButton*>(ui::FindControl(&d, 1009))->isDefault());
}

// ---- Validation ---------------------------------------------------------------------------

void CredentialsTest::validation_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<QStringList>("typed");  // current, new, repeat
    QTest::addColumn<QString>("message");    // empty: accepted
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("focus");

    const QString error = QStringLiteral("Ошибка");
    const QString warning = QStringLiteral("Внимание");
    const int errorIcon = int(ui::BoxIcon::Error);
    const int warningIcon = int(ui::BoxIcon::Warning);
    const QString newPinShort =
        QStringLiteral("Новый ПИН Пользователя должен быть не менее 4 символов!");
    const QString pinMismatch =
        QStringLiteral("Новый ПИН не совпадает в двух строках! Повторите ввод.");
    const QString currentPin =
        QStringLiteral("Необходимо ввести текущий ПИН Пользователя! Длина от 4 до 8 символов!");
    const QString adminNew =
        QStringLiteral("Новый пароль Администратора должен быть длиной 16 символов!");
    const QString adminMismatch =
        QStringLiteral("Новый пароль не совпадает в двух строках! Повторите ввод.");
    const QString adminCurrent =
        QStringLiteral("Необходимо ввести пароль Администратора! Длина 16 символов!");
    // Both are exactly 16 characters long and differ, so left(15) misses the length by one, and
    // using one for the other breaks only the repetition.
    const QString a16 = QStringLiteral("Abcdefgh12345678");
    const QString b16 = QStringLiteral("Zyxwvuts87654321");

    // Changing the user PIN: the new PIN is tested before the current one.
    QTest::newRow("PIN: all empty") << int(kChangePin) << false << QStringList{"", "", ""}
                                    << newPinShort << warning << warningIcon << 1007;
    QTest::newRow("PIN: new of 3") << int(kChangePin) << false << QStringList{"1234", "567", "567"}
                                   << newPinShort << warning << warningIcon << 1007;
    QTest::newRow("PIN: repetition differs")
        << int(kChangePin) << false << QStringList{"1234", "5678", "5679"} << pinMismatch << error
        << errorIcon << 1007;
    QTest::newRow("PIN: repetition differs in case")
        << int(kChangePin) << false << QStringList{"1234", "abcd", "abcD"} << pinMismatch << error
        << errorIcon << 1007;
    QTest::newRow("PIN: current of 3")
        << int(kChangePin) << false << QStringList{"123", "5678", "5678"} << currentPin << warning
        << warningIcon << 1006;
    QTest::newRow("PIN: current empty")
        << int(kChangePin) << false << QStringList{"", "5678", "5678"} << currentPin << warning
        << warningIcon << 1006;
    QTest::newRow("PIN: 4 and 8") << int(kChangePin) << false
                                  << QStringList{"1234", "87654321", "87654321"} << QString()
                                  << QString() << 0 << 0;

    // Changing the administrator password.
    QTest::newRow("admin: new of 15")
        << int(kChangeAdmin) << false << QStringList{a16, b16.left(15), b16.left(15)} << adminNew
        << error << errorIcon << 1007;
    QTest::newRow("admin: repetition differs")
        << int(kChangeAdmin) << false << QStringList{a16, b16, a16} << adminMismatch << error
        << errorIcon << 1007;
    QTest::newRow("admin: current of 15")
        << int(kChangeAdmin) << false << QStringList{a16.left(15), b16, b16} << adminCurrent
        << warning << warningIcon << 1006;
    QTest::newRow("admin: all right") << int(kChangeAdmin) << false << QStringList{a16, b16, b16}
                                      << QString() << QString() << 0 << 0;

    // Unblocking: no length rule for the new PIN, only the repetition.
    QTest::newRow("unblock: password of 15")
        << int(kUnblock) << false << QStringList{a16.left(15), "", ""} << adminCurrent << warning
        << warningIcon << 1006;
    // The box has to be ticked first, as the fields for the new PIN are disabled until then. "12"
    // and "13" are both short, yet the message is about the repetition.
    QTest::newRow("unblock: new PIN repeated wrong")
        << int(kUnblock) << true << QStringList{a16, "12", "13"} << pinMismatch << error
        << errorIcon << 1007;
    QTest::newRow("unblock: no new PIN")
        << int(kUnblock) << false << QStringList{a16, "", ""} << QString() << QString() << 0 << 0;
    QTest::newRow("unblock: new PIN of 2") << int(kUnblock) << true << QStringList{a16, "12", "12"}
                                           << QString() << QString() << 0 << 0;
}

void CredentialsTest::validation() {
    QFETCH(int, mode);
    QFETCH(bool, tick);
    QFETCH(QStringList, typed);
    QFETCH(QString, message);
    QFETCH(QString, caption);
    QFETCH(int, icon);
    QFETCH(int, focus);

    // The hook has to exist before Confirm(): a refused entry opens a box inside the click, and
    // with nothing queued the hook closes it, so that click() returns.
    ui::ModalHook hook;
    Run run(mode);
    if (tick) run.Tick();
    run.Fill(typed[0], typed[1], typed[2]);
    run.Confirm();
    if (message.isEmpty()) {
        QVERIFY(run.Accepted());
        QVERIFY(hook.boxes().empty());
        return;
    }
    QVERIFY(!run.Accepted());
    QVERIFY(run.dialog->isVisible());
    // Exactly one box: the first rule broken ends the check. For "PIN: all empty", where the
    // current PIN is missing too, just the message about the new PIN appears.
    QCOMPARE(hook.boxes().size(), size_t{1});
    const auto& shown = hook.boxes().front();
    QCOMPARE(shown.box.text, message);
    QCOMPARE(shown.box.caption, caption);
    QCOMPARE(int(shown.box.icon), icon);
    QCOMPARE(int(shown.box.buttons), int(ui::BoxButtons::Ok));
    // In these rows the errors ask to come to the foreground and the warnings do not.
    QCOMPARE(shown.box.foreground, icon == int(ui::BoxIcon::Error));
    QCOMPARE(shown.owner.data(), static_cast<QWidget*>(run.dialog.get()));
    // The focus is on the field to be typed again: 1006 for the current value, 1007 for a new one
    // that is too short or not repeated alike.
    QCOMPARE(IdOf(run.dialog->focusWidget()), focus);
    // The fields keep what was typed, and the caller's strings stay untouched.
    QCOMPARE(Held(*run.dialog, 1006), Ascii(typed[0]));
    QCOMPARE(Held(*run.dialog, 1007), Ascii(typed[1]));
    QVERIFY(run.current.empty());
    QVERIFY(run.fresh.empty());
}

void CredentialsTest::handsOverPaddedPins() {
    // A change hands over 8 bytes for a short PIN: "1234" arrives as its 4 characters and 4 zero
    // bytes.
    Run short4(kChangePin);
    short4.Fill("1234", "9876", "9876");
    short4.Confirm();
    QVERIFY(short4.Accepted());
    QCOMPARE(BytesOf(short4.current), Padded("1234"));
    QCOMPARE(BytesOf(short4.fresh), Padded("9876"));

    Run full8(kChangePin);
    full8.Fill("12345678", "abcdefgh", "abcdefgh");
    full8.Confirm();
    QCOMPARE(BytesOf(full8.current), Latin("12345678"));
    QCOMPARE(BytesOf(full8.fresh), Latin("abcdefgh"));

    Run admin(kChangeAdmin);
    admin.Fill("Abcdefgh12345678", "Zyxwvuts87654321", "Zyxwvuts87654321");
    admin.Confirm();
    QCOMPARE(BytesOf(admin.current), Latin("Abcdefgh12345678"));
    QCOMPARE(BytesOf(admin.fresh), Latin("Zyxwvuts87654321"));
}

void CredentialsTest::handsOverAnUnblocksNewPinAsTyped_data() {
    QTest::addColumn<bool>("tick");
    QTest::addColumn<QString>("pin");
    QTest::newRow("box not ticked") << false << QString();
    QTest::newRow("box ticked, fields empty") << true << QString();
    QTest::newRow("two characters") << true << "12";
    QTest::newRow("five characters") << true << "54321";
    QTest::newRow("eight characters") << true << "12345678";
}

// An unblock hands the new PIN over at the length typed, where a change of PIN would extend it to
// 8 bytes: "12" arrives as 2 bytes. With the box not ticked, or ticked and the fields left empty,
// fresh is empty.
void CredentialsTest::handsOverAnUnblocksNewPinAsTyped() {
    QFETCH(bool, tick);
    QFETCH(QString, pin);
    Run run(kUnblock);
    if (tick) run.Tick();
    run.Fill("Abcdefgh12345678", pin, pin);
    run.Confirm();
    QVERIFY(run.Accepted());
    QCOMPARE(BytesOf(run.current), Latin("Abcdefgh12345678"));
    // For a null QString, toLatin1().constData() still points to a terminating zero, so Latin()
    // gives an empty vector.
    QCOMPARE(BytesOf(run.fresh), Latin(pin.toLatin1().constData()));
}

void CredentialsTest::wipesItsOwnCopiesAfterOk() {
    Run run(kChangePin);
    run.Fill("1234", "98765", "98765");
    run.Confirm();
    QVERIFY(run.Accepted());
    for (int id : {1006, 1007, 1008}) {
        // Entered() gives the dialog's own copies, overwritten with 'Z' by the time Confirm()
        // returns. The length shows how much was overwritten: "1234" and "98765" had been extended
        // to 8 bytes, while the repetition in 1008 was kept at its 5 characters.
        const Bytes held = BytesOf(run.dialog->Entered(id));
        // PINs extended with zero bytes are wiped at their full 8 bytes.
        QCOMPARE(held, Bytes(id == 1008 ? 5 : 8, 'Z'));
        QVERIFY(Field(*run.dialog, id)->isEmpty());
    }
    // The caller's copies keep the values.
    QCOMPARE(BytesOf(run.current), Padded("1234"));
}

void CredentialsTest::tickingTheBoxEnablesAndUntickingEmpties() {
    Run run(kUnblock);
    run.Type(1006, "Abcdefgh12345678");
    run.Tick();
    for (int id : {1011, 1007, 1012, 1008})
        QVERIFY(ui::FindControl(run.dialog.get(), id)->isEnabled());
    run.Type(1007, "1234");
    run.Type(1008, "1234");
    // The second click unticks the box. The new PIN and its repetition are emptied, not just
    // disabled, so the Confirm() below passes with an empty new PIN. The password in 1006 stays.
    run.Tick();
    for (int id : {1011, 1007, 1012, 1008}) {
        QVERIFY(!ui::FindControl(run.dialog.get(), id)->isEnabled());
    }
    QVERIFY(Field(*run.dialog, 1007)->isEmpty());
    QVERIFY(Field(*run.dialog, 1008)->isEmpty());
    QCOMPARE(Held(*run.dialog, 1006), Latin("Abcdefgh12345678"));
    run.Confirm();
    QVERIFY(run.Accepted());
    QVERIFY(run.fresh.empty());
}

void CredentialsTest::limits_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("limit");
    QTest::newRow("PIN current") << int(kChangePin) << 1006 << 8;
    QTest::newRow("PIN new") << int(kChangePin) << 1007 << 8;
    QTest::newRow("admin repeat") << int(kChangeAdmin) << 1008 << 16;
    QTest::newRow("unblock password") << int(kUnblock) << 1006 << 16;
}

void CredentialsTest::limits() {
    QFETCH(int, mode);
    QFETCH(int, field);
    QFETCH(int, limit);
    Run run(mode);
    // Three characters past the limit: of 11 or 19 typed, the field keeps 8 or 16 and drops the
    // rest.
    run.Type(field, QString(limit + 3, u'7'));
    QCOMPARE(Held(*run.dialog, field), Bytes(limit, '7'));
}

void CredentialsTest::cyrillicArrivesAsWindows1251() {
    Run run(kChangePin);
    run.Fill(QStringLiteral("йцук"), QStringLiteral("ЯёЖю12"), QStringLiteral("ЯёЖю12"));
    run.Confirm();
    QVERIFY(run.Accepted());
    // One byte for each character, so "йцук" is 4 bytes plus 4 zero bytes. In UTF-8 a Cyrillic
    // letter takes two, and "ЯёЖю12" alone would be 10 bytes instead of 6.
    QCOMPARE(BytesOf(run.current), (Bytes{0xE9, 0xF6, 0xF3, 0xEA, 0, 0, 0, 0}));
    QCOMPARE(BytesOf(run.fresh), (Bytes{0xDF, 0xB8, 0xC6, 0xFE, '1', '2', 0, 0}));
}

void CredentialsTest::refusesCharactersWindows1251Lacks() {
    ui::ModalHook hook;
    Run run(kChangePin);
    // Typing is judged character by character: what Windows-1251 has stays, the rest is dropped. A
    // paste is refused as a whole, as the second half of the test shows.
    run.Type(1006, QStringLiteral("12Ω34中5"));
    QCOMPARE(Held(*run.dialog, 1006), Latin("12345"));
    // A key that types a C1 control (U+0098 would become the byte 0x98) types nothing either.
    run.Type(1008, QString::fromUtf16(u"7\u00988\u00859"));
    QCOMPARE(Held(*run.dialog, 1008), Latin("789"));
    QVERIFY(hook.boxes().empty());  // typing is not interrupted by boxes

    QApplication::clipboard()->setText(QStringLiteral("99Ω9"));
    Field(*run.dialog, 1007)->paste();
    QVERIFY2(Field(*run.dialog, 1007)->isEmpty(), "a paste with such a character");
    QCOMPARE(hook.boxes().size(), std::size_t{1});
    QCOMPARE(hook.boxes()[0].box.text, kNotWindows1251Refused);
    QCOMPARE(hook.boxes()[0].owner.data(), run.dialog.get());
    QCOMPARE(IdOf(run.dialog->focusWidget()), 1007);             // back where the paste went
    QApplication::clipboard()->setText(QStringLiteral("9€99"));  // the euro sign is in it
    Field(*run.dialog, 1007)->paste();
    // The euro sign is the single byte 0x88 in Windows-1251. Taking it shows that the encoding
    // decides, not whether the character is a letter, a digit or plain punctuation.
    QCOMPARE(Held(*run.dialog, 1007), (Bytes{'9', 0x88, '9', '9'}));
    // The clipboard is shared by the whole application, so a test that fills it empties it for the
    // next one.
    QApplication::clipboard()->clear();
}

void CredentialsTest::cancelHandsOverNothing_data() {
    QTest::addColumn<int>("how");  // 0 button, 1 Escape, 2 close box
    QTest::newRow("Отмена") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("close box") << 2;
}

void CredentialsTest::cancelHandsOverNothing() {
    QFETCH(int, how);
    Run run(kChangePin);
    const std::uint8_t before[] = {'o', 'l', 'd'};
    // A value already in the caller's string, so that a cancelled dialog which emptied or
    // overwrote it would be noticed.
    run.current = SecretBytes(before);
    run.Fill("1234", "5678", "5678");
    if (how == 0) qobject_cast<QPushButton*>(ui::FindControl(run.dialog.get(), 1010))->click();
    if (how == 1) QTest::keyClick(Field(*run.dialog, 1006), Qt::Key_Escape);
    if (how == 2) run.dialog->close();
    QVERIFY(!run.dialog->isVisible());
    QCOMPARE(run.dialog->result(), int(QDialog::Rejected));
    QCOMPARE(BytesOf(run.current), Latin("old"));
    QVERIFY(run.fresh.empty());
    // The dialog's own copies are filled on confirming, so after a cancel there is nothing in them
    // to wipe.
    QVERIFY2(run.dialog->Entered(1006).empty(), "nothing was read");
}

void CredentialsTest::enterConfirms() {
    Run run(kChangePin);
    run.Fill("1234", "5678", "5678");
    QTest::keyClick(Field(*run.dialog, 1008), Qt::Key_Return);
    QVERIFY(run.Accepted());
}

void CredentialsTest::strengthCheckWhenAsked() {
    {
        // A weak new PIN declined: no further message, focus on the new PIN.
        ui::ModalHook hook;
        Run run(kChangePin | PIN_CHECK_STRENGTH);
        run.Fill("1234", "1111", "1111");
        run.Confirm();
        // Nothing is queued in the hook, so the question counts as closed, which gives the same
        // false as Cancel, and the dialog stays open.
        QVERIFY(!run.Accepted());
        QCOMPARE(hook.boxes().size(), size_t{1});
        QCOMPARE(hook.boxes()[0].box.text,
                 QStringLiteral("Введен слишком слабый пароль. Продолжить?"));
        QCOMPARE(IdOf(run.dialog->focusWidget()), 1007);
        // Accepted the second time, with the PIN still zero-filled on the way out.
        hook.AnswerNextBox(ui::BoxAnswer::Ok);
        run.Confirm();
        QVERIFY(run.Accepted());
        QCOMPARE(BytesOf(run.fresh), Padded("1111"));
    }
    {
        // A strong PIN of fewer than 8 characters is judged as typed, zero bytes aside.
        ui::ModalHook hook;
        // With three zero bytes added, the PIN would have three equal bytes in a row, which
        // FindWeakness() reports as test 5. So the strength has to be judged without the padding.
        Run run(kChangePin | PIN_CHECK_STRENGTH);
        run.Fill("1234", "a7Kd2", "a7Kd2");
        run.Confirm();
        QVERIFY(run.Accepted());
        QVERIFY(hook.boxes().empty());
    }
    {
        // An unblock that sets no PIN has nothing to judge.
        ui::ModalHook hook;
        // FindWeakness() gives 6 for an empty text, so the dialog must leave the check out when no
        // new PIN is set; otherwise this unblock would ask the question.
        Run run(kUnblock | PIN_CHECK_STRENGTH);
        run.Fill("Abcdefgh12345678", "", "");
        run.Confirm();
        QVERIFY(run.Accepted());
        QVERIFY(hook.boxes().empty());
    }
}

// ---- The secret field -----------------------------------------------------------------------

namespace {

// Steps: "'text" types the text, anything else is a key with its modifiers ("Shift+Left").
void Play(SecretEdit& edit, const QStringList& steps) {
    // The leading quote tells text from keys: "'Left" types four letters, "Left" presses the arrow
    // key.
    for (const QString& step : steps) {
        if (step.startsWith(u'\'')) {
            window_test::Type(&edit, step.mid(1));
            continue;
        }
        const QKeySequence sequence = QKeySequence::fromString(step, QKeySequence::PortableText);
        // A key sequence may hold several combinations, as "Ctrl+K, Ctrl+C" does, and only the
        // first would be pressed below.
        QVERIFY2(sequence.count() == 1, qPrintable(step));
        QTest::keyClick(&edit, sequence[0].key(), sequence[0].keyboardModifiers());
    }
}

}  // namespace

// Editing as in a line edit for a password; the field holds at most 8 characters.
void CredentialsTest::secretFieldEditing_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<int>("cursor");
    QTest::newRow("typed") << QStringList{"'1234"} << QByteArray("1234") << 4;
    // The cursor goes from 5 to 3, and Backspace takes the "3" before it, which leaves the cursor
    // at 2.
    QTest::newRow("backspace after moving left")
        << QStringList{"'12345", "Left", "Left", "Backspace"} << QByteArray("1245") << 2;
    // Delete turns "12345" into "2345" with the cursor at 0, Right moves it to 1, and "x" goes in
    // there.
    QTest::newRow("delete at the start, then type further in")
        << QStringList{"'12345", "Home", "Delete", "Right", "'x"} << QByteArray("2x345") << 2;
    QTest::newRow("a selection made with Shift is typed over")
        << QStringList{"'12345", "Shift+Left", "Shift+Left", "'9"} << QByteArray("1239") << 4;
    // The selection covers 2 to 4. Left drops it and puts the cursor at its start, 2, without a
    // further step to 1, so "x" lands between the "2" and the "3".
    QTest::newRow("Left ends a selection at its start")
        << QStringList{"'1234", "Shift+Left", "Shift+Left", "Left", "'x"} << QByteArray("12x34")
        << 3;
    QTest::newRow("select all, type")
        << QStringList{"'12345", "Ctrl+A", "'7"} << QByteArray("7") << 1;
    QTest::newRow("select all, backspace")
        << QStringList{"'12345", "Ctrl+A", "Backspace"} << QByteArray() << 0;
    QTest::newRow("Shift+End from the start, delete")
        << QStringList{"'12345", "Home", "Shift+End", "Delete"} << QByteArray() << 0;
    // The cursor is before the "4", and everything to its left goes. There is no stop at a word
    // boundary, which in a password would give away where the words begin.
    QTest::newRow("Ctrl+Backspace: to the start")
        << QStringList{"'1234", "Left", "Ctrl+Backspace"} << QByteArray("4") << 0;
    QTest::newRow("Ctrl+Delete: to the end")
        << QStringList{"'1234", "Home", "Right", "Ctrl+Delete"} << QByteArray("1") << 1;
    QTest::newRow("Ctrl+Left: to the start")
        << QStringList{"'1234", "Ctrl+Left", "'0"} << QByteArray("01234") << 1;
    QTest::newRow("full: a ninth character is not taken")
        << QStringList{"'123456789"} << QByteArray("12345678") << 8;
    // The field is full, but typing over a selection frees its place first: 8 - 1 + 1 = 8.
    QTest::newRow("full: a selection is still typed over")
        << QStringList{"'12345678", "Home", "Shift+Right", "'9"} << QByteArray("92345678") << 1;
    QTest::newRow("cut: the selection goes")
        << QStringList{"'1234", "Shift+Home", "Ctrl+X"} << QByteArray() << 0;
    // Undo does not take back one step: it empties the field, wherever the cursor is. In the next
    // row neither redo key brings the text back.
    QTest::newRow("undo empties, as for a password")
        << QStringList{"'1234", "Left", "Ctrl+Z"} << QByteArray() << 0;
    QTest::newRow("redo brings nothing back")
        << QStringList{"'1234", "Ctrl+Z", "Ctrl+Shift+Z", "Ctrl+Y"} << QByteArray() << 0;
    QTest::newRow("a control key types nothing")
        << QStringList{"'12", "Ctrl+B", "'\t"} << QByteArray("12") << 2;
    QTest::newRow("Cyrillic") << QStringList{"'ЖжЁё"} << QByteArray("\xC6\xE6\xA8\xB8") << 4;
    QTest::newRow("a character Windows-1251 lacks") << QStringList{"'1Ω2"} << QByteArray("12") << 2;
}

void CredentialsTest::secretFieldEditing() {
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, held);
    QFETCH(int, cursor);
    SecretEdit edit;
    edit.setMaxLength(8);
    edit.show();
    Play(edit, steps);
    QCOMPARE(BytesOf(edit.secret()), Bytes(held.begin(), held.end()));
    // Windows-1251 has one byte for each character, so the length equals the number of bytes held.
    QCOMPARE(edit.length(), int(held.size()));
    QCOMPARE(edit.cursorPosition(), cursor);
}

void CredentialsTest::secretFieldPaste_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QString>("box");  // why the paste was refused; empty: taken
    QTest::newRow("at the cursor")
        << QStringList{"'1256", "Left", "Left"} << "34" << QByteArray("123456") << "";
    QTest::newRow("over the selection")
        << QStringList{"'1299", "Shift+Left", "Shift+Left"} << "34" << QByteArray("1234") << "";
    // Two of the 8 places are taken, so the first 6 of the 10 pasted characters go in: "345678".
    QTest::newRow("cut to the room left")
        << QStringList{"'12"} << "3456789012" << QByteArray("12345678") << "";
    QTest::newRow("with a character Windows-1251 lacks: refused whole")
        << QStringList{"'12"} << "3Ω4" << QByteArray("12") << kNotWindows1251Refused;
    QTest::newRow("with a line break: refused whole")
        << QStringList{"'12"} << "34\n56" << QByteArray("12") << kControlRefused;
    // A copied line brings its line break along: one at the very end is no part of it.
    QTest::newRow("a copied line's LF: dropped") << QStringList{"'12"} << "34\n"
                                                 << QByteArray("1234") << "";
    QTest::newRow("a copied line's CR LF: dropped") << QStringList{"'12"} << "34\r\n"
                                                    << QByteArray("1234") << "";
    QTest::newRow("a copied line's CR: dropped")
        << QStringList{"'12"} << "34\r" << QByteArray("1234") << "";
    QTest::newRow("only a line break: nothing to paste, and nothing to refuse")
        << QStringList{"'12"} << "\n"
        << QByteArray("12") << "";
    // Only one break is dropped from the end; the other stays in the text as a control character.
    QTest::newRow("two line breaks at the end: refused") << QStringList{"'12"} << "34\n\n"
                                                         << QByteArray("12") << kControlRefused;
    // "345678" alone would fill the 6 free places, and the break lies past them. The whole text is
    // checked, not just the part that fits, so a refusal does not depend on how full the field is.
    QTest::newRow("a line break beyond the room left: refused all the same")
        << QStringList{"'12"} << "345678\n90" << QByteArray("12") << kControlRefused;
    QTest::newRow("a tab: refused")
        << QStringList{"'12"} << "3\t4" << QByteArray("12") << kControlRefused;
    // Windows-1251 would carry U+0098 as the byte 0x98, which no keyboard types.
    QTest::newRow("a C1 control, U+0098: refused")
        << QStringList{"'12"} << QString::fromUtf16(u"3\u00984") << QByteArray("12")
        << kControlRefused;
    // U+0085 stands at the very end here, yet it is not dropped as CR and LF are.
    QTest::newRow("a C1 control, U+0085: refused")
        << QStringList{"'12"} << QString::fromUtf16(u"3\u0085") << QByteArray("12")
        << kControlRefused;
    QTest::newRow("with Ctrl+V") << QStringList{"'1", "Ctrl+V"} << "23" << QByteArray("123") << "";
    QTest::newRow("with Shift+Insert")
        << QStringList{"'1", "Shift+Ins"} << "23" << QByteArray("123") << "";
    QTest::newRow("refused with Ctrl+V")
        << QStringList{"'1", "Ctrl+V"} << "2\n3" << QByteArray("1") << kControlRefused;
}

void CredentialsTest::secretFieldPaste() {
    QFETCH(QStringList, before);
    QFETCH(QString, clipboard);
    QFETCH(QByteArray, held);
    QFETCH(QString, box);
    ui::ModalHook hook;
    QWidget window;
    // The window owns the edit. It also gives the box something to be shown over: the owner
    // recorded below has to be the window, not the edit.
    auto* edit = new SecretEdit(&window);
    edit->setMaxLength(8);
    window.show();
    QApplication::clipboard()->setText(clipboard);
    // When the last step is itself the paste, it is held back. The spy can then be attached
    // between the preparing steps and the paste, so signals from typing are not counted.
    const bool pastedByKey = before.last() == "Ctrl+V" || before.last() == "Shift+Ins";
    Play(*edit, pastedByKey ? before.mid(0, before.size() - 1) : before);
    QSignalSpy edited(edit, &SecretEdit::edited);
    if (pastedByKey) {
        Play(*edit, {before.last()});
    } else {
        edit->paste();
    }
    QCOMPARE(BytesOf(edit->secret()), Bytes(held.begin(), held.end()));
    if (box.isEmpty()) {
        QVERIFY(hook.boxes().empty());
    } else {
        // Said, over the dialog, with the caption and icon of its other warnings.
        QCOMPARE(hook.boxes().size(), std::size_t{1});
        QCOMPARE(hook.boxes()[0].box.text, box);
        QCOMPARE(hook.boxes()[0].box.caption, QStringLiteral("Внимание"));
        QCOMPARE(hook.boxes()[0].box.icon, ui::BoxIcon::Warning);
        QCOMPARE(hook.boxes()[0].owner.data(), &window);
        QCOMPARE(edited.count(), 0);  // a refused paste changed nothing
    }
    QCOMPARE(QApplication::clipboard()->text(), clipboard);  // the clipboard's own is left alone
    QApplication::clipboard()->clear();
}

void CredentialsTest::secretFieldCopiesNothing() {
    SecretEdit edit;
    edit.show();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // Both copy keys are tried on the whole text, then the cut on what Shift+Left leaves selected.
    // A cut does remove the selection, as in secretFieldEditing, but must put none of it on the
    // clipboard.
    Play(edit, {"'s3cr", "Ctrl+A", "Ctrl+C", "Ctrl+Ins", "Shift+Left", "Ctrl+X"});
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    // Where the platform has a primary selection, merely selecting text in an ordinary line edit
    // fills it. Elsewhere text() is empty here and the check passes. There is no "s" in "before",
    // so the letter would have to come from the field.
    QVERIFY2(!QApplication::clipboard()->text(QClipboard::Selection).contains(u's'),
             "the selection reached the primary selection");
    QApplication::clipboard()->clear();
}

// Named by the label it is the buddy of; its value shows dots, never what was typed.
void CredentialsTest::secretFieldForAScreenReader() {
    QWidget window;
    auto* label = new QLabel(QStringLiteral("Текущий ПИН пользователя:"), &window);
    auto* edit = new SecretEdit(&window);
    label->setBuddy(edit);
    window.show();
    Play(*edit, {"'abc"});
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(edit);
    QVERIFY(field != nullptr);
    QCOMPARE(field->text(QAccessible::Name), QStringLiteral("Текущий ПИН пользователя:"));
    QCOMPARE(field->role(), QAccessible::EditableText);
    QVERIFY(field->state().passwordEdit);
    QVERIFY(field->state().editable);
    const QString value = field->text(QAccessible::Value);
    QCOMPARE(value.size(), 3);
    QVERIFY2(!value.contains(u'a') && !value.contains(u'b') && !value.contains(u'c'),
             "the value shows what was typed");
    // Asks for three equal characters rather than a certain one, as the mask character is up to
    // the style. The size check above has to come first, because value[0] needs a character to
    // read.
    QVERIFY(value == QString(3, value[0]));
}

// ---- Strength check -----------------------------------------------------------------------

void CredentialsTest::weakness_data() {
    QTest::addColumn<QByteArray>("text");  // Windows-1251 bytes
    QTest::addColumn<int>("test");         // the test that fires, 0 for none

    // The letters around the run keep the text from being all digits, which test 6 would report,
    // as in "four digits, no run".
    QTest::newRow("digits up") << QByteArray("x1234y") << 1;
    QTest::newRow("letters up") << QByteArray("1abcd2") << 1;
    // The run is one of byte values, DD to E0, where the capital Я is followed directly by the
    // small а.
    QTest::newRow("across Я to а") << QByteArray("1\xDD\xDE\xDF\xE0") << 1;
    QTest::newRow("digits down") << QByteArray("x4321y") << 2;
    // Three in a row are not enough for test 1; 6 is reported because there is nothing but digits.
    QTest::newRow("three digits up: only one class") << QByteArray("123") << 6;
    QTest::newRow("four digits, no run") << QByteArray("1357") << 6;
    QTest::newRow("four digits and a letter") << QByteArray("1357a") << 0;
    QTest::newRow("alternating pair") << QByteArray("a1a1a1a1") << 0;
    QTest::newRow("top row forward") << QByteArray("qwer5") << 3;
    // Keyboard runs are looked for in lower case: the same keys gave 3 in the row above and give 0
    // here.
    QTest::newRow("top row in upper case") << QByteArray("QWER5") << 0;
    QTest::newRow("keys backward") << QByteArray("9rewq") << 4;
    QTest::newRow("bottom Russian row") << QByteArray("\xF2\xFC\xE1\xFE") << 3;
    QTest::newRow("bottom Russian row ending in the full stop")
        << QByteArray("\xFC\xE1\xFE.5") << 0;
    // The rows are stored end to end, so "]", the last key of one, and "a", the first of the next,
    // count as neighbours. The row below does the same with "/" and "й".
    QTest::newRow("across a row end") << QByteArray("]asd") << 3;
    QTest::newRow("from Latin into Russian") << QByteArray("./\xE9\xF6") << 3;
    QTest::newRow("three equal") << QByteArray("ab777c") << 5;
    QTest::newRow("three blanks") << QByteArray("a   b") << 5;
    QTest::newRow("two equal") << QByteArray("ab77c") << 0;
    QTest::newRow("blanks and tabs") << QByteArray(" \t \t") << 6;
    // A text of Cyrillic letters alone gives 0, while one of Latin letters alone gives 6 in the
    // last row.
    QTest::newRow("Cyrillic letters only") << QByteArray("\xEF\xE0\xF0\xEE\xEB\xFC") << 0;
    QTest::newRow("empty") << QByteArray() << 6;
    // The length is given because the QByteArray constructor would otherwise stop at the first
    // zero byte. Zero bytes count as characters: the four here are a repetition.
    QTest::newRow("zero bytes repeat") << QByteArray("a7Kd\0\0\0\0", 8) << 5;
    // Two zero bytes are too few for a repetition, yet they make the text more than letters alone:
    // without them the same letters give 6 in the next row.
    QTest::newRow("letters and two zero bytes") << QByteArray("aXbYcZ\0\0", 8) << 0;
    QTest::newRow("only letters") << QByteArray("aXbYcZ") << 6;
}

void CredentialsTest::weakness() {
    QFETCH(QByteArray, text);
    QFETCH(int, test);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.constData());
    QCOMPARE(FindWeakness(std::span<const std::uint8_t>(bytes, text.size())), test);
}

void CredentialsTest::keyboardRows() {
    // "qwertyuiop[]asdfghjkl;'zxcvbnm,./йцукенгшщзхъфывапролджэячсмитьбю." in Windows-1251.
    const QByteArray expected = QByteArray::fromHex(
        "71776572747975696F705B5D6173646667686A6B6C3B277A786376626E6D2C2E2F"
        "E9F6F3EAE5EDE3F8F9E7F5FAF4FBE2E0EFF0EEEBE4E6FDFFF7F1ECE8F2FCE1FE2E");
    QCOMPARE(expected.size(), 66);
    // The comparison reads 66 bytes from the table, so it must hold at least that many. Their
    // order counts as much as their values, since tests 3 and 4 look for runs of neighbouring
    // keys.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(KeyboardLayoutRows.data()), 66), expected);
}

void CredentialsTest::strengthQuestion_data() {
    // An empty optional queues nothing, so the hook treats the box as closed, which has to give
    // false just as Cancel does.
    QTest::addColumn<std::optional<int>>("answer");
    QTest::addColumn<bool>("result");
    QTest::newRow("OK") << std::optional<int>(int(ui::BoxAnswer::Ok)) << true;
    QTest::newRow("Cancel") << std::optional<int>(int(ui::BoxAnswer::Cancel)) << false;
    QTest::newRow("closed") << std::optional<int>() << false;
}

void CredentialsTest::strengthQuestion() {
    QFETCH(std::optional<int>, answer);
    QFETCH(bool, result);
    ui::ModalHook hook;
    if (answer) hook.AnswerNextBox(ui::BoxAnswer(*answer));
    const std::uint8_t weak[] = {'1', '2', '3', '4'};
    // "1234" is weak by test 1, so the return value is the answer to the question: true to go on
    // with the password, false to turn it down. A strong password gives true without any question.
    QCOMPARE(CheckPasswordStrength(weak), result);
    QCOMPARE(hook.boxes().size(), size_t{1});
    const auto& shown = hook.boxes()[0];
    QCOMPARE(shown.box.text, QStringLiteral("Введен слишком слабый пароль. Продолжить?"));
    QCOMPARE(shown.box.caption, QStringLiteral("Пароль"));
    QCOMPARE(int(shown.box.icon), int(ui::BoxIcon::Warning));
    QCOMPARE(int(shown.box.buttons), int(ui::BoxButtons::OkCancel));
    QVERIFY(!shown.owned);

    const std::uint8_t strong[] = {'a', '7', 'K', 'd', '2', 'x'};
    QVERIFY(CheckPasswordStrength(strong));
    QCOMPARE(hook.boxes().size(), size_t{1});  // no question for a strong one
}

void CredentialsTest::wipeAndPad() {
    const std::uint8_t pin[] = {'1', 0, '3'};
    // The zero byte inside shows that the length is counted, not found by looking for a
    // terminating zero: a C string function would see just "1" here.
    SecretBytes secret(pin);
    PadPin(secret);
    QCOMPARE(BytesOf(secret), (Bytes{'1', 0, '3', 0, 0, 0, 0, 0}));
    // Overwrites in place and keeps the length, so the 5 added zero bytes become 'Z' as well.
    // wipesItsOwnCopiesAfterOk depends on this to tell how long each copy was.
    WipeString(secret);
    QCOMPARE(BytesOf(secret), Bytes(8, 'Z'));
    SecretBytes full(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("12345678"), 8));
    PadPin(full);
    QCOMPARE(full.size(), size_t{8});
}

QTEST_MAIN(CredentialsTest)
#include "credentials_test.moc"
