/*
 * Gives the audit tests their view of the outside world: it runs journalctl, reads the AuditFile,
 * and turns both into the same flat maps of field name to text, so that the two can be compared.
 * Unreadable input is kept as a marked record instead of being dropped. Policy writing is gated by
 * a look at the mount table. TestRecords keeps a count of journal records already seen, so Begin
 * must run before New. The codes given to Shown join the fixed secrets in its scan, which ends in
 * the free SecretsIn.
 */
#include "audit_world.h"

#include <openssl/sha.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace audit_world {

namespace {

// The command's exit status is dropped, and a pipe that cannot be opened gives an empty string, so
// a caller cannot tell failure from a command that printed nothing.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each capital starts a new word: "triesLeft" becomes "TIRVA_TRIES_LEFT".
std::string JournalName(const QString& name) {
    std::string out = "TIRVA_";
    for (const QChar c : name) {
        if (c.isUpper()) out += '_';
        out += c.toUpper().toLatin1();
    }
    return out;
}

// One JSON object per line; a line that is none gives an object with "<unreadable>".
std::vector<QJsonObject> JsonLines(const std::string& text) {
    std::vector<QJsonObject> objects;
    for (const std::string& line : Lines(text)) {
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        // Valid JSON that is no object, such as an array, is marked as well, and so is a blank
        // line.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            QJsonObject bad;
            bad.insert("<unreadable>", QString::fromStdString(line));
            objects.push_back(bad);
            continue;
        }
        objects.push_back(document.object());
    }
    return objects;
}

}  // namespace

std::string Field(const Fields& record, const std::string& name) {
    const auto it = record.find(name);
    return it == record.end() ? "<none>" : it->second;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string JournalText() {
    // Must come before the read: entries journald has received but not yet written out could
    // otherwise be absent from the listing. Its output is captured only to keep it off the test's
    // own.
    Output("journalctl --sync 2>&1");
    return Output("journalctl -o json 2>/dev/null");
}

std::vector<Fields> JournalRecords() {
    std::vector<Fields> records;
    for (const QJsonObject& entry : JsonLines(JournalText())) {
        if (entry.contains("<unreadable>")) {
            records.push_back({{"<unreadable>", entry["<unreadable>"].toString().toStdString()}});
            continue;
        }
        // Entries of other senders stop here, so they never shift the counts that TestRecords
        // relies on.
        if (!entry.contains("TIRVA_EVENT")) continue;
        Fields fields;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            const std::string name = it.key().toStdString();
            if (name.rfind("TIRVA_", 0) != 0 && name != "MESSAGE" && name != "MESSAGE_ID" &&
                name != "PRIORITY") {
                continue;
            }
            // A value that is no UTF-8 comes as an array of bytes: never expected here.
            if (it.value().isString()) {
                fields[name] = it.value().toString().toStdString();
            } else {
                // The marker is a single key: with several such values the last name stays, and
                // the record is still marked.
                fields["<unreadable>"] = name;
            }
        }
        records.push_back(fields);
    }
    return records;
}

std::vector<Fields> FileRecords(const std::string& text) {
    std::vector<Fields> records;
    for (const QJsonObject& object : JsonLines(text)) {
        Fields fields;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QJsonValue value = it.value();
            // The marker passes unchanged; through JournalName it would gain the prefix and no
            // longer be found by readers of "<unreadable>".
            const std::string name =
                it.key() == "<unreadable>" ? std::string("<unreadable>") : JournalName(it.key());
            // The journal holds numbers as text, so 11 becomes "11" here to compare equal.
            fields[name] = value.isString() ? value.toString().toStdString()
                           : value.isBool() ? (value.toBool() ? "true" : "false")
                                            : QString::number(value.toInteger()).toStdString();
        }
        records.push_back(fields);
    }
    return records;
}

bool EtcIsPrivate() {
    for (const std::string& line : Lines(ReadFile("/proc/self/mountinfo"))) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // The number of optional fields before the "-" varies, so the file system type and source
        // are found relative to it, while the mount point is always the fifth word.
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() > 4 && w[4] == "/etc" && dash != w.end() && dash + 2 < w.end() &&
            *(dash + 1) == "overlay" && *(dash + 2) == "journal-world-etc") {
            return true;
        }
    }
    return false;
}

bool WritePolicy(const std::string& text) {
    if (!EtcIsPrivate()) return false;
    std::ofstream out(kPolicyFile, std::ios::trunc);
    out << text;
    // Closed before the check, so that an error in flushing the buffered text also gives false.
    out.close();
    return !out.fail();
}

std::string WorldFile(const std::string& name) {
    const char* dir = std::getenv("JOURNAL_WORLD_DIR");
    return std::string(dir != nullptr ? dir : "/nonexistent") + "/" + name;
}

// Spaces and other non-hex characters fall away, then the check digits: "1603 EBDF 1C8A 2E72 06"
// leaves 18 digits, cut to "1603EBDF1C8A2E72". A shorter code is returned with the digits it has.
std::string ChallengeHex(const std::string& code) {
    std::string hex;
    for (char c : code) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    return hex.substr(0, 16);
}

std::string ChallengeRef(const std::string& challengeHex) {
    std::string input = "TIRVA-CHALLENGE-REF";
    // The hash covers the challenge's bytes, not its digits: "1603" adds the two bytes 0x16 and
    // 0x03. An odd last digit is ignored, and a pair that does not start with a hex digit makes
    // stoi throw.
    for (std::size_t i = 0; i + 1 < challengeHex.size(); i += 2) {
        input += static_cast<char>(std::stoi(challengeHex.substr(i, 2), nullptr, 16));
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return Hex(std::string(reinterpret_cast<const char*>(digest), 8));
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would index outside the digits for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    return Hex(std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> SecretsIn(const std::string& text, const std::vector<std::string>& secrets,
                                   const std::vector<std::string>& hexOnly) {
    std::vector<std::string> found;
    const std::string lower = Lower(text);
    for (const std::string& secret : secrets) {
        // An empty string is found in every text and would be reported each time.
        if (secret.empty()) continue;
        // The typed form must match in case; only the hex form is compared in lower case on both
        // sides.
        if (text.find(secret) != std::string::npos ||
            lower.find(Lower(Hex(secret))) != std::string::npos) {
            found.push_back(secret);
        }
    }
    for (const std::string& hex : hexOnly) {
        if (!hex.empty() && lower.find(Lower(hex)) != std::string::npos) found.push_back(hex);
    }
    return found;
}

void TestRecords::Begin(const std::string& file) {
    std::ofstream(file, std::ios::trunc).flush();
    // Only a count is kept, so New relies on the journal growing at its end while a test runs.
    seen_ = JournalRecords().size();
    codes_.clear();
    hexCodes_.clear();
}

std::vector<Fields> TestRecords::New() {
    std::vector<Fields> all = JournalRecords();
    // With 5 seen and 7 now present, the last two are returned. The min keeps the start within the
    // list should the journal have become shorter.
    std::vector<Fields> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                              all.end());
    seen_ = all.size();
    return fresh;
}

void TestRecords::Shown(const std::string& code) {
    codes_.push_back(code);
    // Kept apart from the code as shown, since a record could hold the bytes without the grouping
    // and check digits.
    hexCodes_.push_back(ChallengeHex(code));
}

std::vector<std::string> TestRecords::SecretsIn(const std::string& text,
                                                const std::vector<std::string>& more,
                                                const std::vector<std::string>& moreHex) const {
    std::vector<std::string> secrets = {kPin, kNewPin, kWrongPin, kAdmin, kWrongAdmin};
    secrets.insert(secrets.end(), more.begin(), more.end());
    secrets.insert(secrets.end(), codes_.begin(), codes_.end());
    std::vector<std::string> hex = moreHex;
    hex.insert(hex.end(), hexCodes_.begin(), hexCodes_.end());
    // The token receives the padded PIN, whose hex differs from that of the typed one, so both
    // forms are searched for.
    for (const std::string& pin : {kPin, kNewPin, kWrongPin})
        hex.push_back(Hex(sim::PaddedPin(pin)));
    for (const std::string& password : {kAdmin, kWrongAdmin}) {
        hex.push_back(Hex(sim::AdminKey(password)));
    }
    // The qualification is needed: the bare name would find this member, which accepts the same
    // arguments, and recurse without end.
    return audit_world::SecretsIn(text, secrets, hex);
}

}  // namespace audit_world
