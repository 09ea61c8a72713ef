// Pop-up menus, and their test hook.
#include "ui/main/popup_menu.h"

#include <QMenu>

#include "ui/main/popup_menu_hook.h"

namespace ui {
namespace {

// Null while no hook exists. The hook's constructor and destructor set and clear it, and nothing
// here deletes through it.
PopupMenuHook* g_popupHook = nullptr;

// A dismissed menu yields a null action, hence 0; an action without data, such as a plain
// separator, also gives 0.
int CommandOf(const QAction* action) { return action != nullptr ? action->data().toInt() : 0; }

}  // namespace

int TrackPopupMenu(QMenu& menu, const QPoint& screenPoint) {
    if (g_popupHook != nullptr) return g_popupHook->Track(menu, screenPoint);
    return CommandOf(menu.exec(screenPoint));
}

PopupMenuHook::PopupMenuHook() {
    if (g_popupHook != nullptr) qFatal("PopupMenuHook: one at a time");
    g_popupHook = this;
}

PopupMenuHook::~PopupMenuHook() { g_popupHook = nullptr; }

int PopupMenuHook::Track(QMenu& menu, const QPoint& screenPoint) {
    ShownPopup shown{menu.title(), {}, {}, screenPoint, menu.parentWidget()};
    for (const QAction* action : menu.actions()) {
        shown.items << action->text();
        shown.commands.push_back(CommandOf(action));
    }
    popups_.push_back(std::move(shown));
    if (choices_.empty()) return 0;
    const int choice = choices_.front();
    // The choice is used up even if no item below matches, so it can't leak into the next pop-up.
    // With 5 queued and item 5 disabled, the result is 0.
    choices_.pop_front();
    for (const QAction* action : menu.actions()) {
        if (CommandOf(action) == choice && action->isEnabled() && !action->isSeparator()) {
            return choice;
        }
    }
    return 0;
}

}  // namespace ui
