// Windows-1251 through Windows' own code page tables. Without best-fit mappings,
// WideCharToMultiByte turns a character the code page lacks into the default character and
// says so through its used-default flag (best fit would have sent "e" for "é").

#include <windows.h>

#include "rules/rules.h"
#include "secrets/secure_memory.h"

bool ToWindows1251(QStringView text, SecretBytes& out) {
    out.Clear();
    if (text.isEmpty()) return true;
    // One byte per character: more than a secret can hold is refused before conversion.
    if (text.size() > static_cast<qsizetype>(SecretBytes::kCapacity)) return false;
    // In locked memory, like every other copy of a secret.
    constexpr std::size_t kSize = SecretBytes::kCapacity;
    char* scratch = static_cast<char*>(SecureAlloc(kSize));
    if (scratch == nullptr) return false;
    BOOL usedDefault = FALSE;
    const int length = WideCharToMultiByte(
        1251, WC_NO_BEST_FIT_CHARS, reinterpret_cast<LPCWCH>(text.utf16()),
        static_cast<int>(text.size()), scratch, static_cast<int>(kSize), nullptr, &usedDefault);
    bool ok = length > 0 && !usedDefault;
    for (int i = 0; ok && i < length; ++i) ok = out.Append(static_cast<std::uint8_t>(scratch[i]));
    SecureFree(scratch, kSize);
    if (!ok) out.Clear();
    return ok;
}
