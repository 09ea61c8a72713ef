// Windows-1251 through Qt's ICU-backed codec, which reports what it cannot encode.

#include <QStringEncoder>

#include "card/secure_memory.h"
#include "rules/rules.h"

bool ToWindows1251(QStringView text, SecretBytes& out) {
    out.Clear();
    // Stateless: a lone surrogate at the end is an error, not half a character held back
    // (and silently dropped).
    QStringEncoder encoder("windows-1251", QStringConverter::Flag::Stateless);
    // One byte per character: more than a secret holds is refused. ICU asks for room for
    // two bytes per character.
    char scratch[2 * SecretBytes::kCapacity];
    if (!encoder.isValid() || text.size() > static_cast<qsizetype>(SecretBytes::kCapacity) ||
        encoder.requiredSpace(text.size()) > static_cast<qsizetype>(sizeof scratch)) {
        return false;
    }
    const char* end = encoder.appendToBuffer(scratch, text);
    bool ok = !encoder.hasError();
    for (const char* p = scratch; ok && p != end; ++p)
        ok = out.Append(static_cast<std::uint8_t>(*p));
    SecureWipe(scratch, sizeof scratch);
    if (!ok) out.Clear();
    return ok;
}
