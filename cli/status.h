// tirva-token status: how one reader's reading is written, as CSV, as JSON keys and as text.
// The command itself runs with the other per-reader commands (commands.cpp).
#pragma once

#include <QJsonObject>
#include <optional>
#include <string>
#include <string_view>

#include "card/card.h"
#include "ops/ops.h"

namespace cli {

// The CSV header row, CRLF included.
extern const char kStatusCsvHeader[];

// One field as RFC 4180 wants it: quoted, quotes doubled, when it holds a comma, a quote, CR
// or LF; otherwise as it is. A field that a spreadsheet would take for a formula (beginning
// with =, +, - or @: a reader's name is whatever its driver says) gets a ' before it.
std::string CsvField(std::string_view field);

// One reader's CSV row, CRLF included. `code` absent: no token in the reader, so every cell
// after the reader's is empty; `reading` absent: the reading failed with `code`.
std::string StatusCsvRow(std::string_view reader, std::optional<int> code,
                         const std::optional<TokenReading>& reading);

// The reading as lines of text (LF between them, none at the end): the serial number, then
// each counter, a blocked one with `userBlocked` or `adminBlocked` after it.
std::string StatusText(const TokenReading& reading, std::string_view userBlocked,
                       std::string_view adminBlocked);

// The reading's own JSON keys: serial, userTries, userBlocked, adminTries, adminBlocked.
void AddStatusJson(QJsonObject& object, const TokenReading& reading);

// A text of several lines after a reader's name and a tab (--all): each further line begins
// with a tab too, so that the block stands apart from the next reader's.
std::string ContinuedLines(std::string_view text);

}  // namespace cli
