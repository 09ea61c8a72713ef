// What the end-to-end tests of the audit record share, inside scripts/journal-world.sh
// --policy: the machine policy written in the world's private /etc, the records read back as
// an organisation reads them (journalctl -o json, the JSON lines of the AuditFile), the
// pairing reference reckoned independently, and the scan of the records for secrets. No test
// framework here: the tests judge what these return.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace audit_world {

inline const std::string kPolicyFile = "/etc/tirva/policy.conf";

// A record as the journal names its fields (TIRVA_ and upper snake case), values as text.
using Fields = std::map<std::string, std::string>;

// A field's value; "<none>" when the record lacks it.
std::string Field(const Fields& record, const std::string& name);

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// The journal's entries that are records of this system (they have TIRVA_EVENT): their
// TIRVA_ fields, MESSAGE, MESSAGE_ID and PRIORITY; after journalctl --sync. A line that is
// not JSON, or a value that is not text, shows as the field "<unreadable>".
std::vector<Fields> JournalRecords();
// The whole journal as journalctl -o json gives it (every field of every entry).
std::string JournalText();
// The AuditFile's records, named as in the journal.
std::vector<Fields> FileRecords(const std::string& text);

// True when /etc is the world's private layer: only then may a test write the policy.
bool EtcIsPrivate();
// Writes the policy file; false (and nothing written) outside the world's private /etc.
bool WritePolicy(const std::string& text);
// A path in the world's scratch directory (JOURNAL_WORLD_DIR).
std::string WorldFile(const std::string& name);

// The 8 challenge bytes of a code as shown ("1603 EBDF 1C8A 2E72 06": the last two digits are
// its check), as 16 hex digits.
std::string ChallengeHex(const std::string& code);
// The first 8 bytes of SHA-256("TIRVA-CHALLENGE-REF" ‖ challenge), reckoned with OpenSSL.
std::string ChallengeRef(const std::string& challengeHex);

std::string Hex(const std::string& bytes);

// Which of `secrets` `text` holds: as typed, or as the hex of their bytes in either case.
// `hexOnly` are looked for as hex digits in either case (keys, padded PINs, challenges).
std::vector<std::string> SecretsIn(const std::string& text, const std::vector<std::string>& secrets,
                                   const std::vector<std::string>& hexOnly = {});

}  // namespace audit_world
