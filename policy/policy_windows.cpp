// The machine policy on Windows: the values of HKLM\SOFTWARE\Policies\Tirva\TokenManager, in
// the registry's 64-bit view whatever the program's build, where Group Policy puts them.
#include <windows.h>

#include <cwchar>

#include "policy/policy.h"
#include "policy/texts.h"

namespace policy {

namespace {

constexpr wchar_t kSubKey[] = L"SOFTWARE\\Policies\\Tirva\\TokenManager";
constexpr char kOrigin[] = "HKLM\\SOFTWARE\\Policies\\Tirva\\TokenManager";

// UTF-16 as UTF-8; none when it is not UTF-16 (a lone surrogate), unless `lenient`, which puts
// U+FFFD in its place.
std::optional<std::string> Utf8(std::wstring_view text, bool lenient) {
    // An empty text is answered here because WideCharToMultiByte fails on a length of zero, and an
    // empty value would then look like one that is not UTF-16.
    if (text.empty()) return std::string();
    const DWORD flags = lenient ? 0 : WC_ERR_INVALID_CHARS;
    const int length = static_cast<int>(text.size());
    // The first call only measures and the second fills. With an explicit length no terminator is
    // counted, so the string has exactly the converted bytes: a lone "é" is one unit in and two
    // bytes out.
    const int size =
        WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

// The error entry is what tells a key that could not be read from one that is absent, for which
// ReadMachinePolicy returns a Reading without errors.
Reading Unreadable(LSTATUS status) {
    Reading reading;
    reading.policy.origin = kOrigin;
    std::string why = status == ERROR_ACCESS_DENIED
                          ? std::string(texts::kNoPermission)
                          : texts::kSystemError + std::to_string(static_cast<long>(status));
    reading.errors.push_back({kOrigin, 0, {}, Problem::Unreadable, 0, std::move(why)});
    return reading;
}

// Closes the key on whichever return ReadMachinePolicy takes. Don't copy it: both copies would
// close the same key.
struct KeyHandle {
    HKEY key = nullptr;
    ~KeyHandle() {
        if (key != nullptr) RegCloseKey(key);
    }
};

// A REG_SZ value's characters, up to its terminator. RegGetValueW checks the type (a value
// changed to another type in between is ERROR_UNSUPPORTED_TYPE) and terminates the string.
LSTATUS ReadString(HKEY key, const std::wstring& name, std::wstring& text) {
    // The value can change between the measuring call and the reading one. The attempts are
    // bounded so that a value that keeps growing cannot hold the program here.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD bytes = 0;
        LSTATUS status =
            RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (status != ERROR_SUCCESS) return status;
        // The size comes in bytes, the buffer is in characters, with one to spare: 6 bytes
        // reported give 6 / 2 + 1 = 4 characters, offered to the second call as 8 bytes.
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status =
            RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
        if (status == ERROR_MORE_DATA) continue;  // it grew in between
        if (status != ERROR_SUCCESS) return status;
        // Cuts the zero padding off, and also whatever follows a null inside the value.
        text.resize(wcsnlen(text.c_str(), text.size()));
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

}  // namespace

std::string_view MachinePolicyOrigin() { return kOrigin; }

Reading ReadMachinePolicy() {
    KeyHandle handle;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0,
                                   KEY_QUERY_VALUE | KEY_WOW64_64KEY, &handle.key);
    // No key means no policy was set, which is not an error.
    if (status == ERROR_FILE_NOT_FOUND) {
        handle.key = nullptr;
        Reading reading;
        reading.policy.origin = kOrigin;
        return reading;
    }
    if (status != ERROR_SUCCESS) {
        handle.key = nullptr;
        return Unreadable(status);
    }
    // longestName is in characters without the terminator, hence the + 1 for each name's buffer.
    // Both numbers are a snapshot: if values are removed meanwhile, the enumeration ends early; a
    // longer name added meanwhile fails the whole reading.
    DWORD count = 0, longestName = 0;
    status = RegQueryInfoKeyW(handle.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &count, &longestName, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return Unreadable(status);
    std::vector<RegistryValue> values;
    for (DWORD index = 0; index < count; ++index) {
        std::wstring name(longestName + 1, L'\0');
        // Goes in as the buffer's size with the terminator and comes back as the name's length
        // without it, so it is set afresh for each value.
        DWORD nameLength = longestName + 1;
        DWORD type = REG_NONE;
        status = RegEnumValueW(handle.key, index, name.data(), &nameLength, nullptr, &type, nullptr,
                               nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return Unreadable(status);
        name.resize(nameLength);
        RegistryValue value;
        // Lenient, because a strict conversion gives none for a lone surrogate, and there would be
        // nothing to dereference.
        value.name = *Utf8(name, true);
        value.isString = type == REG_SZ;
        if (value.isString) {
            std::wstring text;
            status = ReadString(handle.key, name, text);
            // The type changed after the enumeration saw REG_SZ. The value is still passed on,
            // marked as no string, rather than dropped.
            if (status == ERROR_UNSUPPORTED_TYPE) {
                value.isString = false;
            } else if (status != ERROR_SUCCESS) {
                return Unreadable(status);
            } else {
                // Strict, unlike the name: text that is not valid UTF-16 stays none for
                // PolicyFromRegistry to judge, instead of being altered.
                value.text = Utf8(text, false);
            }
        }
        values.push_back(std::move(value));
    }
    return PolicyFromRegistry(values, kOrigin);
}

}  // namespace policy
