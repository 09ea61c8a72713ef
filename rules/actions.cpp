/*
 * Maps an action to its fixed description and, for the three that change a secret, to the
 * operation that runs on the token. Describe hands out one of the constant tables below, and
 * RunSecretAction passes the secrets on to ops in the form each operation takes. The two text
 * functions at the end go by the secret presented, not by the action, so an unblock refused for
 * its administrator password is worded like a refused password change. Nothing here keeps state
 * between calls.
 */
#include "rules/actions.h"

#include "rules/rules.h"
#include "rules/texts.h"

namespace {

constexpr ActionDescription kChangeUserPin = {
    .secret = Secret::UserPin,
    .mode = PIN_CHANGE,
    .success = texts::kPinChanged,
    .newSecretSet = nullptr,
    .noReader = texts::kNoToken,
    .failureBox = texts::kInterrupted,
    .bareFailure = true,
};
// The secret presented is the administrator's, though it is the user PIN that gets unblocked. The
// new PIN is optional, so this is the one table with a newSecretSet text to append.
constexpr ActionDescription kUnblockUserPin = {
    .secret = Secret::AdminPassword,
    .mode = PIN_UNBLOCK,
    .success = texts::kPinUnblocked,
    .newSecretSet = texts::kNewPinSet,
    .noReader = texts::kNoToken,
    .failureBox = texts::kNotCompleted,
    .bareFailure = false,
};
// PIN_ADMIN is what sets this mode apart from the user PIN's change, which is PIN_CHANGE alone.
constexpr ActionDescription kChangeAdminPassword = {
    .secret = Secret::AdminPassword,
    .mode = PIN_CHANGE | PIN_ADMIN,
    .success = texts::kAdminPasswordChanged,
    .newSecretSet = nullptr,
    .noReader = texts::kNoDevice,
    .failureBox = texts::kNotCompleted,
    .bareFailure = false,
};
constexpr ActionDescription kUserPinTries = {
    .secret = Secret::UserPin,
    .mode = 0,
    .success = texts::kUserPinTries,
    .newSecretSet = nullptr,
    .noReader = texts::kNoDevice,
    .failureBox = texts::kNoTokenStatus,
    .bareFailure = false,
};
constexpr ActionDescription kAdminPasswordTries = {
    .secret = Secret::AdminPassword,
    .mode = 0,
    .success = texts::kAdminPasswordTries,
    .newSecretSet = nullptr,
    .noReader = texts::kNoDevice,
    .failureBox = texts::kNoDeviceStatus,
    .bareFailure = false,
};
constexpr ActionDescription kSerialNumber = {
    .secret = Secret::UserPin,
    .mode = 0,
    .success = texts::kSerialNumber,
    .newSecretSet = nullptr,
    .noReader = texts::kNoDevice,
    .failureBox = texts::kNotCompleted,
    .bareFailure = false,
};

}  // namespace

// The reference is to a constant of static storage, so callers may keep it. The switch has no
// default, which lets a compiler warn of an enumerator left out; a value outside the enumeration
// gets the serial number's table.
const ActionDescription& Describe(Action action) {
    switch (action) {
        case Action::ChangeUserPin:
            return kChangeUserPin;
        case Action::UnblockUserPin:
            return kUnblockUserPin;
        case Action::ChangeAdminPassword:
            return kChangeAdminPassword;
        case Action::UserPinTries:
            return kUserPinTries;
        case Action::AdminPasswordTries:
            return kAdminPasswordTries;
        case Action::SerialNumber:
            break;
    }
    return kSerialNumber;
}

// The user PIN's operation takes bare secrets, while the administrator's side is passed whole,
// with its key source. keyCheck is handed on for the administrator password's change alone; the
// other actions leave it as it was.
OpResult RunSecretAction(Action action, std::string_view reader, const AdminSecret& current,
                         const AdminSecret& fresh, std::string* keyCheck, OpWitness* witness) {
    switch (action) {
        case Action::ChangeUserPin:
            return ops::ChangeUserPin(reader, current.source.secret, fresh.source.secret, witness);
        case Action::UnblockUserPin:
            return ops::UnblockUserPin(reader, current, fresh.source.secret, witness);
        case Action::ChangeAdminPassword:
            return ops::ChangeAdminKey(reader, current, fresh, keyCheck, witness);
        default:
            break;
    }
    // The reading actions end here: no operation is started, and the witness is not called.
    OpResult refused;  // not a secret action
    refused.status = TokenStatus::CommandFailed;
    return refused;
}

// Whatever is not the user PIN is worded as the administrator password, here and in
// BlockedSecretText; a further kind of secret would need its own case in both.
std::string WrongSecretText(Secret secret) {
    return secret == Secret::UserPin ? texts::kWrongUserPin : texts::kWrongAdminPassword;
}

std::string BlockedSecretText(Secret secret) {
    return secret == Secret::UserPin ? texts::kUserPinBlocked : texts::kAdminPasswordBlocked;
}
