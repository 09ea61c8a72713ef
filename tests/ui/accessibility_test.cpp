// What a screen reader learns of the main window and the credential dialog, asked through Qt's
// accessibility interface, off-screen: every control has a name, the secret fields and the
// device list are linked to their labels, and the buttons say which section they act on.
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "fake_pcsc.h"
#include "ui/credentials/credentials.h"
#include "ui/main/app.h"

namespace {

QAccessibleInterface* Interface(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

QString Name(QWidget* w) { return Interface(w)->text(QAccessible::Name); }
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

private:
    std::unique_ptr<CUnblockPKCS11Dlg> OpenMain() {
        auto d = std::make_unique<CUnblockPKCS11Dlg>(
            ProfileLocation{QString::fromUtf8(kProfileOrganisation), "accessibility_test"});
        d->show();
        return d;
    }

    std::unique_ptr<QTemporaryDir> dir_;
};

void AccessibilityTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_->path());
    fake::Reset();
    fake::World().readers = {"Reader 0"};
}

void AccessibilityTest::cleanup() {
    QVERIFY(fake::World().errors.empty());
    dir_.reset();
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
    QCOMPARE(Name(button), name);
    QCOMPARE(Description(button), description);
}

// Every control that takes the focus has a name of its own.
void AccessibilityTest::mainWindowControlsCanBeToldApart() {
    auto d = OpenMain();
    QStringList names;
    for (QWidget* w : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->focusPolicy() == Qt::NoFocus) continue;
        const QString name = Name(w);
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
    QCOMPARE(Name(status), QStringLiteral("Серийный номер: 01020AFF00107F"));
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
        QCOMPARE(Name(field), names[i]);
        QCOMPARE(LabelledBy(field), QList<QObject*>{dialog.GetDlgItem(labels[i])});
        // Never the secret itself.
        QTest::keyClicks(field, "1234");
        QVERIFY(!Interface(field)->text(QAccessible::Value).contains(QStringLiteral("1234")));
    }
    dialog.reject();
}

int main(int argc, char** argv) {
    CUnblockPKCS11App app(argc, argv);
    AccessibilityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "accessibility_test.moc"
