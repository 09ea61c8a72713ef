/*
 * Ties the machine policy to the audit record. Organisation holds the policy as read and a
 * recorder whose mode follows from it; the recorder's complaints are kept for TakeSaid and passed
 * on to the caller's own function. An operation on a token is recorded in two steps by
 * OperationRecord: BeforeSecret writes the attempt, then Finish writes the outcome with the same
 * details. A helpdesk answer gets a single outcome record from RecordAnswer. The remaining
 * functions translate results, actions and key sources into the audit record's terms.
 */
#include "rules/organisation.h"

#include <utility>

#include "hex/hex.h"
#include "policy/texts.h"
#include "rules/outcome.h"

namespace {

// With errors in the policy, its audit setting is not consulted at all.
policy::AuditMode ModeOf(const policy::Reading& reading) {
    return reading.ok() ? reading.policy.audit() : policy::AuditMode::Off;
}

}  // namespace

// Members are initialised in the order they are declared, so ModeOf sees the member reading_,
// already filled, and not a moved-from parameter. Keep reading_ and said_ declared before
// recorder_. The lambda shares ownership of the text and its mutex instead of capturing this.
Organisation::Organisation(policy::Reading reading, audit::Program program,
                           std::vector<std::unique_ptr<audit::Sink>> sinks,
                           audit::Recorder::Say say, audit::Environment environment)
    : reading_(std::move(reading)),
      said_(std::make_shared<Said>()),
      recorder_(
          ModeOf(reading_), program, std::move(sinks),
          [said = said_, say = std::move(say)](const std::string& text) {
              {
                  // The lock ends before say is called: a say that itself calls TakeSaid would
                  // otherwise deadlock on the mutex.
                  const std::lock_guard lock(said->mutex);
                  said->text = text;
              }
              if (say) say(text);
          },
          std::move(environment)) {}

std::unique_ptr<Organisation> Organisation::ForMachine(audit::Program program,
                                                       audit::Recorder::Say say) {
    policy::Reading reading = policy::ReadMachinePolicy();
    // Made in a statement of its own, while reading is still whole; the next one moves it away.
    auto sinks = audit::MachineSinks(ModeOf(reading), reading.policy.auditFile());
    return std::make_unique<Organisation>(std::move(reading), program, std::move(sinks),
                                          std::move(say));
}

std::string Organisation::TakeSaid() {
    const std::lock_guard lock(said_->mutex);
    return std::exchange(said_->text, {});
}

std::string Organisation::BrokenText() const {
    std::string text = policy::texts::kBroken;
    for (const policy::PolicyError& error : reading_.errors) {
        text += '\n' + policy::ErrorText(error);
    }
    return text;
}

std::string Organisation::UnknownKeysText() const {
    std::string text;
    for (const policy::UnknownKey& key : reading_.policy.unknown) {
        if (!text.empty()) text += '\n';
        text += policy::UnknownKeyText(reading_.policy, key);
    }
    return text;
}

// Looks at this one setting and not at errors in the policy; broken() is a separate question.
bool Organisation::HelpdeskUnblockAllowed() const {
    return reading_.policy.helpdeskUnblock() == policy::Permission::Allowed;
}

OperationRecord::OperationRecord(Organisation& organisation, audit::Details details)
    : organisation_(organisation), details_(std::move(details)) {}

bool OperationRecord::ReadsSerial() const {
    return organisation_.recorder().mode() != policy::AuditMode::Off;
}

// The serial and the challenge's reference stay in details_, so the outcome written by Finish
// carries them too. If the attempt cannot be recorded, attempted_ stays false and Finish writes
// nothing.
bool OperationRecord::BeforeSecret(const std::optional<SerialNumber>& serial,
                                   const ChallengeBlock* challenge) {
    if (serial) details_.serial = *serial;
    if (challenge != nullptr) details_.challengeRef = audit::ChallengeRef::Of(*challenge);
    attempted_ = organisation_.recorder().RecordAttempt(details_);
    return attempted_;
}

namespace {

// Text that ParseHex refuses gives none, so the record goes without a check value rather than with
// zeros.
std::optional<audit::KeyCheckValue> CheckValueOf(const std::string& keyCheck) {
    audit::KeyCheckValue value{};
    if (!ParseHex(keyCheck, value)) return std::nullopt;
    return value;
}

// The result as tirva-token's JSON tells it: its code and name (a token another program kept:
// InUse, 14), the refused command's status word, the tries the token told.
audit::Result ResultOf(const OpResult& op, const std::string& keyCheck) {
    audit::Result result;
    // Success is tested first. A failure after which the token may have changed is Unknown, since
    // Failure would claim that nothing happened.
    result.outcome = op.ok()                       ? audit::Outcome::Success
                     : op.aftermath.mayHaveChanged ? audit::Outcome::Unknown
                                                   : audit::Outcome::Failure;
    const bool inUse = op.aftermath.cardInUse && !op.ok();
    result.code = inUse ? outcome::kInUseCode : static_cast<int>(op.status);
    result.name = audit::ResultName::Of(inUse ? "InUse" : TokenStatusName(op.status));
    result.statusWord = op.statusWord;
    result.triesLeft = op.triesLeft;
    // blocked is copied only beside a known number of tries; otherwise it is left unset, not
    // recorded as false.
    if (op.triesLeft) result.blocked = op.blocked;
    if (op.aftermath.mayHaveChanged) result.mayHaveChanged = true;
    if (op.ok()) result.kcv = CheckValueOf(keyCheck);
    return result;
}

}  // namespace

bool OperationRecord::Finish(const OpResult& op, const std::string& keyCheck) {
    // No recorded attempt counts as success, as there is nothing to complete. Clearing the flag
    // makes a second Finish do nothing, so one attempt gets at most one outcome.
    if (!attempted_) return true;
    attempted_ = false;
    return organisation_.recorder().RecordOutcome(details_, ResultOf(op, keyCheck));
}

// Meant for the actions that change a secret: the reading ones would come out as ChangePin.
audit::Action AuditAction(Action action) {
    switch (action) {
        case Action::UnblockUserPin:
            return audit::Action::Unblock;
        case Action::ChangeAdminPassword:
            return audit::Action::ChangeAdmin;
        default:
            return audit::Action::ChangePin;
    }
}

audit::KeySource AuditKeySource(const KeySource& source) {
    switch (source.kind) {
        case KeySource::Kind::Master:
            return audit::KeySource::Master;
        case KeySource::Kind::Hsm:
            return audit::KeySource::Hsm;
        case KeySource::Kind::Password:
            break;
    }
    return audit::KeySource::Password;
}

// details is a copy, so the caller's stays as it was. Its action is overwritten with Respond
// whatever it held, and there is no Unknown outcome here: an answer was either computed or not.
bool RecordAnswer(Organisation& organisation, audit::Details details,
                  const ChallengeBlock& challenge, const ops::ChallengeAnswer& answer) {
    details.action = audit::Action::Respond;
    details.challengeRef = audit::ChallengeRef::Of(challenge);
    audit::Result result;
    result.outcome = answer.ok() ? audit::Outcome::Success : audit::Outcome::Failure;
    result.code = static_cast<int>(answer.status);
    result.name = audit::ResultName::Of(TokenStatusName(answer.status));
    if (answer.ok()) result.kcv = CheckValueOf(answer.keyCheck);
    return organisation.recorder().RecordOutcome(details, result);
}
