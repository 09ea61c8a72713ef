// For tests only, beside ModalHook: the pop-up menus of TrackPopupMenu answered without being
// shown.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <vector>

#include "ui/main/popup_menu.h"

namespace ui {

// While one exists, TrackPopupMenu neither shows nor blocks. It records the pop-up as built
// and answers with the next queued command, as if the user had chosen that item; none queued,
// or no enabled item with that command, the pop-up is dismissed (0).
class PopupMenuHook {
public:
    struct ShownPopup {
        QString title;
        QStringList items;          // the items' texts, in order
        std::vector<int> commands;  // the items' commands, in order
        QPoint screenPoint;
        QPointer<QWidget> owner;
    };

    PopupMenuHook();
    ~PopupMenuHook();
    PopupMenuHook(const PopupMenuHook&) = delete;
    PopupMenuHook& operator=(const PopupMenuHook&) = delete;

    void ChooseNext(int command) { choices_.push_back(command); }
    const std::vector<ShownPopup>& popups() const { return popups_; }

private:
    friend int TrackPopupMenu(QMenu& menu, const QPoint& screenPoint);
    int Track(QMenu& menu, const QPoint& screenPoint);

    std::deque<int> choices_;
    std::vector<ShownPopup> popups_;
};

}  // namespace ui
