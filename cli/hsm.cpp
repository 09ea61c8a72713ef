// tirva-token and the master key in an HSM: the machine policy's word on key sources, opening
// the HSM with the PIN asked for, and its failures (exit 15, JSON hsmStep).
#include "keys/hsm.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "cli/exit_codes.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "keys/pkcs11.h"
#include "policy/policy.h"

namespace cli {

namespace {

// The HSM's failure, told as the command line tells everything: on standard error, and with
// --json as its JSON line with the step.
int TellHsmFailure(const Options& options, Output& output, const HsmFailure& failure) {
    const std::string text = HsmFailureText(failure);
    PrintError(text);
    if (options.json) {
        QJsonObject object;
        object["code"] = kExitHsmFailed;
        object["name"] = QStringLiteral("HsmFailed");
        object["hsmStep"] = QString::fromLatin1(HsmStepName(failure.step));
        object["text"] = Utf8(text);
        if (failure.step == HsmStep::Pin) {
            object["pinCountLow"] = failure.pinCountLow;
            object["pinFinalTry"] = failure.pinFinalTry;
        }
        output.Write(EscapeJsonControls(QJsonDocument(object).toJson(QJsonDocument::Compact)) +
                     "\n");
    }
    return kExitHsmFailed;
}

}  // namespace

std::optional<int> ApplyKeyPolicy(Options& options, Output& output) {
    const bool typed = options.master || options.currentMaster;
    const bool hsm = options.masterUri || options.currentMasterUri;
    if (!typed && !hsm) return std::nullopt;
    // A policy with errors is refused where the operations are; here its defaults are not
    // taken from it.
    const policy::Reading reading = policy::ReadMachinePolicy();
    if (!reading.ok()) return std::nullopt;
    const policy::Policy& machine = reading.policy;
    if (typed && machine.typedMaster() == policy::Permission::Denied) {
        PrintError(messages::kTypedMasterDenied);
        if (options.json) {
            output.PrintJsonExit(policy::kExitForbidden, "Forbidden", messages::kTypedMasterDenied);
        }
        return policy::kExitForbidden;
    }
    for (std::optional<std::string>* uri : {&options.masterUri, &options.currentMasterUri}) {
        if (!*uri || !(*uri)->empty()) continue;
        if (!machine.hsmUri()) return output.UsageError(messages::kNoPolicyUri);
        **uri = *machine.hsmUri();
    }
    if (hsm && !options.pkcs11Module && machine.pkcs11Module()) {
        // The policy's module serves a URI that names none; one that names its own keeps it.
        Pkcs11Target target;
        const std::string& uri = options.masterUri ? *options.masterUri : *options.currentMasterUri;
        if (ReadPkcs11Uri(uri, target) == UriReading::Ok && target.modulePath.empty() &&
            target.moduleName.empty()) {
            options.pkcs11Module = *machine.pkcs11Module();
        }
    }
    return std::nullopt;
}

std::string ModuleFor(const Options& options) { return options.pkcs11Module.value_or(""); }

bool SameHsmLogin(const std::string& uri, const std::string& otherUri, const std::string& module) {
    Pkcs11Target one, other;
    if (ReadPkcs11Uri(uri, one) != UriReading::Ok ||
        ReadPkcs11Uri(otherUri, other) != UriReading::Ok) {
        return false;
    }
    const auto moduleOf = [&](const Pkcs11Target& target) {
        if (!module.empty()) return module;
        return target.modulePath.empty() ? target.moduleName : target.modulePath;
    };
    return moduleOf(one) == moduleOf(other) && one.tokenGiven == other.tokenGiven &&
           one.token == other.token;
}

std::optional<int> OpenHsm(const Options& options, Output& output, const std::string& uri,
                           SecretBytes& pin, std::unique_ptr<HsmMaster>& master,
                           const HsmMaster* loggedIn) {
    HsmFailure failure;
    master = HsmMaster::Open(uri, ModuleFor(options), pin.view(), failure, loggedIn);
    pin.Clear();
    if (master) return std::nullopt;
    return TellHsmFailure(options, output, failure);
}

int HsmFailed(const Options& options, Output& output, const HsmFailure& failure) {
    return TellHsmFailure(options, output, failure);
}

}  // namespace cli
