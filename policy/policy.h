// The machine policy: what the organisation decides for every user of the machine (the audit
// record, the helpdesk unblock, a typed master secret, the HSM, the language). It lives in one
// place that no user, option or environment variable moves: /etc/tirva/policy.conf on Linux,
// the registry key HKLM\SOFTWARE\Policies\Tirva\TokenManager on Windows (one file per
// platform: policy_posix.cpp, policy_windows.cpp). A policy that cannot be read is never taken
// for the defaults: the program names what is wrong and refuses every operation that sends a
// secret until it is mended.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace policy {

enum class Key { Audit, AuditFile, HelpdeskUnblock, TypedMaster, HsmUri, Pkcs11Module, Language };
inline constexpr std::size_t kKeyCount = 7;

// What a key's value must be.
enum class Kind {
    Words,         // one of the key's words
    AbsolutePath,  // the platform's absolute path
    Pkcs11Uri,     // a PKCS#11 URI without a PIN
};

struct KeyInfo {
    Key key;
    std::string_view name;  // as written in the file and in the registry
    Kind kind;
    std::span<const std::string_view> words;    // Kind::Words: the values it takes
    std::optional<std::string_view> byDefault;  // none: the key has no value unless set
};

// Every key the program knows, in the order of Key (and of tirva-token policy's listing).
std::span<const KeyInfo> Keys();
const KeyInfo& InfoOf(Key key);

enum class Source { Default, File, Registry };
const char* SourceName(Source source);  // "default", "file", "registry"

enum class AuditMode { Off, On, Required };
enum class Permission { Allowed, Denied };
enum class LanguageChoice { System, Ru, En };

struct Setting {
    std::optional<std::string> value;  // as written (trimmed), or the default
    Source source = Source::Default;
};

struct UnknownKey {
    std::string name;
    unsigned line = 0;  // 0 in the registry
};

// A policy that was read without error (the defaults where nothing was set).
struct Policy {
    Policy();

    std::string origin;                       // the file's path or the registry key's name
    std::array<Setting, kKeyCount> settings;  // by Key
    std::vector<UnknownKey> unknown;          // in the order met, each once

    const Setting& operator[](Key key) const { return settings[static_cast<std::size_t>(key)]; }
    AuditMode audit() const;
    const std::optional<std::string>& auditFile() const { return (*this)[Key::AuditFile].value; }
    Permission helpdeskUnblock() const;
    Permission typedMaster() const;
    const std::optional<std::string>& hsmUri() const { return (*this)[Key::HsmUri].value; }
    const std::optional<std::string>& pkcs11Module() const {
        return (*this)[Key::Pkcs11Module].value;
    }
    LanguageChoice language() const;
};

enum class Problem {
    Unreadable,        // it is there and cannot be read (PolicyError::detail says why)
    TooLarge,          // a file past 64 KiB
    NotUtf8,           // the line's bytes, or the registry value's characters
    ControlCharacter,  // in a key or a value
    NoEquals,
    NoKey,
    Duplicate,
    NotAWord,
    NotAbsolutePath,
    NotPkcs11Uri,
    PinInUri,    // pin-value or pin-source
    NotAString,  // a registry value of another type than REG_SZ
};

struct PolicyError {
    std::string origin;
    unsigned line = 0;  // from 1; 0 for the registry and for the file as a whole
    std::string key;    // empty where the line has none
    Problem problem = Problem::Unreadable;
    unsigned firstLine = 0;  // Duplicate: where the key was set first
    std::string detail;      // Unreadable: why, in the user's words
};

// The administrator's text for an error: where (file and line, or registry value), which key
// and what is wrong. Never the value.
std::string ErrorText(const PolicyError& error);
// The warning for an unknown key, said once per run.
std::string UnknownKeyText(const Policy& policy, const UnknownKey& key);

struct Reading {
    Policy policy;                    // the defaults when there is nothing to read
    std::vector<PolicyError> errors;  // any: the policy is broken; `policy` is not to be used
    bool ok() const { return errors.empty(); }
};

// The file format: UTF-8, a byte-order mark allowed at the start; one `Key = Value` per line,
// split at the first '='; blank lines and lines whose first non-blank character is '#'
// ignored; spaces and tabs (and a CR) around key and value trimmed; keys and words
// case-sensitive. Absolute paths are POSIX ones. Every wrong line is an error of its own.
Reading ParsePolicyFile(std::string_view text, std::string_view origin);

// A value of the registry key as its reader found it.
struct RegistryValue {
    std::string name;                 // UTF-8
    bool isString = false;            // REG_SZ
    std::optional<std::string> text;  // REG_SZ's characters as UTF-8; none when not UTF-16
};
// The registry's values: the same names and words (matched case-sensitively, as in the file),
// absolute paths as Windows has them. The key's unnamed default value is not looked at.
Reading PolicyFromRegistry(std::span<const RegistryValue> values, std::string_view origin);

// This machine's policy, from its one place; a file or key that is not there gives the
// defaults.
Reading ReadMachinePolicy();
// That place, as the texts name it: "/etc/tirva/policy.conf" or
// "HKLM\SOFTWARE\Policies\Tirva\TokenManager".
std::string_view MachinePolicyOrigin();

// tirva-token policy --json: every key with its value (null for none) and source, then the
// unknown keys: {"Audit":{"value":"on","source":"file"},…,"unknown":["Audti"]}.
std::string PolicyJson(const Policy& policy);

// The command line's exit codes for the policy (sysexits' EX_NOPERM and EX_CONFIG).
inline constexpr int kExitForbidden = 77;
inline constexpr int kExitPolicyUnreadable = 78;

}  // namespace policy
