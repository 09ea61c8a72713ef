// tirva-token under the organisation's machine policy: what it refuses, and the audit record.
#include <memory>
#include <string>

#include "cli/messages.h"
#include "cli/parts.h"
#include "policy/policy.h"
#include "policy/texts.h"

namespace cli {

Organisation& MachineOrganisation() {
    // The lambda runs once, at the first call, and a throw would leave the next call to try again.
    // Every later call gets the same object, which NotRecorded needs: the words it takes must come
    // from the instance that the recording went through.
    static const std::unique_ptr<Organisation> organisation = [] {
        auto made = Organisation::ForMachine(audit::Program::Cli, PrintError);
        if (const std::string unknown = made->UnknownKeysText(); !unknown.empty()) {
            PrintError(unknown);
        }
        return made;
    }();
    return *organisation;
}

std::optional<int> RefusedByPolicy(Output& output) {
    Organisation& organisation = MachineOrganisation();
    // No value means go on; a caller has to end the run with a value it gets.
    if (!organisation.broken()) return std::nullopt;
    return output.NothingSent(messages::kPolicyUnreadableName, organisation.BrokenText(),
                              policy::kExitPolicyUnreadable);
}

audit::Details RecordDetails(const Options& options, audit::Action action,
                             const std::optional<std::string>& reader) {
    audit::Details details;
    details.action = action;
    details.reader = reader;
    details.reason = options.reason;
    return details;
}

int NotRecorded(Output& output) {
    // Said already, on standard error, by the recorder.
    const std::string said = MachineOrganisation().TakeSaid();
    // NothingSent would print the message on standard error a second time, so only the JSON line
    // is written here.
    if (output.json) output.PrintJsonExit(audit::kExitNotRecorded, audit::kNotRecordedName, said);
    return audit::kExitNotRecorded;
}

}  // namespace cli
