// The fuzz target for the APDU trace (--trace): any command and response. A command whose
// instruction carries a secret (VERIFY 20, CHANGE REFERENCE DATA 24, RESET RETRY COUNTER
// 2C, EXTERNAL AUTHENTICATE 82) with data is shown as its header and Lc and the number of
// bytes hidden, so no byte of its data appears; any other command, and every response, is
// shown whole, and reads back as the bytes given. A failed exchange shows its PC/SC code.
//
// Input: one byte n, then n bytes of command; then one byte: 0 for an answered exchange, or
// the first of four bytes of a PC/SC code (big-endian, never 0); then the response.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/trace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Broken(const char* rule, const std::string& line) {
    std::fprintf(stderr, "*** trace fuzz: %s: %s\n", rule, line.c_str());
    std::abort();
}

// The bytes a line shows after its marker, or false when it is not " XX" pairs throughout.
bool ReadHex(const std::string& text, Bytes& out) {
    out.clear();
    if (text.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        if (text[i] != ' ') return false;
        unsigned value = 0;
        for (std::size_t k = 1; k <= 2; ++k) {
            const char c = text[i + k];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const std::size_t n = size > 0 ? data[at++] : 0;
    const Bytes command(data + at, data + std::min(size, at + n));
    at = std::min(size, at + n);
    PcscCode result = 0;
    if (at < size && data[at++] != 0) {
        result = static_cast<PcscCode>(data[at - 1]) << 24;
        for (int shift = 16; shift >= 0; shift -= 8) {
            result |= static_cast<PcscCode>(at < size ? data[at++] : 0) << shift;
        }
    }
    const Bytes response(data + at, data + size);

    const std::string line = cli::FormatCommand(command);
    if (line.rfind(">", 0) != 0) Broken("a command line without its marker", line);
    const std::uint8_t ins = command.size() >= 2 ? command[1] : 0;
    const bool secret =
        command.size() > 5 && (ins == 0x20 || ins == 0x24 || ins == 0x2C || ins == 0x82);
    Bytes shown;
    if (secret) {
        const std::string hidden = " [" + std::to_string(command.size() - 5) + " bytes hidden]";
        const std::size_t cut = line.size() - std::min(line.size(), hidden.size());
        if (line.compare(cut, std::string::npos, hidden) != 0) Broken("data not hidden", line);
        if (!ReadHex(line.substr(1, cut - 1), shown) ||
            shown != Bytes(command.begin(), command.begin() + 5)) {
            Broken("more than the header and Lc shown", line);
        }
    } else if (!ReadHex(line.substr(1), shown) || shown != command) {
        Broken("the command is not shown as given", line);
    }

    const std::string answer = cli::FormatResponse(response, result);
    if (result != 0) {
        char expected[48];
        std::snprintf(expected, sizeof expected, "< no answer: PC/SC error 0x%08X",
                      static_cast<unsigned>(result));
        if (answer != expected) Broken("a failure shown otherwise", answer);
    } else if (answer.rfind("<", 0) != 0 || !ReadHex(answer.substr(1), shown) ||
               shown != response) {
        Broken("the response is not shown as given", answer);
    }
    return 0;
}
