/*
 * Turns typed text into the bytes of a secret, judges them by mode and fits them to the token.
 * SecretFromText does the character work; the checks and PadForToken then read the mode bits to
 * choose lengths and padding. The checks must run before PadForToken, since added zero bytes count
 * towards a secret's length: a 3-character PIN would arrive as 8.
 */
#include "rules/rules.h"

namespace {

constexpr std::size_t kPinMin = 4;
constexpr std::size_t kPinMax = 8;
constexpr std::size_t kAdminLength = 16;

bool LengthBetween(const SecretBytes& s, std::size_t low, std::size_t high) {
    return s.size() >= low && s.size() <= high;
}

constexpr credentials::Refusal Error(const char* text, credentials::Field field) {
    return {text, /*error=*/true, field};
}
constexpr credentials::Refusal Warning(const char* text, credentials::Field field) {
    return {text, /*error=*/false, field};
}

}  // namespace

namespace credentials {

QStringView WithoutFinalLineBreak(QStringView text) {
    // The pair is tested first: taking only the LF of a CR LF would leave the CR behind, to be
    // refused as a control character.
    if (text.endsWith(u"\r\n")) return text.chopped(2);
    if (text.endsWith(u'\n') || text.endsWith(u'\r')) return text.chopped(1);
    return text;
}

bool HasControlCharacter(QStringView text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Both ends of the second range are refused: U+007F and U+009F fail, U+007E and U+00A0
        // pass.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return true;
    }
    return false;
}

Characters SecretFromText(QStringView text, SecretBytes& out) {
    // Clearing first leaves `out` empty on the early returns, even if it held an earlier secret.
    out.Clear();
    const QStringView secret = WithoutFinalLineBreak(text);
    if (HasControlCharacter(secret)) return Characters::Control;
    // One byte per character: a longer text cannot be a secret, whatever it holds.
    if (secret.size() > static_cast<qsizetype>(SecretBytes::kCapacity)) return Characters::TooLong;
    // Conversion comes last, so a text over the capacity is reported as TooLong even if some of
    // its characters cannot be encoded.
    return ToWindows1251(secret, out) ? Characters::Ok : Characters::NotWindows1251;
}

const char* CharactersRefusalText(Characters result) {
    switch (result) {
        case Characters::Ok:
            return nullptr;
        case Characters::Control:
            return "ПИН и пароль не могут содержать управляющие символы (перевод строки, "
                   "табуляцию и подобные)! Допустимы буквы, цифры и знаки препинания.";
        case Characters::NotWindows1251:
            return "ПИН и пароль могут содержать только символы кодировки Windows-1251: "
                   "латинские и русские буквы, цифры и знаки препинания!";
        case Characters::TooLong:
            return "ПИН и пароль не могут быть длиннее 255 символов!";
    }
    return nullptr;
}

// The layouts are static, so the returned reference outlives the call.
const Layout& LayoutFor(std::uint32_t mode) {
    static constexpr Layout kUnblock = {"Разблокирование ПИН пользователя ",
                                        kUnblockText,
                                        kAdminPasswordLabel,
                                        kNewUserPinLabel,
                                        kRepeatNewPinLabel,
                                        kAdminLength,
                                        kPinMax};
    static constexpr Layout kChangeAdmin = {"Смена пароля администратора",
                                            "Изменить",
                                            kAdminPasswordLabel,
                                            "Новый пароль:",
                                            "Повторите новый пароль:",
                                            kAdminLength,
                                            kAdminLength};
    static constexpr Layout kChangePin = {"Смена ПИН пользователя",
                                          "Изменить",
                                          "Текущий ПИН пользователя:",
                                          "Новый ПИН:",
                                          kRepeatNewPinLabel,
                                          kPinMax,
                                          kPinMax};
    // 0x100 alone has neither bit and gets the unblock layout; 0x102 gets the administrator's,
    // 0x002 the user's.
    if ((mode & PIN_UNBLOCK) || !(mode & PIN_CHANGE)) return kUnblock;
    return (mode & PIN_ADMIN) ? kChangeAdmin : kChangePin;
}

// With PIN_UNBLOCK alone neither length test applies, so a new PIN of any length, even an empty
// one, passes if the repetition equals it. In a change the length is judged first: a short secret
// that also differs from its repetition is refused for its length.
std::optional<Refusal> CheckNewSecret(std::uint32_t mode, const SecretBytes& newSecret,
                                      const SecretBytes& repeat) {
    const bool change = (mode & PIN_CHANGE) != 0;
    const bool admin = (mode & PIN_ADMIN) != 0;
    if (change && admin && newSecret.size() != kAdminLength) {
        return Error("Новый пароль Администратора должен быть длиной 16 символов!", Field::New);
    }
    if (change && !admin && !LengthBetween(newSecret, kPinMin, kPinMax)) {
        return Warning("Новый ПИН Пользователя должен быть не менее 4 символов!", Field::New);
    }
    // The repetition is compared with what was typed, before any zero-filling.
    if (!(newSecret == repeat)) {
        return Error(admin ? "Новый пароль не совпадает в двух строках! Повторите ввод."
                           : "Новый ПИН не совпадает в двух строках! Повторите ввод.",
                     Field::New);
    }
    return std::nullopt;
}

std::optional<Refusal> CheckCurrentSecret(std::uint32_t mode, const SecretBytes& current) {
    // The administrator password authorises an unblock as well as its own change, so 0x001 and
    // 0x102 ask for exactly 16 bytes; 0x002, or a word with neither bit, asks for a user PIN of 4
    // to 8.
    if ((mode & PIN_UNBLOCK) || ((mode & PIN_CHANGE) && (mode & PIN_ADMIN))) {
        if (current.size() != kAdminLength) {
            return Warning("Необходимо ввести пароль Администратора! Длина 16 символов!",
                           Field::Current);
        }
    } else if (!LengthBetween(current, kPinMin, kPinMax)) {
        return Warning("Необходимо ввести текущий ПИН Пользователя! Длина от 4 до 8 символов!",
                       Field::Current);
    }
    return std::nullopt;
}

// Works in place: "1234" becomes 31 32 33 34 00 00 00 00, and an 8-byte PIN stays as it is.
void PadForToken(std::uint32_t mode, SecretBytes& current, SecretBytes& newSecret) {
    const bool change = (mode & PIN_CHANGE) != 0;
    const bool admin = (mode & PIN_ADMIN) != 0;
    if (!(mode & PIN_UNBLOCK) && !(change && admin)) PadPin(current);
    // A PIN to verify or change travels as 8 bytes; an unblock's new PIN goes as typed.
    if (change && !admin) PadPin(newSecret);
}

}  // namespace credentials
