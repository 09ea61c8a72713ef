// Pop-up menus, shown as the system shows them.
#pragma once

class QMenu;
class QPoint;

namespace ui {

// Shows a pop-up menu with its top-left corner at a screen point; the menu's parent widget
// owns it. Returns the command of the item chosen (its action's data), 0 when the menu was
// dismissed.
int TrackPopupMenu(QMenu& menu, const QPoint& screenPoint);

}  // namespace ui
