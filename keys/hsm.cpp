/*
 * Works with an AES master key that stays inside an HSM, through PKCS#11. Open loads the module,
 * finds the token, logs in, picks the one key the URI names, checks its attributes and settles on
 * a path that later calls follow. On the Derive path the HSM makes a temporary DES key from the
 * master; on the Encrypt path AES output is the token's key and comes back into locked memory.
 * Several masters may share one login, which ends when the last of them goes. The token operations
 * reset failure_ first, so it tells of the latest one.
 */
#include "keys/hsm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "card/cryptogram.h"
#include "card/status.h"
#include "keys/helpdesk.h"
#include "keys/pkcs11.h"

// One loaded module, one slot and one login, shared by the masters opened on it. Open fills it
// step by step and may give up at any of them, so the destructor undoes just what was reached.
struct HsmMaster::Session {
    std::unique_ptr<Pkcs11Module> module;
    std::string modulePath;
    CK_SLOT_ID slot = 0;
    std::string tokenLabel;
    // Stays invalid until C_OpenSession succeeds. The destructor tests it before it calls f(),
    // which needs a module, and there is none when loading failed.
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // True only when this session's own C_Login succeeded, so a login made elsewhere in the
    // process is not ended here.
    bool loggedIn = false;

    CK_FUNCTION_LIST* f() const { return module->functions(); }
    ~Session() {
        if (handle != CK_INVALID_HANDLE) {
            // Logging out needs an open session, so it comes before the close.
            if (loggedIn) f()->C_Logout(handle);
            f()->C_CloseSession(handle);
        }
        // The module is finalised and unloaded by its own destructor, after this.
    }
};

namespace {

constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kMasterLength = 32;

// `rv` stays CKR_OK when the refusal was decided here and not returned by the module;
// HsmFailureText then shows no code.
HsmFailure Failed(HsmStep step, CK_RV rv = CKR_OK) {
    HsmFailure failure;
    failure.step = step;
    failure.rv = rv;
    return failure;
}

// D: the label, the 7 serial bytes, 80.
std::array<std::uint8_t, 16> DiversificationData(std::span<const std::uint8_t, 7> serial) {
    // 8 label bytes, 7 serial bytes and 0x80 fill exactly one AES block, so ECB needs no padding.
    // Both paths encrypt this same block; any change to it changes every token's key.
    std::array<std::uint8_t, 16> data{};
    std::memcpy(data.data(), kHsmKeyLabel, 8);
    std::memcpy(data.data() + 8, serial.data(), serial.size());
    data[15] = 0x80;
    return data;
}

// A space-padded PKCS#11 text field as a string, the padding dropped.
std::string Padded(const CK_UTF8CHAR* field, std::size_t size) {
    // These fields have a fixed width and no terminating zero, so the length is found from the
    // end; a field of spaces alone gives an empty string.
    std::size_t length = size;
    while (length > 0 && field[length - 1] == ' ') --length;
    return std::string(reinterpret_cast<const char*>(field), length);
}

struct ModuleChoice {
    std::string path;
    Pkcs11Target target;
};

// The module named by the option, or else by the URI; empty when neither names one.
std::string ModuleOf(const Pkcs11Target& target, std::string_view module) {
    // The option outranks the URI, and in the URI a path outranks a name. SharesLogin compares the
    // result with the one kept at login, so both must come from here.
    if (!module.empty()) return std::string(module);
    if (!target.modulePath.empty()) return target.modulePath;
    return target.moduleName;
}

// Whether the token lists the mechanism for that use. The list, not the information alone:
// a module configured to withhold a mechanism may still describe it when asked by name.
bool HasMechanism(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_FLAGS flag) {
    CK_ULONG count = 0;
    if (f->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0) return false;
    std::vector<CK_MECHANISM_TYPE> types(count);
    if (f->C_GetMechanismList(slot, types.data(), &count) != CKR_OK) return false;
    // The second call may report fewer entries than the first; the zero-filled rest would
    // otherwise pass for a mechanism type.
    types.resize(count);
    if (std::find(types.begin(), types.end(), type) == types.end()) return false;
    CK_MECHANISM_INFO info{};
    return f->C_GetMechanismInfo(slot, type, &info) == CKR_OK && (info.flags & flag) != 0;
}

// The one slot whose token has the label (or the only token when the URI names none).
bool FindToken(CK_FUNCTION_LIST* f, const Pkcs11Target& target, CK_SLOT_ID& slot,
               std::string& label) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return false;
    // As with the mechanisms, leftover zeros would be taken for slot 0.
    slots.resize(count);
    // Matches are counted to the end instead of stopping at the first: two tokens with one label
    // are refused, not told apart by slot order. `slot` and `label` mean something only when the
    // result is true.
    int found = 0;
    for (const CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO info{};
        // A token that cannot be described, or is not initialised, is passed over and does not end
        // the search.
        if (f->C_GetTokenInfo(candidate, &info) != CKR_OK) continue;
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        const std::string candidateLabel = Padded(info.label, sizeof info.label);
        if (target.tokenGiven && candidateLabel != target.token) continue;
        slot = candidate;
        label = candidateLabel;
        ++found;
    }
    return found == 1;
}

// Called after a refused login, so that the flags take that try into account. If the token cannot
// be asked, the flags keep the values they had.
void ReadPinFlags(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, HsmFailure& failure) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return;
    failure.pinCountLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    failure.pinFinalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    failure.pinLocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
}

// A session key, destroyed when it goes.
class SessionKey {
public:
    SessionKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) : f_(f), session_(session) {}
    ~SessionKey() {
        // A session object lives until its session closes, and this session serves many calls;
        // without this, one derived key per call would pile up in the HSM.
        if (handle != CK_INVALID_HANDLE) f_->C_DestroyObject(session_, handle);
    }
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    // Filled in by DeriveSessionKey; while it is invalid there is nothing to destroy.
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE session_;
};

// One block's encryption in the HSM into locked memory (`out`, `length` bytes).
CK_RV EncryptBlock(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type,
                   CK_OBJECT_HANDLE key, const std::uint8_t* in, std::size_t length,
                   std::uint8_t* out) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = f->C_EncryptInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    // Goes in as the room in `out` and comes back as the bytes written.
    CK_ULONG outLength = length;
    rv = f->C_Encrypt(session, const_cast<CK_BYTE*>(in), length, out, &outLength);
    // ECB without padding gives back as many bytes as it takes, so another length is made a
    // failure even though the module reported success.
    if (rv == CKR_OK && outLength != length) rv = CKR_FUNCTION_FAILED;
    return rv;
}

// A SecretBytes of `length` zero bytes, to be filled in place.
bool Sized(SecretBytes& bytes, std::size_t length) {
    // The length must be there before the HSM writes through data(). Writing in place also spares
    // a copy of the key in ordinary memory.
    bytes.Clear();
    for (std::size_t i = 0; i < length; ++i) {
        if (!bytes.Append(0)) return false;
    }
    return true;
}

}  // namespace

const char* HsmStepName(HsmStep step) {
    switch (step) {
        case HsmStep::None:
            return "";
        case HsmStep::Module:
            return "module";
        case HsmStep::Token:
            return "token";
        case HsmStep::Pin:
            return "pin";
        case HsmStep::PinLocked:
            return "pinLocked";
        case HsmStep::Object:
            return "object";
        case HsmStep::Attribute:
            return "attribute";
        case HsmStep::Mechanism:
            return "mechanism";
    }
    return "";
}

const char* HsmPathName(HsmPath path) { return path == HsmPath::Derive ? "derive" : "encrypt"; }

std::string HsmFailureText(const HsmFailure& failure) {
    std::string text;
    switch (failure.step) {
        case HsmStep::None:
            return {};
        case HsmStep::Module:
            text =
                "Модуль PKCS#11 для HSM не загружен или не запустился: проверьте путь к "
                "модулю (--pkcs11-module или module-path в URI).";
            break;
        case HsmStep::Token:
            text = "В HSM нет токена, названного в URI (token=…), или их несколько.";
            break;
        case HsmStep::Pin:
            text = "HSM не принял ПИН.";
            // A token may set both flags, so the last try is tested first and the sharper warning
            // wins.
            if (failure.pinFinalTry) {
                text += " Осталась последняя попытка: следующая ошибка заблокирует ПИН HSM.";
            } else if (failure.pinCountLow) {
                text += " Попыток осталось мало.";
            }
            break;
        case HsmStep::PinLocked:
            text = "ПИН HSM заблокирован: разблокировать его может администратор HSM.";
            break;
        case HsmStep::Object:
            text =
                "В HSM нет секретного ключа, названного в URI (object=… или id=…), или "
                "их несколько.";
            break;
        case HsmStep::Attribute:
            text =
                "Мастер-ключ в HSM не годится: нужен ключ AES длиной 32 байта с "
                "CKA_SENSITIVE, без CKA_EXTRACTABLE и с CKA_DERIVE или CKA_ENCRYPT. Ключ, "
                "который может покинуть HSM, мастер-ключом не принимается.";
            break;
        case HsmStep::Mechanism:
            // The flag comes from TokenKey on the Derive path, where the HSM would not make or
            // give out a readable key; answering a challenge does not set it.
            text = failure.rotationRefused
                       ? "HSM не разрешает вывести несекретный ключ CKK_DES2, а для смены "
                         "ключа токена ключ нужно записать на токен. Нужна роль или объект, "
                         "которым это разрешено."
                       : "HSM отказал в нужном механизме (CKM_AES_ECB_ENCRYPT_DATA, "
                         "CKM_DES3_ECB или CKM_AES_ECB).";
            break;
    }
    if (failure.rv != CKR_OK) {
        // In UTF-8 the text takes 36 bytes with a 16-digit code, and a terminating zero.
        char code[64];
        std::snprintf(code, sizeof code, " (код PKCS#11 0x%08lX)", failure.rv);
        text += code;
    }
    return text;
}

// A null result always comes with `failure` filled in. When `loggedIn` shares its login, `pin` is
// not used and the key is looked up in that session; otherwise a new session is built, and an
// early return lets its destructor release what was opened so far.
std::unique_ptr<HsmMaster> HsmMaster::Open(std::string_view uri, std::string_view module,
                                           SecretView pin, HsmFailure& failure,
                                           const HsmMaster* loggedIn) {
    failure = {};
    Pkcs11Target target;
    // A URI that cannot be read names no object the HSM could have.
    if (ReadPkcs11Uri(uri, target) != UriReading::Ok) {
        failure = Failed(HsmStep::Object);
        return nullptr;
    }
    std::unique_ptr<HsmMaster> master(new HsmMaster());
    if (loggedIn != nullptr && loggedIn->SharesLogin(uri, module)) {
        master->session_ = loggedIn->session_;
    } else {
        auto session = std::make_shared<Session>();
        session->modulePath = ModuleOf(target, module);
        session->module = LoadPkcs11Module(session->modulePath);
        if (!session->module) {
            failure = Failed(HsmStep::Module);
            return nullptr;
        }
        CK_FUNCTION_LIST* f = session->f();
        if (!FindToken(f, target, session->slot, session->tokenLabel)) {
            failure = Failed(HsmStep::Token);
            return nullptr;
        }
        // A read-only session is enough: the keys made later are session objects, with CKA_TOKEN
        // false, and nothing is stored on the HSM's token.
        CK_RV rv =
            f->C_OpenSession(session->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle);
        if (rv != CKR_OK) {
            failure = Failed(HsmStep::Token, rv);
            return nullptr;
        }
        rv =
            f->C_Login(session->handle, CKU_USER, const_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        if (rv == CKR_PIN_LOCKED) {
            failure = Failed(HsmStep::PinLocked, rv);
            return nullptr;
        }
        // Login state belongs to the whole process in PKCS#11, so being logged in already is as
        // good as success, but that login is not ours to end.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            failure = Failed(HsmStep::Pin, rv);
            ReadPinFlags(f, session->slot, failure);
            // The try just refused may have been the one that locked the PIN, whatever code came
            // back; the token's flag decides.
            if (failure.pinLocked) failure.step = HsmStep::PinLocked;
            return nullptr;
        }
        session->loggedIn = rv == CKR_OK;
        master->session_ = std::move(session);
    }
    Session& session = *master->session_;
    CK_FUNCTION_LIST* f = session.f();

    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    // The attributes hold pointers into `target` and `secretKey`, which must outlive the search. A
    // URI with neither object nor id matches any secret key, and then works only if the token
    // shows exactly one.
    std::vector<CK_ATTRIBUTE> query{{CKA_CLASS, &secretKey, sizeof secretKey}};
    if (target.objectGiven) {
        query.push_back(
            {CKA_LABEL, target.object.data(), static_cast<CK_ULONG>(target.object.size())});
    }
    if (target.idGiven) {
        query.push_back({CKA_ID, target.id.data(), static_cast<CK_ULONG>(target.id.size())});
    }
    // Room for two is enough to tell a single match from several.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = f->C_FindObjectsInit(session.handle, query.data(), query.size());
    if (rv == CKR_OK) {
        rv = f->C_FindObjects(session.handle, found, 2, &count);
        // Called even when the search failed: a search left open would make the next
        // C_FindObjectsInit on this shared session fail.
        f->C_FindObjectsFinal(session.handle);
    }
    if (rv != CKR_OK || count != 1) {
        failure = Failed(HsmStep::Object, rv);
        return nullptr;
    }
    master->object_ = found[0];

    CK_KEY_TYPE type = 0;
    CK_ULONG length = 0;
    // Each starts at the value that gets the key refused, so an attribute the module leaves
    // unfilled cannot let a key through.
    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE, derive = CK_FALSE, encrypt = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_VALUE_LEN, &length, sizeof length},
        {CKA_SENSITIVE, &sensitive, sizeof sensitive},
        {CKA_EXTRACTABLE, &extractable, sizeof extractable},
        {CKA_DERIVE, &derive, sizeof derive},
        {CKA_ENCRYPT, &encrypt, sizeof encrypt},
    };
    rv = f->C_GetAttributeValue(session.handle, found[0], attributes, std::size(attributes));
    // Either use is enough here; whether the HSM offers the mechanisms for it is asked further
    // down.
    if (rv != CKR_OK || type != CKK_AES || length != kMasterLength || sensitive != CK_TRUE ||
        extractable != CK_FALSE || (derive != CK_TRUE && encrypt != CK_TRUE)) {
        failure = Failed(HsmStep::Attribute, rv);
        return nullptr;
    }
    // The label, for the audit record; a key without one is named by the URI's id alone.
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // The first call, with no buffer, asks for the length, the second fetches the text. A failure
    // here only leaves the label empty and does not stop the opening.
    if (f->C_GetAttributeValue(session.handle, found[0], &label, 1) == CKR_OK &&
        label.ulValueLen != CK_UNAVAILABLE_INFORMATION && label.ulValueLen > 0) {
        master->objectLabel_.resize(label.ulValueLen);
        label.pValue = master->objectLabel_.data();
        if (f->C_GetAttributeValue(session.handle, found[0], &label, 1) != CKR_OK) {
            master->objectLabel_.clear();
        }
    }

    // Both mechanisms are needed: one makes the token's key from the master, the other encrypts
    // the challenge with it.
    const bool derivePath = derive == CK_TRUE &&
                            HasMechanism(f, session.slot, CKM_AES_ECB_ENCRYPT_DATA, CKF_DERIVE) &&
                            HasMechanism(f, session.slot, CKM_DES3_ECB, CKF_ENCRYPT);
    const bool encryptPath =
        encrypt == CK_TRUE && HasMechanism(f, session.slot, CKM_AES_ECB, CKF_ENCRYPT);
    if (!derivePath && !encryptPath) {
        failure = Failed(HsmStep::Mechanism);
        return nullptr;
    }
    // Derive wins when both would work, because Answer can then leave the token's key inside the
    // HSM, while Encrypt brings its bytes into this process. Both give the same key, so the choice
    // does not change an answer.
    master->path_ = derivePath ? HsmPath::Derive : HsmPath::Encrypt;
    return master;
}

HsmMaster::~HsmMaster() = default;

// Paths are compared as text, so two spellings of one file do not share a login. A URI that names
// no token accepts whichever token the session is on.
bool HsmMaster::SharesLogin(std::string_view uri, std::string_view module) const {
    Pkcs11Target target;
    if (ReadPkcs11Uri(uri, target) != UriReading::Ok) return false;
    if (ModuleOf(target, module) != session_->modulePath) return false;
    return !target.tokenGiven || target.token == session_->tokenLabel;
}

const std::string& HsmMaster::tokenLabel() const { return session_->tokenLabel; }

namespace {

// A session key under the master for `serial`: CKK_DES2, for encryption; sensitive and not
// extractable unless it is to be read.
CK_RV DeriveSessionKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE master,
                       std::span<const std::uint8_t, 7> serial, bool readable, SessionKey& key) {
    // The mechanism's parameter only points at this block, so it must stay alive until C_DeriveKey
    // returns. Its 16 encrypted bytes are just the length of a CKK_DES2 key.
    std::array<std::uint8_t, 16> data = DiversificationData(serial);
    CK_KEY_DERIVATION_STRING_DATA parameter{data.data(), data.size()};
    CK_MECHANISM mechanism{CKM_AES_ECB_ENCRYPT_DATA, &parameter, sizeof parameter};
    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    CK_KEY_TYPE des2 = CKK_DES2;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // A readable key needs both flags turned round. An HSM whose policy forbids such keys can
    // refuse here and still derive the sensitive kind for Answer.
    CK_BBOOL sensitive = readable ? CK_FALSE : CK_TRUE;
    CK_BBOOL extractable = readable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secretKey, sizeof secretKey},
        {CKA_KEY_TYPE, &des2, sizeof des2},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_SENSITIVE, &sensitive, sizeof sensitive},
        {CKA_EXTRACTABLE, &extractable, sizeof extractable},
        {CKA_ENCRYPT, &yes, sizeof yes},
    };
    return f->C_DeriveKey(session, &mechanism, master, attributes, std::size(attributes),
                          &key.handle);
}

}  // namespace

// Gives the bytes of the token's key, which changing the key on a token needs; Answer calls it on
// the Encrypt path alone. When the HSM refuses, `key` is emptied and failure_ holds the reason.
bool HsmMaster::TokenKey(std::span<const std::uint8_t, 7> serial, SecretBytes& key) {
    failure_ = {};
    key.Clear();
    CK_FUNCTION_LIST* f = session_->f();
    const CK_SESSION_HANDLE session = session_->handle;
    if (!Sized(key, kKeyLength)) return false;
    CK_RV rv;
    if (path_ == HsmPath::Derive) {
        SessionKey derived(f, session);
        rv = DeriveSessionKey(f, session, object_, serial, true, derived);
        if (rv == CKR_OK) {
            CK_ATTRIBUTE value{CKA_VALUE, key.data(), kKeyLength};
            rv = f->C_GetAttributeValue(session, derived.handle, &value, 1);
            // A shorter value would leave some of the zeros put there by Sized standing in the
            // key.
            if (rv == CKR_OK && value.ulValueLen != kKeyLength) rv = CKR_FUNCTION_FAILED;
        }
        if (rv != CKR_OK) failure_.rotationRefused = true;
    } else {
        const std::array<std::uint8_t, 16> data = DiversificationData(serial);
        rv = EncryptBlock(f, session, CKM_AES_ECB, object_, data.data(), data.size(), key.data());
    }
    if (rv != CKR_OK) {
        // Failed makes a fresh record, so the flag set above is carried over by hand.
        const bool rotation = failure_.rotationRefused;
        failure_ = Failed(HsmStep::Mechanism, rv);
        failure_.rotationRefused = rotation;
        key.Clear();
        return false;
    }
    // AES output has arbitrary low bits. Setting odd parity on either path makes the bytes agree
    // with each other and with DES custom.
    for (std::size_t i = 0; i < kKeyLength; ++i) key.data()[i] = DesAdjustParity(key.data()[i]);
    return true;
}

// Encrypts the challenge under the token's key, and gives the key's check value too when
// `keyCheck` is not null. Callers must go by the returned value: `response` holds an answer only
// when it is true.
bool HsmMaster::Answer(std::span<const std::uint8_t, 7> serial,
                       const std::array<std::uint8_t, 8>& challenge,
                       std::array<std::uint8_t, 8>& response, std::string* keyCheck) {
    failure_ = {};
    if (keyCheck != nullptr) keyCheck->clear();
    if (path_ == HsmPath::Encrypt) {
        SecretBytes key;
        // TokenKey has already set failure_, so it is not overwritten here.
        if (!TokenKey(serial, key)) return false;
        // The cryptogram is computed in place, so the challenge is copied into the result first.
        response = challenge;
        if (ComputeAdminCryptogram(response.data(), static_cast<std::uint8_t>(response.size()),
                                   key.data()) != TokenStatus::Ok) {
            failure_ = Failed(HsmStep::Mechanism);
            return false;
        }
        if (keyCheck != nullptr) *keyCheck = KeyCheckValue(key.view());
        return true;
    }
    CK_FUNCTION_LIST* f = session_->f();
    const CK_SESSION_HANDLE session = session_->handle;
    SessionKey derived(f, session);
    // Not readable: on this path only the 8-byte results leave the HSM, not the key.
    CK_RV rv = DeriveSessionKey(f, session, object_, serial, false, derived);
    std::array<std::uint8_t, 8> out{};
    if (rv == CKR_OK) {
        rv = EncryptBlock(f, session, CKM_DES3_ECB, derived.handle, challenge.data(),
                          challenge.size(), out.data());
    }
    // The check value, as KeyCheckValue computes it: the key's encryption of a zero block.
    std::array<std::uint8_t, 8> check{};
    // A second encryption, made just when the check value is wanted; if it fails, the whole answer
    // fails.
    if (rv == CKR_OK && keyCheck != nullptr) {
        const std::array<std::uint8_t, 8> zero{};
        rv = EncryptBlock(f, session, CKM_DES3_ECB, derived.handle, zero.data(), zero.size(),
                          check.data());
    }
    if (rv != CKR_OK) {
        failure_ = Failed(HsmStep::Mechanism, rv);
        return false;
    }
    // Handed over after the last step that can fail, so on this path a failure leaves the caller's
    // block as it was.
    response = out;
    // Three bytes, six digits. DES does not use the parity bits, so this equals KeyCheckValue for
    // the same key, whatever parity the HSM gave it.
    if (keyCheck != nullptr) *keyCheck = FormatHex(std::span(check).first(3));
    return true;
}

// Asks for an answer with a serial of zeros and keeps only the check value; the challenge is a
// mere filler. An empty string means that Answer failed, with the reason in failure_.
std::string HsmMaster::MasterCheck() {
    const std::array<std::uint8_t, 7> zero{};
    const std::array<std::uint8_t, 8> challenge{};
    std::array<std::uint8_t, 8> response{};
    std::string check;
    if (!Answer(zero, challenge, response, &check)) return {};
    return check;
}
