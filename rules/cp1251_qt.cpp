// Windows-1251 through Qt's ICU-backed codec, which reports what it cannot encode.

#include <QStringEncoder>
#include <algorithm>

#include "rules/rules.h"
#include "secrets/secure_memory.h"

bool ToWindows1251(QStringView text, SecretBytes& out) {
    out.Clear();
    // Stateless: a lone surrogate at the end is an error, not half a character held back
    // (and silently dropped).
    QStringEncoder encoder("windows-1251", QStringConverter::Flag::Stateless);
    // One byte per character: more than a secret holds is refused before any allocation.
    if (!encoder.isValid() || text.size() > static_cast<qsizetype>(SecretBytes::kCapacity))
        return false;
    // In locked memory, as big as the encoder asks (its estimate runs above one byte per
    // character, so a fixed 256 refused secrets of 255 characters as not Windows-1251).
    const std::size_t size =
        std::max<std::size_t>(1, static_cast<std::size_t>(encoder.requiredSpace(text.size())));
    char* scratch = static_cast<char*>(SecureAlloc(size));
    if (scratch == nullptr) return false;
    const char* end = encoder.appendToBuffer(scratch, text);
    bool ok = !encoder.hasError();
    for (const char* p = scratch; ok && p != end; ++p)
        ok = out.Append(static_cast<std::uint8_t>(*p));
    SecureFree(scratch, size);
    if (!ok) out.Clear();
    return ok;
}
