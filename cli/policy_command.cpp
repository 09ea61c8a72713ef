// tirva-token policy: the machine policy as this program reads it, for the administrator who
// set it (or wonders why an operation is refused). It reads no token.
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/parts.h"
#include "policy/policy.h"

namespace cli {

namespace {

// Wide enough for the longest key and source name, so that the values line up.
constexpr std::size_t kKeyColumn = 17;
constexpr std::size_t kSourceColumn = 10;

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string Listing(const policy::Policy& machine) {
    std::string text = messages::kPolicyOrigin + Shown(machine.origin) + "\n";
    for (const policy::KeyInfo& info : policy::Keys()) {
        const policy::Setting& setting = machine[info.key];
        text += Padded(std::string(info.name), kKeyColumn) +
                Padded(policy::SourceName(setting.source), kSourceColumn) +
                (setting.value ? Shown(*setting.value) : messages::kPolicyNoValue) + "\n";
    }
    if (!machine.unknown.empty()) {
        text += messages::kPolicyUnknownKeys;
        for (const policy::UnknownKey& key : machine.unknown) {
            text += Shown(policy::UnknownKeyText(machine, key)) + "\n";
        }
    }
    return text;
}

}  // namespace

int RunPolicy(const Options& options, Output& output) {
    const policy::Reading reading = policy::ReadMachinePolicy();
    if (!reading.ok()) {
        // Each error names the file (or registry value), the line and the key, never the
        // value: a value written in the wrong place may be a secret.
        std::string all;
        for (const policy::PolicyError& error : reading.errors) {
            const std::string text = Shown(policy::ErrorText(error));
            PrintError(text);
            all += (all.empty() ? "" : "\n") + text;
        }
        if (options.json) {
            output.PrintJsonExit(policy::kExitPolicyUnreadable, messages::kPolicyUnreadableName,
                                 all);
        }
        return policy::kExitPolicyUnreadable;
    }
    output.Write(options.json ? policy::PolicyJson(reading.policy) + "\n"
                              : Listing(reading.policy));
    return 0;
}

}  // namespace cli
