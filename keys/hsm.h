// The organisation's master key in an HSM, reached through PKCS#11 (pkcs11.h): per-token keys
// of version 2, Kt = AES-256-ECB(master, "TIRVA-K2" ‖ serial ‖ 80) with odd parity, computed
// by the HSM. No copy of the master leaves it. Where the master may derive, an answer to a
// token's challenge is computed inside the HSM too, under a session key that never leaves it;
// Kt itself leaves the HSM only to be written to a token, or where the master may only
// encrypt (then Kt is held in locked memory for as long as it is used).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "secrets/secret.h"

// Where reaching the HSM failed; the command line's JSON names it (HsmStepName).
enum class HsmStep { None, Module, Token, Pin, PinLocked, Object, Attribute, Mechanism };
const char* HsmStepName(HsmStep step);  // "module", "token", "pin", "pinLocked", …; "" for None

struct HsmFailure {
    HsmStep step = HsmStep::None;
    unsigned long rv = 0;  // the module's CKR_ code, 0 when the refusal is ours
    // The token's PIN flags after a refused login: PKCS#11 counts no tries, it only says these.
    bool pinCountLow = false;
    bool pinFinalTry = false;
    bool pinLocked = false;
    // The refusal was of a non-sensitive derived key, which a rotation needs.
    bool rotationRefused = false;
    bool failed() const { return step != HsmStep::None; }
};
// The user's text (Russian, UTF-8) for a failure; never about the token's own PIN.
std::string HsmFailureText(const HsmFailure& failure);

// How the HSM computes: deriving a session key (CKA_DERIVE on the master), or encrypting D
// (CKA_ENCRYPT only). "derive" / "encrypt" in the output.
enum class HsmPath { Derive, Encrypt };
const char* HsmPathName(HsmPath path);

inline constexpr char kHsmKeyLabel[] = "TIRVA-K2";

class HsmMaster {
public:
    // Loads the module (`module`, or else the URI's module-path / module-name), finds the
    // URI's token, logs in with `pin` (UTF-8; not kept), finds the one secret key the URI
    // names and checks it: AES, 32 bytes, sensitive, not extractable, may derive or encrypt,
    // and the module has the mechanisms its path needs. Null, with `failure` set, otherwise;
    // `uri` must have been read with ReadPkcs11Uri (no PIN in it).
    // `loggedIn`: a master already open on the same module and token, whose session and
    // login are shared (`pin` is then not used): a token allows one login per application.
    static std::unique_ptr<HsmMaster> Open(std::string_view uri, std::string_view module,
                                           SecretView pin, HsmFailure& failure,
                                           const HsmMaster* loggedIn = nullptr);
    ~HsmMaster();  // destroys its session keys, logs out and finalises with the last user
    HsmMaster(const HsmMaster&) = delete;
    HsmMaster& operator=(const HsmMaster&) = delete;

    // Whether `uri` with `module` would be on this master's module and token (no PIN needed).
    bool SharesLogin(std::string_view uri, std::string_view module) const;

    HsmPath path() const { return path_; }
    // The labels of the HSM token and of the master object: for the audit record.
    const std::string& tokenLabel() const;
    const std::string& objectLabel() const { return objectLabel_; }

    // Kt for the token with this serial, out of the HSM into `key` (locked memory): for
    // writing it to a token, or, on the encrypt path, for answering. On the derive path the
    // HSM must allow a non-sensitive derived CKK_DES2 key; where it refuses, the failure says
    // so (rotationRefused) and `key` stays empty.
    bool TokenKey(std::span<const std::uint8_t, 7> serial, SecretBytes& key);
    // The token's answer to `challenge` (two-key triple DES, ECB, of the 8 bytes) under Kt for
    // `serial`, and Kt's check value. On the derive path Kt never leaves the HSM.
    bool Answer(std::span<const std::uint8_t, 7> serial,
                const std::array<std::uint8_t, 8>& challenge, std::array<std::uint8_t, 8>& response,
                std::string* keyCheck);
    // The master's check value: Kt's for serial 00 00 00 00 00 00 00. Empty on failure.
    std::string MasterCheck();

    // What the last failed call met (None after a success).
    const HsmFailure& failure() const { return failure_; }

    struct Session;  // module, token and login, shared by the masters on one token

private:
    HsmMaster() = default;
    std::shared_ptr<Session> session_;
    unsigned long object_ = 0;  // CK_OBJECT_HANDLE
    std::string objectLabel_;
    HsmPath path_ = HsmPath::Encrypt;
    HsmFailure failure_;
};
