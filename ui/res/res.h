// The program's resources as data: dialog templates (positions and sizes in dialog units),
// menus 132 and 133, strings, icon 130 and the version record. All texts are UTF-8.
#pragma once

#include <QIcon>
#include <QImage>
#include <cstdint>
#include <span>

namespace res {

// ---- Resource ids -------------------------------------------------------------------------

inline constexpr int kAboutDialog = 100;
inline constexpr int kAboutItemString = 101;  // the system menu's about entry
inline constexpr int kMainDialog = 102;
inline constexpr int kProgramIcon = 130;
inline constexpr int kCredentialDialog = 131;
inline constexpr int kStatusLineMenu = 132;
inline constexpr int kRemoteMenu = 133;

// ---- Control ids --------------------------------------------------------------------------

inline constexpr int kNoId = -1;  // static controls nobody addresses
inline constexpr int kOk = 1;
// main window
inline constexpr int kChangeUserPin = 1002;
inline constexpr int kChangeAdminPassword = 1003;
inline constexpr int kUnblockUserPin = 1004;
inline constexpr int kDeviceList = 1005;
inline constexpr int kUserTries = 1013;
inline constexpr int kAdminTries = 1014;
inline constexpr int kStatusLine = 1015;
inline constexpr int kSerialNumber = 1020;
// about box
inline constexpr int kBuildWidth = 1019;
// credential dialog
inline constexpr int kCurrentSecret = 1006;
inline constexpr int kNewSecret = 1007;
inline constexpr int kRepeatSecret = 1008;
inline constexpr int kConfirm = 1009;
inline constexpr int kCancel = 1010;
inline constexpr int kNewSecretLabel = 1011;
inline constexpr int kRepeatSecretLabel = 1012;
inline constexpr int kCurrentSecretLabel = 1016;
inline constexpr int kSetNewPin = 1017;

// ---- Menu commands ------------------------------------------------------------------------

inline constexpr int kCopyStatusLine = 32771;
// menu 133: the helpdesk unblock, the holder's side and the helpdesk's
inline constexpr int kRemoteUnblock = 32772;
inline constexpr int kRespond = 32773;

// ---- Dialog templates ---------------------------------------------------------------------

enum class Kind { Text, PushButton, ComboBox, EtchedLine, Icon, Edit, CheckBox };

// The styles of a control that change how it behaves or looks.
enum Style : std::uint32_t {
    kTabStop = 1u << 0,
    kDefaultButton = 1u << 1,
    kSorted = 1u << 2,    // combo box
    kVScroll = 1u << 3,   // combo box
    kNoPrefix = 1u << 4,  // text: '&' shown as it is
    kCentred = 1u << 5,   // text
    kRightAligned = 1u << 6,
    kPassword = 1u << 7,     // edit
    kAutoHScroll = 1u << 8,  // edit
    kHidden = 1u << 9,
};

struct Control {
    int id;
    Kind kind;
    const char* text;  // nullptr: none (an icon control shows icon 130, the only icon)
    int x, y, cx, cy;  // dialog units
    std::uint32_t style;
    int labelFor = kNoId;  // text: the control it names, for screen readers
};

enum WindowStyle : std::uint32_t {
    kMinimizeBox = 1u << 0,
    kMaximizeBox = 1u << 1,
    kAppWindow = 1u << 2,  // a top-level window with its own taskbar entry
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;  // client size in dialog units
    const char* fontFamily;
    int fontPoints;
    std::uint32_t style;
    std::span<const Control> controls;  // template order, which is also the tab order
};

// nullptr for an id that is not a dialog template.
const DialogTemplate* FindTemplate(int id);

// ---- Menus --------------------------------------------------------------------------------

struct MenuItem {
    int command;
    const char* text;
};

// A pop-up of a menu resource: its name and its items, in order.
struct PopupMenu {
    const char* text;
    std::span<const MenuItem> items;
};

struct Menu {
    int id;
    std::span<const PopupMenu> popups;
};

// nullptr for an id that is not a menu.
const Menu* FindMenu(int id);

// ---- Strings ------------------------------------------------------------------------------

// The text of a string resource; nullptr when there is none.
const char* String(int id);

// ---- Icon 130 -----------------------------------------------------------------------------

inline constexpr int kIconSizes[] = {16, 32, 48, 64};

QImage DrawProgramIcon(int size);  // one image of the icon, size x size pixels
QIcon ProgramIcon();               // all of kIconSizes

// ---- Version record -----------------------------------------------------------------------

struct VersionRecord {
    std::uint16_t fileVersion[4];
    std::uint16_t productVersion[4];
    const char* fileDescription;
    const char* productName;
    const char* internalName;
    const char* originalFilename;
    const char* companyName;
    const char* legalCopyright;
    std::uint16_t language;  // 0x0419 Russian
    std::uint16_t codePage;  // 1200 UTF-16
};

extern const VersionRecord kVersion;

}  // namespace res
