// Menu 132: the status line's context menu. Menu 133: the helpdesk unblock's two sides.
#include "ui/res/res.h"

namespace res {
namespace {

constexpr MenuItem kCopyItems[] = {
    {kCopyStatusLine, "Копировать"},
};

constexpr PopupMenu kStatusLinePopups[] = {
    {"MENU2COPY", kCopyItems},
};

constexpr MenuItem kRemoteItems[] = {
    {kRemoteUnblock, "Разблокировать ПИН через Администратора..."},
    {kRespond, "Ответить на запрос пользователя (Администратор)..."},
};

constexpr PopupMenu kRemotePopups[] = {
    {"Запрос-ответ", kRemoteItems},
};

constexpr Menu kMenus[] = {
    {kStatusLineMenu, kStatusLinePopups},
    {kRemoteMenu, kRemotePopups},
};

}  // namespace

const Menu* FindMenu(int id) {
    for (const Menu& m : kMenus) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

}  // namespace res
