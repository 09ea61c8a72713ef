#include "keys/key_source.h"

#include "card/card.h"
#include "keys/helpdesk.h"

bool DeriveKey(const KeySource& source, std::span<const std::uint8_t> serial, SecretBytes& key) {
    key.Clear();
    switch (source.kind) {
        case KeySource::Kind::Password:
            key = SecretBytes(source.secret);
            return true;
        case KeySource::Kind::Master:
            if (serial.size() != kSerialNumberLength) return false;
            return DeriveAdminKey(source.secret, serial.first<kSerialNumberLength>(), key);
    }
    return false;
}
