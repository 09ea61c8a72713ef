// The files that explain the records outside the program agree with its table: the journal's
// catalog (audit/tirva.catalog) has one entry for each MESSAGE_ID and names only fields the
// records have; the Event Log's messages (audit/events.mc) have one message for each event id
// and list the insertion strings in the record's order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "audit/audit.h"

namespace {

using audit::Action;
using audit::Event;

// A file that cannot be opened gives an empty string, not an error, so both tests first assert
// that the text is not empty. Without that, the loops over regex matches would run zero times and
// their checks would pass on nothing.
std::string Read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both tests cross this list with the two events. An action missing here is left out of the
// expected ids, so its entry in the catalog or in the messages would show up as one too many.
constexpr Action kActions[] = {Action::ChangePin, Action::Unblock, Action::UnblockRemote,
                               Action::ChangeAdmin, Action::Respond};

// A record with every field, for the names its forms have.
audit::Record Full() {
    audit::Record record;
    record.event = Event::Outcome;
    record.identity = {"h", "u", "1", true};
    record.details.action = Action::ChangeAdmin;
    record.details.currentKeySource = audit::KeySource::Hsm;
    record.details.newKeySource = audit::KeySource::Master;
    record.details.hsmToken = "t";
    record.details.hsmObject = "o";
    record.details.reader = "r";
    record.details.serial = audit::Serial{};
    record.details.reason = audit::CheckReason("x").reason;
    audit::Result result;
    result.name = audit::ResultName::Of("Ok");
    result.statusWord = 0x6A82;
    result.triesLeft = 1;
    result.blocked = true;
    result.mayHaveChanged = true;
    result.kcv = audit::KeyCheckValue{};
    record.result = result;
    return record;
}

TEST(CatalogTest, OneEntryPerMessageIdAndKnownFieldsOnly) {
    const std::string text = Read(TIRVA_CATALOG);
    ASSERT_FALSE(text.empty()) << TIRVA_CATALOG;
    // A multiset keeps duplicates: an id that heads two catalog entries would be lost in a set,
    // but here it makes the comparison below fail.
    std::multiset<std::string> entries;
    // A header counts only as "-- " and 32 lowercase hex digits alone on a line. One in capitals
    // is not collected and then shows up as a missing entry.
    const std::regex header(R"(^-- ([0-9a-f]{32})$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), header);
         it != std::sregex_iterator(); ++it) {
        entries.insert((*it)[1]);
    }
    std::set<std::string> ids;
    for (const Action action : kActions) {
        for (const Event event : {Event::Attempt, Event::Outcome}) {
            if (const auto id = audit::MessageId(action, event)) ids.emplace(*id);
        }
    }
    // Five actions times two events make ten pairs, but nine distinct ids are expected. The set
    // merges equal ids, so without this count two pairs that came to share an id by mistake could
    // go unnoticed.
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(entries, std::multiset<std::string>(ids.begin(), ids.end()));

    std::set<std::string> fields;
    audit::Record record = Full();
    record.details.challengeRef = audit::ChallengeRef::Of(std::array<std::uint8_t, 8>{});
    record.details.action = Action::Respond;  // keeps the challenge reference
    for (const audit::Field& field : audit::Fields(record)) {
        fields.insert(audit::JournalName(field.name));
    }
    // Group 1 is the name without its @ signs. The check runs one way: each name the catalog
    // refers to must be a field, but a field need not appear in the catalog.
    const std::regex reference(R"(@([A-Z_]+)@)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference);
         it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(fields.count((*it)[1])) << (*it)[1];
    }
}

TEST(EventMessagesTest, OneMessagePerEventIdAndTheRecordsOrder) {
    const std::string text = Read(TIRVA_EVENTS_MC);
    ASSERT_FALSE(text.empty()) << TIRVA_EVENTS_MC;
    std::multiset<unsigned> messages;
    const std::regex id(R"(^MessageId=(\d+)$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
         ++it) {
        messages.insert(static_cast<unsigned>(std::stoul((*it)[1])));
    }
    // Unlike the set of message ids above, this keeps repeats, so two pairs with the same event id
    // would ask for two messages.
    std::multiset<unsigned> ids;
    for (const Action action : kActions) {
        for (const Event event : {Event::Attempt, Event::Outcome}) {
            if (const auto eventId = audit::EventId(action, event)) ids.insert(*eventId);
        }
    }
    EXPECT_EQ(messages, ids);

    // The comment's list of insertion strings is the record's order.
    std::map<unsigned, std::string> listed;
    // Matches the comment lines that pair a number with a field name. The spacing is part of the
    // pattern, so a line indented otherwise is not collected and the size check below fails.
    const std::regex entry(R"(^;//   %(\d+) (\w+)$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        listed[static_cast<unsigned>(std::stoul((*it)[1]))] = (*it)[2];
    }
    const std::vector<audit::Field> fields = audit::Fields(Full());
    ASSERT_EQ(listed.size(), fields.size());
    // Insertion strings count from 1 and the vector from 0, so fields[0] belongs to %1. With the
    // sizes equal, a gap in the numbering still fails: the lookup then yields an empty name.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(listed[static_cast<unsigned>(i + 1)], fields[i].name) << i + 1;
    }
    // No message uses a string past the last.
    const std::regex insertion(R"(%(\d+))");
    // This scans the whole text, comment list included, and checks only the upper bound. The
    // digits are taken greedily, so %12 is read as 12 and not as 1.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), insertion);
         it != std::sregex_iterator(); ++it) {
        const unsigned n = static_cast<unsigned>(std::stoul((*it)[1]));
        EXPECT_LE(n, fields.size());
    }
}

}  // namespace
