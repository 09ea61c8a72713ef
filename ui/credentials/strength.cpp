#include <algorithm>
#include <array>

#include "ui/common/common.h"
#include "ui/credentials/credentials.h"

// The letter rows of the Latin and then the Russian keyboard, left to right, top row first,
// in Windows-1251.
const std::array<std::uint8_t, 66> KeyboardLayoutRows = {
    'q',  'w',  'e',  'r',  't',  'y',  'u',  'i',  'o',  'p',  '[',  ']',  // top
    'a',  's',  'd',  'f',  'g',  'h',  'j',  'k',  'l',  ';',  '\'',       // middle
    'z',  'x',  'c',  'v',  'b',  'n',  'm',  ',',  '.',  '/',              // bottom
    0xE9, 0xF6, 0xF3, 0xEA, 0xE5, 0xED, 0xE3, 0xF8, 0xF9, 0xE7, 0xF5, 0xFA,  // йцукенгшщзхъ
    0xF4, 0xFB, 0xE2, 0xE0, 0xEF, 0xF0, 0xEE, 0xEB, 0xE4, 0xE6, 0xFD,  // фывапролджэ
    0xFF, 0xF7, 0xF1, 0xEC, 0xE8, 0xF2, 0xFC, 0xE1, 0xFE, '.',         // ячсмитьбю.
};

namespace {

// The first occurrence in the rows; -1 for a byte that is no key there.
int KeyPosition(std::uint8_t b) {
    const auto* it = std::find(KeyboardLayoutRows.begin(), KeyboardLayoutRows.end(), b);
    return it == KeyboardLayoutRows.end() ? -1 : static_cast<int>(it - KeyboardLayoutRows.begin());
}

// Whether a run of at least `minimum` bytes, each in `related` to the one before it, starts
// at some position from 0 to n - minimum.
template <class Relation>
bool HasRun(std::span<const std::uint8_t> text, std::size_t minimum, Relation related) {
    if (text.size() < minimum) return false;
    for (std::size_t start = 0; start + minimum <= text.size(); ++start) {
        std::size_t end = start + 1;
        while (end < text.size() && related(text[end - 1], text[end])) ++end;
        if (end - start >= minimum) return true;
    }
    return false;
}

bool IsLetter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool IsBlank(std::uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

int FindWeakness(std::span<const std::uint8_t> text) {
    if (HasRun(text, 4, [](int a, int b) { return b == a + 1; })) return 1;
    if (HasRun(text, 4, [](int a, int b) { return b == a - 1; })) return 2;
    if (HasRun(text, 4, [](std::uint8_t a, std::uint8_t b) {
            const int pa = KeyPosition(a), pb = KeyPosition(b);
            return pa >= 0 && pb >= 0 && pb == pa + 1;
        })) {
        return 3;
    }
    if (HasRun(text, 4, [](std::uint8_t a, std::uint8_t b) {
            const int pa = KeyPosition(a), pb = KeyPosition(b);
            return pa >= 0 && pb >= 0 && pb == pa - 1;
        })) {
        return 4;
    }
    if (HasRun(text, 3, [](std::uint8_t a, std::uint8_t b) { return a == b; })) return 5;
    const auto n = static_cast<std::ptrdiff_t>(text.size());
    if (std::count_if(text.begin(), text.end(), IsLetter) == n ||
        std::count_if(text.begin(), text.end(), IsDigit) == n ||
        std::count_if(text.begin(), text.end(), IsBlank) == n) {
        return 6;
    }
    return 0;
}

bool CheckPasswordStrength(std::span<const std::uint8_t> text) {
    if (FindWeakness(text) == 0) return true;
    const ui::Box question{QStringLiteral("Введен слишком слабый пароль. Продолжить?"),
                           QStringLiteral("Пароль"), ui::BoxIcon::Warning, ui::BoxButtons::OkCancel,
                           /*foreground=*/true};
    return ui::ShowBox(nullptr, question) == ui::BoxAnswer::Ok;
}
