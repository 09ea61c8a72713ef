// Menu 132: the status line's context menu.
#include "ui/res/res.h"

namespace res {
namespace {

constexpr MenuItem kCopyItems[] = {
    {kCopyStatusLine, "Копировать"},
};

constexpr PopupMenu kStatusLinePopups[] = {
    {"MENU2COPY", kCopyItems},
};

constexpr Menu kMenus[] = {
    {kStatusLineMenu, kStatusLinePopups},
};

}  // namespace

const Menu* FindMenu(int id) {
    for (const Menu& m : kMenus) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

}  // namespace res
