// A PKCS#11 module of the tests' own, for what SoftHSM2 never does: lock the user PIN, flag the
// final try, or refuse to derive a non-sensitive key (as HSMs that force derived keys to stay
// sensitive do). One token "Fake" with one AES-256 master "tirva-master" that may derive; the
// behaviour comes from the environment variable TIRVA_FAKE_PKCS11: "locked", "final-try" or
// "sensitive-only". Only the calls the HSM key source makes are there.
#include <cstdlib>
#include <cstring>
#include <string>

#define CRYPTOKI_EXPORTS
#include <p11-kit/pkcs11.h>

namespace {

// Answers a PKCS#11 client with canned replies and does no cryptography. C_GetFunctionList hands
// out one static table, and the client reaches the other calls through it: slot, token flags,
// login, object search, attributes, mechanisms, derivation. Token flags and login re-read the
// environment through Mode() on each call, so a change takes effect without reloading the module;
// an unset variable reads as an empty string and gives the plain behaviour. The only state kept
// between calls is findPending, which FindObjectsInit sets and FindObjects clears.
std::string Mode() {
    const char* mode = std::getenv("TIRVA_FAKE_PKCS11");
    return mode != nullptr ? mode : "";
}

constexpr CK_SLOT_ID kSlot = 1;
// PKCS#11 reserves handle 0 as invalid, so these are nonzero.
constexpr CK_SESSION_HANDLE kSession = 7;
constexpr CK_OBJECT_HANDLE kMaster = 11;
constexpr CK_OBJECT_HANDLE kDerived = 12;
bool findPending = false;

CK_RV Initialize(void*) { return CKR_OK; }
CK_RV Finalize(void*) { return CKR_OK; }

// A null slots asks only for the count; otherwise *count must hold the capacity on entry.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* slots, CK_ULONG* count) {
    if (slots != nullptr) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        slots[0] = kSlot;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    std::memset(info, 0, sizeof *info);
    // The label is a fixed-width field padded with blanks and has no terminating NUL: "Fake" is
    // followed by 28 spaces.
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, "Fake", 4);
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    if (Mode() == "locked") info->flags |= CKF_USER_PIN_LOCKED;
    if (Mode() == "final-try") info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    *session = kSession;
    return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

// The PIN itself is not looked at; the mode alone decides, in step with the flags of GetTokenInfo.
// Failed logins are not counted, so "final-try" never turns into "locked".
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
    if (Mode() == "locked") return CKR_PIN_LOCKED;
    if (Mode() == "final-try") return CKR_PIN_INCORRECT;
    return CKR_OK;
}
CK_RV Logout(CK_SESSION_HANDLE) { return CKR_OK; }

// The template is ignored, so a search for any label finds the master.
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
    findPending = true;
    return CKR_OK;
}
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* found, CK_ULONG max, CK_ULONG* count) {
    *count = 0;
    if (findPending && max > 0) {
        found[0] = kMaster;
        *count = 1;
    }
    // One search yields the master once: the first call returns count 1, the next returns 0, which
    // ends a client's loop.
    findPending = false;
    return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

// The object handle is ignored, so a derived key reports the same attributes as the master.
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* attributes,
                        CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        const auto put = [&](const void* value, CK_ULONG size) {
            // A null pValue asks only for the size, so a client can query the length, allocate and
            // call again.
            if (a.pValue != nullptr) std::memcpy(a.pValue, value, size);
            a.ulValueLen = size;
        };
        const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        const CK_KEY_TYPE aes = CKK_AES;
        // In bytes: 32 * 8 = 256 bits.
        const CK_ULONG length = 32;
        switch (a.type) {
            case CKA_KEY_TYPE:
                put(&aes, sizeof aes);
                break;
            case CKA_VALUE_LEN:
                put(&length, sizeof length);
                break;
            case CKA_SENSITIVE:
                put(&yes, sizeof yes);
                break;
            case CKA_EXTRACTABLE:
                put(&no, sizeof no);
                break;
            case CKA_DERIVE:
                put(&yes, sizeof yes);
                break;
            case CKA_ENCRYPT:
                put(&no, sizeof no);
                break;
            case CKA_LABEL:
                // Twelve characters, without the terminating NUL, as PKCS#11 strings carry their
                // length separately.
                put("tirva-master", 12);
                break;
            default:
                // Reached for CKA_VALUE too, so no key bytes are ever given out. Attributes after
                // the unknown one are left untouched.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE* types, CK_ULONG* count) {
    const CK_MECHANISM_TYPE all[] = {CKM_AES_ECB_ENCRYPT_DATA, CKM_DES3_ECB};
    if (types != nullptr) std::memcpy(types, all, sizeof all);
    *count = 2;
    return CKR_OK;
}
CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    std::memset(info, 0, sizeof *info);
    info->flags = type == CKM_DES3_ECB ? CKF_ENCRYPT : CKF_DERIVE;
    return CKR_OK;
}

// Derived keys stay sensitive: a template asking otherwise is refused.
CK_RV DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE* attributes,
                CK_ULONG count, CK_OBJECT_HANDLE* key) {
    // The mode is not consulted here. A template that omits CKA_SENSITIVE or sets it true gets
    // kDerived; on refusal *key is not written.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_SENSITIVE &&
            *static_cast<CK_BBOOL*>(attributes[i].pValue) == CK_FALSE) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    *key = kDerived;
    return CKR_OK;
}
CK_RV DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_OK; }

CK_FUNCTION_LIST functions = [] {
    // Value-initialised, so every entry not assigned below stays null and must not be called.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_GetMechanismList = GetMechanismList;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_DeriveKey = DeriveKey;
    list.C_DestroyObject = DestroyObject;
    return list;
}();

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so a loader can look it up
// by name. The table is static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    *list = &functions;
    return CKR_OK;
}
