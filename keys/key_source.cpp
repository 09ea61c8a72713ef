/*
 * Turns a key source into a token's administrator key, or straight into the answer to that token's
 * challenge. AnswerWith hands an HSM source to its master and returns; for the other kinds it
 * takes the key from DeriveKey and computes the cryptogram here. HsmFailureOf then tells why an
 * HSM call failed.
 */
#include "keys/key_source.h"

#include "card/card.h"
#include "card/cryptogram.h"
#include "keys/helpdesk.h"

bool DeriveKey(const KeySource& source, std::span<const std::uint8_t> serial, SecretBytes& key) {
    key.Clear();
    switch (source.kind) {
        case KeySource::Kind::Password:
            // No length check here: an empty or short password still returns true, and AnswerWith
            // checks the size itself.
            key = SecretBytes(source.secret);
            return true;
        case KeySource::Kind::Master:
            if (serial.size() != kSerialNumberLength) return false;
            return DeriveAdminKey(source.secret, serial.first<kSerialNumberLength>(), key);
        case KeySource::Kind::Hsm:
            if (source.hsm == nullptr || serial.size() != kSerialNumberLength) return false;
            return source.hsm->TokenKey(serial.first<kSerialNumberLength>(), key);
    }
    return false;
}

bool AnswerWith(const KeySource& source, std::span<const std::uint8_t> serial,
                const std::array<std::uint8_t, 8>& challenge, std::array<std::uint8_t, 8>& response,
                std::string* keyCheck) {
    if (keyCheck != nullptr) keyCheck->clear();
    if (source.kind == KeySource::Kind::Hsm) {
        if (source.hsm == nullptr || serial.size() != kSerialNumberLength) return false;
        return source.hsm->Answer(serial.first<kSerialNumberLength>(), challenge, response,
                                  keyCheck);
    }
    SecretBytes key;
    // A password shorter than a key answers nothing: the cryptogram would read past it.
    if (!DeriveKey(source, serial, key) || key.size() < kAdminKeyLength) return false;
    // The cryptogram is computed in place on a copy, so `response` stays untouched when it fails.
    std::array<std::uint8_t, 8> computed = challenge;
    if (ComputeAdminCryptogram(computed.data(), static_cast<std::uint8_t>(computed.size()),
                               key.data()) != TokenStatus::Ok) {
        return false;
    }
    if (keyCheck != nullptr) *keyCheck = KeyCheckValue(key.view().first(kAdminKeyLength));
    response = computed;
    return true;
}

HsmFailure HsmFailureOf(const KeySource& source) {
    // A null master also gives None, though both functions above return false for it.
    if (source.kind != KeySource::Kind::Hsm || source.hsm == nullptr) return {};
    return source.hsm->failure();
}
