#include "cli/tool.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "cli/messages.h"
#include "cli/parts.h"
#include "cli/terminal.h"
#include "cli/trace.h"

namespace cli {

namespace {

// ---- A token another program holds --------------------------------------------------------

// From the card layer: Busy on a thread of its own, Over on the operation's thread before
// anything is sent. Until then an interrupt is safe, and is said to be.
void OnCardWait(CardWaitEvent event) {
    if (event == CardWaitEvent::Busy) {
        // Ready before it is offered.
        SayWhenInterrupted(messages::kWaitingInterrupted);
        PrintError(std::string(kCardBusyText) + messages::kCancelWaiting);
    } else {
        SayWhenInterrupted(nullptr);
    }
}

int RunUnblock(const Options& options, Output& output) {
    return options.remote ? RunRemoteUnblock(options, output) : RunSecretCommand(options, output);
}

// Each command and what runs it.
struct CommandRun {
    Command command;
    int (*run)(const Options& options, Output& output);
};

constexpr CommandRun kCommandRuns[] = {
    {Command::Readers, RunReaders},
    {Command::Serial, RunSerial},
    {Command::Tries, RunTries},
    {Command::ChangePin, RunSecretCommand},
    {Command::Unblock, RunUnblock},
    {Command::ChangeAdmin, RunSecretCommand},
    {Command::Respond, RunRespond},
    {Command::Status, RunStatus},
    {Command::MasterCheck, RunMasterCheck},
};

int Run(const std::vector<std::string>& arguments, Options& options, Output& output) {
    if (const auto exit = ParseCommandLine(arguments, options, output)) return *exit;
    if (options.trace) TraceToStandardError();
    CardWait = OnCardWait;
    for (const CommandRun& entry : kCommandRuns) {
        if (entry.command == options.command) return entry.run(options, output);
    }
    return EX_USAGE;
}

}  // namespace

int Main(const std::vector<std::string>& arguments) {
    Output output;
    Options options;
    const int status = Run(arguments, options, output);
    if (output.error == 0) return status;
    // The operation ran (or was refused), but its result was lost: a script must not take
    // the silence for success, nor retry a change blindly with the old secret. Where the
    // token surely kept its secrets (a wrong PIN spent a try, and no more), that is said,
    // with the result.
    std::string what;
    const std::optional<Output::SecretRunEnd>& secretRunEnd = output.secretRunEnd;
    if (secretRunEnd && secretRunEnd->tokenMayHaveChanged) {
        what = messages::kTokenMayHaveChanged;
    } else if (secretRunEnd) {
        what = messages::kTokenUnchanged + secretRunEnd->text;
        if (!what.ends_with('.')) what += '.';
    } else {
        what = ".";
    }
    PrintError(std::string(messages::kResultNotWritten) + " (" + std::strerror(output.error) + ")" +
               what);
    return EX_IOERR;
}

}  // namespace cli
