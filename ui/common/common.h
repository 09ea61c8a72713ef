// What the program's dialogs share: dialogs built from a template in dialog units, controls
// addressed by id, and the one way to open anything modal (message boxes, question boxes,
// dialogs), which tests answer in advance instead of racing a window.
#pragma once

#include <QAccessible>
#include <QDialog>
#include <QFont>
#include <QPointer>
#include <QRect>
#include <QString>
#include <deque>
#include <functional>
#include <vector>

#include "ui/res/res.h"

class QComboBox;

class QFrame;

namespace ui {

// ---- Dialog units -------------------------------------------------------------------------

// The dialog base units of a font, as Windows takes them: the average width of the 52
// Latin letters and the character height.
struct BaseUnits {
    int x;
    int y;
};

BaseUnits DialogBaseUnits(const QFont& font);
// x * bx / 4 and y * by / 8, each rounded to the nearest pixel.
QRect MapDialogRect(BaseUnits units, const QRect& dialogUnits);
// The template's font where the system has it, else the system's font, at the template's size.
QFont DialogFont(const res::DialogTemplate& dialogTemplate);

// ---- Controls -----------------------------------------------------------------------------

inline constexpr char kControlIdProperty[] = "controlId";

QWidget* FindControl(const QWidget* dialog, int id);
// A control's text exactly as set: a text control shows a lone CR as a line break while
// its text keeps the CR.
void SetControlText(QWidget* control, const QString& text);
QString ControlText(const QWidget* control);

// Adds an item as a Windows combo box does: a sorted one (style kSorted) keeps its items in
// order without regard to case, equal ones in the order added. Adding never selects.
int AddString(QComboBox* combo, const QString& text);

// A dialog whose controls come from a template, with the Windows dialog keyboard: Enter
// clicks the focused push button, else the default push button, else accepts; Escape rejects.
class TemplateDialog : public QDialog {
    Q_OBJECT
public:
    // Makes the widget for a control of the template instead of the usual one, or answers
    // nullptr; the dialog then places it and gives it its id, text and focus as any other.
    using ControlFactory = QWidget* (*)(const res::Control& control, QWidget* parent);

    explicit TemplateDialog(int templateId, QWidget* parent = nullptr,
                            ControlFactory factory = nullptr);

    QWidget* GetDlgItem(int id) const { return FindControl(this, id); }
    BaseUnits baseUnits() const { return units_; }

protected:
    // Runs once, when the dialog is first shown, before it is painted.
    virtual void OnInitDialog() {}

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    BaseUnits units_{};
    bool initialised_ = false;
};

// ---- Modal windows ------------------------------------------------------------------------

enum class BoxIcon { None, Error, Warning, Question, Information };
enum class BoxButtons { Ok, OkCancel, YesNo };
enum class BoxAnswer { Ok = 1, Cancel = 2, Yes = 6, No = 7 };  // the Windows answer ids

struct Box {
    QString text;
    QString caption;
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::Ok;
    bool foreground = false;  // brought to the foreground when it opens
    // Told to screen readers beside the text, never shown: the box's accessible description.
    QString description = {};
};

// Shows a modal message or question box over `owner` (none: owned by nobody).
BoxAnswer ShowBox(QWidget* owner, const Box& box);
// Runs a dialog modally and returns its result.
int RunModal(QDialog& dialog);

// For tests: while one exists, nothing modal blocks. A dialog is shown (off-screen) and
// handed to the next queued handler; if the handler leaves it open, the handler's return
// value is its result (none queued: it is rejected). A box is shown, recorded as it really
// looks, and answered with the next queued answer; none queued, it is closed as Escape
// would close it: Cancel, or OK where OK is its only button (a Yes/No box gives Cancel).
class ModalHook {
public:
    struct ShownBox {
        Box box;
        QPointer<QWidget> owner;
        bool owned = false;
    };

    ModalHook();
    ~ModalHook();
    ModalHook(const ModalHook&) = delete;
    ModalHook& operator=(const ModalHook&) = delete;

    void AnswerNextBox(BoxAnswer answer) { answers_.push_back(answer); }
    void OnNextDialog(std::function<int(QDialog&)> handler) {
        handlers_.push_back(std::move(handler));
    }

    const std::vector<ShownBox>& boxes() const { return boxes_; }
    // The dialogs run so far (not boxes), by object name.
    const std::vector<QString>& dialogs() const { return dialogs_; }

private:
    friend int RunModal(QDialog& dialog);
    int Run(QDialog& dialog);

    std::deque<BoxAnswer> answers_;
    std::deque<std::function<int(QDialog&)>> handlers_;
    std::vector<ShownBox> boxes_;
    std::vector<QString> dialogs_;
};

// ---- Screen readers and a busy window ------------------------------------------------------

// Gives a widget the role that screen readers are told, in place of the one Qt takes from its
// class (an etched line is a separator, not a frame).
void SetAccessibleRole(QWidget* widget, QAccessible::Role role);

// A sunken horizontal line that screen readers call a separator, not a frame.
QFrame* NewEtchedLine(QWidget* parent);

// Tells screen readers a text without moving the keyboard focus or changing anything shown.
// The control that has the window's focus carries the text as its accessible description,
// which a screen reader adds whenever it names that control (the focus coming back from a
// message box, "where am I"), and a notification with the text appears, which screen readers
// speak at once. Qt 6.4 has no announcement of its own, and its AT-SPI bridge reports a changed
// description without the new text, which Orca cannot speak; a notification that appears, it
// speaks.
class Announcer {
public:
    explicit Announcer(QWidget* window) : window_(window) {}
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    void Announce(const QString& text);
    // The text is out of date: the control's own description comes back, the notification goes.
    void Withdraw();
    // The notification (a widget of no size, never shown to the eye); nullptr before the first
    // announcement.
    QWidget* notification() const { return notification_; }

private:
    QWidget* window_;
    QPointer<QWidget> notification_;
    QPointer<QWidget> described_;
    QString ownDescription_;  // described_'s description before the announcement
};

// While one exists, a window takes no input: key presses, mouse buttons, the wheel, touch and
// context menus meant for it or any of its controls are dropped before they arrive. Nothing is
// disabled, so the keyboard focus stays where it is (a control disabled under the focus would
// hand it to the next one, and a screen reader would announce each move).
class InputBlock : public QObject {
public:
    explicit InputBlock(QWidget* window);
    ~InputBlock() override;
    InputBlock(const InputBlock&) = delete;
    InputBlock& operator=(const InputBlock&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace ui
