// A one-line field for a secret that leaves no copy of it behind. Qt's line edit keeps the
// typed text in growing UTF-16 strings, hands copies to its validator and keeps every typed
// character in its undo history, all on the ordinary heap, which is not wiped when freed. This
// field holds the Windows-1251 bytes of what was typed, and nothing else, in one block of the
// locked heap (secrets/secure_memory.h) that is overwritten in place whenever characters leave
// it. It shows one dot per character, has no undo and never copies to the clipboard.
#pragma once

#include <QBasicTimer>
#include <QWidget>
#include <cstdint>

#include "rules/rules.h"
#include "secrets/secret.h"

class SecretEdit : public QWidget {
    Q_OBJECT
public:
    explicit SecretEdit(QWidget* parent = nullptr);
    ~SecretEdit() override;
    SecretEdit(const SecretEdit&) = delete;
    SecretEdit& operator=(const SecretEdit&) = delete;

    // At most SecretBytes::kCapacity; a shorter limit cuts what is held.
    int maxLength() const { return maxLength_; }
    void setMaxLength(int length);

    // Characters held, each one byte of Windows-1251.
    int length() const { return length_; }
    bool isEmpty() const { return length_ == 0; }
    SecretBytes secret() const;

    // Overwrites what is held in place, then empties the field.
    void clear();
    void selectAll();
    // Inserts the clipboard's text at the cursor, over the selection, by the credential rule
    // for characters (rules/rules.h): a line break at its end is dropped; a text with a control
    // character, or with one that Windows-1251 lacks, is refused whole, and a box says why.
    void paste();

    int cursorPosition() const { return cursor_; }
    void setCursorPosition(int position);
    bool hasSelectedText() const { return anchor_ != cursor_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user changed what is held.
    void edited();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    friend class SecretEditAccessible;  // mask characters for screen readers, and their events

    // Replaces the selection with `text`, cut to the room left; nothing changes unless Ok,
    // and `changed` tells whether anything did.
    credentials::Characters Insert(QStringView text, bool& changed);
    void Erase(int from, int count);
    void RemoveSelection();
    void MoveCursor(int position, bool select);
    QRect TextRect() const;
    int DotWidth() const;
    int PositionAt(int x) const;
    void RestartBlink();
    void Changed();

    std::uint8_t* bytes_;  // SecretBytes::kCapacity bytes of the locked heap
    int length_ = 0;
    int maxLength_ = static_cast<int>(SecretBytes::kCapacity);
    int cursor_ = 0;
    int anchor_ = 0;  // the selection runs from here to the cursor
    int scroll_ = 0;  // dots scrolled out on the left
    bool cursorShown_ = false;
    QBasicTimer blink_;
    int toldCursor_ = 0;  // the caret and the selection's anchor as screen readers last learnt
    int toldAnchor_ = 0;
};
