// Which reader is taken: the window's device list after each look at the readers (and the
// combo box's prefix search it makes for the remembered name), and tirva-token's reader, the
// one holding a card or the one named.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/readers.h"

namespace {

using readers::Found;

ReaderState Empty(const char* name) { return {name, false}; }
ReaderState Card(const char* name) { return {name, true}; }

// The Windows combo box's prefix search over the list's readers.
TEST(FindPrefix, LooksAfterTheGivenReaderAndComesBackToItLast) {
    // After none, as a combo box's -1 says: from the first.
    constexpr std::size_t kFromFirst = static_cast<std::size_t>(-1);
    // "Reader A" begins both names, so the index found shows the order of the search and not
    // merely whether something matches.
    const std::vector<ReaderState> twoReaders = {Empty("Reader A"), Empty("Reader A 2")};
    const struct {
        const char* what;
        std::vector<ReaderState> listed;
        std::size_t after;
        std::string prefix;
        std::optional<std::size_t> found;
    } table[] = {
        {"from 0: index 1 before index 0", twoReaders, 0, "Reader A", 1},
        {"from -1: index 0 first", twoReaders, kFromFirst, "Reader A", 0},
        {"index 0 examined last", twoReaders, 0, "Reader A ", 1},
        {"only index 0 matches", {Empty("ab"), Empty("b"), Empty("c")}, 0, "a", 0},
        {"wraps past the end", {Empty("x"), Empty("ab"), Empty("y"), Empty("abc")}, 2, "ab", 3},
        {"case does not matter", {Empty("READER A")}, 0, "reader a", 0},
        {"Cyrillic case", {Empty("A"), Empty("СЧИТЫВАТЕЛЬ «ТИРВА»")}, 0, "считыватель «тирва»", 1},
        {"a name cut at '(' still matches", {Empty("Other"), Empty("Token (1)")}, 0, "Token ", 1},
        {"longer than the item", {Empty("Token")}, 0, "Token 1", std::nullopt},
        {"no match", twoReaders, 0, "Other", std::nullopt},
        {"empty prefix finds nothing", twoReaders, 0, "", std::nullopt},
        {"empty list", {}, 0, "Reader", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        // The search begins at the item following row.after and wraps round, so that item is
        // examined last. With "ab", "b", "c", after 0 and prefix "a", indexes 1 and 2 fail and
        // then 0 matches. An after of -1 makes index 0 the first one examined.
        EXPECT_EQ(readers::FindPrefix(row.listed, row.prefix, row.after), row.found);
    }
}

// One call of SelectListed: listed, selected, chosen and remembered go in, index and chosenAfter
// are expected back. An empty selected or remembered means there is none, and an index of nullopt
// means nothing can be selected.
struct SelectionRow {
    const char* what;
    std::vector<ReaderState> listed;
    std::string selected;
    bool chosen;
    std::string remembered;
    std::optional<std::size_t> index;
    bool chosenAfter;
};

// The rows fix an order of precedence. A chosen reader that is still listed wins, then the first
// prefix match for the remembered name. Failing both, a selection that was not chosen stays if it
// holds a card or no reader does; otherwise the first reader with a card is taken, or the first of
// the list when there is no card.
TEST(SelectListed, KeepsTheChoiceElseRemembersElseTakesTheToken) {
    // These names differ only in their last digit, so "Virtual PCD 00 0" begins both while
    // "Virtual PCD 00 00" fits the first alone. The shorter one gives index 1, because the search
    // for the remembered name starts after index 0.
    const std::vector<ReaderState> twoVirtual = {Empty("Virtual PCD 00 00"),
                                                 Empty("Virtual PCD 00 01")};
    const SelectionRow table[] = {
        {"a chosen reader stays while listed, though another holds the card and is remembered",
         {Card("A"), Empty("B")},
         "B",
         true,
         "A",
         1,
         true},
        {"a chosen reader gone: the remembered one",
         {Empty("A"), Card("B")},
         "X",
         true,
         "A",
         0,
         true},
        {"chosen, but nothing selected: the remembered one",
         {Empty("A"), Card("B")},
         "",
         true,
         "A",
         0,
         true},
        {"a selection not chosen gives way to the remembered one",
         {Empty("A"), Card("B")},
         "B",
         false,
         "A",
         0,
         true},
        // A combo box's prefix search starts after the first item and comes to it last.
        {"a prefix of both: the second item first", twoVirtual, "", false, "Virtual PCD 00 0", 1,
         true},
        {"a prefix of the first only", twoVirtual, "", false, "Virtual PCD 00 00", 0, true},
        {"the remembered name regardless of Latin case", twoVirtual, "", false, "VIRTUAL pcd 00 00",
         0, true},
        {"the remembered name regardless of Cyrillic case",
         {Empty("Считыватель 1"), Empty("Другой")},
         "",
         false,
         "СЧИТЫВАТЕЛЬ",
         0,
         true},
        {"a remembered name longer than any listed is not found",
         {Empty("A"), Card("B")},
         "",
         false,
         "A (serial)",
         1,
         false},
        {"nothing remembered: the first that holds a card",
         {Empty("A"), Card("B"), Card("C")},
         "",
         false,
         "",
         1,
         false},
        {"no card anywhere: the first", {Empty("A"), Empty("B")}, "", false, "", 0, false},
        {"a selection not chosen stays while it holds a card",
         {Card("A"), Card("B")},
         "B",
         false,
         "",
         1,
         false},
        {"a selection not chosen stays while no reader holds one",
         {Empty("A"), Empty("B")},
         "B",
         false,
         "",
         1,
         false},
        {"a selection not chosen moves to the token",
         {Card("A"), Empty("B")},
         "B",
         false,
         "",
         0,
         false},
        {"a remembered name not listed changes nothing else",
         {Card("A"), Empty("B")},
         "B",
         false,
         "Z",
         0,
         false},
        {"nothing listed", {}, "A", true, "A", std::nullopt, false},
    };
    for (const SelectionRow& row : table) {
        SCOPED_TRACE(row.what);
        const readers::ListSelection got =
            readers::SelectListed(row.listed, row.selected, row.chosen, row.remembered);
        EXPECT_EQ(got.index, row.index);
        // The flag is a result of its own: a remembered match comes back as chosen even if the
        // selection it replaces was not, while a reader taken for its card, or for being first,
        // comes back as not chosen. So with "A" empty and "B" holding a card, remembering "A"
        // gives 0 and true, but remembering "A (serial)" matches nothing and gives 1 and false.
        EXPECT_EQ(got.chosen, row.chosenAfter);
    }
}

// The expected outcome of a match: names holds the one reader for Found::One, the candidates in
// list order for Found::Several, and is empty for Found::None.
struct MatchRow {
    const char* what;
    Found found;
    std::vector<std::string> names;
};

// Compares both parts of a match, with the row's description added to a failure message.
void Check(const readers::Match& got, const MatchRow& want) {
    SCOPED_TRACE(want.what);
    EXPECT_EQ(got.found, want.found);
    EXPECT_EQ(got.names, want.names);
}

// Two cards are not settled by taking the first: the answer is Several with "A" and "C", leaving
// out "B", which is empty.
TEST(ReaderHoldingCard, TakesOnlyTheOneReaderWithACard) {
    Check(readers::ReaderHoldingCard({}), {"no readers", Found::None, {}});
    Check(readers::ReaderHoldingCard({Empty("A"), Empty("B")}), {"no card", Found::None, {}});
    Check(readers::ReaderHoldingCard({Empty("A"), Card("B"), Empty("C")}),
          {"one card", Found::One, {"B"}});
    Check(readers::ReaderHoldingCard({Card("A"), Empty("B"), Card("C")}),
          {"two cards", Found::Several, {"A", "C"}});
}

TEST(ReaderNamed, TakesTheNameElseTheOneItBegins) {
    // "Reader 1" stands last, behind two longer names that it begins, so a search that stopped at
    // the first prefix match would return "Reader 10".
    const std::vector<std::string> names = {"Reader 10", "Reader 1 (0042)", "Reader 2", "Reader 1"};
    const struct {
        const char* given;
        MatchRow want;
    } table[] = {
        {"Reader 1",
         {"the exact name, though longer ones begin with it and come first",
          Found::One,
          {"Reader 1"}}},
        {"Reader 2", {"the exact name", Found::One, {"Reader 2"}}},
        {"Reader 1 (", {"the one name it begins", Found::One, {"Reader 1 (0042)"}}},
        {"Reader",
         {"several names begin with it",
          Found::Several,
          {"Reader 10", "Reader 1 (0042)", "Reader 2", "Reader 1"}}},
        {"reader 2", {"case counts", Found::None, {}}},
        {"Reader 3", {"no such name", Found::None, {}}},
        {"Reader 1 (0042) extra", {"longer than any name", Found::None, {}}},
    };
    // An exact name wins over prefixes; without one, a prefix has to fit a single name. Unlike
    // FindPrefix, this match respects case, so "reader 2" finds nothing.
    for (const auto& row : table) Check(readers::ReaderNamed(names, row.given), row.want);
    Check(readers::ReaderNamed({}, "Reader"), {"no readers", Found::None, {}});
}

}  // namespace
