// Which reader to work with, decided without widgets: the window's device list and
// tirva-token each have a policy of their own, and both are decided here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/session.h"

namespace readers {

// ---- The window's device list --------------------------------------------------------------

// The selection after a new look at the readers.
struct ListSelection {
    std::optional<std::size_t> index;  // none only when nothing is listed
    bool chosen = false;               // the selection is the user's or the remembered one
};

// `listed`: the readers in the order the list shows them. `selected`: the name selected
// before the look (empty: none); `chosen`: whether that selection was the user's choice or the
// remembered reader. `remembered`: the name kept in the profile (empty: none).
//
// The selected reader stays selected while it is listed if it was chosen. Else the first
// reader whose name begins with the remembered one, regardless of case, becomes the chosen
// one; as a Windows combo box searches, from the second item on, the first last (a name cut
// short by an older version still finds its reader). Else a reader selected the same way
// before stays while it is no worse than the first reader that holds a card; else that
// reader; else the first.
ListSelection SelectListed(const std::vector<ReaderState>& listed, std::string_view selected,
                           bool chosen, std::string_view remembered);

// The Windows combo box's prefix search, as SelectListed uses it (after 0): the first reader
// whose name begins with `prefix`, regardless of case, looking from the reader after `after`
// to the last and then from the first up to `after` itself; an `after` past the last reader
// looks from the first. None for an empty prefix.
std::optional<std::size_t> FindPrefix(const std::vector<ReaderState>& listed,
                                      std::string_view prefix, std::size_t after);

// ---- tirva-token -----------------------------------------------------------------------------

enum class Found { One, None, Several };

struct Match {
    Found found = Found::None;
    // One: the reader. Several: the candidates, in listed order. None: empty.
    std::vector<std::string> names;
};

// The one reader that holds a card.
Match ReaderHoldingCard(const std::vector<ReaderState>& readers);

// The reader named `given`: a name listed exactly, else the one name that begins with it
// (case counts).
Match ReaderNamed(const std::vector<std::string>& names, std::string_view given);

}  // namespace readers
