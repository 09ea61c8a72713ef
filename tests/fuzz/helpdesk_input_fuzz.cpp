// The fuzz target for what a person types in the helpdesk unblock: the challenge code the
// holder reads out, the response code typed back, a master secret, and a token's serial
// number (respond --master --serial). Each reader is compared with a model written here from
// the rules, not from the reader:
//   - a code: blanks (space, tab, CR, LF) around it; within, hex digits of either case with
//     spaces and dashes between them, a digit first and last, 18 digits in all; otherwise
//     Malformed. Of the 9 bytes spelled, the last is the check: the first byte of SHA-256
//     over the challenge, or over the challenge followed by the response; otherwise
//     WrongCheck. Ok delivers the first 8; nothing else touches the caller's block.
//   - a code formatted: 4 groups of 4 upper-case digits, a space, the check's 2; read back
//     in each way the rules allow typing it, it gives the block again; a mistyped check,
//     a digit missing or one too many are refused.
//   - a master secret: well-formed UTF-8 (no overlong form, surrogate or value past
//     U+10FFFF), no control character (C0, DEL, C1), at least 16 characters. The first fault
//     in reading order names the problem; TooShort only for text without one. Also text
//     built here from code points, its outcome known from how it was built.
//   - a serial number: 14 hex digits of either case, spaces anywhere; formatted, it reads
//     back.
// A broken rule prints which (never the text: a response code or a master secret is a
// secret) and aborts.
//
// Input: one byte, modulo 4 the reader: 0 challenge code, 1 response code (8 bytes of the
// challenge follow), 2 master secret, 3 serial number; the rest is the text. The seeds start
// with the digits 0 to 3, which give the same.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parts.h"
#include "keys/helpdesk.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void Broken(const char* what, const char* rule, int got = -1, int expected = -1) {
    std::fprintf(stderr, "*** helpdesk input fuzz: %s: %s", what, rule);
    if (got >= 0) std::fprintf(stderr, " (outcome %d, the model's %d)", got, expected);
    std::fprintf(stderr, "\n");
    std::abort();
}

// ---- The codes ------------------------------------------------------------------------------

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
const CodeBlock kUntouched = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};

bool IsHexDigit(char c) { return kHexDigits.find(c) != std::string_view::npos; }

// The bytes spelled by `digits`, two hex digits each, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Decoded(std::string_view digits) {
    if (digits.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        const char* first = digits.data() + 2 * i;
        const auto [end, error] = std::from_chars(first, first + 2, bytes[i], 16);
        if (error != std::errc() || end != first + 2) return std::nullopt;
    }
    return bytes;
}

// The 9 bytes a code spells, by the rules, or nothing.
std::optional<std::array<std::uint8_t, 9>> SpelledByModel(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view code = text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
    if (!IsHexDigit(code.front()) || !IsHexDigit(code.back())) return std::nullopt;
    std::string digits;
    for (char c : code) {
        if (IsHexDigit(c))
            digits += c;
        else if (c != ' ' && c != '-')
            return std::nullopt;
    }
    return Decoded<9>(digits);
}

// The first byte of SHA-256 over `a` followed by `b`, from the library directly.
std::uint8_t FirstOfSha256(Bytes a, Bytes b = {}) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(context.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32) {
        Broken("the model", "SHA-256 failed");
    }
    return digest[0];
}

// The check of `block`: a challenge's own, or a response's to `challenge`.
std::uint8_t CheckByModel(const CodeBlock& block, const CodeBlock* challenge) {
    return challenge == nullptr ? FirstOfSha256(block) : FirstOfSha256(*challenge, block);
}

const char* Kind(const CodeBlock* challenge) {
    return challenge == nullptr ? "challenge code" : "response code";
}

CodeReading Read(std::string_view text, const CodeBlock* challenge, CodeBlock& block) {
    return challenge == nullptr ? ReadChallengeCode(text, block)
                                : ReadResponseCode(text, *challenge, block);
}

// The reader against the model, on any text.
void CompareCode(std::string_view text, const CodeBlock* challenge) {
    CodeReading expected = CodeReading::Malformed;
    CodeBlock block = kUntouched;
    if (const auto spelled = SpelledByModel(text)) {
        std::copy_n(spelled->begin(), 8, block.begin());
        expected = CheckByModel(block, challenge) == (*spelled)[8] ? CodeReading::Ok
                                                                   : CodeReading::WrongCheck;
    }
    CodeBlock got = kUntouched;
    const CodeReading reading = Read(text, challenge, got);
    if (reading != expected) {
        Broken(Kind(challenge), "the outcome differs from the model's", static_cast<int>(reading),
               static_cast<int>(expected));
    }
    if (reading == CodeReading::Ok ? got != block : got != kUntouched) {
        Broken(Kind(challenge), reading == CodeReading::Ok ? "another block delivered"
                                                           : "a refused code touched the block");
    }
}

// "XXXX XXXX XXXX XXXX CC", as the rules write a code.
std::string FormatByModel(const CodeBlock& block, std::uint8_t check) {
    char text[23];
    std::snprintf(text, sizeof text, "%02X%02X %02X%02X %02X%02X %02X%02X %02X", block[0], block[1],
                  block[2], block[3], block[4], block[5], block[6], block[7], check);
    return text;
}

void RoundTrip(const CodeBlock& block, const CodeBlock* challenge, char stray) {
    const char* kind = Kind(challenge);
    const std::string code =
        challenge == nullptr ? FormatChallengeCode(block) : FormatResponseCode(*challenge, block);
    if (code != FormatByModel(block, CheckByModel(block, challenge))) {
        Broken(kind, "formatted otherwise than the rules write it");
    }
    // Each way of typing it that the rules allow.
    std::string lower = code, dashed = code, bare, spread;
    std::transform(code.begin(), code.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    std::copy_if(code.begin(), code.end(), std::back_inserter(bare),
                 [](char c) { return c != ' '; });
    for (char c : bare) spread += std::string(spread.empty() ? "" : " - ") + c;
    for (const std::string& typed :
         {code, lower, dashed, bare, spread, "\t \r\n" + lower + " \r\n", dashed + "\n"}) {
        CodeBlock got = kUntouched;
        const CodeReading reading = Read(typed, challenge, got);
        if (reading != CodeReading::Ok || got != block) {
            Broken(kind, "a formatted code does not read back", static_cast<int>(reading),
                   static_cast<int>(CodeReading::Ok));
        }
    }
    // Mistyped: the check's last digit, a digit missing, one too many.
    std::string mistyped = code;
    mistyped.back() = mistyped.back() == '0' ? '1' : '0';
    for (const auto& [typed, expected] :
         {std::pair{mistyped, CodeReading::WrongCheck},
          std::pair{code.substr(0, code.size() - 1), CodeReading::Malformed},
          std::pair{code + "0", CodeReading::Malformed}}) {
        CodeBlock got = kUntouched;
        const CodeReading reading = Read(typed, challenge, got);
        if (reading != expected) {
            Broken(kind, "a mistyped code is not refused", static_cast<int>(reading),
                   static_cast<int>(expected));
        }
        if (got != kUntouched) Broken(kind, "a refused code touched the block");
    }
    // One character from the input before it, after it, and for its first space: the model
    // says which are blanks and separators.
    std::string replaced = code;
    replaced[4] = stray;
    for (const std::string& typed : {stray + code, code + stray, replaced}) {
        CompareCode(typed, challenge);
    }
    // A response is an answer to its own challenge only; the model knows when another's
    // check happens to match.
    if (challenge != nullptr) {
        CodeBlock other = *challenge;
        other[7] ^= 0x01;
        CompareCode(code, &other);
    }
}

// The first 8 bytes of `bytes`, zero after its end.
CodeBlock BlockOf(Bytes bytes) {
    CodeBlock block{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
    return block;
}

// The character the round trips add: the input's byte after those of the block or serial
// number, a space when there is none.
char StrayAfter(Bytes bytes, std::size_t used) {
    return bytes.size() > used ? static_cast<char>(bytes[used]) : ' ';
}

// ---- The master secret ----------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence `bytes` start with, or 0, by the table of
// well-formed byte sequences (Unicode, chapter 3): its rows leave out overlong forms,
// surrogates and values past U+10FFFF.
std::size_t WellFormedLength(Bytes bytes) {
    struct Row {
        std::uint8_t leadLow, leadHigh, secondLow, secondHigh;
        std::size_t length;
    };
    static constexpr Row kRows[] = {
        {0x00, 0x7F, 0x00, 0x00, 1}, {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const Row& row : kRows) {
        if (bytes[0] < row.leadLow || bytes[0] > row.leadHigh) continue;
        if (bytes.size() < row.length) return 0;
        if (row.length > 1 && (bytes[1] < row.secondLow || bytes[1] > row.secondHigh)) return 0;
        for (std::size_t k = 2; k < row.length; ++k) {
            if (bytes[k] < 0x80 || bytes[k] > 0xBF) return 0;
        }
        return row.length;
    }
    return 0;
}

// C0 and DEL are single bytes; the C1 controls U+0080 to U+009F are C2 80 to C2 9F.
bool IsControlSequence(Bytes sequence) {
    if (sequence.size() == 1) return sequence[0] < 0x20 || sequence[0] == 0x7F;
    return sequence.size() == 2 && sequence[0] == 0xC2 && sequence[1] < 0xA0;
}

MasterSecretProblem MasterByModel(Bytes text) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = WellFormedLength(text.subspan(at));
        if (length == 0) return MasterSecretProblem::NotUtf8;
        if (IsControlSequence(text.subspan(at, length))) {
            return MasterSecretProblem::ControlCharacter;
        }
        ++characters;
        at += length;
    }
    return characters >= 16 ? MasterSecretProblem::None : MasterSecretProblem::TooShort;
}

void CompareMaster(Bytes text, MasterSecretProblem expected, const char* rule) {
    const MasterSecretProblem got = CheckMasterSecret(text);
    if (got != expected) {
        Broken("master secret", rule, static_cast<int>(got), static_cast<int>(expected));
    }
}

// Text built from code points, three input bytes each, the outcome known as it is built.
// The first byte picks where: 0 the first 256 (C0, DEL, C1, Latin-1), 1 the rest of the
// 16-bit range with the surrogates, 2 the planes above, 3 the top of Unicode and past it.
// Each is written the way UTF-8 writes values, surrogates and values past U+10FFFF too.
void BuiltText(Bytes input) {
    std::vector<std::uint8_t> text;
    std::optional<MasterSecretProblem> fault;
    std::size_t characters = 0;
    for (std::size_t at = 0; at + 3 <= input.size(); at += 3) {
        const std::uint32_t b0 = input[at], b1 = input[at + 1], b2 = input[at + 2];
        std::uint32_t code = 0;
        switch (b0 % 4) {
            case 0:
                code = b1;
                break;
            case 1:
                code = std::max<std::uint32_t>(0x100, b1 << 8 | b2);
                break;
            case 2:
                code = 0x10000 + ((b0 >> 2) << 16 | b1 << 8 | b2) % 0x100000;
                break;
            default:
                code = 0x10F000 + (b1 << 8 | b2);
                break;
        }
        if (code < 0x80) {
            text.push_back(static_cast<std::uint8_t>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<std::uint8_t>(0xC0 | code >> 6));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            text.push_back(static_cast<std::uint8_t>(0xE0 | code >> 12));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F)));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<std::uint8_t>(0xF0 | code >> 18));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code >> 12 & 0x3F)));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F)));
            text.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
        }
        if (fault) continue;
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            fault = MasterSecretProblem::NotUtf8;
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            fault = MasterSecretProblem::ControlCharacter;
        }
        ++characters;
    }
    const MasterSecretProblem expected = fault.value_or(
        characters >= 16 ? MasterSecretProblem::None : MasterSecretProblem::TooShort);
    if (MasterByModel(text) != expected) Broken("master secret", "the two models differ");
    CompareMaster(text, expected, "text built from code points judged otherwise");
}

// ---- The serial number ----------------------------------------------------------------------

std::optional<SerialNumber> SerialByModel(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!IsHexDigit(c)) return std::nullopt;
        digits += c;
    }
    return Decoded<kSerialNumberLength>(digits);
}

void CompareSerial(std::string_view text, const char* rule) {
    const std::optional<SerialNumber> expected = SerialByModel(text);
    const std::optional<SerialNumber> got = cli::ReadSerial(text);
    if (got != expected) Broken("serial number", rule, got.has_value(), expected.has_value());
}

void SerialRoundTrip(const SerialNumber& serial, char stray) {
    char spaced[21], bare[15];
    std::snprintf(spaced, sizeof spaced, "%02X %02X %02X %02X %02X %02X %02X", serial[0], serial[1],
                  serial[2], serial[3], serial[4], serial[5], serial[6]);
    std::snprintf(bare, sizeof bare, "%02x%02x%02x%02x%02x%02x%02x", serial[0], serial[1],
                  serial[2], serial[3], serial[4], serial[5], serial[6]);
    const std::string grouped = spaced;
    for (const std::string& typed :
         {grouped, std::string(bare), "  " + std::string(bare).insert(4, "   ") + " "}) {
        if (cli::ReadSerial(typed) != serial) Broken("serial number", "it does not read back");
    }
    // One character from the input before it, after it, and among its digits.
    for (const std::string& typed :
         {stray + grouped, grouped + stray, std::string(grouped).insert(7, 1, stray)}) {
        CompareSerial(typed, "with a character added, the outcome differs from the model's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 4) {
        case 0:
            CompareCode(text, nullptr);
            RoundTrip(BlockOf(rest), nullptr, StrayAfter(rest, 8));
            break;
        case 1: {
            const CodeBlock challenge = BlockOf(rest);
            const std::size_t skip = std::min<std::size_t>(8, rest.size());
            const Bytes response = rest.subspan(skip);
            CompareCode(text.substr(skip), &challenge);
            RoundTrip(BlockOf(response), &challenge, StrayAfter(response, 8));
            break;
        }
        case 2:
            CompareMaster(rest, MasterByModel(rest), "the outcome differs from the model's");
            BuiltText(rest);
            break;
        default: {
            CompareSerial(text, "the outcome differs from the model's");
            SerialNumber serial{};
            std::copy_n(rest.begin(), std::min(rest.size(), serial.size()), serial.begin());
            SerialRoundTrip(serial, StrayAfter(rest, serial.size()));
            break;
        }
    }
    return 0;
}
