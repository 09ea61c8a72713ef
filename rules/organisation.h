// What the organisation decided for this machine, as the window and tirva-token both obey it:
// the machine policy (policy/), and the audit record (audit/) of every operation that sends a
// secret and of every answer the helpdesk computes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "ops/ops.h"
#include "policy/policy.h"
#include "rules/actions.h"

class Organisation {
public:
    // The record goes to `sinks` in the policy's Audit mode (none while the policy is broken:
    // nothing that would be recorded is done then). `say` tells the user of a failure to
    // record as it happens (audit::Recorder), on whichever thread the record was made; the
    // latest such text is kept for TakeSaid.
    Organisation(policy::Reading reading, audit::Program program,
                 std::vector<std::unique_ptr<audit::Sink>> sinks, audit::Recorder::Say say,
                 audit::Environment environment = audit::SystemEnvironment());
    // This machine's: the policy from its one place, the record where the policy sends it
    // (the system's log, and the file the policy names).
    static std::unique_ptr<Organisation> ForMachine(audit::Program program,
                                                    audit::Recorder::Say say);

    const policy::Reading& reading() const { return reading_; }
    const policy::Policy& policy() const { return reading_.policy; }
    // A policy with errors is no policy: every operation that sends a secret (or computes an
    // answer) is refused until it is mended.
    bool broken() const { return !reading_.ok(); }
    // Why they are refused, and each error on a line of its own.
    std::string BrokenText() const;
    // The warnings for unknown keys, a line each; empty when there are none.
    std::string UnknownKeysText() const;
    bool HelpdeskUnblockAllowed() const;
    audit::Recorder& recorder() { return recorder_; }
    // What the recorder said last (a failure to record), and forgets it; empty when nothing.
    std::string TakeSaid();

private:
    struct Said {
        std::mutex mutex;
        std::string text;
    };
    policy::Reading reading_;
    std::shared_ptr<Said> said_;
    audit::Recorder recorder_;
};

// The audit record of one operation on a token. As the operation's witness it reads the
// serial number where the record is kept (Audit on or required) and records the attempt
// right before the first secret goes to the token; Finish records the outcome. An operation
// that ended before a secret was due leaves no record: nothing was attempted.
class OperationRecord : public OpWitness {
public:
    OperationRecord(Organisation& organisation, audit::Details details);
    bool ReadsSerial() const override;
    bool BeforeSecret(const std::optional<SerialNumber>& serial,
                      const ChallengeBlock* challenge) override;
    // The outcome of `op`, once an attempt was recorded; `keyCheck` the check value of a key
    // set (kept only where the key was derived). False when it could not be recorded (already
    // said by the recorder): the operation's own result stands.
    bool Finish(const OpResult& op, const std::string& keyCheck = {});

private:
    Organisation& organisation_;
    audit::Details details_;
    bool attempted_ = false;
};

// The record's names for what the programs call them.
audit::Action AuditAction(Action action);
audit::KeySource AuditKeySource(const KeySource& source);

// The outcome record of an answer the helpdesk computed (`details`: Respond, its key source,
// the serial read out, the reason) for `challenge`. False when it could not be recorded.
bool RecordAnswer(Organisation& organisation, audit::Details details,
                  const ChallengeBlock& challenge, const ops::ChallengeAnswer& answer);
