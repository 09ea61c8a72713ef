// The credential rules without widgets: the mode bits, each mode's texts and field limits,
// the length and agreement checks with their messages, the zero-filling of user PINs and the
// Windows-1251 form of typed text. The credential dialog and the command-line program share
// them, so both judge a secret alike and say so in the same words.
#pragma once

#include <QStringView>
#include <cstdint>
#include <optional>

#include "secrets/secret.h"

// Mode bits of CGetUserPIN.
constexpr std::uint32_t PIN_UNBLOCK = 0x001;
constexpr std::uint32_t PIN_CHANGE = 0x002;
constexpr std::uint32_t PIN_CHECK_STRENGTH = 0x010;
constexpr std::uint32_t PIN_ADMIN = 0x100;

// Overwrites every byte with 'Z', keeping the length.
void WipeString(SecretBytes& secret);
// Appends zero bytes up to a length of 8.
void PadPin(SecretBytes& pin);

// The Windows-1251 bytes of `text`, the form the token receives. False, and `out` empty,
// when that encoding lacks one of its characters: a secret is never sent with a stand-in.
bool ToWindows1251(QStringView text, SecretBytes& out);

namespace credentials {

// A mode's texts (UTF-8) and how many characters each field takes.
// The unblock's words, which stand in more than one place: the main window's unblock button
// and the unblock dialog's confirm button; the labels of the unblock mode, which the
// credential dialog's template also carries before a mode sets its own.
inline constexpr char kUnblockText[] = "Разблокировать";
inline constexpr char kAdminPasswordLabel[] = "Текущий пароль администратора:";
inline constexpr char kNewUserPinLabel[] = "Новый ПИН пользователя:";
inline constexpr char kRepeatNewPinLabel[] = "Повторите новый ПИН:";

struct Layout {
    const char* caption;
    const char* button;
    const char* currentLabel;
    const char* newLabel;
    const char* repeatLabel;
    int currentLimit;
    int newLimit;
};
// PIN_UNBLOCK takes precedence over PIN_CHANGE; a word with neither gives the unblock texts.
const Layout& LayoutFor(std::uint32_t mode);

enum class Field { Current, New };

// ---- Characters --------------------------------------------------------------------------
//
// One rule for the characters of a secret, typed or pasted, in the dialog and in tirva-token
// alike: a secret set in one can always be typed in the other.

// What the characters of a typed or pasted secret came to.
enum class Characters {
    Ok,
    Control,         // a control character (below)
    NotWindows1251,  // a character that Windows-1251 lacks
    TooLong,         // more characters than a secret holds (SecretBytes::kCapacity)
};

// A copied line often brings its line break along: one LF, CR LF or CR at the very end of the
// text is no part of the secret, and is dropped. Only one: a text that ends in more is one
// with a control character left in it.
QStringView WithoutFinalLineBreak(QStringView text);

// Whether the text holds a control character: C0 (NUL, tab, line breaks, escape...), DEL or
// C1 (U+0080 to U+009F). No key types one, so a secret that held one could be set but never
// typed again; Windows-1251 would even carry U+0098 as the byte 0x98.
bool HasControlCharacter(QStringView text);

// The whole rule: the final line break dropped, control characters refused, then the
// Windows-1251 bytes the token receives. `out` is empty unless Ok.
Characters SecretFromText(QStringView text, SecretBytes& out);

// The user's message for a refusal (UTF-8, in the dialog's words); nullptr for Ok.
const char* CharactersRefusalText(Characters result);

// A rule that the entries broke: its message, and where the dialog sends the focus.
struct Refusal {
    const char* text;  // UTF-8
    bool error;  // caption "Ошибка", error icon, brought to the foreground; else a warning
    Field field;
};

// The length of the new secret, then its agreement with the repetition, both as typed.
std::optional<Refusal> CheckNewSecret(std::uint32_t mode, const SecretBytes& newSecret,
                                      const SecretBytes& repeat);
// The length of the current secret, as typed.
std::optional<Refusal> CheckCurrentSecret(std::uint32_t mode, const SecretBytes& current);
// Once both checks passed: the user PINs that are verified or changed become 8 bytes; an
// administrator password, and the new PIN of an unblock, stay as typed.
void PadForToken(std::uint32_t mode, SecretBytes& current, SecretBytes& newSecret);

}  // namespace credentials
