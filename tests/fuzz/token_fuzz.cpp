// The fuzz target: arbitrary answers of pcscd, the reader and the token (input.h) reach one
// of the five operations, one command of the command set, the exchange itself or the reader
// list, through the fake PC/SC answering from the input. After each input it checks:
//   - everything opened was closed, SharedPcscContext is 0, the service saw no misuse;
//   - every command went out inside the transaction, in the order of the operation, and
//     a command followed only a step that succeeded;
//   - Ok only when the last exchange of each step ended in 9000 (or in 61xx answering a
//     GET RESPONSE, whose data are then delivered), or 63Cx for the tries query;
//   - outputs (serial number, count, response) are written only on success, and then hold
//     what the token sent; LastStatusWord is the handle's status word on failure, 0 on Ok.
// A broken rule prints what happened and aborts, which the fuzzer reports as a crash.
#include <reader.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "cli/trace.h"
#include "fake_pcsc.h"
#include "input.h"
#include "ops/ops.h"

namespace fuzz {
namespace {

constexpr char kReader[] = "Fuzz Reader";
constexpr std::uint8_t kSentinel = 0xA5;  // fills outputs that must stay untouched

// Instructions, as the steps of an operation are told apart.
constexpr std::uint8_t kSelect = 0xA4;
constexpr std::uint8_t kVerify = 0x20;
constexpr std::uint8_t kGetChallenge = 0x84;
constexpr std::uint8_t kExternalAuthenticate = 0x82;
constexpr std::uint8_t kChangeReferenceData = 0x24;
constexpr std::uint8_t kResetRetryCounter = 0x2C;
constexpr std::uint8_t kSerial = 0xFE;
constexpr std::uint8_t kGetResponse = 0xC0;

const Bytes kAtrT1 = {0x3B, 0x86, 0x01, 'T', 'I', 'R', 'V', 'A', '1', 0xEE};
const Bytes kStatusOk = {0x90, 0x00};

struct Exchange {
    Bytes command;
    LONG result;
    Bytes response;  // empty unless result is success

    bool Answered() const { return result == SCARD_S_SUCCESS && response.size() >= 2; }
    // 0 when there is none.
    std::uint16_t StatusWord() const {
        const std::size_t n = response.size();
        return n < 2 ? 0 : static_cast<std::uint16_t>(response[n - 2] << 8 | response[n - 1]);
    }
};

// One command of the command set: its exchange, and the GET RESPONSE that may follow it.
struct Step {
    std::uint8_t ins;
    std::vector<Exchange> exchanges;
};

// The fake's answers, read from the input; every exchange is kept for the checks.
class InputSource : public fake::AnswerSource {
public:
    explicit InputSource(InputReader& input) : input_(input) {}

    LONG Result(std::string_view call) override {
        const LONG rv = input_.Result();
        if (call == "SCardTransmit" && rv != SCARD_S_SUCCESS) {
            exchanges_.push_back({fake::World().sent.back(), rv, {}});
        }
        return rv;
    }
    Bytes Response(const Bytes& command) override {
        Bytes response = input_.Blob(kStatusOk);
        // An answer too long for the buffer does not arrive: the service reports that.
        const LONG rv = response.size() > 258 ? SCARD_E_INSUFFICIENT_BUFFER : SCARD_S_SUCCESS;
        exchanges_.push_back({command, rv, rv == SCARD_S_SUCCESS ? response : Bytes{}});
        return response;
    }
    Bytes Attribute(DWORD id) override {
        return input_.Blob(id == SCARD_ATTR_ATR_STRING ? kAtrT1 : Bytes{});
    }
    std::string ReaderList() override {
        std::string fallback = kReader;
        fallback.append(2, '\0');
        const Bytes blob = input_.Blob(Bytes(fallback.begin(), fallback.end()));
        return std::string(blob.begin(), blob.end());
    }

    const std::vector<Exchange>& exchanges() const { return exchanges_; }

    // The status word of the last answer of two bytes or more, as the card handle keeps it.
    std::uint16_t LastStatusWord() const {
        for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
            if (it->Answered() && it->response.size() <= 258) return it->StatusWord();
        }
        return 0;
    }

    // The exchanges grouped by command: a GET RESPONSE belongs to the command before it.
    std::vector<Step> Steps() const {
        std::vector<Step> steps;
        for (const Exchange& e : exchanges_) {
            const bool getResponse =
                e.command.size() >= 2 && e.command[0] == 0x00 && e.command[1] == kGetResponse;
            if (getResponse && !steps.empty()) {
                steps.back().exchanges.push_back(e);
            } else {
                steps.push_back({e.command.size() >= 2 ? e.command[1] : std::uint8_t{0}, {e}});
            }
        }
        return steps;
    }

private:
    InputReader& input_;
    std::vector<Exchange> exchanges_;
};

std::string Hex(const Bytes& bytes) { return fake::ToHex(bytes); }

[[noreturn]] void Broken(const InputSource& source, const char* format, ...) {
    std::fprintf(stderr, "\n*** token fuzz: broken rule: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n*** exchanges:\n");
    for (const Exchange& e : source.exchanges()) {
        std::fprintf(stderr, "***   %s -> rv %08X, %s\n", Hex(e.command).c_str(),
                     static_cast<unsigned>(e.result), Hex(e.response).c_str());
    }
    std::fprintf(stderr, "*** PC/SC calls:");
    for (const std::string& call : fake::World().calls) std::fprintf(stderr, " %s", call.c_str());
    std::fprintf(stderr, "\n");
    for (const std::string& error : fake::World().errors) {
        std::fprintf(stderr, "*** service: %s\n", error.c_str());
    }
    std::abort();
}

// TOKEN_FUZZ_TRACE=1: one line per input, to see where the seeds lead.
void Trace(const InputSource& source, Target target, TokenStatus result) {
    static const bool on = std::getenv("TOKEN_FUZZ_TRACE") != nullptr;
    if (!on) return;
    std::fprintf(stderr, "target %d: result %d (%s), %zu exchanges, last status word %04X\n",
                 static_cast<int>(target), static_cast<int>(result), TokenStatusName(result),
                 source.exchanges().size(), source.LastStatusWord());
}

#define CHECK(source, condition, ...)                                  \
    do {                                                               \
        if (!(condition)) Broken(source, #condition ": " __VA_ARGS__); \
    } while (false)

// The final answer of a step: the GET RESPONSE's when there was one.
const Exchange& Final(const Step& step) { return step.exchanges.back(); }

bool EndsWithGetResponse(const Step& step) { return step.exchanges.size() == 2; }

// Whether the token's answers to a step allow it to succeed.
bool Deserved(const Step& step, bool triesQuery) {
    for (const Exchange& e : step.exchanges) {
        if (!e.Answered()) return false;
    }
    const std::uint16_t sw = Final(step).StatusWord();
    if (sw == 0x9000) return true;
    if (EndsWithGetResponse(step) && (sw >> 8) == 0x61) return true;
    return triesQuery && (sw & 0xFFF0) == 0x63C0;
}

// The data bytes of a step's final answer (before the status word).
Bytes DataOf(const Step& step) {
    const Bytes& r = Final(step).response;
    return Bytes(r.begin(), r.end() - 2);
}

// What every run must leave: nothing open, no misuse, every command in the transaction, a
// GET RESPONSE only after a bare 61xx and at most one per command.
void CheckSession(const InputSource& source) {
    const fake::Pcsc& w = fake::World();
    CHECK(source, w.errors.empty(), "the service saw misuse");
    CHECK(source, w.openContexts == 0, "a context is left open");
    CHECK(source, w.openCards == 0, "a connection is left open");
    CHECK(source, w.openTransactions == 0, "a transaction is left open");
    CHECK(source, w.openAllocations == 0, "service memory is not freed");
    CHECK(source, SharedPcscContext == 0, "SharedPcscContext is %lX",
          static_cast<unsigned long>(SharedPcscContext));
    for (bool inside : w.sentInTransaction) {
        CHECK(source, inside, "a command was sent outside the transaction");
    }
    for (const Step& step : source.Steps()) {
        CHECK(source, step.exchanges.size() <= 2, "more than one GET RESPONSE for a command");
        if (EndsWithGetResponse(step)) {
            const Exchange& first = step.exchanges.front();
            CHECK(source,
                  first.Answered() && first.response.size() == 2 && first.response[0] == 0x61,
                  "GET RESPONSE without a bare 61xx before it");
        }
    }
}

// The steps sent must follow `expected` in order, each one only after the one before it
// deserved success; with Ok, all of them, each deserved. Returns the steps.
std::vector<Step> CheckSteps(const InputSource& source, const std::vector<std::uint8_t>& expected,
                             TokenStatus result, bool lastIsTriesQuery) {
    const std::vector<Step> steps = source.Steps();
    CHECK(source, steps.size() <= expected.size(), "%zu commands sent, at most %zu expected",
          steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CHECK(source, steps[i].ins == expected[i], "command %zu has INS %02X, expected %02X", i + 1,
              steps[i].ins, expected[i]);
        const bool tries = lastIsTriesQuery && i + 1 == expected.size();
        if (i + 1 < steps.size()) {
            CHECK(source, Deserved(steps[i], tries), "command %zu was sent after a failed one",
                  i + 2);
        }
    }
    if (result == TokenStatus::Ok) {
        CHECK(source, steps.size() == expected.size(), "Ok after %zu of %zu commands", steps.size(),
              expected.size());
        CHECK(source, steps.empty() || Deserved(steps.back(), lastIsTriesQuery),
              "Ok, but the last command's answer ends in %04X", Final(steps.back()).StatusWord());
    }
    return steps;
}

// How a failure's code fits the token's last answer.
void CheckCodeAgainstAnswer(const InputSource& source, TokenStatus result, std::uint16_t sw,
                            const std::vector<Step>& steps) {
    const int code = static_cast<int>(result);
    CHECK(source, code >= 0 && code <= 12, "result %d is no TokenStatus", code);
    if (result == TokenStatus::StatusWordError || result == TokenStatus::WrongPin ||
        result == TokenStatus::PinBlocked) {
        CHECK(source, !steps.empty(), "%d without any answer", code);
    }
    if (result == TokenStatus::StatusWordError) {
        CHECK(source, sw != 0x9000, "StatusWordError with status word %04X", sw);
    }
    if (result == TokenStatus::WrongPin) {
        CHECK(source, (sw & 0xFFF0) == 0x63C0, "WrongPin with status word %04X", sw);
        CHECK(source, steps.back().ins == kVerify || steps.back().ins == kExternalAuthenticate,
              "WrongPin after INS %02X", steps.back().ins);
    }
    if (result == TokenStatus::PinBlocked) {
        // Also a cryptogram that cannot be computed, right after the challenge.
        CHECK(source, sw == 0x6983 || steps.back().ins == kGetChallenge,
              "PinBlocked with status word %04X", sw);
    }
}

struct Secrets {
    Bytes current;
    Bytes fresh;
};

Bytes Secret(InputReader& input) {
    Bytes secret = input.Blob({});
    if (secret.size() > 255) secret.resize(255);
    return secret;
}

// What the card session hands the trace hook, as --trace gets it.
struct TracedExchange {
    Bytes command;
    Bytes response;
    PcscCode result;
};

std::vector<TracedExchange>& Traced() {
    static std::vector<TracedExchange> traced;
    return traced;
}

void Record(std::span<const std::uint8_t> command, std::span<const std::uint8_t> response,
            PcscCode result) {
    Traced().push_back(
        {Bytes(command.begin(), command.end()), Bytes(response.begin(), response.end()), result});
}

// Commands whose data are a PIN, a key, a cryptogram: VERIFY, CHANGE REFERENCE DATA,
// RESET RETRY COUNTER, EXTERNAL AUTHENTICATE.
bool CarriesSecret(const Bytes& command) {
    return command.size() > 5 &&
           (command[1] == kVerify || command[1] == kChangeReferenceData ||
            command[1] == kResetRetryCounter || command[1] == kExternalAuthenticate);
}

// The hook saw every exchange the service saw, as it went; the trace's line of a command
// that carries a secret shows its header and length and not one byte of its data.
void CheckTrace(const InputSource& source) {
    const std::vector<TracedExchange>& traced = Traced();
    const std::vector<Exchange>& exchanges = source.exchanges();
    CHECK(source, traced.size() == exchanges.size(), "%zu exchanges traced of %zu", traced.size(),
          exchanges.size());
    for (std::size_t i = 0; i < traced.size(); ++i) {
        const TracedExchange& t = traced[i];
        CHECK(source, t.command == exchanges[i].command, "exchange %zu traced as %s", i,
              Hex(t.command).c_str());
        if (exchanges[i].result == SCARD_S_SUCCESS) {
            CHECK(source, t.result == 0 && t.response == exchanges[i].response,
                  "answer %zu traced as %s", i, Hex(t.response).c_str());
        } else {
            CHECK(source, t.result != 0 && t.response.empty(), "failure %zu traced as success", i);
        }
        const std::string line = cli::FormatCommand(t.command);
        if (CarriesSecret(t.command)) {
            const Bytes header(t.command.begin(), t.command.begin() + 5);
            const std::string expected =
                "> " + Hex(header) + " [" + std::to_string(t.command.size() - 5) + " bytes hidden]";
            CHECK(source, line == expected, "the trace shows secret data: %s", line.c_str());
        }
    }
}

Bytes Text(const char* text, std::size_t length) { return Bytes(text, text + length); }

std::vector<std::uint8_t> ExpectedSteps(Target target, const Secrets& s) {
    switch (target) {
        case Target::TriesLeft:
            return {kSelect, kVerify};
        case Target::SerialNumber:
            return {kSelect, kSerial};
        case Target::ChangeUserPin:
            if (s.fresh.empty()) return {kSelect, kVerify};
            return {kSelect, kVerify, kChangeReferenceData};
        case Target::UnblockUserPin:
            if (s.current.size() < 16) return {kSelect};
            if (s.fresh.empty())
                return {kSelect, kGetChallenge, kExternalAuthenticate, kResetRetryCounter};
            return {kSelect, kGetChallenge, kExternalAuthenticate, kResetRetryCounter,
                    kChangeReferenceData};
        case Target::ChangeAdminPassword:
            if (s.current.size() < 16) return {kSelect};
            if (s.fresh.empty()) return {kSelect, kGetChallenge, kExternalAuthenticate};
            return {kSelect, kGetChallenge, kExternalAuthenticate, kChangeReferenceData};
        default:
            return {};
    }
}

void RunOperation(Target target, std::uint8_t options, InputReader& input, InputSource& source) {
    const bool noOutput = options & option::kNoOutput;
    const std::string reader = options & option::kNoReaderName ? "" : kReader;
    const int selector = static_cast<std::int8_t>(target == Target::TriesLeft ? input.Byte() : 0);
    const bool admin = target == Target::UnblockUserPin || target == Target::ChangeAdminPassword;

    // The secrets: any bytes the input gives (up to the 255 a command carries), or, for an
    // empty blob, the usual ones.
    const Bytes currentGiven = Secret(input);
    const Bytes freshGiven = Secret(input);
    Secrets s;
    if (!(options & option::kCurrentEmpty)) {
        s.current = !currentGiven.empty() ? currentGiven
                    : admin ? Text("0123456789ABCDEF", options & option::kShortPassword ? 15 : 16)
                            : Text("1234\0\0\0\0", 8);
    }
    if (!(options & option::kNewSecretEmpty)) {
        s.fresh = !freshGiven.empty()                              ? freshGiven
                  : admin && target == Target::ChangeAdminPassword ? Text("FEDCBA9876543210", 16)
                                                                   : Text("5678\0\0\0\0", 8);
    }

    // Outputs on the heap, exactly their size, so that a stray write is caught.
    auto count = std::make_unique<std::uint32_t>(0xA5A5A5A5u);
    auto serial = std::make_unique<SerialNumber>();
    serial->fill(kSentinel);

    LastStatusWord = 0x1234;  // as an earlier operation may leave it
    TokenStatus r = TokenStatus::Ok;
    Traced().clear();
    CardTrace = Record;
    bool inputsAccepted = !reader.empty();
    switch (target) {
        case Target::TriesLeft:
            r = OpGetTriesLeft(reader, selector, noOutput ? nullptr : count.get());
            inputsAccepted = inputsAccepted && !noOutput;
            break;
        case Target::SerialNumber:
            r = OpGetSerialNumber(reader, noOutput ? nullptr : serial.get());
            break;
        case Target::ChangeUserPin:
            r = OpChangeUserPin(reader, s.current, s.fresh);
            inputsAccepted = inputsAccepted && !s.current.empty();
            break;
        case Target::UnblockUserPin:
            r = OpUnblockUserPin(reader, s.current, s.fresh);
            inputsAccepted = inputsAccepted && !s.current.empty();
            break;
        case Target::ChangeAdminPassword:
            r = OpChangeAdminPassword(reader, s.current, s.fresh);
            inputsAccepted = inputsAccepted && !s.current.empty();
            break;
        default:
            std::abort();
    }

    CardTrace = nullptr;
    Trace(source, target, r);
    CheckSession(source);
    CheckTrace(source);
    if (!inputsAccepted) {
        CHECK(source, r == TokenStatus::CommandFailed, "refused inputs gave %d",
              static_cast<int>(r));
        CHECK(source, fake::World().calls.empty(), "refused inputs reached PC/SC");
        CHECK(source, LastStatusWord == 0, "LastStatusWord %04X", LastStatusWord);
        return;
    }
    const std::vector<Step> steps =
        CheckSteps(source, ExpectedSteps(target, s), r, target == Target::TriesLeft);
    const std::uint16_t sw = source.LastStatusWord();
    if (r == TokenStatus::Ok) {
        CHECK(source, LastStatusWord == 0, "Ok left LastStatusWord %04X", LastStatusWord);
    } else {
        CHECK(source, LastStatusWord == sw, "LastStatusWord %04X, the last answer's %04X",
              LastStatusWord, sw);
        CheckCodeAgainstAnswer(source, r, sw, steps);
    }

    if (target == Target::TriesLeft && !noOutput) {
        std::uint32_t expected = 0;
        if (r == TokenStatus::Ok) {
            const std::uint16_t last = Final(steps.back()).StatusWord();
            if ((last & 0xFFF0) == 0x63C0) expected = last & 0x0F;
        }
        CHECK(source, *count == expected, "count %u, expected %u", *count, expected);
    }
    if (target == Target::TriesLeft && steps.size() == 2) {
        const std::uint8_t reference = selector == 0 ? kUserPinReference : kAdminKeyReference;
        CHECK(source,
              steps[1].exchanges.front().command == Bytes({0x00, 0x20, 0x00, reference, 0x00}),
              "the query asked for another reference than %u", reference);
    }
    if (target == Target::SerialNumber && !noOutput) {
        const Bytes got(serial->begin(), serial->end());
        if (r == TokenStatus::Ok) {
            CHECK(source, got == DataOf(steps.back()), "serial %s, the token sent %s",
                  Hex(got).c_str(), Hex(DataOf(steps.back())).c_str());
        } else {
            CHECK(source, got == Bytes(kSerialNumberLength, kSentinel),
                  "the serial number was written on failure: %s", Hex(got).c_str());
        }
    }
}

// Opens a card as the operations do, runs `command` on it if that worked, and closes.
template <class Command>
TokenStatus OnConnectedCard(Command&& command, CardHandle** seen) {
    CardHandle* card = CardCreate(kReader);
    if (card == nullptr) std::abort();
    *seen = card;
    SCARDCONTEXT context = 0;
    TokenStatus r = TokenStatus::CommandFailed;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        SharedPcscContext = context;
        r = CardConnect(kReader, card);
        if (r == TokenStatus::Ok) {
            if (CardBeginTransaction(card) != TokenStatus::Ok) r = CardRecoverTransaction(card);
            if (r == TokenStatus::Ok) {
                r = command(card);
                CardEndTransaction(card);
            }
        }
        CardDisconnect(card);
        CardReleaseContext();
    }
    return r;
}

void RunCommand(Target target, std::uint8_t options, InputReader& input, InputSource& source) {
    std::uint8_t reference = 0;
    std::size_t length = 0;
    if (target == Target::Verify || target == Target::ChangeReferenceData) {
        reference = input.Byte();
        length = input.Byte();
    } else if (target == Target::GetTriesLeft) {
        reference = input.Byte();
    }
    // Exactly `length` bytes on the heap: reading past them is caught.
    std::unique_ptr<std::uint8_t[]> credential;
    if (!(options & option::kNoData)) {
        credential = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(length, 1));
        for (std::size_t i = 0; i < length; ++i)
            credential[i] = static_cast<std::uint8_t>('0' + i % 10);
    }
    auto serial = std::make_unique<std::uint8_t[]>(kSerialNumberLength);
    std::fill_n(serial.get(), kSerialNumberLength, kSentinel);
    auto count = std::make_unique<std::uint32_t>(0xA5A5A5A5u);
    const bool noOutput = options & option::kNoOutput;

    std::vector<std::uint8_t> expected;
    bool argumentsBad = false;
    bool ran = false;
    CardHandle* card = nullptr;
    const TokenStatus r = OnConnectedCard(
        [&](CardHandle* c) {
            ran = true;
            switch (target) {
                case Target::SelectApplet:
                    expected = {kSelect};
                    return TokenSelectApplet(c);
                case Target::Verify:
                    argumentsBad = (credential != nullptr) != (length != 0) ||
                                   (reference != 1 && reference != 3) ||
                                   (reference == 3 && length < 16);
                    expected = reference == 3
                                   ? std::vector<std::uint8_t>{kGetChallenge, kExternalAuthenticate}
                                   : std::vector<std::uint8_t>{kVerify};
                    return TokenVerify(c, reference, credential.get(), length);
                case Target::ChangeReferenceData:
                    argumentsBad = credential == nullptr || length == 0;
                    expected = {kChangeReferenceData};
                    return TokenChangeReferenceData(c, reference, credential.get(), length);
                case Target::ResetRetryCounter:
                    expected = {kResetRetryCounter};
                    return TokenResetRetryCounter(c);
                case Target::GetSerialNumber:
                    argumentsBad = noOutput;
                    expected = {kSerial};
                    return TokenGetSerialNumber(c, noOutput ? nullptr : serial.get());
                case Target::GetTriesLeft:
                    argumentsBad = noOutput;
                    expected = {kVerify};
                    return TokenGetTriesLeft(c, reference, noOutput ? nullptr : count.get());
                default:
                    std::abort();
            }
        },
        &card);

    Trace(source, target, r);
    CheckSession(source);
    if (argumentsBad) {
        CHECK(source, source.exchanges().empty(), "bad arguments reached the card");
        CHECK(source, !ran || r == TokenStatus::InvalidParameter, "bad arguments gave %d",
              static_cast<int>(r));
    }
    const std::vector<Step> steps = CheckSteps(source, expected, r, target == Target::GetTriesLeft);
    CHECK(source, card->statusWord == source.LastStatusWord(),
          "the handle's status word %04X, the last answer's %04X", card->statusWord,
          source.LastStatusWord());
    if (r != TokenStatus::Ok && !steps.empty()) {
        CheckCodeAgainstAnswer(source, r, card->statusWord, steps);
    }
    if (target == Target::GetSerialNumber && !noOutput) {
        const Bytes got(serial.get(), serial.get() + kSerialNumberLength);
        if (r == TokenStatus::Ok) {
            CHECK(source, got == DataOf(steps.back()), "serial %s, the token sent %s",
                  Hex(got).c_str(), Hex(DataOf(steps.back())).c_str());
        } else {
            CHECK(source, got == Bytes(kSerialNumberLength, kSentinel),
                  "the serial number was written on failure");
        }
    }
    if (target == Target::GetTriesLeft && !noOutput && ran && !argumentsBad) {
        const std::uint16_t last = steps.empty() ? 0 : Final(steps.back()).StatusWord();
        const bool counted = r == TokenStatus::Ok && (last & 0xFFF0) == 0x63C0;
        CHECK(source, *count == (counted ? last & 0x0Fu : 0u), "count %u", *count);
    }
    CardFree(card);
}

// The exchange itself: any command, any capacity.
void RunTransmit(std::uint8_t options, InputReader& input, InputSource& source) {
    std::size_t commandLength = input.Byte();
    if (options & option::kLongCommand) commandLength += 5;
    auto command = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(commandLength, 1));
    for (std::size_t i = 0; i < commandLength; ++i) command[i] = input.Byte();
    const std::uint32_t capacity = (input.Byte() << 8 | input.Byte()) % 600;
    const bool noBuffer = options & option::kNoOutput;
    const bool noLength = options & option::kNoData;
    auto response = std::make_unique<std::uint8_t[]>(std::max<std::uint32_t>(capacity, 1));
    std::fill_n(response.get(), capacity, kSentinel);
    std::uint32_t responseLength = capacity;

    CardHandle* card = nullptr;
    const TokenStatus r = OnConnectedCard(
        [&](CardHandle* c) {
            return CardTransmit(c, command.get(), commandLength,
                                noBuffer ? nullptr : response.get(),
                                noLength ? nullptr : &responseLength);
        },
        &card);

    Trace(source, Target::Transmit, r);
    CheckSession(source);
    const std::vector<Step> steps = source.Steps();
    CHECK(source, steps.size() <= 1, "one command became %zu", steps.size());
    if (commandLength < 4)
        CHECK(source, steps.empty(), "a command of %zu bytes was sent", commandLength);
    CHECK(source, card->statusWord == source.LastStatusWord(),
          "the handle's status word %04X, the last answer's %04X", card->statusWord,
          source.LastStatusWord());
    if (!steps.empty()) {
        const Bytes sent = steps.front().exchanges.front().command;
        CHECK(source, sent == Bytes(command.get(), command.get() + commandLength),
              "the command went out changed");
    }
    if (r == TokenStatus::Ok && !steps.empty()) {
        CHECK(source, Deserved(steps.front(), false), "Ok for an answer ending in %04X",
              Final(steps.front()).StatusWord());
        if (!noBuffer && !noLength) {
            const Bytes data = DataOf(steps.front());
            CHECK(source, responseLength == data.size() && data.size() <= capacity,
                  "%u bytes delivered of %zu, capacity %u", responseLength, data.size(), capacity);
            CHECK(source, std::equal(data.begin(), data.end(), response.get()),
                  "the data delivered are not the token's");
        }
    }
    if (!noLength && (r != TokenStatus::Ok || noBuffer)) {
        CHECK(source, responseLength == capacity, "the length became %u, nothing delivered",
              responseLength);
    }
    if (r != TokenStatus::Ok && !steps.empty())
        CheckCodeAgainstAnswer(source, r, card->statusWord, steps);
    CardFree(card);
}

void RunListReaders(InputSource& source) {
    std::vector<std::string> readers = {"left over"};
    const PcscCode rv = CardListReaders(readers);
    if (std::getenv("TOKEN_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "list readers: %08X, %zu names\n", rv, readers.size());
    }
    CheckSession(source);
    for (const std::string& name : readers) {
        CHECK(source, !name.empty(), "an empty reader name was listed");
        CHECK(source, name.find('\0') == std::string::npos, "a name holds a NUL");
    }
    if (rv != 0) {
        // Only a failure to free the list keeps the names gathered.
        CHECK(source, readers.empty() || fake::Calls("SCardFreeMemory") == 1,
              "names kept after %08X", rv);
    }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fuzz;
    if (size < 2) return 0;
    InputReader input(data, size);
    const auto target =
        static_cast<Target>(input.Byte() % static_cast<std::uint8_t>(Target::Count));
    const std::uint8_t options = input.Byte();

    fake::Reset();
    SharedPcscContext = 0;
    InputSource source(input);
    fake::Pcsc& w = fake::World();
    w.source = &source;
    w.readers = {kReader};
    w.protocol = options & option::kT0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;

    switch (target) {
        case Target::TriesLeft:
        case Target::SerialNumber:
        case Target::ChangeUserPin:
        case Target::UnblockUserPin:
        case Target::ChangeAdminPassword:
            RunOperation(target, options, input, source);
            break;
        case Target::Transmit:
            RunTransmit(options, input, source);
            break;
        case Target::ListReaders:
            RunListReaders(source);
            break;
        default:
            RunCommand(target, options, input, source);
            break;
    }
    fake::Reset();
    return 0;
}
