// What the end-to-end tests of the audit record share, inside scripts/journal-world.sh
// --policy: the machine policy written in the world's private /etc, the records read back as
// an organisation reads them (journalctl -o json, the JSON lines of the AuditFile), the
// pairing reference reckoned independently, and the scan of the records for secrets. No test
// framework here: the tests judge what these return.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim.h"

namespace audit_world {

inline const std::string kPolicyFile = "/etc/tirva/policy.conf";

// The virtual token of the world (tirva-sim --sim t1) and the secrets of a run on it. The
// factory PIN is no secret here: it is the start of the serial number, which every record
// carries; a run gives the token kPin before its first test.
inline constexpr char kSerial[] = "123456789ABCDE";
inline const std::string kFactoryPin(sim::kFactoryUserPin);
inline const std::string kPin = "Tq8vLm3x";
inline const std::string kNewPin = "Zr5wKp9d";
inline const std::string kWrongPin = "Hb4nYc6s";
inline const std::string kAdmin(sim::kFactoryAdminPassword);
inline const std::string kWrongAdmin = "FEDCBA9876543210";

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
std::string Hex(std::span<const std::uint8_t> bytes);

// Which of `secrets` `text` holds: as typed, or as the hex of their bytes in either case.
// `hexOnly` are looked for as hex digits in either case (keys, padded PINs, challenges).
std::vector<std::string> SecretsIn(const std::string& text, const std::vector<std::string>& secrets,
                                   const std::vector<std::string>& hexOnly = {});

// One test's view of the records: those the journal takes while it runs, and the challenges
// and answers it was shown, which no record may hold.
class TestRecords {
public:
    // The test's start: the AuditFile at `file` emptied, the journal's records so far passed
    // over, no code shown.
    void Begin(const std::string& file);
    // The journal's records since the last call (or Begin).
    std::vector<Fields> New();
    // A challenge or an answer shown: in no record, as shown or as its bytes.
    void Shown(const std::string& code);
    // Which of the run's secrets (as typed, the PINs as padded for the token, the passwords'
    // keys), the codes shown, `more` (as SecretsIn's secrets) and `moreHex` `text` holds.
    std::vector<std::string> SecretsIn(const std::string& text,
                                       const std::vector<std::string>& more = {},
                                       const std::vector<std::string>& moreHex = {}) const;

private:
    std::size_t seen_ = 0;
    std::vector<std::string> codes_;
    std::vector<std::string> hexCodes_;
};

}  // namespace audit_world
