/*
 * Picks a reader by earlier selection, by name or by the card it holds. SelectListed falls back on
 * FindPrefix for the remembered name, while ReaderHoldingCard and ReaderNamed collect candidates
 * and let Of turn their number into a verdict. Nothing is kept between calls.
 */
#include "rules/readers.h"

#include <QString>

namespace readers {

namespace {

QString Text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

Match Of(std::vector<std::string> names) {
    const Found found = names.empty()       ? Found::None
                        : names.size() == 1 ? Found::One
                                            : Found::Several;
    return {found, std::move(names)};
}

}  // namespace

std::optional<std::size_t> FindPrefix(const std::vector<ReaderState>& listed,
                                      std::string_view prefix, std::size_t after) {
    // Below this point the list must not be empty: its size is a divisor and has 1 taken from it.
    if (prefix.empty() || listed.empty()) return std::nullopt;
    // From the first: as if after the last.
    if (after >= listed.size()) after = listed.size() - 1;
    const QString wanted = Text(prefix);
    for (std::size_t step = 1; step <= listed.size(); ++step) {
        // With three readers, `after` 0 gives the order 1, 2, 0; an `after` clamped to 2 gives 0,
        // 1, 2.
        const std::size_t index = (after + step) % listed.size();
        if (Text(listed[index].name).startsWith(wanted, Qt::CaseInsensitive)) return index;
    }
    return std::nullopt;
}

ListSelection SelectListed(const std::vector<ReaderState>& listed, std::string_view selected,
                           bool chosen, std::string_view remembered) {
    std::optional<std::size_t> before;
    for (std::size_t i = 0; !selected.empty() && !before && i < listed.size(); ++i) {
        if (listed[i].name == selected) before = i;
    }
    if (chosen && before) return {before, true};
    if (const auto found = FindPrefix(listed, remembered, 0)) return {found, true};
    if (listed.empty()) return {std::nullopt, false};
    // The token is where the user will want to work.
    std::optional<std::size_t> withCard;
    for (std::size_t i = 0; !withCard && i < listed.size(); ++i) {
        if (listed[i].cardPresent) withCard = i;
    }
    // A selection that was not chosen gives way only when its reader holds no card and another
    // does.
    if (before && (!withCard || listed[*before].cardPresent)) return {before, false};
    return {withCard.value_or(0), false};
}

Match ReaderHoldingCard(const std::vector<ReaderState>& readers) {
    std::vector<std::string> holding;
    for (const ReaderState& reader : readers) {
        if (reader.cardPresent) holding.push_back(reader.name);
    }
    return Of(std::move(holding));
}

Match ReaderNamed(const std::vector<std::string>& names, std::string_view given) {
    std::vector<std::string> matches;
    for (const std::string& name : names) {
        // An exact name wins even over prefix matches already collected: "A 1" against "A 10", "A
        // 1" yields One.
        if (name == given) return {Found::One, {name}};
        if (name.starts_with(given)) matches.push_back(name);
    }
    return Of(std::move(matches));
}

}  // namespace readers
