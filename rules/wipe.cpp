/*
 * Overwrites or zero-fills secrets in place; 8-byte PINs stay unpadded.
 */
#include <algorithm>

#include "rules/rules.h"

void WipeString(SecretBytes& secret) { std::fill_n(secret.data(), secret.size(), 'Z'); }

void PadPin(SecretBytes& pin) {
    while (pin.size() < 8) pin.Append(0);
}
