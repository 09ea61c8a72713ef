// Where an administrator key comes from, for the operations on the token and for the
// helpdesk's answer alike: a password, which is the key as typed, a master secret, from
// which each token's own key is derived with its serial number, or a master key in an HSM,
// which derives each token's key itself (keys/hsm.h). The front ends say which
// source the user gave; which key it gives is decided here alone, so that a new kind of
// source is one more kind here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "keys/hsm.h"
#include "secrets/secret.h"

struct KeySource {
    enum class Kind {
        Password,  // the key as typed, as the token takes it
        Master,    // a master secret (UTF-8): the key is derived for each token (helpdesk.h)
        Hsm,       // a master key in an HSM, opened (logged in) by the front end
    };
    Kind kind = Kind::Password;
    SecretView secret;
    HsmMaster* hsm = nullptr;  // Hsm: not owned; outlives the operation

    static KeySource Password(SecretView typed) { return {Kind::Password, typed}; }
    static KeySource Master(SecretView utf8) { return {Kind::Master, utf8}; }
    static KeySource Hsm(HsmMaster& master) { return {Kind::Hsm, {}, &master}; }

    bool given() const { return kind == Kind::Hsm ? hsm != nullptr : !secret.empty(); }
    // Whether the key differs from token to token: it needs the token's serial number.
    bool perToken() const { return kind != Kind::Password; }
};

// The key `source` gives for the token whose serial number is `serial` (7 bytes; read only by
// a per-token source, and may be empty for the others). False, and `key` empty, when none can
// be had: no serial number for a per-token source, a master secret that breaks the rules, or
// a failure of the library.
// An HSM's key leaves it here (into locked memory): only to be written to a token.
bool DeriveKey(const KeySource& source, std::span<const std::uint8_t> serial, SecretBytes& key);

// The token's answer to `challenge` (its EXTERNAL AUTHENTICATE cryptogram) under the key
// `source` gives for `serial`, and that key's check value. An HSM computes it without giving
// its key out where it can (hsm.h); the other sources compute it with DeriveKey's key. False
// when no key can be had, or it is shorter than a key (a password of under 16 bytes).
bool AnswerWith(const KeySource& source, std::span<const std::uint8_t> serial,
                const std::array<std::uint8_t, 8>& challenge, std::array<std::uint8_t, 8>& response,
                std::string* keyCheck);

// Why an HSM source failed in its last call; None for every other source.
HsmFailure HsmFailureOf(const KeySource& source);
