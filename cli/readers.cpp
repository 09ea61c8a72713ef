/*
 * Settles which card reader a command works with. Without a reader option it takes the one reader
 * that holds a card; with one, it matches the given text against the names PC/SC lists. Both paths
 * accept only a single match, and otherwise report the failure themselves and hand back the exit
 * code.
 */
#include "rules/readers.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli/parts.h"

namespace cli {

namespace {

// Every name brings its own line break, so the list is appended straight to a message: A and B
// give "\n  A\n  B", and no names add nothing.
std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += "\n  " + Shown(name);
    return text;
}

}  // namespace

TokenStatus LookingStatus(PcscCode code) {
    return NoServiceMeansNoReaders(code) ? TokenStatus::NoReaders : MapPcscError(code);
}

// `looking` decides only how a failure is named: with false, a code that LookingStatus would turn
// into NoReaders keeps its MapPcscError status.
ReaderList ListReaders(bool looking) {
    ReaderList list;
    const PcscCode code = CardListReaders(list.names);
    list.status = looking ? LookingStatus(code) : MapPcscError(code);
    return list;
}

// nullopt means `name` is set; an exit code means the output is already made and `name` is
// untouched.
std::optional<int> ChooseReader(const Options& options, Output& output, std::string& name) {
    if (!options.reader) {
        std::vector<ReaderState> readers;
        const TokenStatus status = LookingStatus(CardListReaderStates(readers));
        if (status != TokenStatus::Ok) {
            output.Print(options, ResultOf(std::nullopt, status));
            return ExitCode(status);
        }
        const readers::Match match = readers::ReaderHoldingCard(readers);
        if (match.found == readers::Found::One) {
            name = match.names.front();
            return std::nullopt;
        }
        if (match.found == readers::Found::None) {
            std::vector<std::string> all;
            for (const ReaderState& reader : readers) all.push_back(reader.name);
            return output.UsageError(messages::kNoReaderHoldsToken + Listed(all));
        }
        return output.UsageError(messages::kSeveralReadersHoldTokens + Listed(match.names));
    }

    // Where no reader was found, the result names none: "reader" is always a name that
    // PC/SC listed, never the argument as given.
    const ReaderList list = ListReaders(false);
    if (list.status != TokenStatus::Ok) {
        output.Print(options, ResultOf(std::nullopt, list.status));
        return ExitCode(list.status);
    }
    const readers::Match match = readers::ReaderNamed(list.names, *options.reader);
    if (match.found == readers::Found::One) {
        name = match.names.front();
        return std::nullopt;
    }
    if (match.found == readers::Found::None) {
        const TokenStatus status = TokenStatus::ReaderNotFound;
        output.Print(options, ResultOf(std::nullopt, status));
        return ExitCode(status);
    }
    // Several names fit, so only those are listed, for the user to choose from.
    return output.UsageError(messages::kNameFitsSeveralReaders + Listed(match.names));
}

}  // namespace cli
