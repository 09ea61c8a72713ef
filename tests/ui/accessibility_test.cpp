// What a screen reader learns of the main window and the credential dialog, asked through Qt's
// accessibility interface, off-screen: every control has a name, the secret fields and the
// device list are linked to their labels, and the buttons say which section they act on;
// etched lines are separators and captions say their words alone; an operation's result
// reaches the control that has the focus; the error box tells its reason; a secret field
// shows its text in mask characters only. (Qt hands events to no handler unless a platform
// bridge is active, which it never is off-screen: the events themselves are checked through
// AT-SPI, by tests/a11y/atspi_window_test.)
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "fake_pcsc.h"
#include "ui/credentials/credentials.h"
#include "ui/main/app.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "window_fixture.h"

namespace {

using window_test::AccessibleName;

QAccessibleInterface* Interface(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

QString Description(QWidget* w) { return Interface(w)->text(QAccessible::Description); }

// The widgets that are labels of `w`, as the accessibility interface reports them.
QList<QObject*> LabelledBy(QWidget* w) {
    QList<QObject*> labels;
    const auto relations = Interface(w)->relations(QAccessible::Label);
    for (const auto& [other, relation] : relations) labels << other->object();
    return labels;
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void mainWindowButtonsSayTheirSection_data();
    void mainWindowButtonsSayTheirSection();
    void mainWindowControlsCanBeToldApart();
    void deviceListIsLinkedToItsLabel();
    void statusLineIsDescribedByItsSection();
    void secretFieldsAreNamedByTheirLabels_data();
    void secretFieldsAreNamedByTheirLabels();
    void etchedLinesAreSeparators_data();
    void etchedLinesAreSeparators();
    void sectionCaptionsSayTheirWordsAlone();
    void newPinBoxSaysWhatItDoes();
    void secretFieldShowsMasksOnly();
    void resultIsToldWhereTheFocusIs();
    void errorBoxTellsItsReason();

private:
    std::unique_ptr<CUnblockPKCS11Dlg> OpenMain() {
        return window_test::OpenWindow("accessibility_test");
    }

    std::unique_ptr<ProfileSandbox> profiles_;
};

void AccessibilityTest::init() {
    profiles_ = std::make_unique<ProfileSandbox>();
    QVERIFY(profiles_->isValid());
    fake::Reset();
    fake::World().readers = {"Reader 0"};
}

void AccessibilityTest::cleanup() {
    QVERIFY(fake::World().errors.empty());
    profiles_.reset();
}

void AccessibilityTest::mainWindowButtonsSayTheirSection_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::newRow("change the user PIN") << 1002 << "Изменить (ПИН Пользователя)"
                                         << "ПИН Пользователя";
    QTest::newRow("unblock") << 1004 << "Разблокировать (ПИН Пользователя)"
                             << "ПИН Пользователя";
    QTest::newRow("user PIN tries") << 1013 << "Статус (ПИН Пользователя)"
                                    << "ПИН Пользователя";
    QTest::newRow("change the administrator password") << 1003 << "Изменить (Пароль Администратора)"
                                                       << "Пароль Администратора";
    QTest::newRow("administrator tries") << 1014 << "Статус (Пароль Администратора)"
                                         << "Пароль Администратора";
    QTest::newRow("serial number") << 1020 << "Получить SN (Прочее)"
                                   << "Прочее";
}

void AccessibilityTest::mainWindowButtonsSayTheirSection() {
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, description);
    auto d = OpenMain();
    QWidget* button = d->GetDlgItem(id);
    QVERIFY(Interface(button) != nullptr);
    QCOMPARE(Interface(button)->role(), QAccessible::Button);
    QCOMPARE(AccessibleName(button), name);
    QCOMPARE(Description(button), description);
}

// Every control that takes the focus has a name of its own.
void AccessibilityTest::mainWindowControlsCanBeToldApart() {
    auto d = OpenMain();
    QStringList names;
    for (QWidget* w : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->focusPolicy() == Qt::NoFocus) continue;
        const QString name = AccessibleName(w);
        QVERIFY2(!name.isEmpty(), qPrintable(w->objectName()));
        QVERIFY2(!names.contains(name), qPrintable(name));
        names << name;
    }
    QCOMPARE(names.size(), 7);  // the device list and the six buttons
}

void AccessibilityTest::deviceListIsLinkedToItsLabel() {
    auto d = OpenMain();
    auto* list = qobject_cast<QComboBox*>(d->GetDlgItem(1005));
    const QList<QObject*> labels = LabelledBy(list);
    QCOMPARE(labels.size(), 1);
    auto* label = qobject_cast<QLabel*>(labels.front());
    QVERIFY(label != nullptr);
    QCOMPARE(label->text(), QStringLiteral("Выберите устройство для управления:"));
    QCOMPARE(label->buddy(), list);
    QCOMPARE(Description(list), QStringLiteral("Выберите устройство для управления"));
}

void AccessibilityTest::statusLineIsDescribedByItsSection() {
    auto d = OpenMain();
    d->SetStatusText(QStringLiteral("Серийный номер: 01020AFF00107F"));
    QWidget* status = d->GetDlgItem(1015);
    QCOMPARE(AccessibleName(status), QStringLiteral("Серийный номер: 01020AFF00107F"));
    QCOMPARE(Description(status), QStringLiteral("Состояние"));
}

void AccessibilityTest::secretFieldsAreNamedByTheirLabels_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("names");  // fields 1006, 1007, 1008
    QTest::newRow("change the user PIN")
        << int(PIN_CHANGE)
        << QStringList{"Текущий ПИН пользователя:", "Новый ПИН:", "Повторите новый ПИН:"};
    QTest::newRow("unblock") << int(PIN_UNBLOCK)
                             << QStringList{"Текущий пароль администратора:",
                                            "Новый ПИН пользователя:", "Повторите новый ПИН:"};
    QTest::newRow("change the administrator password")
        << int(PIN_CHANGE | PIN_ADMIN)
        << QStringList{
               "Текущий пароль администратора:", "Новый пароль:", "Повторите новый пароль:"};
}

void AccessibilityTest::secretFieldsAreNamedByTheirLabels() {
    QFETCH(int, mode);
    QFETCH(QStringList, names);
    CGetUserPIN dialog;
    dialog.Mode = std::uint32_t(mode);
    dialog.show();
    const int fields[] = {1006, 1007, 1008};
    const int labels[] = {1016, 1011, 1012};
    for (int i = 0; i < 3; ++i) {
        QWidget* field = dialog.GetDlgItem(fields[i]);
        QVERIFY(Interface(field) != nullptr);
        QCOMPARE(Interface(field)->role(), QAccessible::EditableText);
        QVERIFY(Interface(field)->state().passwordEdit);
        QCOMPARE(AccessibleName(field), names[i]);
        QCOMPARE(LabelledBy(field), QList<QObject*>{dialog.GetDlgItem(labels[i])});
        // Never the secret itself.
        QTest::keyClicks(field, "1234");
        QVERIFY(!Interface(field)->text(QAccessible::Value).contains(QStringLiteral("1234")));
    }
    dialog.reject();
}

void AccessibilityTest::etchedLinesAreSeparators_data() {
    QTest::addColumn<int>("templateId");
    QTest::addColumn<int>("lines");
    QTest::newRow("main window") << int(res::kMainDialog) << 4;
    QTest::newRow("credential dialog") << int(res::kCredentialDialog) << 1;
}

// Not frames, which is what Qt calls a QFrame.
void AccessibilityTest::etchedLinesAreSeparators() {
    QFETCH(int, templateId);
    QFETCH(int, lines);
    ui::TemplateDialog dialog(templateId);
    int separators = 0;
    for (QFrame* f : dialog.findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (f->metaObject() != &QFrame::staticMetaObject) continue;  // labels are frames too
        QCOMPARE(Interface(f)->role(), QAccessible::Separator);
        ++separators;
    }
    QCOMPARE(separators, lines);
}

// The blanks that interrupt the line and the colon are for the eye; what is shown stays.
void AccessibilityTest::sectionCaptionsSayTheirWordsAlone() {
    auto d = OpenMain();
    QMap<QString, QString> captions;  // shown -> said
    for (QLabel* label : d->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->text().startsWith(QStringLiteral("  ")))
            captions[label->text()] = AccessibleName(label);
    }
    const QMap<QString, QString> expected = {
        {"  ПИН Пользователя:  ", "ПИН Пользователя"},
        {"  Пароль Администратора:  ", "Пароль Администратора"},
        {"  Прочее:  ", "Прочее"},
        {"  Состояние:  ", "Состояние"},
    };
    QCOMPARE(captions, expected);
    // The device list's label lies across no line: it is no caption, and keeps its words.
    for (QLabel* label : d->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->buddy() == d->GetDlgItem(1005)) {
            QCOMPARE(AccessibleName(label), QStringLiteral("Выберите устройство для управления:"));
        }
    }
}

void AccessibilityTest::newPinBoxSaysWhatItDoes() {
    CGetUserPIN dialog;
    dialog.Mode = PIN_UNBLOCK;
    dialog.show();
    auto* box = qobject_cast<QCheckBox*>(dialog.GetDlgItem(1017));
    QVERIFY(box != nullptr && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Установить:"));
    QCOMPARE(Interface(box)->role(), QAccessible::CheckBox);
    QCOMPARE(AccessibleName(box), QStringLiteral("Установить новый ПИН пользователя"));
    dialog.reject();
}

// The field's text interface: as many masks as characters held, the caret and the selection
// where they are, and nothing typed.
void AccessibilityTest::secretFieldShowsMasksOnly() {
    CGetUserPIN dialog;
    dialog.Mode = PIN_CHANGE;
    dialog.show();
    QWidget* field = dialog.GetDlgItem(1006);
    QAccessibleTextInterface* text = Interface(field)->textInterface();
    QVERIFY(text != nullptr);
    QCOMPARE(text->characterCount(), 0);
    QTest::keyClicks(field, "Ab3%");
    QCOMPARE(text->characterCount(), 4);
    const QString all = text->text(0, 4);
    QCOMPARE(all.size(), 4);
    const QChar mask = all.front();
    QVERIFY(!QStringLiteral("Ab3%").contains(mask));
    QCOMPARE(all, QString(4, mask));
    QCOMPARE(text->text(1, 3), QString(2, mask));
    QCOMPARE(text->text(0, -1), all);  // -1: to the end
    QCOMPARE(Interface(field)->text(QAccessible::Value), all);
    QCOMPARE(text->cursorPosition(), 4);
    QCOMPARE(text->selectionCount(), 0);
    QTest::keyClick(field, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(text->cursorPosition(), 2);
    QCOMPARE(text->selectionCount(), 1);
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 2);
    QCOMPARE(end, 4);
    int from = -1;
    int to = -1;
    QCOMPARE(text->textAtOffset(1, QAccessible::CharBoundary, &from, &to), QString(mask));
    QCOMPARE(text->textAtOffset(0, QAccessible::LineBoundary, &from, &to), all);
    // A screen reader may move the caret.
    text->setCursorPosition(1);
    QCOMPARE(text->cursorPosition(), 1);
    QCOMPARE(text->selectionCount(), 0);
    QVERIFY(!text->characterRect(0).isEmpty());
    QTest::keyClick(field, Qt::Key_Delete);
    QCOMPARE(text->characterCount(), 3);
    QCOMPARE(text->text(0, -1), QString(3, mask));
    QCOMPARE(text->cursorPosition(), 1);
    dialog.reject();
}

// The result goes where the focus is: the pressed button, which keeps the focus, takes the
// status line's text as its description, and a notification appears with it. A status text
// that is no result withdraws it.
void AccessibilityTest::resultIsToldWhereTheFocusIs() {
    fake::Pcsc& w = fake::World();
    w.protocol = SCARD_PROTOCOL_T1;
    w.atr = fake::Hex("3B 80 80 01 01");
    w.attributes[0x00090303] = {SCARD_S_SUCCESS, w.atr};
    const fake::Step select{fake::Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"),
                            fake::Hex("90 00")};
    const fake::Step tries{fake::Hex("00 20 00 01 00"), fake::Hex("63 C3")};
    w.script = {select, tries, select, tries};
    auto d = OpenMain();
    d->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
    auto* button = qobject_cast<QPushButton*>(d->GetDlgItem(1013));
    const QString section = Description(button);
    button->setFocus();
    const QString result = QStringLiteral("Попыток предъявления ПИН Пользователя: 3");

    for (int round = 0; round < 2; ++round) {
        QSignalSpy finished(d.get(), &CUnblockPKCS11Dlg::operationFinished);
        QTest::keyClick(button, Qt::Key_Space);
        QVERIFY(finished.wait(30000));
        QCOMPARE(d->StatusText(), result);
        QCOMPARE(d->focusWidget(), button);
        QCOMPARE(Description(button), result);
        QWidget* notification = nullptr;
        for (QWidget* child : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (Interface(child)->role() == QAccessible::Notification) notification = child;
        }
        QVERIFY(notification != nullptr);
        QCOMPARE(AccessibleName(notification), result);
        QVERIFY(notification->isVisible());
        QVERIFY(notification->size().isEmpty());  // nothing for the eye
        QCOMPARE(notification->focusPolicy(), Qt::NoFocus);
        // The other controls hear nothing of it.
        for (int id : {1002, 1004, 1003, 1014, 1020, 1005}) {
            QVERIFY(Description(d->GetDlgItem(id)) != result);
        }
    }

    // F5 empties the status line: the result is out of date.
    QTest::keyClick(button, Qt::Key_F5);
    QCOMPARE(d->StatusText(), QString());
    QCOMPARE(Description(button), section);
    for (QWidget* child : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (Interface(child)->role() == QAccessible::Notification) QVERIFY(!child->isVisible());
    }
}

// The reason, which only the status line shows, is told with the box as its description.
// Nothing shown changes.
void AccessibilityTest::errorBoxTellsItsReason() {
    QWidget owner;
    ui::ModalHook hook;
    struct AtShow : QObject {
        QString box;
        QString text;
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* shown = qobject_cast<QMessageBox*>(watched);
            if (shown != nullptr && event->type() == QEvent::Show) {
                box = Description(shown);
                text = shown->text() + shown->informativeText() + shown->detailedText();
            }
            return false;
        }
    } atShow;
    qApp->installEventFilter(&atShow);
    ui::ShowBox(&owner, {QStringLiteral("Операция прервана по ошибке!"), QStringLiteral("Ошибка"),
                         ui::BoxIcon::Error, ui::BoxButtons::Ok, false,
                         QStringLiteral("Неправильный ПИН")});
    qApp->removeEventFilter(&atShow);
    QCOMPARE(atShow.box, QStringLiteral("Неправильный ПИН"));
    QCOMPARE(atShow.text, QStringLiteral("Операция прервана по ошибке!"));
    QCOMPARE(hook.boxes().front().box.description, QStringLiteral("Неправильный ПИН"));
}

int main(int argc, char** argv) {
    CUnblockPKCS11App app(argc, argv);
    AccessibilityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "accessibility_test.moc"
