// The token actions of the window and of tirva-token, each described once: which secret it
// presents or asks about, which credential dialog mode gathers its secrets, which operation
// runs, and which texts tell what came of it. Both front ends take everything from here, so
// no action's words are written twice.
#pragma once

#include <cstdint>
#include <string>

#include "ops/ops.h"

enum class Action {
    ChangeUserPin,
    UnblockUserPin,
    ChangeAdminPassword,
    UserPinTries,
    AdminPasswordTries,
    SerialNumber,
};

struct ActionDescription {
    // The secret presented, changed or asked about; the serial number's action has none and
    // names the user PIN.
    Secret secret;
    // CGetUserPIN's mode for the secret actions; 0 for the others.
    std::uint32_t mode;
    // The success text; the value read follows it for the tries and the serial number.
    const char* success;
    // Appended to `success` when a new secret was given, or nullptr.
    const char* newSecretSet;
    // The window's words: its message box when no reader is selected, and when the action
    // failed; whether the status line then shows the result's text alone, not wrapped.
    const char* noReader;
    const char* failureBox;
    bool bareFailure;
};

const ActionDescription& Describe(Action action);

// A secret action's operation on the token in `reader`: the current and new secrets as the
// action takes them (the user PIN's only typed, as a password's source; the unblock's new PIN
// may be empty).
// `keyCheck` receives the check value of an administrator key set, when given; `witness`, when
// given, follows the operation (ops.h: OpWitness).
OpResult RunSecretAction(Action action, std::string_view reader, const AdminSecret& current,
                         const AdminSecret& fresh, std::string* keyCheck = nullptr,
                         OpWitness* witness = nullptr);

// tirva-token's words for a refused presentation of `secret`: that it was wrong, and that it
// is blocked and what to do.
std::string WrongSecretText(Secret secret);
std::string BlockedSecretText(Secret secret);
