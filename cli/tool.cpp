#include "cli/tool.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "cli/command_table.h"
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

int Run(const std::vector<std::string>& arguments, Options& options, Output& output) {
    if (const auto exit = ParseCommandLine(arguments, options, output)) return *exit;
    if (options.trace) TraceToStandardError();
    CardWait = OnCardWait;
    return RowOf(options.command).run(options, output);  // the command table says what runs it
}

}  // namespace

void HideChallengeCode(int argc, char** argv) {
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "respond") != 0) ++i;
    for (++i; i < argc; ++i) {
        if (argv[i][0] != '-') std::memset(argv[i], '*', std::strlen(argv[i]));
    }
}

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
