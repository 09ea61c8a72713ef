// The one way to open anything modal, and its test hook.
#include <QAbstractButton>
#include <QMessageBox>

#include "ui/common/common.h"

namespace ui {
namespace {

// Turns a Box into a QMessageBox, runs it and translates the clicked button back into a BoxAnswer.
// ShowBox goes through RunModal, which normally blocks in exec(). While a ModalHook exists, g_hook
// points to it and its Run takes over: it shows the dialog, records it and closes it without
// waiting for a user. The pointer does not own the hook, whose constructor sets it and whose
// destructor clears it.
ModalHook* g_hook = nullptr;

// Carries Box::foreground to RunModal and the hook, which receive only the dialog. A dialog that
// never had it set reads as false.
constexpr char kForegroundProperty[] = "foreground";

QMessageBox::Icon ToQt(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Error:
            return QMessageBox::Critical;
        case BoxIcon::Warning:
            return QMessageBox::Warning;
        case BoxIcon::Question:
            return QMessageBox::Question;
        case BoxIcon::Information:
            return QMessageBox::Information;
        case BoxIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

BoxIcon FromQt(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Critical:
            return BoxIcon::Error;
        case QMessageBox::Warning:
            return BoxIcon::Warning;
        case QMessageBox::Question:
            return BoxIcon::Question;
        case QMessageBox::Information:
            return BoxIcon::Information;
        case QMessageBox::NoIcon:
            break;
    }
    return BoxIcon::None;
}

QMessageBox::StandardButton ToQt(BoxAnswer answer) {
    switch (answer) {
        case BoxAnswer::Ok:
            return QMessageBox::Ok;
        case BoxAnswer::Cancel:
            return QMessageBox::Cancel;
        case BoxAnswer::Yes:
            return QMessageBox::Yes;
        case BoxAnswer::No:
            return QMessageBox::No;
    }
    return QMessageBox::NoButton;
}

// Matches the exact set of buttons, so whatever is neither Yes with No nor OK with Cancel is
// recorded as Ok.
BoxButtons FromQt(QMessageBox::StandardButtons buttons) {
    if (buttons == (QMessageBox::Yes | QMessageBox::No)) return BoxButtons::YesNo;
    if (buttons == (QMessageBox::Ok | QMessageBox::Cancel)) return BoxButtons::OkCancel;
    return BoxButtons::Ok;
}

struct ButtonText {
    QMessageBox::StandardButton button;
    const char* text;
};

// The program speaks Russian, its boxes' buttons too.
constexpr ButtonText kButtonTexts[] = {
    {QMessageBox::Ok, "ОК"},
    {QMessageBox::Cancel, "Отмена"},
    {QMessageBox::Yes, "Да"},
    {QMessageBox::No, "Нет"},
};

}  // namespace

BoxAnswer ShowBox(QWidget* owner, const Box& box) {
    QMessageBox dialog(owner);
    dialog.setWindowTitle(box.caption);
    dialog.setTextFormat(Qt::PlainText);
    dialog.setText(box.text);
    dialog.setIcon(ToQt(box.icon));
    switch (box.buttons) {
        case BoxButtons::Ok:
            dialog.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxButtons::OkCancel:
            dialog.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case BoxButtons::YesNo:
            dialog.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
    }
    // The standard buttons must be set before this loop, since button() returns null for one the
    // box does not have.
    for (const ButtonText& b : kButtonTexts) {
        if (QAbstractButton* button = dialog.button(b.button)) {
            button->setText(QString::fromUtf8(b.text));
        }
    }
    // The first button is the default, as in a Windows message box.
    dialog.setDefaultButton(box.buttons == BoxButtons::YesNo ? QMessageBox::Yes : QMessageBox::Ok);
    if (!box.description.isEmpty()) dialog.setAccessibleDescription(box.description);
    // Escape and the close box answer Cancel, or OK where that is the only button.
    if (box.buttons == BoxButtons::OkCancel) dialog.setEscapeButton(QMessageBox::Cancel);
    if (box.buttons == BoxButtons::Ok) dialog.setEscapeButton(QMessageBox::Ok);
    dialog.setProperty(kForegroundProperty, box.foreground);

    RunModal(dialog);
    // The answer comes from the clicked button, not from RunModal's result, so it is read the same
    // way with or without a hook. A box closed with no button clicked answers Cancel, even if it
    // offers no Cancel.
    QAbstractButton* clicked = dialog.clickedButton();
    switch (clicked != nullptr ? dialog.standardButton(clicked) : QMessageBox::NoButton) {
        case QMessageBox::Ok:
            return BoxAnswer::Ok;
        case QMessageBox::Yes:
            return BoxAnswer::Yes;
        case QMessageBox::No:
            return BoxAnswer::No;
        default:
            return BoxAnswer::Cancel;
    }
}

int RunModal(QDialog& dialog) {
    if (g_hook != nullptr) return g_hook->Run(dialog);
    // exec() blocks until the dialog closes, so raising and activating have to come first.
    if (dialog.property(kForegroundProperty).toBool()) {
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
    }
    return dialog.exec();
}

ModalHook::ModalHook() {
    // With a second hook ruled out, the destructor can simply reset the pointer to null.
    if (g_hook != nullptr) qFatal("ModalHook: one at a time");
    g_hook = this;
}

ModalHook::~ModalHook() { g_hook = nullptr; }

int ModalHook::Run(QDialog& dialog) {
    dialog.show();
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes_.push_back(
            {{box->text(), box->windowTitle(), FromQt(box->icon()), FromQt(box->standardButtons()),
              box->property(kForegroundProperty).toBool(), box->accessibleDescription()},
             box->parentWidget(),
             box->parentWidget() != nullptr});
        QAbstractButton* button = box->escapeButton();
        if (!answers_.empty()) {
            // The answer is used up even if the box lacks that button. A queued Yes for an OK box
            // finds no button, so nothing is clicked, the box is closed below and ShowBox returns
            // Cancel.
            button = box->button(ToQt(answers_.front()));
            answers_.pop_front();
        }
        if (button != nullptr) button->click();
        if (box->isVisible()) box->done(QMessageBox::NoButton);  // an answer it does not offer
        return box->result();
    }
    dialogs_.push_back(dialog.objectName());
    // With no handler queued, the dialog is closed as rejected.
    int result = QDialog::Rejected;
    if (!handlers_.empty()) {
        // Taken off the queue before it runs, so a handler that opens another modal dialog leaves
        // the next handler to that one.
        auto handler = std::move(handlers_.front());
        handlers_.pop_front();
        result = handler(dialog);
    }
    // A handler may have closed the dialog itself, with the dialog's own result.
    if (dialog.isVisible()) dialog.done(result);
    // If a handler calls accept() and then returns 0, the dialog is already hidden, done() is
    // skipped and the result stays Accepted.
    return dialog.result();
}

}  // namespace ui
