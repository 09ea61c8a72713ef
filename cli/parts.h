// What the files of tirva-token share: the command line as read, what an operation came to,
// where results go, and the steps the commands have in common. Not for use outside cli/.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "card/card.h"
#include "cli/exit_codes.h"
#include "ops/ops.h"
#include "rules/actions.h"
#include "rules/organisation.h"
#include "rules/outcome.h"
#include "secrets/secret.h"

namespace cli {

inline constexpr char kProgram[] = "tirva-token";

enum class Command {
    Readers,
    Serial,
    Tries,
    ChangePin,
    Unblock,
    ChangeAdmin,
    Respond,
    Status,
    MasterCheck,
    Policy,
};

// How long unblock --remote waits for the helpdesk's answer, in minutes.
inline constexpr int kDefaultAnswerWait = 10;

struct Options {
    Command command = Command::Readers;
    Secret secret = Secret::UserPin;  // tries: which secret's
    std::optional<std::string> reader;
    bool all = false;
    bool fromStdin = false;
    bool json = false;
    bool csv = false;  // status only
    bool trace = false;
    bool newPin = false;
    bool remote = false;                  // unblock: the administrator answers from elsewhere
    int answerWait = kDefaultAnswerWait;  // minutes
    std::optional<std::string> code;      // respond: the challenge code given
    bool master = false;                  // the administrator secret asked for is a master secret
    bool currentMaster = false;           // change-admin: the current one is
    // The token's serial number: with respond --master as the holder read it out; with a key
    // derived for a token (change-admin, unblock) as the organisation's inventory assigns it.
    std::optional<SerialNumber> serial;
    // The master secrets' check values (6 upper-case hex digits), of --master's and of
    // --current-master's: a master secret that gives another is refused.
    std::optional<std::string> masterCheck;
    std::optional<std::string> currentMasterCheck;
    // The master key in an HSM (keys/hsm.h): PKCS#11 URIs of the new (or only) side and of
    // change-admin's current side, the module to load where a URI names none, and the check
    // value respond's token key must have.
    std::optional<std::string> masterUri;
    std::optional<std::string> currentMasterUri;
    std::optional<std::string> pkcs11Module;
    std::optional<std::string> expectKcv;
    std::optional<audit::Reason> reason;  // --reason, for the audit record
};

// What one operation (or the reader list) came to, for both kinds of output.
struct Result {
    std::optional<std::string> reader;
    TokenStatus status = TokenStatus::Ok;
    std::string text;  // the window's success text, or TokenResultText on failure
    std::optional<std::uint32_t> count;
    std::optional<std::string> serial;
    std::optional<bool> newPinSet;
    std::optional<std::uint32_t> triesLeft;  // where the token told it
    std::optional<bool> blocked;             // true when the token said so
    std::optional<bool> token;               // false: --all found no card in the reader
    std::optional<bool> mayHaveChanged;      // a change was sent and no answer came
    std::optional<bool> unblocked;           // an unblock that failed after the reset
    std::optional<bool> inUse;               // another program kept the token
    std::optional<std::string> keyCheck;     // the check value of an administrator key set
    std::optional<std::string> hsmPath;      // how an HSM computed the key: derive or encrypt
    std::optional<std::vector<std::string>> readers;
    std::optional<TokenReading> reading;  // status
};

// A result with no status word to tell (a listing's, one refused before the token).
Result ResultOf(std::optional<std::string> reader, TokenStatus status);
// An operation's result, its text telling the status word of a refused command.
Result ResultOf(std::optional<std::string> reader, const OpResult& op);

int ExitCode(TokenStatus status);
// A result's code, as its exit status, JSON and CSV tell it: the status's, or the command
// line's own for a token another program kept.
int ExitCode(const Result& result);
const char* CodeName(const Result& result);

QString Utf8(const std::string& s);

// ---- Names from outside (output.cpp) --------------------------------------------------------

// A name that came from outside (a reader's, as its driver or device calls itself) as a
// terminal may show it: a control character in it would be carried out, not shown, and an
// escape sequence can move the cursor, rewrite what is on the screen or retitle the window.
// C0 controls, DEL and bytes that are no UTF-8 become \xHH, C1 controls (U+0080 to U+009F,
// which terminals take as controls too) \u00HH; everything else stays as it is.
std::string Shown(std::string_view name);

// JSON as Qt writes it escapes C0 controls only; DEL and the C1 controls, which a terminal
// showing the line would carry out as well, get escapes of their own. Outside strings JSON
// holds only printable ASCII, so every such character here lies inside a string.
std::string EscapeJsonControls(const QByteArray& json);

// ---- Output (output.cpp) --------------------------------------------------------------------

void PrintError(const std::string& message);

// Where results go, with what the run must remember about it. One for each run, made by Main
// and handed down to everything that writes a result.
struct Output {
    // What a secret command that reached the token left, for the message when its result
    // could not be written: whether the token changed or may have, and the result's text.
    struct SecretRunEnd {
        bool tokenMayHaveChanged = false;
        std::string text;
    };

    // Set by the first write to standard output that failed (a closed pipe, a full disk, a
    // closed descriptor): the result did not reach whoever runs the program, which it must
    // learn from the exit status, since a secret command may have changed the token already.
    int error = 0;
    // --json, known before the rest of the command line is judged, so that even a usage
    // error answers in JSON.
    bool json = false;
    std::optional<SecretRunEnd> secretRunEnd;

    void Write(const std::string& text);
    // The JSON line of an outcome that is not a token status: a usage error or a refused
    // secret.
    void PrintJsonExit(int code, const char* name, const std::string& text);
    int UsageError(const std::string& message);
    int Refused(const std::string& message);
    // Input that could not be taken, with nothing that changes the token sent: exit 65, or
    // `code`.
    int NothingSent(const char* name, const std::string& message, int code = EX_DATAERR);
    void Print(const Options& options, const Result& result);
};

// ---- The organisation's policy and record (organisation.cpp) --------------------------------

// This machine's, read once, the first time a command asks; unknown keys are warned of then.
Organisation& MachineOrganisation();
// While the policy is broken, a command that would send a secret or compute an answer is
// refused before it asks for anything (78, the errors said); nothing otherwise.
std::optional<int> RefusedByPolicy(Output& output);
// What a record of `action` starts with: the reader and --reason.
audit::Details RecordDetails(const Options& options, audit::Action action,
                             const std::optional<std::string>& reader);
// The operation stopped before its first secret because its attempt could not be recorded
// (the recorder said why on standard error): 71.
int NotRecorded(Output& output);

// ---- The command line (options.cpp) ---------------------------------------------------------

// Fills `options`; returns nothing to go on, or the exit status (help, version, usage error).
std::optional<int> ParseCommandLine(const std::vector<std::string>& utf8, Options& options,
                                    Output& output);
// --serial's value, a serial number as the holder reads it out: 14 hex digits of either
// case, spaces allowed among them; nothing when it is not one.
std::optional<SerialNumber> ReadSerial(std::string_view text);

// ---- Readers (readers.cpp) ------------------------------------------------------------------

struct ReaderList {
    TokenStatus status = TokenStatus::Ok;
    std::vector<std::string> names;
};

// What a listing's code tells someone looking for readers (`readers`, --all, the one reader
// that holds a card): where the service stops with its last reader, its absence is "no
// readers". Finding a named reader keeps the code, as the operation on it would.
TokenStatus LookingStatus(PcscCode code);

ReaderList ListReaders(bool looking);

// The reader to work on: the one named, or an unambiguous prefix of its name; without
// --reader, the one reader that holds a card. Returns nothing with `name` set, or the exit
// status after reporting why there is none.
std::optional<int> ChooseReader(const Options& options, Output& output, std::string& name);

// ---- Secrets (prompts.cpp) ------------------------------------------------------------------

// What came of asking for one entry (a secret, or a new one with its repetition).
struct Entry {
    std::optional<int> exit;  // an exit status that ends the run at once (the input ended)
    std::string refusal;      // why the entry was refused; empty when it was taken
};

// Asks for an entry until it is taken: from --stdin once, a refusal ending the run; on a
// terminal up to three times, each refusal said before the entry is asked for again.
std::optional<int> AskUntilTaken(const Options& options, Output& output,
                                 const std::function<Entry()>& ask);

// Where a secret of a command comes from.
enum class Given {
    None,          // not asked for (an unblock without a new PIN: judged empty, as the dialog does)
    Typed,         // a PIN or password, under the credential dialog's rules
    Master,        // a master secret, its UTF-8 bytes: the token's key is derived from it
    Hsm,           // the master in an HSM: the secret read is the HSM's PIN (UTF-8)
    HsmSameLogin,  // the new side in the HSM the current side logged in to: nothing is read
};

// The key source a secret read as `given` says stands for (a PIN travels as a password's).
KeySource SourceOf(Given given, const SecretBytes& secret);

// Asks for the current secret as `current` says and the new one as `fresh` says (twice on a
// terminal), and applies the credential dialog's rules to typed ones: from --stdin in the
// dialog's order (the new secret judged first), on a terminal each as soon as it is typed. A
// master secret is judged as soon as it is read. Returns nothing with the secrets in the form
// the operation takes, or the exit status.
// Asks for one master secret, judged and held against --master-check as GatherSecrets does.
std::optional<int> AskMasterSecret(const Options& options, Output& output, SecretBytes& master);

std::optional<int> GatherSecrets(const Options& options, Output& output, Action action,
                                 Given current, Given fresh, SecretBytes& currentOut,
                                 SecretBytes& freshOut);

// ---- Commands (commands.cpp, helpdesk.cpp) --------------------------------------------------

void TraceHeading(const Options& options, const std::string& reader);

// What a secret action's operation came to, told: the text, the JSON, the exit status.
int ReportSecretRun(const Options& options, Output& output, Action action,
                    const std::string& reader, const OpResult& op, bool newPinSet,
                    const std::string& keyCheck = {}, const std::string& hsmPath = {});

int RunReaders(const Options& options, Output& output);
int RunSerial(const Options& options, Output& output);
int RunTries(const Options& options, Output& output);
int RunStatus(const Options& options, Output& output);
// change-pin, change-admin and unblock without --remote.
int RunSecretCommand(const Options& options, Output& output);
int RunRemoteUnblock(const Options& options, Output& output);
int RunRespond(const Options& options, Output& output);
int RunMasterCheck(const Options& options, Output& output);
// The machine policy as read, or its errors (exit 78): policy_command.cpp.
int RunPolicy(const Options& options, Output& output);

// ---- The master in an HSM (hsm.cpp) ---------------------------------------------------------

// The machine policy's word on the key sources: a typed master secret denied (exit 77), the
// default module (Pkcs11Module) and, for an empty --master-uri, the default URI (HsmUri).
// Nothing to go on, or the exit status.
std::optional<int> ApplyKeyPolicy(Options& options, Output& output);
// The module for a URI: --pkcs11-module, else none (the URI's own, or the policy's default).
std::string ModuleFor(const Options& options);
// Whether two URIs are on one module and token, so that one login serves both.
bool SameHsmLogin(const std::string& uri, const std::string& otherUri, const std::string& module);
// Opens the master `uri` names with the HSM PIN read for it (wiped here), or on `loggedIn`'s
// login; on failure tells it (exit 15, JSON hsmStep) and returns the exit status.
std::optional<int> OpenHsm(const Options& options, Output& output, const std::string& uri,
                           SecretBytes& pin, std::unique_ptr<HsmMaster>& master,
                           const HsmMaster* loggedIn = nullptr);
// An HSM's failure met in an operation or an answer: exit 15.
int HsmFailed(const Options& options, Output& output, const HsmFailure& failure);

}  // namespace cli
