/*
 * Turns one reader's token reading into a CSV row, lines of text or JSON keys. All three take the
 * serial through FormatHex, so it reads alike in each. Nothing is kept between calls: the text
 * forms return new strings, and the JSON one adds keys to the caller's object. StatusCsvRow must
 * keep its cells in the order of kStatusCsvHeader, since only that order ties them.
 */
#include "cli/status.h"

#include "rules/texts.h"

namespace cli {

const char kStatusCsvHeader[] =
    "reader,serial,user_tries,user_blocked,admin_tries,admin_blocked,code\r\n";

std::string CsvField(std::string_view field) {
    std::string cell;
    if (!field.empty() && std::string_view("=+-@").find(field.front()) != std::string_view::npos) {
        cell = '\'';
    }
    cell += field;
    // Tested after the apostrophe is added, so it lands inside the quotes: =a,b becomes "'=a,b".
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

namespace {

const char* Flag(bool value) { return value ? "true" : "false"; }

std::string Counter(const char* told, std::uint32_t tries, bool blocked,
                    std::string_view blockedText) {
    std::string line = told + std::to_string(tries);
    if (blocked) (line += ". ") += blockedText;
    return line;
}

}  // namespace

std::string StatusCsvRow(std::string_view reader, std::optional<int> code,
                         const std::optional<TokenReading>& reading) {
    std::string row = CsvField(reader);
    // Six commas after the reader make six empty cells, seven columns as in the header.
    if (!code) return row + ",,,,,,\r\n";
    // Five empty cells, then the code in the seventh column.
    if (!reading) return row + ",,,,,," + std::to_string(*code) + "\r\n";
    row += ',' + FormatHex(reading->serial);
    row += ',' + std::to_string(reading->userTries);
    row += ',' + std::string(Flag(reading->userBlocked));
    row += ',' + std::to_string(reading->adminTries);
    row += ',' + std::string(Flag(reading->adminBlocked));
    row += ',' + std::to_string(*code);
    return row + "\r\n";
}

std::string StatusText(const TokenReading& reading, std::string_view userBlocked,
                       std::string_view adminBlocked) {
    return texts::kSerialNumber + FormatHex(reading.serial) + '\n' +
           Counter(texts::kUserPinTries, reading.userTries, reading.userBlocked, userBlocked) +
           '\n' +
           Counter(texts::kAdminPasswordTries, reading.adminTries, reading.adminBlocked,
                   adminBlocked);
}

void AddStatusJson(QJsonObject& object, const TokenReading& reading) {
    object["serial"] = QString::fromStdString(FormatHex(reading.serial));
    // QJsonValue has no unsigned constructor, so the cast names the 64-bit one.
    object["userTries"] = static_cast<qint64>(reading.userTries);
    object["userBlocked"] = reading.userBlocked;
    object["adminTries"] = static_cast<qint64>(reading.adminTries);
    object["adminBlocked"] = reading.adminBlocked;
}

std::string ContinuedLines(std::string_view text) {
    std::string continued;
    continued.reserve(text.size());
    for (const char c : text) {
        continued += c;
        // "a\nb" becomes "a\n\tb"; a final LF would leave a trailing tab.
        if (c == '\n') continued += '\t';
    }
    return continued;
}

}  // namespace cli
