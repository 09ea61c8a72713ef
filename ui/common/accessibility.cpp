// What screen readers are told beyond what Qt tells them, and a window that takes no input
// while it is busy.
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QWindow>

#include "ui/common/common.h"

namespace ui {
namespace {

constexpr char kRoleProperty[] = "accessibleRole";

QAccessibleInterface* RoleFactory(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object),
                                 static_cast<QAccessible::Role>(role.toInt()));
}

// The same result twice is still news: an unchanged description is reported here, whether or
// not a Qt version reports setting it again.
void SetDescription(QWidget* widget, const QString& description) {
    if (widget->accessibleDescription() != description) {
        widget->setAccessibleDescription(description);
        return;
    }
    QAccessibleEvent changed(widget, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

// The window an input event for `widget` belongs to; a pop-up (an open drop-down list)
// belongs to its owner's.
QWidget* OwningWindow(QWidget* widget) {
    QWidget* window = widget->window();
    while (window->windowType() == Qt::Popup && window->parentWidget() != nullptr) {
        window = window->parentWidget()->window();
    }
    return window;
}

bool IsInput(QEvent::Type type) {
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::InputMethod:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

}  // namespace

void SetAccessibleRole(QWidget* widget, QAccessible::Role role) {
    static const bool installed = (QAccessible::installFactory(RoleFactory), true);
    (void)installed;
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

void Announcer::Announce(const QString& text) {
    QWidget* focus = window_->focusWidget();
    if (focus == nullptr) focus = window_;
    if (described_ != focus) {
        Withdraw();
        described_ = focus;
        ownDescription_ = focus->accessibleDescription();
    }
    SetDescription(focus, text);

    if (notification_ == nullptr) {
        notification_ = new QWidget(window_);
        SetAccessibleRole(notification_, QAccessible::Notification);
        notification_->setFocusPolicy(Qt::NoFocus);
        notification_->setAttribute(Qt::WA_TransparentForMouseEvents);
        notification_->setGeometry(0, 0, 0, 0);
        notification_->hide();
    }
    // Screen readers speak a notification as it appears; one still shown goes first.
    notification_->hide();
    notification_->setAccessibleName(text);
    notification_->show();
}

void Announcer::Withdraw() {
    if (described_ != nullptr) SetDescription(described_, ownDescription_);
    described_ = nullptr;
    ownDescription_.clear();
    if (notification_ != nullptr) notification_->hide();
}

InputBlock::InputBlock(QWidget* window) : window_(window) { qApp->installEventFilter(this); }

InputBlock::~InputBlock() { qApp->removeEventFilter(this); }

bool InputBlock::eventFilter(QObject* watched, QEvent* event) {
    if (!IsInput(event->type()) || window_ == nullptr) return false;
    QWidget* widget = nullptr;
    if (watched->isWidgetType()) {
        widget = static_cast<QWidget*>(watched);
    } else if (watched->isWindowType()) {
        // The window system's input reaches the window before any control, and a click
        // would give a control the focus on its way there.
        const auto tops = QApplication::topLevelWidgets();
        for (QWidget* top : tops) {
            if (top->windowHandle() == static_cast<QWindow*>(watched)) widget = top;
        }
    }
    if (widget == nullptr || OwningWindow(widget) != window_) return false;
    // An override taken here keeps any shortcut from firing; the key itself is dropped next.
    if (event->type() == QEvent::ShortcutOverride) event->accept();
    return true;
}

}  // namespace ui
