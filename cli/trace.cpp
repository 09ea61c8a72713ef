#include "cli/trace.h"

#include <cstdio>

namespace cli {

namespace {

// INS bytes whose data field is a PIN, a key, a cryptogram or a reset code.
constexpr std::uint8_t kVerify = 0x20;
constexpr std::uint8_t kChangeReferenceData = 0x24;
constexpr std::uint8_t kResetRetryCounter = 0x2C;
constexpr std::uint8_t kExternalAuthenticate = 0x82;
constexpr std::uint8_t kGetChallenge = 0x84;
constexpr std::uint8_t kGetResponse = 0xC0;
constexpr std::size_t kHeaderAndLc = 5;
constexpr std::size_t kStatusWord = 2;

bool CarriesSecret(std::uint8_t ins) {
    return ins == kVerify || ins == kChangeReferenceData || ins == kResetRetryCounter ||
           ins == kExternalAuthenticate;
}

void AppendHex(std::string& line, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) line += ' ' + FormatHex(bytes, ' ');
}

void PrintExchange(std::span<const std::uint8_t> command, std::span<const std::uint8_t> response,
                   PcscCode result) {
    // The challenge may come in the GET RESPONSE that follows GET CHALLENGE (T=0).
    static bool challengeFollows = false;
    const std::uint8_t ins = command.size() > 1 ? command[1] : 0;
    const bool hidden = ins == kGetChallenge || (ins == kGetResponse && challengeFollows);
    challengeFollows = hidden;
    const std::string lines =
        FormatCommand(command) + '\n' + FormatResponse(response, result, hidden);
    std::fprintf(stderr, "%s\n", lines.c_str());
}

}  // namespace

std::string FormatCommand(std::span<const std::uint8_t> command) {
    std::string line = ">";
    // The class byte is not looked at: hiding too much is harmless, showing a PIN is not.
    if (command.size() > kHeaderAndLc && CarriesSecret(command[1])) {
        AppendHex(line, command.first(kHeaderAndLc));
        line += " [" + std::to_string(command.size() - kHeaderAndLc) + " bytes hidden]";
    } else {
        AppendHex(line, command);
    }
    return line;
}

std::string FormatResponse(std::span<const std::uint8_t> response, PcscCode result, bool hidden) {
    if (result != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "< no answer: PC/SC error 0x%08X",
                      static_cast<unsigned>(result));
        return text;
    }
    std::string line = "<";
    if (hidden && response.size() > kStatusWord) {
        line += " [" + std::to_string(response.size() - kStatusWord) + " bytes hidden]";
        AppendHex(line, response.last(kStatusWord));
    } else {
        AppendHex(line, response);  // a status word alone hides nothing
    }
    return line;
}

void TraceToStandardError() { CardTrace = PrintExchange; }

}  // namespace cli
