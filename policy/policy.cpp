// The policy's keys, its file format, its checks and its JSON; the platform's reader is in
// policy_posix.cpp or policy_windows.cpp.
#include "policy/policy.h"

#include <algorithm>
#include <map>

#include "policy/json.h"
#include "policy/texts.h"

namespace policy {

namespace {

// The words stand in the order of AuditMode, since audit() casts a word's index to the enum:
// "required" is index 2, AuditMode::Required. The two lists below are tied to Permission and
// LanguageChoice in the same way. Reordering one side alone would silently change what a policy
// means.
constexpr std::string_view kAuditWords[] = {"off", "on", "required"};
constexpr std::string_view kPermissionWords[] = {"allowed", "denied"};
constexpr std::string_view kLanguageWords[] = {"system", "ru", "en"};

// The one table of keys: name, what its value is, its default.
constexpr KeyInfo kKeys[] = {
    {Key::Audit, "Audit", Kind::Words, kAuditWords, "off"},
    {Key::AuditFile, "AuditFile", Kind::AbsolutePath, {}, std::nullopt},
    {Key::HelpdeskUnblock, "HelpdeskUnblock", Kind::Words, kPermissionWords, "allowed"},
    {Key::TypedMaster, "TypedMaster", Kind::Words, kPermissionWords, "allowed"},
    {Key::HsmUri, "HsmUri", Kind::Pkcs11Uri, {}, std::nullopt},
    {Key::Pkcs11Module, "Pkcs11Module", Kind::AbsolutePath, {}, std::nullopt},
    {Key::Language, "Language", Kind::Words, kLanguageWords, "system"},
};
// This catches a key added without a row or a row without a key, but not a wrong order. The rows
// must follow Key, because InfoOf uses the key's number as the index.
static_assert(std::size(kKeys) == kKeyCount);

// A file of exactly 65536 bytes is still read; one byte more is refused whole.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// The style is a parameter and not a platform switch: the file parser passes Posix and the
// registry parser Windows, so both rules exist in every build.
enum class PathStyle { Posix, Windows };

const KeyInfo* Find(std::string_view name) {
    for (const KeyInfo& info : kKeys) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

// The index of `value` among the key's words (a checked value is always one).
std::size_t WordIndex(const Policy& policy, Key key) {
    const KeyInfo& info = InfoOf(key);
    // Only for a key that has a default, as the four Kind::Words keys do; a key without one may
    // hold no value to dereference. Take stores nothing unchecked, which keeps the search below
    // from running to the end of the words.
    const std::string& value = *policy[key].value;
    return static_cast<std::size_t>(std::find(info.words.begin(), info.words.end(), value) -
                                    info.words.begin());
}

// The result is a view into the same text, so it lives only as long as that does. A newline is not
// among the blanks: a registry value that ends in one keeps it and is refused as holding a control
// character. In " a b ", first is 1 and the last is 3, so three characters remain.
std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\v\f";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool IsAbsolute(std::string_view path, PathStyle style) {
    if (style == PathStyle::Posix) return path.starts_with('/');
    // A drive and its root (C:\ or C:/), or a UNC or device path (\\server\share, \\?\C:\).
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    // The slash after the colon is required because "C:file" is relative to the drive's current
    // directory.
    if (path.size() >= 3 &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && slash(path[2])) {
        return true;
    }
    return path.size() > 2 && path[0] == '\\' && path[1] == '\\' && !slash(path[2]);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An attribute's name as a PKCS#11 library would read it: percent-decoded, in lower case.
std::string AttributeName(std::string_view attribute) {
    // The name is cut at the first literal '=' before decoding, so an escaped %3D stays part of
    // the name. An attribute without '=' is all name, as find then gives npos.
    const std::string_view name = attribute.substr(0, attribute.find('='));
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size()) {  // CheckUri saw that two hex digits follow
            c = static_cast<char>(HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]));
            i += 2;
        }
        // Lower-casing comes after decoding, so an escape cannot hide a capital: "%50IN-value"
        // decodes %50 to 'P' and ends as "pin-value", which CheckUri compares with.
        decoded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return decoded;
}

// A PKCS#11 URI (RFC 7512) with no PIN in it: "pkcs11:", path attributes split by ';', then
// optionally '?' and query attributes split by '&'; percent escapes well formed.
std::optional<Problem> CheckUri(std::string_view uri) {
    constexpr std::string_view kScheme = "pkcs11:";
    if (uri.size() < kScheme.size()) return Problem::NotPkcs11Uri;
    // URI schemes are case-insensitive, so "PKCS11:" passes as well.
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = uri[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return Problem::NotPkcs11Uri;
    }
    const std::string_view rest = uri.substr(kScheme.size());
    // Escapes are checked across the whole rest, values included, before any name is decoded,
    // since AttributeName relies on it. For a rest of "%4", i + 2 is 2 and not below the size, so
    // the URI is refused.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == ' ') return Problem::NotPkcs11Uri;
        if (rest[i] == '%' &&
            (i + 2 >= rest.size() || HexDigit(rest[i + 1]) < 0 || HexDigit(rest[i + 2]) < 0)) {
            return Problem::NotPkcs11Uri;
        }
    }
    std::size_t start = 0;
    // Splitting at all three separators looks for a PIN in the path and the query alike:
    // "token=a?pin-value=1" gives the names "token" and "pin-value". The loop ends because start
    // becomes rest.size() + 1 after the last piece. A bare "pkcs11:" has one empty name and is
    // accepted.
    while (start <= rest.size()) {
        std::size_t end = rest.find_first_of(";?&", start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string name = AttributeName(rest.substr(start, end - start));
        if (name == "pin-value" || name == "pin-source") return Problem::PinInUri;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<Problem> CheckValue(const KeyInfo& info, std::string_view value, PathStyle style) {
    // Controls are looked for first, whatever the kind, so a word with a tab inside is reported as
    // ControlCharacter and not as NotAWord. An empty value passes here and fails the check of each
    // kind below.
    if (json::HasControl(value)) return Problem::ControlCharacter;
    switch (info.kind) {
        case Kind::Words:
            if (std::find(info.words.begin(), info.words.end(), value) == info.words.end()) {
                return Problem::NotAWord;
            }
            return std::nullopt;
        case Kind::AbsolutePath:
            if (!IsAbsolute(value, style)) return Problem::NotAbsolutePath;
            return std::nullopt;
        case Kind::Pkcs11Uri:
            return CheckUri(value);
    }
    return std::nullopt;
}

// Takes one key's value into the policy, or says why not.
void Take(Reading& reading, const KeyInfo& info, std::string_view value, Source source,
          PathStyle style, PolicyError where) {
    // `where` comes with its place filled in and a placeholder problem, which is replaced here.
    // After a failure the setting keeps its default, so a caller has to ask Reading::ok() before
    // using the policy.
    if (const auto problem = CheckValue(info, value, style)) {
        where.problem = *problem;
        reading.errors.push_back(std::move(where));
        return;
    }
    reading.policy.settings[static_cast<std::size_t>(info.key)] = {std::string(value), source};
}

}  // namespace

std::span<const KeyInfo> Keys() { return kKeys; }

// Relies on the table's rows being in the order of Key.
const KeyInfo& InfoOf(Key key) { return kKeys[static_cast<std::size_t>(key)]; }

const char* SourceName(Source source) {
    switch (source) {
        case Source::File:
            return "file";
        case Source::Registry:
            return "registry";
        case Source::Default:
            break;
    }
    return "default";
}

Policy::Policy() {
    for (const KeyInfo& info : kKeys) {
        Setting& setting = settings[static_cast<std::size_t>(info.key)];
        // AuditFile, HsmUri and Pkcs11Module have no default and stay without a value. Filling in
        // the others here is what lets the word accessors dereference a value even when nothing
        // was read.
        if (info.byDefault) setting.value = std::string(*info.byDefault);
    }
}

AuditMode Policy::audit() const { return static_cast<AuditMode>(WordIndex(*this, Key::Audit)); }

Permission Policy::helpdeskUnblock() const {
    return static_cast<Permission>(WordIndex(*this, Key::HelpdeskUnblock));
}

Permission Policy::typedMaster() const {
    return static_cast<Permission>(WordIndex(*this, Key::TypedMaster));
}

LanguageChoice Policy::language() const {
    return static_cast<LanguageChoice>(WordIndex(*this, Key::Language));
}

Reading ParsePolicyFile(std::string_view text, std::string_view origin) {
    Reading reading;
    reading.policy.origin = origin;
    // For errors that need neither a first line nor a detail; Duplicate is built by hand below
    // because it carries the earlier line.
    const auto error = [&](unsigned line, std::string key, Problem problem) {
        reading.errors.push_back({std::string(origin), line, std::move(key), problem, 0, {}});
    };
    if (text.size() > kMaxFileSize) {
        error(0, {}, Problem::TooLarge);
        return reading;
    }
    // Left in place, the mark would become part of the first key, or keep a first '#' from
    // starting a comment.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::map<std::string, unsigned, std::less<>> seen;  // key -> the line that set it
    unsigned number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline has end at npos: substr then takes all that is left and
        // the text becomes empty, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // This runs before comments are skipped, so a comment must be UTF-8 too. Every key that
        // goes further is therefore valid UTF-8 and can be put into messages and JSON.
        if (!json::IsUtf8(line)) {
            error(number, {}, Problem::NotUtf8);
            continue;
        }
        const std::string_view content = Trim(line);
        if (content.empty() || content.starts_with('#')) continue;
        // Only the first '=' splits, as URIs hold more of them: "HsmUri = pkcs11:token=a" gives
        // the value "pkcs11:token=a".
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
            error(number, {}, Problem::NoEquals);
            continue;
        }
        const std::string_view key = Trim(content.substr(0, equals));
        const std::string_view value = Trim(content.substr(equals + 1));
        if (key.empty()) {
            error(number, {}, Problem::NoKey);
            continue;
        }
        if (json::HasControl(key)) {
            // The key is not named: it would carry the control into the message.
            error(number, {}, Problem::ControlCharacter);
            continue;
        }
        if (const auto first = seen.find(key); first != seen.end()) {
            reading.errors.push_back({std::string(origin),
                                      number,
                                      std::string(key),
                                      Problem::Duplicate,
                                      first->second,
                                      {}});
            continue;
        }
        // Recorded before the value is checked, so a second line cannot replace a first one that
        // was wrong.
        seen.emplace(key, number);
        const KeyInfo* info = Find(key);
        if (info == nullptr) {
            // An unknown key is no error: ok() stays true and the key is kept for a warning.
            reading.policy.unknown.push_back({std::string(key), number});
            continue;
        }
        Take(reading, *info, value, Source::File, PathStyle::Posix,
             {std::string(origin), number, std::string(key), Problem::Unreadable, 0, {}});
    }
    return reading;
}

Reading PolicyFromRegistry(std::span<const RegistryValue> values, std::string_view origin) {
    Reading reading;
    reading.policy.origin = origin;
    for (const RegistryValue& value : values) {
        if (value.name.empty()) continue;
        const KeyInfo* info = Find(value.name);
        if (info == nullptr) {
            // Unlike a file's key, this name has been through no check, so it is made printable
            // before UnknownKeyText and PolicyJson use it.
            reading.policy.unknown.push_back({json::Printable(value.name), 0});
            continue;
        }
        PolicyError where{std::string(origin), 0, value.name, Problem::Unreadable, 0, {}};
        // Type and characters are settled before Take, which needs a text to trim. Without a text,
        // a REG_SZ value is reported as NotUtf8 and any other type as NotAString.
        if (!value.isString || !value.text) {
            where.problem = value.isString ? Problem::NotUtf8 : Problem::NotAString;
            reading.errors.push_back(std::move(where));
            continue;
        }
        Take(reading, *info, Trim(*value.text), Source::Registry, PathStyle::Windows,
             std::move(where));
    }
    return reading;
}

std::string ErrorText(const PolicyError& error) {
    std::string text = error.origin;
    if (error.line != 0) text += ", " + std::string(texts::kLine) + std::to_string(error.line);
    if (!error.key.empty()) {
        text += ", ";
        // A file's keys are on lines; the registry's are values of the policy key.
        text += error.line != 0 ? texts::kKey : texts::kRegistryValue;
        text += json::Printable(error.key);
    }
    text += ": ";
    switch (error.problem) {
        case Problem::Unreadable:
            text += texts::kUnreadable + error.detail;
            break;
        case Problem::TooLarge:
            text += texts::kTooLarge;
            break;
        case Problem::NotUtf8:
            text += texts::kNotUtf8;
            break;
        case Problem::ControlCharacter:
            text += texts::kControlCharacter;
            break;
        case Problem::NoEquals:
            text += texts::kNoEquals;
            break;
        case Problem::NoKey:
            text += texts::kNoKey;
            break;
        case Problem::Duplicate:
            text += texts::kDuplicate + std::to_string(error.firstLine);
            break;
        case Problem::NotAWord: {
            text += texts::kNotAWord;
            // The error does not carry the permitted words, so they are looked up again by key;
            // for Audit the list reads "off, on, required". An error whose key is not in the table
            // gets no list.
            const KeyInfo* info = Find(error.key);
            for (std::size_t i = 0; info != nullptr && i < info->words.size(); ++i) {
                if (i != 0) text += ", ";
                text += info->words[i];
            }
            break;
        }
        case Problem::NotAbsolutePath:
            text += texts::kNotAbsolutePath;
            break;
        case Problem::NotPkcs11Uri:
            text += texts::kNotPkcs11Uri;
            break;
        case Problem::PinInUri:
            text += texts::kPinInUri;
            break;
        case Problem::NotAString:
            text += texts::kNotAString;
            break;
    }
    return text;
}

std::string UnknownKeyText(const Policy& policy, const UnknownKey& key) {
    if (key.line == 0) {
        // The name goes in as it is, because both parsers put only names free of control
        // characters into `unknown`.
        return policy.origin + ": " + texts::kUnknownValue + key.name + texts::kSkippedValue;
    }
    return policy.origin + ", " + texts::kLine + std::to_string(key.line) + ": " +
           texts::kUnknownKey + key.name + texts::kSkipped;
}

std::string PolicyJson(const Policy& policy) {
    json::Object document;
    for (const KeyInfo& info : kKeys) {
        const Setting& setting = policy[info.key];
        json::Object entry;
        if (setting.value) {
            entry.String("value", *setting.value);
        } else {
            // null tells a key that has no value apart from one set to a text.
            entry.Null("value");
        }
        entry.String("source", SourceName(setting.source));
        // The entry is JSON already, so it goes in through Raw; String would quote it into a text.
        document.Raw(info.name, entry.Text());
    }
    std::vector<std::string> unknown;
    for (const UnknownKey& key : policy.unknown) unknown.push_back(key.name);
    document.Raw("unknown", json::StringArray(unknown));
    return document.Text();
}

}  // namespace policy
