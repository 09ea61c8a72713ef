#include "cli/trace.h"

#include <cstdio>

namespace cli {

namespace {

// INS bytes whose data field is a PIN, a key, a cryptogram or a reset code.
constexpr std::uint8_t kVerify = 0x20;
constexpr std::uint8_t kChangeReferenceData = 0x24;
constexpr std::uint8_t kResetRetryCounter = 0x2C;
constexpr std::uint8_t kExternalAuthenticate = 0x82;
constexpr std::size_t kHeaderAndLc = 5;

bool CarriesSecret(std::uint8_t ins) {
    return ins == kVerify || ins == kChangeReferenceData || ins == kResetRetryCounter ||
           ins == kExternalAuthenticate;
}

void AppendHex(std::string& line, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) line += ' ' + FormatHex(bytes, ' ');
}

void PrintExchange(std::span<const std::uint8_t> command, std::span<const std::uint8_t> response,
                   PcscCode result) {
    const std::string lines = FormatCommand(command) + '\n' + FormatResponse(response, result);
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

std::string FormatResponse(std::span<const std::uint8_t> response, PcscCode result) {
    if (result != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "< no answer: PC/SC error 0x%08X",
                      static_cast<unsigned>(result));
        return text;
    }
    std::string line = "<";
    AppendHex(line, response);
    return line;
}

void TraceToStandardError() { CardTrace = PrintExchange; }

}  // namespace cli
