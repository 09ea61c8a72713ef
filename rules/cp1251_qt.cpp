// Windows-1251 through Qt's ICU-backed codec, which reports what it cannot encode.

#include <QStringEncoder>

#include "card/secure_memory.h"
#include "rules/rules.h"

bool ToWindows1251(QStringView text, SecretBytes& out) {
    out.Clear();
    QStringEncoder encoder("windows-1251");
    char scratch[256];
    if (!encoder.isValid() ||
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
