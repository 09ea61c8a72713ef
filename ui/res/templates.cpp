// Dialog templates 100, 102 and 131, the string table and the version record.
#include <array>

#include "rules/rules.h"
#include "ui/res/res.h"

namespace res {
namespace {

constexpr Control kAboutControls[] = {
    {kNoId, Kind::Text, "UnblockTirvaWindows, версия " TIRVA_VERSION, 41, 14, 115, 8, kNoPrefix},
    {kNoId, Kind::Text, TIRVA_COPYRIGHT, 42, 26, 114, 8, 0},
    {kOk, Kind::PushButton, "ОК", 113, 41, 50, 14, kDefaultButton | kTabStop},
    {kNoId, Kind::Icon, nullptr, 7, 15, 20, 20, 0},
    {kBuildWidth, Kind::Text, "       ", 7, 36, 27, 8, 0},
};

// Row order is tab order, so moving a row changes keyboard navigation: the device list comes
// first, then the buttons. Section headings are centred on their etched lines: the user PIN
// heading spans y 34 to 42 around the line at 39. Two buttons share the same text, so tell them
// apart by id.
constexpr Control kMainControls[] = {
    {kDeviceList, Kind::ComboBox, nullptr, 7, 18, 212, 110, kSorted | kVScroll | kTabStop},
    {kChangeUserPin, Kind::PushButton, "Изменить", 7, 47, 53, 14, kTabStop},
    {kUnblockUserPin, Kind::PushButton, credentials::kUnblockText, 74, 46, 79, 14, kTabStop},
    {kUserTries, Kind::PushButton, "Статус", 166, 46, 53, 14, kTabStop},
    {kChangeAdminPassword, Kind::PushButton, "Изменить", 7, 79, 53, 14, kTabStop},
    {kAdminTries, Kind::PushButton, "Статус", 167, 79, 52, 14, kTabStop},
    {kSerialNumber, Kind::PushButton, "Получить SN", 75, 108, 57, 14, kTabStop},
    {kNoId, Kind::EtchedLine, nullptr, 7, 70, 212, 1, 0},
    {kNoId, Kind::Text, "Выберите устройство для управления:", 7, 7, 134, 8, 0, kDeviceList},
    {kStatusLine, Kind::Text, "Установите устройство и выберите операцию", 7, 142, 212, 18,
     kCentred},
    {kNoId, Kind::EtchedLine, nullptr, 7, 101, 212, 1, 0},
    {kNoId, Kind::EtchedLine, nullptr, 7, 39, 212, 1, 0},
    {kNoId, Kind::Text, "  Прочее:  ", 85, 97, 36, 8, 0},
    {kNoId, Kind::Text, "  Пароль Администратора:  ", 73, 65, 95, 8, 0},
    {kNoId, Kind::Text, "  ПИН Пользователя:  ", 74, 34, 76, 8, 0},
    {kNoId, Kind::EtchedLine, nullptr, 7, 133, 212, 1, 0},
    {kNoId, Kind::Text, "  Состояние:  ", 85, 129, 48, 8, 0},
};

constexpr std::uint32_t kSecretEdit = kPassword | kAutoHScroll | kTabStop;

// The labels follow the edits and buttons, and their last field ties them to an edit for screen
// readers. Their right edges nearly line up, 31 + 118 = 149 and 41 + 107 = 148, just left of the
// edits at 155. The check box starts hidden.
constexpr Control kCredentialControls[] = {
    {kCurrentSecret, Kind::Edit, nullptr, 155, 10, 80, 14, kSecretEdit},
    {kSetNewPin, Kind::CheckBox, "Установить:", 7, 27, 59, 10, kTabStop | kHidden},
    {kNewSecret, Kind::Edit, nullptr, 155, 31, 79, 14, kSecretEdit},
    {kRepeatSecret, Kind::Edit, nullptr, 156, 53, 79, 14, kSecretEdit},
    {kConfirm, Kind::PushButton, "Разблокировать/Изменить", 41, 86, 115, 14,
     kDefaultButton | kTabStop},
    {kCancel, Kind::PushButton, "Отмена", 189, 86, 50, 14, kTabStop},
    {kCurrentSecretLabel, Kind::Text, credentials::kAdminPasswordLabel, 31, 16, 118, 8,
     kRightAligned, kCurrentSecret},
    {kNewSecretLabel, Kind::Text, credentials::kNewUserPinLabel, 41, 35, 107, 8, kRightAligned,
     kNewSecret},
    {kRepeatSecretLabel, Kind::Text, credentials::kRepeatNewPinLabel, 46, 55, 103, 8, kRightAligned,
     kRepeatSecret},
    {kNoId, Kind::EtchedLine, nullptr, 7, 76, 235, 1, 0},
};

// The spans refer to the static arrays above, so no controls are copied and the row counts follow
// from the arrays.
constexpr DialogTemplate kTemplates[] = {
    {kAboutDialog, "О программе", 170, 62, "MS Shell Dlg", 8, 0, kAboutControls},
    {kMainDialog, "Управление  Тирва-Windows", 226, 166, "MS Shell Dlg", 8,
     kMinimizeBox | kMaximizeBox | kAppWindow, kMainControls},
    // Every mode of the credential dialog replaces the caption.
    {kCredentialDialog, "", 249, 107, "MS Shell Dlg", 8, 0, kCredentialControls},
};

struct StringEntry {
    int id;
    const char* text;
};

constexpr StringEntry kStrings[] = {
    {kAboutItemString, "&О программе..."},
};

}  // namespace

// The result points into a static table: it stays valid for the whole run and must not be freed.
// The first match wins, so ids have to stay unique.
const DialogTemplate* FindTemplate(int id) {
    for (const DialogTemplate& t : kTemplates) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

// Same lookup and lifetime as FindTemplate. The text keeps its & mnemonic marker.
const char* String(int id) {
    for (const StringEntry& s : kStrings) {
        if (s.id == id) return s.text;
    }
    return nullptr;
}

// The extern declaration in res.h gives this const external linkage. TIRVA_VERSION_PARTS must
// expand to at most four comma-separated numbers; missing ones would become 0. Both versions use
// it, so they can't differ.
const VersionRecord kVersion = {
    {TIRVA_VERSION_PARTS},
    {TIRVA_VERSION_PARTS},
    "UnblockTirvaWindows",
    "UnblockTirvaWindows",
    "UnblockTirvaWindows.exe",
    "UnblockTirvaWindows.exe",
    TIRVA_COMPANY,
    TIRVA_COPYRIGHT,
    0x0419,
    1200,
};

}  // namespace res
