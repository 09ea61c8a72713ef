// The record's fields and their three forms (JSON, the journal's fields, the Event Log's
// insertion strings), and the fixed ids of each action's records.
#include <cstdio>
#include <cstring>

#include "audit/audit.h"
#include "audit/platform.h"
#include "audit/texts.h"
#include "hex/hex.h"
#include "policy/json.h"

namespace audit {

namespace {

// Turns a record into one ordered list of fields and derives the three machine forms from that
// list, so they cannot disagree about a value. Fields decides what is present; the JSON and the
// journal skip an absent field, while the Event Log keeps its place with an empty string. Names,
// sentence words and ids come from one constant table, looked up by action. Values typed by a
// person or given by name are checked when their types are built, before a record is put together.
struct ActionRow {
    Action action;
    const char* name;
    const char* words;  // the sentence's
    std::optional<std::string_view> attemptMessageId;
    std::string_view outcomeMessageId;
    std::optional<unsigned> attemptEventId;
    unsigned outcomeEventId;
};

// The fixed ids: the journal's MESSAGE_IDs (audit/tirva.catalog explains each) and the Event
// Log's ids (audit/events.mc).
constexpr ActionRow kActions[] = {
    {Action::ChangePin, "change-pin", texts::kChangePin, "0ef35f32cde04942810c89f5d99a559d",
     "9b500369689d437a8f8b62b24b57bbbd", 101, 201},
    {Action::Unblock, "unblock", texts::kUnblock, "e16458f4f81b4cc3bcad34cf53ab1497",
     "ba815b3cff44415b8fd5c8e55a131b5b", 102, 202},
    {Action::UnblockRemote, "unblock-remote", texts::kUnblockRemote,
     "2bfd0260069f4c2e88a38e166e8e68ce", "a48225b00a454a33aa223a3eae9b90f6", 103, 203},
    {Action::ChangeAdmin, "change-admin", texts::kChangeAdmin, "b44352c70f954a118278bcdedeb40d42",
     "7cc926f55f9e47b188448de85211ca5c", 104, 204},
    {Action::Respond, "respond", texts::kRespond, std::nullopt, "2b82653473794083b0472381028c6b14",
     std::nullopt, 205},
};

// The action's number is the index, so the rows must stand in the enumeration's order, from
// ChangePin at 0 to Respond at 4. A new action needs its row at the matching place.
const ActionRow& RowOf(Action action) { return kActions[static_cast<std::size_t>(action)]; }

const char* KeySourceName(KeySource source) {
    switch (source) {
        case KeySource::Master:
            return "master";
        case KeySource::Hsm:
            return "hsm";
        case KeySource::Password:
            break;
    }
    // Password leaves the switch to end here, so each path returns a string; with no default case,
    // a compiler can still warn of an enumerator nobody handled.
    return "password";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return "success";
        case Outcome::Failure:
            return "failure";
        case Outcome::Unknown:
            break;
    }
    return "unknown";
}

// An empty source equals neither value, so an operation without a key source counts as not
// derived.
bool Derived(std::optional<KeySource> source) {
    return source == KeySource::Master || source == KeySource::Hsm;
}

// Whether the record may carry each field that only some actions have.
bool KeepsKcv(const Details& details) {
    // The side that matters depends on the action: ChangeAdmin looks at the new key, Respond at
    // the key it answers with. A change from Master to Password therefore keeps no check value,
    // and one from Password to Master does.
    return (details.action == Action::ChangeAdmin && Derived(details.newKeySource)) ||
           (details.action == Action::Respond && Derived(details.currentKeySource));
}

bool KeepsHsmLabels(const Details& details) {
    // One pair of labels serves both sides, so Hsm on either is enough to keep them.
    return details.currentKeySource == KeySource::Hsm || details.newKeySource == KeySource::Hsm;
}

bool KeepsChallengeRef(const Details& details) {
    return details.action == Action::UnblockRemote || details.action == Action::Respond;
}

void Add(std::vector<Field>& fields, std::string_view name, std::optional<std::string> value,
         Field::Type type = Field::Type::String) {
    // An absent value is still pushed, with empty text and `present` false, because the Event Log
    // finds fields by position.
    fields.push_back({name, value.value_or(std::string()), type, value.has_value()});
}

// `keep` lets Fields drop a label the operation has no use for, even when the caller filled it in.
std::optional<std::string> Text(const std::optional<std::string>& text, bool keep = true) {
    if (!text || !keep) return std::nullopt;
    return json::Printable(*text);
}

std::optional<std::string> Boolean(std::optional<bool> value) {
    // Not known and false stay apart: an empty optional gives no field, while false gives the text
    // "false".
    if (!value) return std::nullopt;
    return *value ? "true" : "false";
}

}  // namespace

// ---- Typed values ---------------------------------------------------------------------------

std::optional<ChallengeRef> ChallengeRef::Of(std::span<const std::uint8_t, 8> challenge) {
    static constexpr char kLabel[] = "TIRVA-CHALLENGE-REF";
    // `sizeof` counts the label's terminating zero, which is not hashed: 19 label bytes and 8
    // challenge bytes make 27.
    std::array<std::uint8_t, sizeof kLabel - 1 + 8> input{};
    std::memcpy(input.data(), kLabel, sizeof kLabel - 1);
    std::memcpy(input.data() + sizeof kLabel - 1, challenge.data(), challenge.size());
    std::array<std::uint8_t, 32> digest{};
    const bool hashed = platform::Sha256(input, digest);
    input.fill(0);
    if (!hashed) return std::nullopt;
    ChallengeRef ref;
    // Copies as many bytes as the reference holds, 8 of the digest's 32.
    std::memcpy(ref.bytes_.data(), digest.data(), ref.bytes_.size());
    return ref;
}

std::string ChallengeRef::Text() const { return FormatHex(bytes_); }

ReasonCheck CheckReason(std::string_view typed) {
    constexpr std::string_view kBlank = " \t";
    const std::size_t first = typed.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {std::nullopt, texts::kReasonEmpty};
    // A non-blank character is known to exist here, so the search from the end cannot fail. For "
    // INC 42 " the first is at 2 and the last at 7, which keeps 7 - 2 + 1 = 6 characters.
    typed = typed.substr(first, typed.find_last_not_of(kBlank) - first + 1);
    // This has to come before the count below, which relies on well-formed UTF-8.
    if (!json::IsUtf8(typed)) return {std::nullopt, texts::kReasonNotUtf8};
    if (json::HasControl(typed)) return {std::nullopt, texts::kReasonControl};
    std::size_t characters = 0;
    // Counts characters, not bytes, by skipping continuation bytes (binary 10xxxxxx). A Cyrillic
    // letter stored as D0 96 counts once: D0 & C0 is C0, 96 & C0 is 80. So 200 such letters pass
    // although they take 400 bytes.
    for (const char c : typed) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > kReasonMaxLength) return {std::nullopt, texts::kReasonTooLong};
    Reason reason;
    reason.text_ = typed;
    return {std::move(reason), nullptr};
}

std::optional<ResultName> ResultName::Of(std::string_view name) {
    // The empty test comes first because `name[0]` needs a character to read.
    if (name.empty() || name.size() > 40 || name[0] < 'A' || name[0] > 'Z') return std::nullopt;
    for (const char c : name) {
        // Explicit ASCII ranges do not depend on the locale. "WrongPin" passes; "Wrong_Pin" is
        // refused for its underscore.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return std::nullopt;
        }
    }
    ResultName result;
    result.text_ = name;
    return result;
}

// ---- Forms ----------------------------------------------------------------------------------

std::vector<Field> Fields(const Record& record) {
    const Details& details = record.details;
    // Null for a record without a result; the fields below that come from the result are then
    // absent, apart from `outcome`.
    const Result* result = record.result ? &*record.result : nullptr;
    const auto source = [](std::optional<KeySource> key) -> std::optional<std::string> {
        if (!key) return std::nullopt;
        return KeySourceName(*key);
    };
    // The order of the Add calls is part of the format. Since absent fields keep their places,
    // `serial` is %15 and `reason` is %25 in every record; a field inserted in the middle would
    // renumber all that follow it.
    std::vector<Field> fields;
    Add(fields, "event", record.event == Event::Attempt ? "attempt" : "outcome");
    Add(fields, "operation", record.operation);
    Add(fields, "time", record.time);
    Add(fields, "host", json::Printable(record.identity.host));
    Add(fields, "user", json::Printable(record.identity.user));
    Add(fields, "uid", json::Printable(record.identity.uid),
        record.identity.uidIsNumber ? Field::Type::Number : Field::Type::String);
    Add(fields, "program", record.program == Program::Window ? "window" : "cli");
    Add(fields, "version", record.version);
    Add(fields, "action", ActionName(details.action));
    Add(fields, "currentKeySource", source(details.currentKeySource));
    Add(fields, "newKeySource", source(details.newKeySource));
    Add(fields, "hsmToken", Text(details.hsmToken, KeepsHsmLabels(details)));
    Add(fields, "hsmObject", Text(details.hsmObject, KeepsHsmLabels(details)));
    Add(fields, "reader", Text(details.reader));
    Add(fields, "serial",
        details.serial ? std::optional(FormatHex(*details.serial)) : std::nullopt);
    // An attempt's outcome is there, and empty.
    Add(fields, "outcome", result ? OutcomeName(result->outcome) : "");
    Add(fields, "code", result ? std::optional(std::to_string(result->code)) : std::nullopt,
        Field::Type::Number);
    Add(fields, "name",
        result && result->name ? std::optional(result->name->text()) : std::nullopt);
    std::optional<std::string> statusWord;
    // Zero stands for no refused command, so it gives an absent field and not "0000".
    if (result && result->statusWord != 0) {
        // The high byte goes first whatever the machine's byte order: 0x63C2 becomes 63, C2 and
        // then "63C2".
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(result->statusWord >> 8),
                                      static_cast<std::uint8_t>(result->statusWord)};
        statusWord = FormatHex(bytes);
    }
    Add(fields, "statusWord", statusWord);
    Add(fields, "triesLeft",
        result && result->triesLeft ? std::optional(std::to_string(*result->triesLeft))
                                    : std::nullopt,
        Field::Type::Number);
    Add(fields, "blocked", result ? Boolean(result->blocked) : std::nullopt, Field::Type::Bool);
    Add(fields, "mayHaveChanged", result ? Boolean(result->mayHaveChanged) : std::nullopt,
        Field::Type::Bool);
    // A check value the caller supplied is still left out unless the action and its key source
    // call for one.
    Add(fields, "kcv",
        result && result->kcv && KeepsKcv(details) ? std::optional(FormatHex(*result->kcv))
                                                   : std::nullopt);
    Add(fields, "challengeRef",
        details.challengeRef && KeepsChallengeRef(details)
            ? std::optional(details.challengeRef->Text())
            : std::nullopt);
    // Needs no Printable: CheckReason has already refused control characters and malformed UTF-8
    // before filling in the text.
    Add(fields, "reason", details.reason ? std::optional(details.reason->text()) : std::nullopt);
    return fields;
}

std::string JournalName(std::string_view name) {
    std::string out = "TIRVA_";
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            // Each capital gets its own underscore, so `mayHaveChanged` becomes
            // TIRVA_MAY_HAVE_CHANGED, and two capitals in a row would be split.
            out += '_';
            out += c;
        } else {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
    return out;
}

std::string RecordJson(const Record& record) {
    json::Object object;
    for (const Field& field : Fields(record)) {
        // An absent field leaves no key at all, rather than a null. An attempt's `outcome` counts
        // as present and appears as an empty string.
        if (!field.present) continue;
        switch (field.type) {
            case Field::Type::String:
                object.String(field.name, field.value);
                break;
            // Numbers and booleans are the record's own text: digits, true, false.
            case Field::Type::Number:
            case Field::Type::Bool:
                object.Raw(field.name, field.value);
                break;
        }
    }
    return object.Text();
}

std::vector<std::string> JournalFields(const Record& record) {
    std::vector<std::string> fields;
    for (const Field& field : Fields(record)) {
        if (field.present) fields.push_back(JournalName(field.name) + "=" + field.value);
    }
    fields.push_back("MESSAGE=" + Message(record));
    fields.push_back("PRIORITY=" + std::to_string(Priority(record)));
    // An action and event without an id simply send no MESSAGE_ID; the entry itself is still
    // built.
    if (const auto id = MessageId(record.details.action, record.event)) {
        fields.push_back("MESSAGE_ID=" + std::string(*id));
    }
    fields.push_back(std::string("SYSLOG_IDENTIFIER=") +
                     (record.program == Program::Window ? "UnblockTirvaWindows" : "tirva-token"));
    return fields;
}

std::vector<std::string> EventStrings(const Record& record) {
    std::vector<std::string> strings;
    // The absent fields are not filtered here, which keeps the numbering fixed. Moving the values
    // out is fine because the list is a temporary that lives until the loop ends.
    for (Field& field : Fields(record)) strings.push_back(std::move(field.value));
    return strings;
}

std::string Message(const Record& record) {
    std::string text = RowOf(record.details.action).words;
    text += ": ";
    // The sentence follows the presence of a result, not `event`, so an outcome record must carry
    // its result to read as one.
    if (!record.result) {
        text += texts::kAttempt;
    } else {
        const Result& result = *record.result;
        if (result.outcome == Outcome::Success) {
            text += texts::kSuccess;
        } else {
            text += result.outcome == Outcome::Failure ? texts::kFailure : texts::kUnknown;
            text += ", ";
            // The name is optional but the code is not, so a result that is not a success can be
            // looked up by its number.
            if (result.name) text += result.name->text() + " ";
            text += "(" + std::string(texts::kCode) + std::to_string(result.code) + ")";
        }
    }
    text += ".";
    const Details& details = record.details;
    if (details.reader)
        text += " " + std::string(texts::kReader) + json::Printable(*details.reader) + "»";
    if (details.serial) {
        // After a reader the serial continues the same sentence with a comma; alone it opens a new
        // one. The full stop below closes either, and is left out when neither is known.
        text += details.reader ? ", " + std::string(texts::kToken)
                               : " " + std::string(texts::kTokenFirst);
        text += FormatHex(*details.serial);
    }
    if (details.reader || details.serial) text += ".";
    return text;
}

int Priority(const Record& record) {
    if (!record.result) return 6;  // info
    const Result& result = *record.result;
    if (result.outcome == Outcome::Success) return 5;  // notice
    // Both conditions are needed: code 11 with a Failure gives 4, but the same code with an
    // Unknown outcome falls through to 3.
    if (result.outcome == Outcome::Failure &&
        (result.code == kCodeWrongPin || result.code == kCodePinBlocked)) {
        return 4;  // warning
    }
    return 3;  // err
}

std::optional<std::string_view> MessageId(Action action, Event event) {
    const ActionRow& row = RowOf(action);
    if (event == Event::Outcome) return row.outcomeMessageId;
    // Empty for a Respond attempt, since its row has no such id.
    return row.attemptMessageId;
}

std::optional<unsigned> EventId(Action action, Event event) {
    const ActionRow& row = RowOf(action);
    if (event == Event::Outcome) return row.outcomeEventId;
    // An empty answer matters more here than for the journal: the Event Log sink cannot report an
    // event without an id and counts it as a failure to write.
    return row.attemptEventId;
}

const char* ActionName(Action action) { return RowOf(action).name; }

std::string FormatTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounds down, so 0.9996 s is written as .999 and never spills into the next second.
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date{day};
    // Because the day was rounded down too, what is left lies between zero and just under 24
    // hours, even for times before 1970. A time 1.5 s after the epoch gives
    // 1970-01-01T00:00:01.500Z.
    const hh_mm_ss clock{milliseconds - day};
    // A four-digit year makes 24 characters and a terminator.
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string FormatUuid(std::array<std::uint8_t, 16> random) {
    // Only the high half of the byte is replaced: 0xAB becomes 0x0B | 0x40 = 0x4B. The array was
    // passed by value, so the caller's bytes do not change.
    random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
    // Two bits are fixed and six stay random: 0xFF becomes 0x3F | 0x80 = 0xBF.
    random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // variant 10
    std::string text;
    for (std::size_t i = 0; i < random.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        char digits[3];
        // The width of two keeps the leading zero, so byte 0x07 is "07" and the groups keep their
        // length.
        std::snprintf(digits, sizeof digits, "%02x", random[i]);
        text += digits;
    }
    return text;
}

}  // namespace audit
