#include "ui/credentials/secret_edit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStringDecoder>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "rules/rules.h"
#include "secrets/secure_memory.h"
#include "ui/common/common.h"
#include "ui/credentials/paste_traces.h"

namespace {

constexpr int kCapacity = static_cast<int>(SecretBytes::kCapacity);
// Qt's line edit keeps this much room between its frame and its text.
constexpr int kHorizontalMargin = 2;
constexpr int kVerticalMargin = 1;

QStyleOptionFrame PanelOption(const QWidget* widget) {
    QStyleOptionFrame option;
    option.initFrom(widget);
    option.rect = widget->contentsRect();
    option.lineWidth = widget->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, widget);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    return option;
}

QChar PasswordCharacter(const QWidget* widget) {
    const QStyleOptionFrame option = PanelOption(widget);
    return QChar(
        widget->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, widget));
}

}  // namespace

// What a screen reader learns of the field: an editable password text, named by its label (Qt
// takes the name of a widget from the label it is the buddy of), whose text is one mask
// character for each character held, with the caret and the selection where they are. Each
// change is reported in mask characters too, so that a screen reader echoes every key as a
// mask and can tell how many characters went in; no typed character ever leaves the field.
class SecretEditAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit SecretEditAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::EditableText) {}

    // Sent by the field once it holds the change.
    static void Inserted(SecretEdit* edit, int position, int count) {
        if (count <= 0) return;
        QAccessibleTextInsertEvent event(edit, position, Masks(edit, count));
        QAccessible::updateAccessibility(&event);
    }
    static void Removed(SecretEdit* edit, int position, int count) {
        if (count <= 0) return;
        QAccessibleTextRemoveEvent event(edit, position, Masks(edit, count));
        QAccessible::updateAccessibility(&event);
    }
    // The caret or the selection moved since screen readers last learnt them.
    static void CursorMoved(SecretEdit* edit) {
        const auto selected = [](int anchor, int cursor) {
            return anchor == cursor ? std::pair(0, 0)
                                    : std::pair(std::min(anchor, cursor), std::max(anchor, cursor));
        };
        const bool cursorMoved = edit->cursor_ != edit->toldCursor_;
        const bool selectionChanged = selected(edit->anchor_, edit->cursor_) !=
                                      selected(edit->toldAnchor_, edit->toldCursor_);
        edit->toldCursor_ = edit->cursor_;
        edit->toldAnchor_ = edit->anchor_;
        if (selectionChanged) {
            const auto [start, end] = selected(edit->anchor_, edit->cursor_);
            QAccessibleTextSelectionEvent event(edit, start, end);
            event.setCursorPosition(edit->cursor_);
            QAccessible::updateAccessibility(&event);
        }
        if (cursorMoved) {
            QAccessibleTextCursorEvent event(edit, edit->cursor_);
            QAccessible::updateAccessibility(&event);
        }
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        s.passwordEdit = true;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return Masks(edit(), edit()->length_);
        return QAccessibleWidget::text(t);
    }

    // The text: masks only.
    QString text(int start, int end) const override {
        const int length = edit()->length_;
        if (end < 0 || end > length) end = length;
        start = std::clamp(start, 0, end);
        return Masks(edit(), end - start);
    }
    int characterCount() const override { return edit()->length_; }
    int cursorPosition() const override { return edit()->cursor_; }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || !edit()->hasSelectedText()) return;
        *start = std::min(edit()->anchor_, edit()->cursor_);
        *end = std::max(edit()->anchor_, edit()->cursor_);
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) edit()->MoveCursor(edit()->cursor_, false);
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0) return;
        SecretEdit* e = edit();
        e->MoveCursor(std::clamp(start, 0, e->length_), false);
        e->MoveCursor(std::clamp(end, 0, e->length_), true);
    }
    QRect characterRect(int offset) const override {
        const SecretEdit* e = edit();
        if (offset < 0 || offset >= e->length_) return {};
        const QRect r = e->TextRect();
        const int dot = e->DotWidth();
        return {e->mapToGlobal(QPoint(r.left() + (offset - e->scroll_) * dot, r.top())),
                QSize(dot, r.height())};
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = edit()->mapFromGlobal(point);
        return edit()->rect().contains(local) ? edit()->PositionAt(local.x()) : -1;
    }
    void scrollToSubstring(int, int) override {}  // the caret keeps itself in sight
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = edit()->length_;
        return {};
    }

private:
    static QString Masks(const SecretEdit* edit, int count) {
        return QString(count, PasswordCharacter(edit));
    }
    SecretEdit* edit() const { return static_cast<SecretEdit*>(widget()); }
};

namespace {

QAccessibleInterface* AccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(SecretEdit::staticMetaObject.className()) && object != nullptr &&
        object->isWidgetType()) {
        return new SecretEditAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

// A key press that types its text: printable characters, with no Ctrl or Meta held (Ctrl
// with Alt is AltGr on Windows, which types).
bool TypesText(const QKeyEvent& event) {
    const QString text = event.text();
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
    }
    const Qt::KeyboardModifiers m = event.modifiers();
    if (m & Qt::MetaModifier) return false;
    return !(m & Qt::ControlModifier) || (m & Qt::AltModifier);
}

}  // namespace

SecretEdit::SecretEdit(QWidget* parent)
    : QWidget(parent), bytes_(static_cast<std::uint8_t*>(SecureAlloc(SecretBytes::kCapacity))) {
    if (bytes_ == nullptr) std::terminate();  // out of memory for 255 bytes
    static const bool factoryInstalled = (QAccessible::installFactory(AccessibleFactory), true);
    (void)factoryInstalled;
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);  // an input method would see the text
    setAttribute(Qt::WA_KeyCompression, false);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
    setAttribute(Qt::WA_MacShowFocusRect);
}

SecretEdit::~SecretEdit() { SecureFree(bytes_, SecretBytes::kCapacity); }

void SecretEdit::setMaxLength(int length) {
    maxLength_ = std::clamp(length, 0, kCapacity);
    if (length_ > maxLength_) Erase(maxLength_, length_ - maxLength_);
    MoveCursor(std::min(cursor_, length_), false);
}

SecretBytes SecretEdit::secret() const {
    return SecretBytes({bytes_, static_cast<std::size_t>(length_)});
}

void SecretEdit::clear() {
    SecureWipe(bytes_, SecretBytes::kCapacity);
    const int removed = length_;
    length_ = cursor_ = anchor_ = scroll_ = 0;
    SecretEditAccessible::Removed(this, 0, removed);
    SecretEditAccessible::CursorMoved(this);
    update();
}

void SecretEdit::selectAll() {
    anchor_ = 0;
    cursor_ = length_;
    SecretEditAccessible::CursorMoved(this);
    update();
}

namespace {

// Overwrites what a Qt container holds, unless its data is shared: then it is the clipboard's
// (the program's own clipboard keeps what was set), which is not ours to wipe.
void WipeUnshared(QByteArray& bytes) {
    if (bytes.isDetached() && !bytes.isEmpty()) {
        SecureWipe(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

void WipeUnshared(QString& text) {
    if (text.isDetached() && !text.isEmpty()) {
        SecureWipe(const_cast<QChar*>(text.constData()),
                   static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text.clear();
}

// Characters decoded from the clipboard's bytes, in memory that is wiped when freed.
class PastedText {
public:
    explicit PastedText(const QByteArray& utf8) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        size_ =
            static_cast<std::size_t>(std::max<qsizetype>(1, decoder.requiredSpace(utf8.size())));
        chars_ = static_cast<QChar*>(SecureAlloc(size_ * sizeof(QChar)));
        if (chars_ == nullptr) return;
        end_ = decoder.appendToBuffer(chars_, utf8);
        valid_ = !decoder.hasError();
    }
    explicit PastedText(QStringView text) {
        size_ = static_cast<std::size_t>(std::max<qsizetype>(1, text.size()));
        chars_ = static_cast<QChar*>(SecureAlloc(size_ * sizeof(QChar)));
        if (chars_ == nullptr) return;
        std::copy(text.begin(), text.end(), chars_);
        end_ = chars_ + text.size();
        valid_ = true;
    }
    ~PastedText() { SecureFree(chars_, size_ * sizeof(QChar)); }
    PastedText(const PastedText&) = delete;
    PastedText& operator=(const PastedText&) = delete;

    // False when the bytes were no UTF-8, or no memory was left.
    bool valid() const { return valid_; }
    QStringView text() const { return QStringView(chars_, end_); }

private:
    std::size_t size_ = 0;
    QChar* chars_ = nullptr;
    QChar* end_ = nullptr;
    bool valid_ = false;
};

}  // namespace

void SecretEdit::paste() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data =
        clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    // What the clipboard holds is the clipboard owner's to keep; every copy made here is
    // wiped before the paste is over: the bytes fetched, as UTF-8 where the clipboard offers
    // them, else the text Qt converted, and the characters decoded from them.
    std::unique_ptr<PastedText> pasted;
    {
        // And what the clipboard's code fetches and converts on its side is overwritten too,
        // where the platform lets it be.
        const PasteTracesOverwritten traces;
        if (data != nullptr && data->hasText()) {
            QByteArray utf8 = data->data(QStringLiteral("text/plain;charset=utf-8"));
            if (!utf8.isEmpty()) {
                pasted = std::make_unique<PastedText>(utf8);
                WipeUnshared(utf8);
            } else {
                QString text = data->text();
                pasted = std::make_unique<PastedText>(text);
                WipeUnshared(text);
            }
        }
    }
    const QStringView text = pasted != nullptr ? pasted->text() : QStringView();
    if (text.isEmpty() && !hasSelectedText()) return;
    bool changed = false;
    const credentials::Characters result = pasted != nullptr && !pasted->valid()
                                               ? credentials::Characters::NotWindows1251
                                               : Insert(text, changed);
    if (changed) Changed();
    if (result == credentials::Characters::Ok) return;
    // Said, not swallowed: a paste that did nothing at all leaves the user guessing.
    const QString why = QString::fromUtf8(credentials::CharactersRefusalText(result));
    ui::ShowBox(window(), {why, QStringLiteral("Внимание"), ui::BoxIcon::Warning});
    setFocus();
}

void SecretEdit::setCursorPosition(int position) {
    MoveCursor(std::clamp(position, 0, length_), false);
}

QSize SecretEdit::sizeHint() const {
    const QFontMetrics fm(font());
    const QStyleOptionFrame option = PanelOption(this);
    const QSize text(fm.horizontalAdvance(u'x') * 17 + 2 * kHorizontalMargin,
                     fm.height() + 2 * kVerticalMargin);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, this);
}

QSize SecretEdit::minimumSizeHint() const {
    const QFontMetrics fm(font());
    const QStyleOptionFrame option = PanelOption(this);
    const QSize text(fm.maxWidth() + 2 * kHorizontalMargin, fm.height() + 2 * kVerticalMargin);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, this);
}

credentials::Characters SecretEdit::Insert(QStringView text, bool& changed) {
    changed = false;
    // The credential rule, on the whole text before it is cut to the room left: a control
    // character refuses it wherever it stands.
    const QStringView secret = credentials::WithoutFinalLineBreak(text);
    if (credentials::HasControlCharacter(secret)) return credentials::Characters::Control;
    const int selectionStart = std::min(anchor_, cursor_);
    const int selected = std::abs(cursor_ - anchor_);
    const int room = maxLength_ - (length_ - selected);
    SecretBytes encoded;
    const credentials::Characters result =
        credentials::SecretFromText(secret.left(std::max(room, 0)), encoded);
    if (result != credentials::Characters::Ok) return result;
    const int n = static_cast<int>(encoded.size());  // one byte per character
    if (n == 0 && selected == 0) return credentials::Characters::Ok;
    RemoveSelection();
    std::memmove(bytes_ + selectionStart + n, bytes_ + selectionStart, length_ - selectionStart);
    std::memcpy(bytes_ + selectionStart, encoded.data(), n);
    length_ += n;
    SecretEditAccessible::Inserted(this, selectionStart, n);
    MoveCursor(selectionStart + n, false);
    changed = true;
    return credentials::Characters::Ok;
}

void SecretEdit::Erase(int from, int count) {
    std::memmove(bytes_ + from, bytes_ + from + count, length_ - from - count);
    SecureWipe(bytes_ + length_ - count, count);  // the tail that moved down
    length_ -= count;
    SecretEditAccessible::Removed(this, from, count);
}

void SecretEdit::RemoveSelection() {
    if (!hasSelectedText()) return;
    const int from = std::min(anchor_, cursor_);
    Erase(from, std::abs(cursor_ - anchor_));
    anchor_ = cursor_ = from;
}

void SecretEdit::MoveCursor(int position, bool select) {
    cursor_ = position;
    if (!select) anchor_ = position;
    // Keep the cursor in sight when the dots do not all fit.
    const int visible = std::max(1, TextRect().width() / std::max(1, DotWidth()));
    if (cursor_ < scroll_) scroll_ = cursor_;
    if (cursor_ > scroll_ + visible) scroll_ = cursor_ - visible;
    scroll_ = std::clamp(scroll_, 0, std::max(0, length_ - visible + 1));
    if (scroll_ > cursor_) scroll_ = cursor_;
    SecretEditAccessible::CursorMoved(this);
    RestartBlink();
    update();
}

QRect SecretEdit::TextRect() const {
    const QStyleOptionFrame option = PanelOption(this);
    return style()
        ->subElementRect(QStyle::SE_LineEditContents, &option, this)
        .adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
}

int SecretEdit::DotWidth() const {
    return QFontMetrics(font()).horizontalAdvance(PasswordCharacter(this));
}

int SecretEdit::PositionAt(int x) const {
    const int dot = std::max(1, DotWidth());
    const int offset = x - TextRect().left() + dot / 2;
    return std::clamp(scroll_ + offset / dot, 0, length_);
}

void SecretEdit::RestartBlink() {
    cursorShown_ = hasFocus();
    const int period = QApplication::cursorFlashTime();
    if (hasFocus() && period > 0) {
        blink_.start(period / 2, this);
    } else {
        blink_.stop();
    }
}

// Screen readers have learnt of the change already, in masks (SecretEditAccessible).
void SecretEdit::Changed() {
    update();
    emit edited();
}

bool SecretEdit::event(QEvent* event) {
    // Keys that type or edit belong to the field, before any shortcut of the dialog's.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (TypesText(*key) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut) ||
            key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Undo) ||
            key->matches(QKeySequence::Redo) || key->key() == Qt::Key_Backspace ||
            key->key() == Qt::Key_Delete || key->key() == Qt::Key_Home ||
            key->key() == Qt::Key_End || key->key() == Qt::Key_Left ||
            key->key() == Qt::Key_Right) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void SecretEdit::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QStyleOptionFrame option = PanelOption(this);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);

    const QRect r = TextRect();
    painter.setClipRect(r);
    const QFontMetrics fm(font());
    const int dot = DotWidth();
    const int baseline = r.top() + (r.height() - fm.height() + 1) / 2 + fm.ascent();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QChar mask = PasswordCharacter(this);
    const int selectionStart = std::min(anchor_, cursor_);
    const int selectionEnd = std::max(anchor_, cursor_);
    for (int i = scroll_; i < length_; ++i) {
        const int x = r.left() + (i - scroll_) * dot;
        if (x > r.right()) break;
        const bool selected = i >= selectionStart && i < selectionEnd;
        if (selected) {
            painter.fillRect(QRect(x, r.top(), dot, r.height()),
                             palette().brush(group, QPalette::Highlight));
        }
        painter.setPen(
            palette().color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(x, baseline, QString(mask));
    }
    if (hasFocus() && cursorShown_ && isEnabled()) {
        const int x = r.left() + (cursor_ - scroll_) * dot;
        const int width =
            std::max(1, style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, this));
        painter.fillRect(QRect(x, r.top() + (r.height() - fm.height()) / 2, width, fm.height()),
                         palette().color(group, QPalette::Text));
    }
}

void SecretEdit::keyPressEvent(QKeyEvent* event) {
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    bool changed = false;
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::Cut)) {
        // As a line edit does for a password: the selection goes, and to no clipboard.
        if (hasSelectedText()) {
            RemoveSelection();
            MoveCursor(cursor_, false);
            changed = true;
        }
    } else if (event->matches(QKeySequence::Undo)) {
        // No history keeps what was typed; as in a line edit for a password, undo empties.
        changed = !isEmpty();
        clear();
    } else if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Redo)) {
        // A secret goes to no clipboard, and there is nothing to redo.
    } else {
        switch (event->key()) {
            case Qt::Key_Backspace:
                if (hasSelectedText()) {
                    RemoveSelection();
                    changed = true;
                } else if (cursor_ > 0) {
                    // Ctrl: to the start, as a line edit does for a password, which has no words.
                    const int from = control ? 0 : cursor_ - 1;
                    Erase(from, cursor_ - from);
                    anchor_ = cursor_ = from;
                    changed = true;
                }
                MoveCursor(cursor_, false);
                break;
            case Qt::Key_Delete:
                if (hasSelectedText()) {
                    RemoveSelection();
                    changed = true;
                } else if (cursor_ < length_) {
                    Erase(cursor_, control ? length_ - cursor_ : 1);
                    changed = true;
                }
                MoveCursor(cursor_, false);
                break;
            case Qt::Key_Left:
                if (!shift && hasSelectedText()) {
                    MoveCursor(std::min(anchor_, cursor_), false);
                } else {
                    MoveCursor(control ? 0 : std::max(cursor_ - 1, 0), shift);
                }
                break;
            case Qt::Key_Right:
                if (!shift && hasSelectedText()) {
                    MoveCursor(std::max(anchor_, cursor_), false);
                } else {
                    MoveCursor(control ? length_ : std::min(cursor_ + 1, length_), shift);
                }
                break;
            case Qt::Key_Home:
                MoveCursor(0, shift);
                break;
            case Qt::Key_End:
                MoveCursor(length_, shift);
                break;
            default:
                if (!TypesText(*event)) {
                    // Enter, Escape, Tab and the rest are the dialog's.
                    QWidget::keyPressEvent(event);
                    return;
                }
                // A key that types what a secret cannot hold types nothing.
                Insert(event->text(), changed);
                break;
        }
    }
    event->accept();
    if (changed) Changed();
}

void SecretEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    MoveCursor(PositionAt(qRound(event->position().x())), event->modifiers() & Qt::ShiftModifier);
}

void SecretEdit::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        MoveCursor(PositionAt(qRound(event->position().x())), true);
}

void SecretEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) selectAll();
}

// Its only sensible entries would be paste and select all, which the keyboard has; the menu
// of Qt's line edit would offer to copy and undo.
void SecretEdit::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void SecretEdit::focusInEvent(QFocusEvent* event) {
    // Reached with the keyboard, the whole field is selected, so typing replaces it.
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        selectAll();
    }
    RestartBlink();
    update();
    QWidget::focusInEvent(event);
}

void SecretEdit::focusOutEvent(QFocusEvent* event) {
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
        anchor_ = cursor_;      // the selection goes with the focus, as in a line edit
        toldAnchor_ = anchor_;  // a screen reader asks afresh when the focus comes back
    }
    RestartBlink();
    update();
    QWidget::focusOutEvent(event);
}

void SecretEdit::timerEvent(QTimerEvent* event) {
    if (event->timerId() != blink_.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    cursorShown_ = !cursorShown_;
    update();
}
