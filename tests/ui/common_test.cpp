// What the dialogs share: dialog units, templates turned into widgets, control texts, the
// Windows dialog keyboard, combo-box sorting, and the modal hook. (The combo box's prefix
// search is the reader choice's, rules/readers: tests/unit/reader_choice_test.)
#include "ui/common/common.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using ui::BaseUnits;
using ui::Box;
using ui::BoxAnswer;
using ui::BoxButtons;
using ui::BoxIcon;

namespace {

// The name goes to inherits() in templateBecomesWidgets, which also accepts subclasses, so a
// control may be built as a class derived from the one named here. Text and Icon share QLabel
// because a label shows either words or a pixmap.
const char* ClassFor(res::Kind kind) {
    switch (kind) {
        case res::Kind::Text:
        case res::Kind::Icon:
            return "QLabel";
        case res::Kind::PushButton:
            return "QPushButton";
        case res::Kind::ComboBox:
            return "QComboBox";
        case res::Kind::EtchedLine:
            return "QFrame";
        case res::Kind::Edit:
            return "QLineEdit";
        case res::Kind::CheckBox:
            return "QCheckBox";
    }
    return "";
}

// The direct children of a dialog in creation order, which is the template's order.
QList<QWidget*> Controls(const QWidget& dialog) {
    // FindDirectChildrenOnly leaves out what a control builds inside itself, such as the parts of
    // a combo box. With those in the list, a widget's index would no longer match that of its
    // template control. raise() or lower() on a control would break the match too, by moving it in
    // the child list.
    return dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

// Gives one control the focus, so that enterAndEscape can send its key to dialog.focusWidget().
// The return type has to stay void, since QVERIFY leaves a failing function with a bare return.
void ActivateAndFocus(QDialog& dialog, int id) {
    dialog.show();
    dialog.activateWindow();
    // Activation comes some time after activateWindow() returns; until then the control would get
    // no real focus.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    ui::FindControl(&dialog, id)->setFocus();
}

}  // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data fills a
// table first, then the slot of the plain name runs once for each row and reads it with QFETCH, so
// the two names, the column names and their types must match. The class has no data members, so
// the tests share no state through it.
class CommonTest : public QObject {
    Q_OBJECT

private slots:
    void mapDialogRect_data();
    void mapDialogRect();
    void baseUnitsFollowTheFont();
    void templateBecomesWidgets_data();
    void templateBecomesWidgets();
    void textsFitTheirControls_data();
    void textsFitTheirControls();
    void tabStopsFollowTemplateOrder();
    void textControlShowsWhatItKeeps_data();
    void textControlShowsWhatItKeeps();
    void noPrefixTextShowsAmpersands();
    void enterAndEscape_data();
    void enterAndEscape();
    void sortedComboBox_data();
    void sortedComboBox();
    void boxIsRecordedAndAnswered_data();
    void boxIsRecordedAndAnswered();
    void dialogRunsThroughTheHook();
};

void CommonTest::mapDialogRect_data() {
    QTest::addColumn<int>("bx");
    QTest::addColumn<int>("by");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QRect>("pixels");
    // x * bx / 4 and y * by / 8, each rounded to the nearest, halves up.
    QTest::newRow("device list at 6x13")
        << 6 << 13 << QRect(7, 18, 212, 110) << QRect(11, 29, 318, 179);
    QTest::newRow("main window at 7x13")
        << 7 << 13 << QRect(0, 0, 226, 166) << QRect(0, 0, 396, 270);
    // 1.25 gives 1 and 0.375 gives 0. Width and height are scaled on their own, not taken from the
    // scaled edges: the right edge 2 * 5 / 4 = 2.5 would round to 3 and leave a width of 3 - 1 =
    // 2, where 1 is expected.
    QTest::newRow("quarters below a half go down")
        << 5 << 3 << QRect(1, 1, 1, 1) << QRect(1, 0, 1, 0);
    QTest::newRow("halves go up") << 6 << 12 << QRect(1, 1, 3, 3) << QRect(2, 2, 5, 5);
    QTest::newRow("etched line one unit high")
        << 7 << 13 << QRect(7, 39, 212, 1) << QRect(12, 63, 371, 2);
}

void CommonTest::mapDialogRect() {
    QFETCH(int, bx);
    QFETCH(int, by);
    QFETCH(QRect, units);
    QFETCH(QRect, pixels);
    QCOMPARE(ui::MapDialogRect(BaseUnits{bx, by}, units), pixels);
}

void CommonTest::baseUnitsFollowTheFont() {
    QFont small(QStringLiteral("DejaVu Sans"));
    // Sizes are in pixels rather than points, so the screen's resolution has no say in them.
    small.setPixelSize(11);
    QFont large = small;
    large.setPixelSize(22);
    const BaseUnits s = ui::DialogBaseUnits(small);
    const BaseUnits l = ui::DialogBaseUnits(large);
    // Zero units would satisfy the doubling checks below, 0 against 2 * 0, so they are ruled out
    // first.
    QVERIFY(s.x > 0 && s.y > 0);
    // Twice the font, twice the units, give or take the rounding.
    QVERIFY2(qAbs(l.x - 2 * s.x) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(l.x).arg(s.x)));
    QVERIFY2(qAbs(l.y - 2 * s.y) <= 2, qPrintable(QStringLiteral("%1 vs %2").arg(l.y).arg(s.y)));
    // The height is the font's character height.
    QCOMPARE(s.y, QFontMetrics(small).height());
}

void CommonTest::templateBecomesWidgets_data() {
    QTest::addColumn<int>("templateId");
    QTest::newRow("about box") << res::kAboutDialog;
    QTest::newRow("main window") << res::kMainDialog;
    QTest::newRow("credential dialog") << res::kCredentialDialog;
}

// Walks the template and the child widgets side by side, control #i against widget #i. Expected
// places and sizes come from the dialog's own base units, so the test does not depend on which
// font the dialog uses.
void CommonTest::templateBecomesWidgets() {
    QFETCH(int, templateId);
    const res::DialogTemplate* t = res::FindTemplate(templateId);
    QVERIFY(t != nullptr);
    ui::TemplateDialog dialog(templateId);
    const BaseUnits units = dialog.baseUnits();
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8(t->caption));
    QCOMPARE(dialog.size(), ui::MapDialogRect(units, QRect(0, 0, t->cx, t->cy)).size());
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());  // not resizable

    const QList<QWidget*> widgets = Controls(dialog);
    // This has to come before the loop, which indexes widgets by the template's count; QCOMPARE
    // leaves the test if a widget is missing. The cast is there because QCOMPARE wants both sides
    // of one type.
    QCOMPARE(widgets.size(), qsizetype(t->controls.size()));
    for (std::size_t i = 0; i < t->controls.size(); ++i) {
        const res::Control& c = t->controls[i];
        QWidget* w = widgets[qsizetype(i)];
        const QString where = QStringLiteral("control #%1 (id %2)").arg(i).arg(c.id);
        QVERIFY2(w->inherits(ClassFor(c.kind)), qPrintable(where));
        if (c.id != res::kNoId) QCOMPARE(ui::FindControl(&dialog, c.id), w);
        const QRect expected = ui::MapDialogRect(units, QRect(c.x, c.y, c.cx, c.cy));
        QCOMPARE(w->pos(), expected.topLeft());
        // A combo box is one line high (the template gives its open list); an icon takes
        // the icon's size.
        if (c.kind != res::Kind::Icon) QCOMPARE(w->width(), expected.width());
        if (c.kind != res::Kind::ComboBox && c.kind != res::Kind::Icon) {
            // An etched line is at least 2 pixels high. With a base height of 11, a line of one
            // unit gives 11 / 8 = 1.375, rounded to 1, and the minimum lifts it to 2. For the
            // other kinds the minimum of 0 changes nothing.
            QCOMPARE(w->height(), qMax(expected.height(), c.kind == res::Kind::EtchedLine ? 2 : 0));
        }
        if (c.text != nullptr) QCOMPARE(ui::ControlText(w), QString::fromUtf8(c.text));
        // The dialog is not shown in this test, so isVisible() would be false for each control.
        // isHidden() tells just the controls that are hidden themselves.
        QCOMPARE(w->isHidden(), (c.style & res::kHidden) != 0);
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            QCOMPARE(button->isDefault(), (c.style & res::kDefaultButton) != 0);
        }
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            QCOMPARE(edit->echoMode() == QLineEdit::Password, (c.style & res::kPassword) != 0);
        }
    }
}

void CommonTest::textsFitTheirControls_data() { templateBecomesWidgets_data(); }

// What a template shows on one line must not be cut off in this font.
void CommonTest::textsFitTheirControls() {
    QFETCH(int, templateId);
    ui::TemplateDialog dialog(templateId);
    for (QWidget* w : Controls(dialog)) {
        const QFontMetrics metrics(w->font());
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            // A label at least two text lines high may wrap, so its full text width says nothing
            // about its fit, and it is passed over.
            const bool oneLine = label->height() < 2 * metrics.height();
            if (!oneLine) continue;
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->text()));
            QVERIFY2(metrics.height() <= label->height(), qPrintable(label->text()));
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            QVERIFY2(metrics.horizontalAdvance(button->text()) < button->width(),
                     qPrintable(button->text()));
            QVERIFY2(metrics.height() < button->height(), qPrintable(button->text()));
        } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
            // The size hint counts the indicator and the gap beside it as well as the text, which
            // horizontalAdvance() would leave out.
            QVERIFY2(box->sizeHint().width() <= box->width(), qPrintable(box->text()));
        }
    }
}

// The focus chain is a ring, so the walk starts after the dialog and stops on coming back to it. A
// control in the wrong place, one that takes Tab without kTabStop, or one that has kTabStop
// without taking Tab makes the two lists differ.
void CommonTest::tabStopsFollowTemplateOrder() {
    for (int templateId : {res::kAboutDialog, res::kMainDialog, res::kCredentialDialog}) {
        const res::DialogTemplate* t = res::FindTemplate(templateId);
        ui::TemplateDialog dialog(templateId);
        QList<int> expected;
        for (const res::Control& c : t->controls) {
            if (c.style & res::kTabStop) expected << c.id;
        }
        // Qt's focus chain, which Tab follows, keeping the controls Tab stops at.
        QList<int> chain;
        for (QWidget* w = dialog.nextInFocusChain(); w != &dialog; w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus)
                chain << w->property(ui::kControlIdProperty).toInt();
        }
        QCOMPARE(chain, expected);
    }
}

void CommonTest::textControlShowsWhatItKeeps_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a lone CR breaks the line")
        << QStringLiteral("Подключите токен\r(F5 - обновить список)")
        << QStringLiteral("Подключите токен\n(F5 - обновить список)");
    QTest::newRow("CR LF is one break") << QStringLiteral("a\r\nb") << QStringLiteral("a\nb");
    QTest::newRow("two CRs, two breaks") << QStringLiteral("a\r\rb") << QStringLiteral("a\n\nb");
    QTest::newRow("a mnemonic mark is not shown")
        << QStringLiteral("&Копировать") << QStringLiteral("Копировать");
    QTest::newRow("a doubled ampersand shows one")
        << QStringLiteral("A && B") << QStringLiteral("A & B");
    QTest::newRow("blanks kept") << QStringLiteral("  Прочее:  ") << QStringLiteral("  Прочее:  ");
    QTest::newRow("empty") << QString() << QString();
}

// The label shows converted text, while ControlText() gives back exactly what was set. That cannot
// be worked out from the label: once a CR or CR LF has become a line feed, or a mnemonic mark is
// gone, the original is lost.
void CommonTest::textControlShowsWhatItKeeps() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    ui::TemplateDialog dialog(res::kMainDialog);
    auto* status = qobject_cast<QLabel*>(dialog.GetDlgItem(res::kStatusLine));
    ui::SetControlText(status, text);
    QCOMPARE(status->text(), shown);
    QCOMPARE(ui::ControlText(status), text);
}

// The about box's first line is marked to show '&' as it is.
void CommonTest::noPrefixTextShowsAmpersands() {
    ui::TemplateDialog about(res::kAboutDialog);
    auto* first = qobject_cast<QLabel*>(Controls(about).front());
    ui::SetControlText(first, QStringLiteral("A & B &&\rC"));
    // Compare the row "A && B" of the test above, which shows one ampersand: here both stay, and
    // the single one is not taken for a mnemonic. The CR still becomes a line feed.
    QCOMPARE(first->text(), QStringLiteral("A & B &&\nC"));
    QCOMPARE(ui::ControlText(first), QStringLiteral("A & B &&\rC"));
}

void CommonTest::enterAndEscape_data() {
    QTest::addColumn<int>("templateId");
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("clicked");  // the button Enter clicks, or 0
    QTest::newRow("Enter on the default button of the about box")
        << res::kAboutDialog << res::kOk << int(Qt::Key_Return) << true << int(QDialog::Accepted)
        << res::kOk;
    QTest::newRow("Escape in the about box") << res::kAboutDialog << res::kOk << int(Qt::Key_Escape)
                                             << true << int(QDialog::Rejected) << 0;
    QTest::newRow("Enter on a focused button clicks it")
        << res::kMainDialog << res::kUserTries << int(Qt::Key_Return) << false << 0
        << res::kUserTries;
    QTest::newRow("keypad Enter on a focused button")
        << res::kMainDialog << res::kSerialNumber << int(Qt::Key_Enter) << false << 0
        << res::kSerialNumber;
    QTest::newRow("Enter with no button focused and none default accepts")
        << res::kMainDialog << res::kDeviceList << int(Qt::Key_Return) << true
        << int(QDialog::Accepted) << 0;
    QTest::newRow("Escape in the main window")
        << res::kMainDialog << res::kDeviceList << int(Qt::Key_Escape) << true
        << int(QDialog::Rejected) << 0;
    QTest::newRow("Enter in an edit clicks the default button")
        << res::kCredentialDialog << res::kNewSecret << int(Qt::Key_Return) << false << 0
        << res::kConfirm;
}

void CommonTest::enterAndEscape() {
    QFETCH(int, templateId);
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(bool, closes);
    QFETCH(int, result);
    QFETCH(int, clicked);
    ui::TemplateDialog dialog(templateId);
    std::unique_ptr<QSignalSpy> spy;
    if (clicked != 0) {
        // The spy is made only when a button is named, because it needs a real sender. It is
        // declared after the dialog, so it is destroyed first.
        spy = std::make_unique<QSignalSpy>(qobject_cast<QPushButton*>(dialog.GetDlgItem(clicked)),
                                           &QPushButton::clicked);
    }
    ActivateAndFocus(dialog, focus);
    QTest::keyClick(dialog.focusWidget(), Qt::Key(key));
    QCOMPARE(dialog.isVisible(), !closes);
    if (closes) QCOMPARE(dialog.result(), result);
    // Exactly one: Enter must not be handled by both the focused button and the dialog.
    if (spy) QCOMPARE(spy->count(), 1);
}

void CommonTest::sortedComboBox_data() {
    QTest::addColumn<bool>("sorted");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("items");
    // "b", "C", "a" and "D" land at 0, 1, 0 and 3. By character code the capitals would come
    // first: C, D, a, b.
    QTest::newRow("case does not matter")
        << true << QStringList{"b", "C", "a", "D"} << QStringList{"a", "b", "C", "D"};
    QTest::newRow("equal but for case: in the order added")
        << true << QStringList{"reader", "READER", "Reader"}
        << QStringList{"reader", "READER", "Reader"};
    QTest::newRow("Cyrillic, case folded")
        << true << QStringList{"Считыватель 2", "альфа", "Альфа (1)", "Бета"}
        << QStringList{"альфа", "Альфа (1)", "Бета", "Считыватель 2"};
    QTest::newRow("a prefix sorts first")
        << true << QStringList{"Reader A 2", "Reader A"} << QStringList{"Reader A", "Reader A 2"};
    QTest::newRow("not sorted: as added")
        << false << QStringList{"b", "a"} << QStringList{"b", "a"};
}

void CommonTest::sortedComboBox() {
    QFETCH(bool, sorted);
    QFETCH(QStringList, added);
    QFETCH(QStringList, items);
    QComboBox combo;
    combo.setProperty("sorted", sorted);
    for (const QString& text : added) {
        // AddString returns the place the text took, which holds only until the next insertion:
        // "a" added at 0 moves "b" to 1. So it is checked inside the loop.
        const int index = ui::AddString(&combo, text);
        QCOMPARE(combo.itemText(index), text);
    }
    QStringList shown;
    for (int i = 0; i < combo.count(); ++i) shown << combo.itemText(i);
    QCOMPARE(shown, items);
    // A QComboBox by itself selects the first item put into an empty box, so AddString has to
    // prevent or undo that.
    QCOMPARE(combo.currentIndex(), -1);  // adding selects nothing
}

void CommonTest::boxIsRecordedAndAnswered_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<bool>("owned");
    QTest::addColumn<int>("queued");  // 0: nothing queued
    QTest::addColumn<int>("answer");
    QTest::newRow("error, OK") << int(BoxIcon::Error) << int(BoxButtons::Ok) << false << true
                               << int(BoxAnswer::Ok) << int(BoxAnswer::Ok);
    QTest::newRow("error, nothing queued: closed gives OK")
        << int(BoxIcon::Error) << int(BoxButtons::Ok) << true << true << 0 << int(BoxAnswer::Ok);
    QTest::newRow("warning question, OK")
        << int(BoxIcon::Warning) << int(BoxButtons::OkCancel) << true << false << int(BoxAnswer::Ok)
        << int(BoxAnswer::Ok);
    QTest::newRow("warning question, Cancel")
        << int(BoxIcon::Warning) << int(BoxButtons::OkCancel) << true << false
        << int(BoxAnswer::Cancel) << int(BoxAnswer::Cancel);
    QTest::newRow("nothing queued: closed gives Cancel")
        << int(BoxIcon::Warning) << int(BoxButtons::OkCancel) << false << false << 0
        << int(BoxAnswer::Cancel);
    QTest::newRow("question, No") << int(BoxIcon::Question) << int(BoxButtons::YesNo) << false
                                  << true << int(BoxAnswer::No) << int(BoxAnswer::No);
    QTest::newRow("information, Yes")
        << int(BoxIcon::Information) << int(BoxButtons::YesNo) << false << true
        << int(BoxAnswer::Yes) << int(BoxAnswer::Yes);
}

void CommonTest::boxIsRecordedAndAnswered() {
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(bool, foreground);
    QFETCH(bool, owned);
    QFETCH(int, queued);
    QFETCH(int, answer);
    QWidget owner;
    ui::ModalHook hook;
    if (queued != 0) hook.AnswerNextBox(BoxAnswer(queued));
    const Box box{QStringLiteral("Операция не завершена!\r<b>2</b>"), QStringLiteral("Ошибка"),
                  BoxIcon(icon), BoxButtons(buttons), foreground};
    // With the hook alive the box is recorded and answered in code, with no one to click it. With
    // nothing queued it counts as closed: Cancel where there is a Cancel button, Ok where Ok is
    // the only one.
    QCOMPARE(int(ui::ShowBox(owned ? &owner : nullptr, box)), answer);
    QCOMPARE(hook.boxes().size(), std::size_t(1));
    const auto& shown = hook.boxes().front();
    QCOMPARE(shown.box.text, box.text);  // plain text, as given
    QCOMPARE(shown.box.caption, box.caption);
    QCOMPARE(int(shown.box.icon), icon);
    QCOMPARE(int(shown.box.buttons), buttons);
    QCOMPARE(shown.box.foreground, foreground);
    QCOMPARE(shown.owned, owned);
    if (owned) QCOMPARE(shown.owner.data(), &owner);
    QVERIFY(hook.dialogs().empty());
}

void CommonTest::dialogRunsThroughTheHook() {
    ui::ModalHook hook;
    ui::TemplateDialog about(res::kAboutDialog);
    bool sawItOpen = false;
    // The handler runs while the dialog is open, and the number it returns becomes the result of
    // RunModal(). 5 is neither Accepted nor Rejected, so it can have come only from here. One run
    // uses the handler up.
    hook.OnNextDialog([&](QDialog& dialog) {
        sawItOpen = dialog.isVisible() && &dialog == &about;
        return 5;
    });
    QCOMPARE(ui::RunModal(about), 5);
    QVERIFY(sawItOpen);
    QVERIFY(!about.isVisible());

    // A handler that closes the dialog itself: the dialog's own result counts.
    hook.OnNextDialog([](QDialog& dialog) {
        // Escape closes the dialog with Rejected, and that outweighs the Accepted which the
        // handler returns afterwards.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        return int(QDialog::Accepted);
    });
    QCOMPARE(ui::RunModal(about), int(QDialog::Rejected));

    // Nothing queued: rejected at once.
    about.setResult(QDialog::Accepted);
    // The result was set to Accepted beforehand, so Rejected must come from this run. Otherwise it
    // would still be there from the run before, and the check would prove nothing.
    QCOMPARE(ui::RunModal(about), int(QDialog::Rejected));
    QCOMPARE(hook.dialogs(), (std::vector<QString>(3, QStringLiteral("dialog100"))));
    QVERIFY(hook.boxes().empty());
}

// QTEST_MAIN creates the application object that widgets need and runs the class. The .moc file is
// included because Q_OBJECT stands in a source file, not in a header.
QTEST_MAIN(CommonTest)
#include "common_test.moc"
