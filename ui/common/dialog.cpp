// Dialogs built from templates in dialog units, and control texts.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QtMath>

#include "ui/common/common.h"

namespace ui {

QFrame* NewEtchedLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // A screen reader would call it a frame.
    SetAccessibleRole(line, QAccessible::Separator);
    return line;
}
namespace {

constexpr char kExactTextProperty[] = "controlText";
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr char kNoPrefixProperty[] = "noPrefix";

// a * b / c rounded to the nearest integer, halves away from zero, as Windows' MulDiv.
int MulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// What a text control shows for its text: a CR, alone or before a LF, breaks the line; without
// kNoPrefix a single '&' only marks the mnemonic letter and "&&" stands for '&'.
QString DisplayText(const QString& text, bool noPrefix) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            shown += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (c == u'&' && !noPrefix) {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                shown += u'&';
                ++i;
            }
        } else {
            shown += c;
        }
    }
    return shown;
}

Qt::Alignment TextAlignment(std::uint32_t style) {
    if (style & res::kCentred) return Qt::AlignHCenter | Qt::AlignTop;
    if (style & res::kRightAligned) return Qt::AlignRight | Qt::AlignTop;
    return Qt::AlignLeft | Qt::AlignTop;
}

// The icon size Windows gives a static icon control, whatever the template says.
constexpr int kIconControlSize = 32;

// The widget Qt offers for a kind of control, placed.
QWidget* CreateStandardControl(const res::Control& c, QWidget* parent, const QRect& rect) {
    QWidget* w = nullptr;
    switch (c.kind) {
        case res::Kind::Text: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(TextAlignment(c.style));
            label->setWordWrap(true);
            // A text control paints its own background, which is how a section caption
            // interrupts the etched line beneath it.
            label->setAutoFillBackground(true);
            label->setProperty(kNoPrefixProperty, (c.style & res::kNoPrefix) != 0);
            label->setGeometry(rect);
            w = label;
            break;
        }
        case res::Kind::PushButton: {
            auto* button = new QPushButton(parent);
            // Qt would make some button the default; a template names its default itself.
            button->setAutoDefault(false);
            button->setDefault((c.style & res::kDefaultButton) != 0);
            button->setGeometry(rect);
            w = button;
            break;
        }
        case res::Kind::ComboBox: {
            auto* combo = new QComboBox(parent);
            combo->setProperty("sorted", (c.style & res::kSorted) != 0);
            // The template's height is that of the open list; the closed box is one line.
            const int fieldHeight = combo->sizeHint().height();
            combo->setGeometry(rect.x(), rect.y(), rect.width(), fieldHeight);
            const int rowHeight = QFontMetrics(combo->font()).height() + 2;
            combo->setMaxVisibleItems(qMax(1, (rect.height() - fieldHeight) / rowHeight));
            w = combo;
            break;
        }
        case res::Kind::EtchedLine: {
            QFrame* line = NewEtchedLine(parent);
            line->setGeometry(rect.x(), rect.y(), rect.width(), qMax(2, rect.height()));
            w = line;
            break;
        }
        case res::Kind::Icon: {
            auto* icon = new QLabel(parent);
            icon->setPixmap(res::ProgramIcon().pixmap(kIconControlSize));
            icon->setGeometry(rect.x(), rect.y(), kIconControlSize, kIconControlSize);
            w = icon;
            break;
        }
        case res::Kind::Edit: {
            auto* edit = new QLineEdit(parent);
            if (c.style & res::kPassword) edit->setEchoMode(QLineEdit::Password);
            edit->setGeometry(rect);
            w = edit;
            break;
        }
        case res::Kind::CheckBox: {
            auto* box = new QCheckBox(parent);
            box->setGeometry(rect);
            w = box;
            break;
        }
    }
    return w;
}

QWidget* CreateControl(const res::Control& c, QWidget* parent, BaseUnits units,
                       TemplateDialog::ControlFactory factory) {
    const QRect rect = MapDialogRect(units, QRect(c.x, c.y, c.cx, c.cy));
    QWidget* w = factory != nullptr ? factory(c, parent) : nullptr;
    if (w != nullptr) {
        w->setGeometry(rect);
    } else {
        w = CreateStandardControl(c, parent, rect);
    }
    if (c.id != res::kNoId) {
        w->setProperty(kControlIdProperty, c.id);
        w->setObjectName(QString::number(c.id));
    }
    if (c.text != nullptr) SetControlText(w, QString::fromUtf8(c.text));
    if (c.style & res::kTabStop) {
        w->setFocusPolicy(Qt::StrongFocus);
    } else if (c.kind == res::Kind::PushButton || c.kind == res::Kind::CheckBox ||
               c.kind == res::Kind::Edit || c.kind == res::Kind::ComboBox) {
        w->setFocusPolicy(Qt::ClickFocus);
    } else {
        w->setFocusPolicy(Qt::NoFocus);
    }
    if (c.style & res::kHidden) w->hide();
    return w;
}

// The width a control needs to show its text on one line, in pixels; 0 for a control that may
// wrap its text over several lines or has none.
int NeededWidth(const res::Control& c, const QFont& font, BaseUnits units) {
    if (c.text == nullptr) return 0;
    const QFontMetricsF metrics(font);
    const bool noPrefix = c.kind == res::Kind::Text && (c.style & res::kNoPrefix) != 0;
    const qreal text = metrics.horizontalAdvance(DisplayText(QString::fromUtf8(c.text), noPrefix));
    switch (c.kind) {
        case res::Kind::Text:
            if (MapDialogRect(units, QRect(0, 0, 0, c.cy)).height() >= 2 * metrics.height()) {
                return 0;
            }
            return qCeil(text);
        case res::Kind::PushButton:
            return qCeil(text + 2 * metrics.averageCharWidth());  // room for the frame
        case res::Kind::CheckBox:
            return qCeil(text + QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                         QApplication::style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing));
        default:
            return 0;
    }
}

// Windows' base units, widened where a text of the template would not fit this font: the
// templates were drawn for a narrower font, and a text cut off helps nobody. Widening every
// unit keeps the layout's proportions.
BaseUnits FitBaseUnits(const res::DialogTemplate& t, const QFont& font) {
    BaseUnits units = DialogBaseUnits(font);
    for (const res::Control& c : t.controls) {
        const int needed = NeededWidth(c, font, units);
        while (MapDialogRect(units, QRect(0, 0, c.cx, 0)).width() < needed) ++units.x;
    }
    return units;
}

// The caption of a section, as a screen reader should say it: without the blanks that
// interrupt the line and without the colon.
QString SectionName(const res::Control& caption) {
    QString name = QString::fromUtf8(caption.text).trimmed();
    if (name.endsWith(u':')) name.chop(1);
    return name.trimmed();
}

// For screen readers, from what the eye sees: a text that labels a control becomes its buddy,
// which names the control and links the two; a caption that lies across an etched line is
// named by its words alone; a control below that line belongs to the caption's section,
// which describes it, and a push button's name says the section too, since two sections hold
// buttons of the same text.
void DescribeControls(const res::DialogTemplate& t, const std::vector<QWidget*>& widgets) {
    const auto rectOf = [](const res::Control& c) { return QRect(c.x, c.y, c.cx, c.cy); };
    const auto isCaptionOf = [&](const res::Control& k, const res::Control& line) {
        return k.kind == res::Kind::Text && k.id == res::kNoId && k.text != nullptr &&
               rectOf(k).intersects(QRect(line.x, line.y, line.cx, qMax(1, line.cy)));
    };
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        for (const res::Control& line : t.controls) {
            if (line.kind == res::Kind::EtchedLine && isCaptionOf(t.controls[i], line)) {
                widgets[i]->setAccessibleName(SectionName(t.controls[i]));
            }
        }
    }
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        const res::Control& c = t.controls[i];
        if (c.kind != res::Kind::Text || c.labelFor == res::kNoId) continue;
        for (std::size_t j = 0; j < t.controls.size(); ++j) {
            if (t.controls[j].id != c.labelFor) continue;
            auto* label = static_cast<QLabel*>(widgets[i]);
            label->setBuddy(widgets[j]);
            // A drop-down list's accessible name is its current item; the label then
            // describes it.
            if (t.controls[j].kind == res::Kind::ComboBox) {
                widgets[j]->setAccessibleDescription(SectionName(c));
            }
        }
    }
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        const res::Control& c = t.controls[i];
        if (c.id == res::kNoId) continue;
        // The nearest etched line above the control, and the caption across it.
        const res::Control* line = nullptr;
        for (const res::Control& l : t.controls) {
            if (l.kind == res::Kind::EtchedLine && l.y <= c.y && (!line || l.y > line->y)) {
                line = &l;
            }
        }
        if (line == nullptr) continue;
        const res::Control* caption = nullptr;
        for (const res::Control& k : t.controls) {
            if (isCaptionOf(k, *line)) caption = &k;
        }
        if (caption == nullptr) continue;
        const QString section = SectionName(*caption);
        widgets[i]->setAccessibleDescription(section);
        if (c.kind == res::Kind::PushButton && c.text != nullptr) {
            widgets[i]->setAccessibleName(DisplayText(QString::fromUtf8(c.text), false) +
                                          QStringLiteral(" (") + section + u')');
        }
    }
}

}  // namespace

BaseUnits DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(BaseUnits units, const QRect& r) {
    return {MulDiv(r.x(), units.x, 4), MulDiv(r.y(), units.y, 8), MulDiv(r.width(), units.x, 4),
            MulDiv(r.height(), units.y, 8)};
}

QFont DialogFont(const res::DialogTemplate& t) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString family = QString::fromUtf8(t.fontFamily);
    if (QFontDatabase::hasFamily(family)) font.setFamily(family);
    font.setPointSize(t.fontPoints);
    return font;
}

QWidget* FindControl(const QWidget* dialog, int id) {
    const auto children = dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (child->property(kControlIdProperty).toInt() == id) return child;
    }
    return nullptr;
}

void SetControlText(QWidget* control, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setProperty(kExactTextProperty, text);
        label->setText(DisplayText(text, label->property(kNoPrefixProperty).toBool()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(text);
    } else {
        control->setWindowTitle(text);
    }
}

QString ControlText(const QWidget* control) {
    if (auto* label = qobject_cast<const QLabel*>(control)) {
        return label->property(kExactTextProperty).toString();
    }
    if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
    if (auto* combo = qobject_cast<const QComboBox*>(control)) return combo->currentText();
    return control->windowTitle();
}

TemplateDialog::TemplateDialog(int templateId, QWidget* parent, ControlFactory factory)
    : QDialog(parent) {
    const res::DialogTemplate* t = res::FindTemplate(templateId);
    if (t == nullptr) qFatal("no dialog template %d", templateId);
    setObjectName(QStringLiteral("dialog%1").arg(templateId));

    Qt::WindowFlags flags = (t->style & res::kAppWindow) ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
             Qt::WindowCloseButtonHint;
    // The frame is fixed, so there is nothing to maximise to; minimising is kept.
    if (t->style & res::kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);

    setFont(DialogFont(*t));
    units_ = FitBaseUnits(*t, font());
    setWindowTitle(QString::fromUtf8(t->caption));
    // Creation order is Qt's tab order, so the template's order becomes the tab order.
    std::vector<QWidget*> widgets;
    for (const res::Control& c : t->controls)
        widgets.push_back(CreateControl(c, this, units_, factory));
    DescribeControls(*t, widgets);
    // As in any Windows dialog, the buttons with the ids of OK and Cancel end it.
    if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(kIdOk))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
    if (auto* cancel = qobject_cast<QPushButton*>(GetDlgItem(kIdCancel))) {
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    setFixedSize(MapDialogRect(units_, QRect(0, 0, t->cx, t->cy)).size());
}

void TemplateDialog::showEvent(QShowEvent* event) {
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

void TemplateDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (!enter || modifiers != Qt::NoModifier) {
        QDialog::keyPressEvent(event);  // Escape rejects
        return;
    }
    if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
        if (focused->isEnabled()) focused->click();
        return;
    }
    const auto buttons = findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (QPushButton* button : buttons) {
        if (button->isDefault() && button->isVisible()) {
            if (button->isEnabled()) button->click();
            return;
        }
    }
    accept();
}

}  // namespace ui
