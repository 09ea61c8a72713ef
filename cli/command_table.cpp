#include "cli/command_table.h"

#include <cstddef>

#include "cli/messages.h"

namespace cli {

namespace {

constexpr OptionRow kOptions[] = {
    {Opt::Reader, 'r', "reader", "NAME",
     "the token's reader; an unambiguous prefix of its name will do. Without it, the one reader "
     "that holds a card.",
     nullptr},
    {Opt::All, 0, "all", nullptr,
     "serial, tries or status on every reader, one line (status: one block) each; a reader "
     "without a card is listed as holding no token",
     messages::kAllWith},
    {Opt::Stdin, 0, "stdin", nullptr,
     "read the secrets from standard input, one per line, in the order they are asked for "
     "(current, then new); each new one only once",
     nullptr},
    {Opt::Json, 0, "json", nullptr,
     "print each result as one line of JSON: reader, code, name, text, and count, serial, "
     "newPinSet, triesLeft, blocked, token, mayHaveChanged, unblocked or inUse; status adds "
     "userTries, userBlocked, adminTries and adminBlocked",
     nullptr},
    {Opt::Csv, 0, "csv", nullptr,
     "with status: print a header row, then one row per reader: reader, serial, user_tries, "
     "user_blocked, admin_tries, admin_blocked, code (RFC 4180, CRLF line ends); a reader "
     "without a card has only its name",
     messages::kCsvWith},
    {Opt::Trace, 0, "trace", nullptr,
     "print every command and response APDU on standard error; the data of commands that carry "
     "a secret or its proof show only their length",
     nullptr},
    {Opt::NewPin, 0, "new-pin", nullptr, "with unblock: also set a new user PIN",
     messages::kNewPinWith},
    {Opt::Remote, 0, "remote", nullptr,
     "with unblock: the administrator, elsewhere, answers the token's challenge with "
     "tirva-token respond; the password never comes here",
     messages::kRemoteWith},
    {Opt::Master, 0, "master", nullptr,
     "with change-admin: set the token's key derived from a master secret and its serial "
     "number; with unblock and respond: the administrator secret asked for is the master secret",
     messages::kMasterWith},
    {Opt::CurrentMaster, 0, "current-master", nullptr,
     "with change-admin: the current key is derived from a master secret",
     messages::kCurrentMasterWith},
    {Opt::Serial, 0, "serial", "SERIAL",
     "with a master secret: the token's serial number; with respond, as the holder read it out; "
     "with change-admin --master (required) and unblock, as the organisation's inventory "
     "assigns it, which the token's own must match before anything is sent",
     messages::kSerialWith},
    {Opt::MasterCheck, 0, "master-check", "XXXXXX",
     "the check value of --master's secret (tirva-token master-check); a master secret that "
     "gives another is refused. Required with --stdin",
     messages::kMasterCheckWith},
    {Opt::CurrentMasterCheck, 0, "current-master-check", "XXXXXX",
     "the same for --current-master's secret", messages::kCurrentMasterCheckWith},
    {Opt::MasterUri, 0, "master-uri", "URI",
     "the master key in an HSM, as a PKCS#11 URI (pkcs11:token=...;object=...), wherever "
     "--master is taken; the HSM's PIN is asked for like a secret, never in the URI. An empty "
     "URI takes the machine policy's HsmUri",
     messages::kMasterUriWith},
    {Opt::CurrentMasterUri, 0, "current-master-uri", "URI",
     "with change-admin: the current key is derived by the master key in an HSM",
     messages::kCurrentMasterUriWith},
    {Opt::Pkcs11Module, 0, "pkcs11-module", "PATH",
     "the HSM's PKCS#11 module, where the URI names none (module-path); only that module is "
     "loaded. Default: the machine policy's Pkcs11Module",
     messages::kPkcs11ModuleWith},
    {Opt::ExpectKcv, 0, "expect-kcv", "XXXXXX",
     "with respond: the check value the token's key must have (the inventory's, printed at "
     "rotation); an answer under another key is not printed",
     messages::kExpectKcvWith},
    {Opt::Reason, 0, "reason", "TEXT",
     "a ticket number or reason (one line, up to 200 characters), written into the audit "
     "record where the machine policy keeps one",
     messages::kReasonWith},
    {Opt::Wait, 0, "wait", "MINUTES",
     "with a remote unblock: how long to wait for the answer, 1 to 60 minutes (default 10)",
     messages::kWaitWith},
    {Opt::Help, 'h', "help", nullptr, "show this help", nullptr},
    {Opt::Version, 'V', "version", nullptr, "show the version", nullptr},
};

constexpr bool OptionsInEnumOrder() {
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        if (static_cast<std::size_t>(kOptions[i].option) != i) return false;
    }
    return std::size(kOptions) == static_cast<std::size_t>(Opt::Version) + 1;
}
static_assert(OptionsInEnumOrder(), "one row per option, in the enum's order");

int RunUnblock(const Options& options, Output& output) {
    return options.remote ? RunRemoteUnblock(options, output) : RunSecretCommand(options, output);
}

// In the help's order, which is the enum's. Every command takes the options whose rows name no
// place (--reader, --stdin, --json, --trace), unless it refuses one; the others only where its
// row says it takes them.
constexpr CommandRow kCommands[] = {
    {.name = "readers",
     .command = Command::Readers,
     .run = RunReaders,
     .summary = "list the PC/SC readers",
     .refuses = {{Opt::Reader, messages::kReadersWithReader}}},
    {.name = "serial",
     .command = Command::Serial,
     .run = RunSerial,
     .summary = "read the token's serial number",
     .takes = {{Opt::All}}},
    {.name = "tries",
     .command = Command::Tries,
     .run = RunTries,
     .arguments = Arguments::WhichSecret,
     .synopsis = "tries user|admin",
     .summary = "how many presentations of the user PIN, or of the\n"
                "administrator password, are left",
     .takes = {{Opt::All}}},
    {.name = "change-pin",
     .command = Command::ChangePin,
     .run = RunSecretCommand,
     .summary = "change the user PIN",
     .takes = {{Opt::Reason}}},
    {.name = "unblock",
     .command = Command::Unblock,
     .run = RunUnblock,
     .summary = "unblock the user PIN with the administrator password",
     .takes = {{Opt::NewPin},
               {Opt::Reason},
               {Opt::Remote},
               {Opt::Wait, Opt::Remote},
               {Opt::Master},
               {Opt::Serial, Opt::Master | Opt::MasterUri},
               {Opt::MasterCheck, Opt::Master},
               {Opt::MasterUri},
               {Opt::Pkcs11Module, Opt::MasterUri}}},
    {.name = "change-admin",
     .command = Command::ChangeAdmin,
     .run = RunSecretCommand,
     .summary = "change the administrator password",
     .takes = {{Opt::Master},
               {Opt::Reason},
               {Opt::CurrentMaster},
               {Opt::Serial,
                Opt::Master | Opt::CurrentMaster | Opt::MasterUri | Opt::CurrentMasterUri},
               {Opt::MasterCheck, Opt::Master},
               {Opt::CurrentMasterCheck, Opt::CurrentMaster},
               {Opt::MasterUri},
               {Opt::CurrentMasterUri},
               {Opt::Pkcs11Module, Opt::MasterUri | Opt::CurrentMasterUri}},
     // A key derived for a token goes only to the token the inventory names: a token
     // reporting another's serial would otherwise be handed that token's key.
     .needs = {{Opt::Master, Opt::Serial, messages::kSerialNeededForKey},
               {Opt::MasterUri, Opt::Serial, messages::kSerialNeededForHsmKey}}},
    {.name = "respond",
     .command = Command::Respond,
     .run = RunRespond,
     .arguments = Arguments::ChallengeCode,
     .summary = "the helpdesk's side of unblock --remote: the answer to a\n"
                "token's challenge code (given after it, or asked for),\n"
                "under the administrator password",
     .takes = {{Opt::Master},
               {Opt::Serial, Opt::Master | Opt::MasterUri},
               {Opt::MasterCheck, Opt::Master},
               {Opt::MasterUri},
               {Opt::Pkcs11Module, Opt::MasterUri},
               {Opt::ExpectKcv},
               {Opt::Reason}},
     .refuses = {{Opt::Reader, messages::kRespondWithReader}},
     .needs = {{Opt::Master, Opt::Serial, messages::kSerialNeeded},
               {Opt::MasterUri, Opt::Serial, messages::kSerialNeededForHsm}}},
    {.name = "status",
     .command = Command::Status,
     .run = RunStatus,
     .summary = "the serial number and both tries counters, read at once;\n"
                "a blocked secret is no failure here",
     .takes = {{Opt::All}, {Opt::Csv}}},
    {.name = "master-check",
     .command = Command::MasterCheck,
     .run = RunMasterCheck,
     .summary = "a master secret's check value, to record when it is made\n"
                "and to give with --master-check; with --master-uri, the\n"
                "check value of the master key in an HSM",
     .takes = {{Opt::MasterUri}, {Opt::Pkcs11Module, Opt::MasterUri}},
     .refuses = {{Opt::Reader, messages::kMasterCheckWithReader}}},
    {.name = "policy",
     .command = Command::Policy,
     .run = RunPolicy,
     .synopsis = "policy [--json]",
     .summary = "the machine policy: every key, its value and where it came\n"
                "from (file, registry or default), then the unknown keys;\n"
                "exit 78 when the policy cannot be read",
     .refuses = {{Opt::Reader, messages::kPolicyWithReader}}},
};

constexpr bool CommandsInEnumOrder() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
    }
    return std::size(kCommands) == static_cast<std::size_t>(Command::Policy) + 1;
}
static_assert(CommandsInEnumOrder(), "one row per command, in the enum's order");

constexpr Excludes kExcludes[] = {
    {Opt::Csv, Opt::Json, messages::kCsvAndJson},
    {Opt::All, Opt::Reader, messages::kAllAndReader},
    {Opt::Remote, Opt::Master, messages::kRemoteAndMaster},
    {Opt::Remote, Opt::MasterUri, messages::kRemoteAndMaster},
    // One source per side.
    {Opt::Master, Opt::MasterUri, messages::kMasterAndMasterUri},
    {Opt::CurrentMaster, Opt::CurrentMasterUri, messages::kCurrentMasterAndUri},
};

// Each master secret's check value: required where the secret comes from standard input, which
// may mangle it unseen (a terminal shows what is typed no more, but the prompt asks again on a
// mismatch).
constexpr Needs kNeeds[] = {
    {Opt::Master | Opt::Stdin, Opt::MasterCheck, messages::kMasterCheckNeeded},
    {Opt::CurrentMaster | Opt::Stdin, Opt::CurrentMasterCheck, messages::kCurrentMasterCheckNeeded},
};

}  // namespace

std::span<const OptionRow> OptionRows() { return kOptions; }

std::span<const CommandRow> CommandRows() { return kCommands; }

const CommandRow& RowOf(Command command) { return kCommands[static_cast<std::size_t>(command)]; }

std::span<const Excludes> Exclusions() { return kExcludes; }

std::span<const Needs> OptionNeeds() { return kNeeds; }

}  // namespace cli
