// A small reader of PKCS#11 URIs (RFC 7512) for the platform without p11-kit: the path's
// token, object and id, the query's module-path and module-name, and pin-value / pin-source
// only to refuse them. Built on every platform so that it is tested against p11-kit's.
#include <set>

#include "keys/pkcs11.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes undone; false on a broken escape.
bool Unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Splits `part` at `separator` into name=value pairs, each name at most once.
template <typename Take>
bool Attributes(std::string_view part, char separator, std::set<std::string>& seen, Take take) {
    while (!part.empty()) {
        const std::size_t end = part.find(separator);
        const std::string_view pair = part.substr(0, end);
        part = end == std::string_view::npos ? std::string_view() : part.substr(end + 1);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) return false;
        const std::string name(pair.substr(0, equals));
        std::string value;
        if (!Unescape(pair.substr(equals + 1), value)) return false;
        if (!seen.insert(name).second) return false;
        if (!take(name, value)) return false;
    }
    return true;
}

}  // namespace

UriReading ReadPkcs11UriOwn(std::string_view uri, Pkcs11Target& target) {
    target = {};
    constexpr std::string_view kScheme = "pkcs11:";
    if (uri.size() < kScheme.size()) return UriReading::Malformed;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        // The scheme in either case; its digits and colon are unchanged by the case bit.
        if (static_cast<char>(uri[i] | 0x20) != kScheme[i]) {
            return UriReading::Malformed;
        }
    }
    uri.remove_prefix(kScheme.size());
    const std::size_t question = uri.find('?');
    const std::string_view path = uri.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);

    Pkcs11Target read;
    bool pin = false;
    std::set<std::string> seen;
    const bool pathRead =
        Attributes(path, ';', seen, [&](const std::string& name, const std::string& value) {
            if (name == "token") {
                read.token = value;
                read.tokenGiven = true;
            } else if (name == "object") {
                read.object = value;
                read.objectGiven = true;
            } else if (name == "id") {
                read.id.assign(value.begin(), value.end());
                read.idGiven = true;
            }
            return true;
        });
    if (!pathRead) return UriReading::Malformed;
    std::set<std::string> seenInQuery;
    const bool queryRead =
        Attributes(query, '&', seenInQuery, [&](const std::string& name, const std::string& value) {
            if (name == "pin-value" || name == "pin-source") pin = true;
            if (name == "module-path") read.modulePath = value;
            if (name == "module-name") read.moduleName = value;
            return true;
        });
    if (!queryRead) return UriReading::Malformed;
    if (pin) return UriReading::HasPin;
    if (!read.objectGiven && !read.idGiven) return UriReading::NoObject;
    target = std::move(read);
    return UriReading::Ok;
}
