// Where an administrator key comes from, for the operations on the token and for the
// helpdesk's answer alike: a password, which is the key as typed, or a master secret, from
// which each token's own key is derived with its serial number. The front ends say which
// source the user gave; which key it gives is decided here alone, so that a new kind of
// source is one more kind here.
#pragma once

#include <cstdint>
#include <span>

#include "secrets/secret.h"

struct KeySource {
    enum class Kind {
        Password,  // the key as typed, as the token takes it
        Master,    // a master secret (UTF-8): the key is derived for each token (helpdesk.h)
    };
    Kind kind = Kind::Password;
    SecretView secret;

    static KeySource Password(SecretView typed) { return {Kind::Password, typed}; }
    static KeySource Master(SecretView utf8) { return {Kind::Master, utf8}; }

    bool given() const { return !secret.empty(); }
    // Whether the key differs from token to token: it needs the token's serial number.
    bool perToken() const { return kind != Kind::Password; }
};

// The key `source` gives for the token whose serial number is `serial` (7 bytes; read only by
// a per-token source, and may be empty for the others). False, and `key` empty, when none can
// be had: no serial number for a per-token source, a master secret that breaks the rules, or
// a failure of the library.
bool DeriveKey(const KeySource& source, std::span<const std::uint8_t> serial, SecretBytes& key);
