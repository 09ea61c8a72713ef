/*
 * Builds a throwaway SoftHSM2 token that the tests can open like a real HSM. The constructor makes
 * a temporary directory, writes a configuration there, points SOFTHSM2_CONF at it and only then
 * loads the module, so that SoftHSM uses this directory and not the machine's own. Initialise then
 * sets up the token, its PINs and its keys through plain PKCS#11 calls. Errors travel as text: an
 * empty string means success and ends up in error_, which ok() tests. The destructor removes the
 * directory.
 */
#include "softhsm_world.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "keys/pkcs11.h"

#ifndef TIRVA_SOFTHSM_MODULE
#define TIRVA_SOFTHSM_MODULE "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace {

// PKCS#11 labels have a fixed width, are filled with blanks and carry no terminating zero:
// "Helpdesk" becomes 8 letters and 24 spaces in a 32-byte field. Longer text is cut.
void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// PKCS#11 declares its input strings as non-const pointers, hence the cast.
CK_UTF8CHAR* Bytes(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

std::string Initialise(CK_FUNCTION_LIST* f, const std::vector<SoftHsmKey>& keys) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return "no slot";
    CK_UTF8CHAR label[32];
    Pad(label, sizeof label, SoftHsmWorld::kToken);
    if (f->C_InitToken(slots[0], Bytes(SoftHsmWorld::kSoPin), std::strlen(SoftHsmWorld::kSoPin),
                       label) != CKR_OK) {
        return "C_InitToken";
    }
    // SoftHSM numbers its slots anew once a token is initialised.
    count = 8;
    // The count is both input and output: the capacity of `slots` going in, the number found
    // coming out. It is set to 8 again because the first call overwrote it.
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return "slot list";
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        // SoftHSM also offers a blank slot for the next token, so the flag is what tells ours
        // apart.
        if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) {
            slot = slots[i];
            found = true;
        }
    }
    if (!found) return "no initialised token";
    CK_SESSION_HANDLE session;
    // Setting the user PIN and creating token objects both need a read-write session.
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK) {
        return "C_OpenSession";
    }
    // Only the security officer may set the first user PIN, and must log out before the user can
    // log in.
    if (f->C_Login(session, CKU_SO, Bytes(SoftHsmWorld::kSoPin),
                   std::strlen(SoftHsmWorld::kSoPin)) != CKR_OK ||
        f->C_InitPIN(session, Bytes(SoftHsmWorld::kPin), std::strlen(SoftHsmWorld::kPin)) !=
            CKR_OK ||
        f->C_Logout(session) != CKR_OK) {
        return "user PIN";
    }
    if (f->C_Login(session, CKU_USER, Bytes(SoftHsmWorld::kPin), std::strlen(SoftHsmWorld::kPin)) !=
        CKR_OK) {
        return "C_Login";
    }
    std::uint8_t value[32];
    // Byte i holds i, so the 32-byte masters are 00 to 1F and the 16-byte one is the first half,
    // 00 to 0F.
    for (int i = 0; i < 32; ++i) value[i] = static_cast<std::uint8_t>(i);
    for (const SoftHsmKey& key : keys) {
        CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        // The template stores addresses, so each flag needs a CK_BBOOL variable that lives until
        // C_CreateObject returns.
        CK_BBOOL derive = key.derive, encrypt = key.encrypt, sensitive = key.sensitive,
                 extractable = key.extractable;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &secretKey, sizeof secretKey},
            {CKA_KEY_TYPE, &aes, sizeof aes},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(key.label.data()), key.label.size()},
            {CKA_VALUE, value, key.length},
            {CKA_DERIVE, &derive, sizeof derive},
            {CKA_ENCRYPT, &encrypt, sizeof encrypt},
            {CKA_SENSITIVE, &sensitive, sizeof sensitive},
            {CKA_EXTRACTABLE, &extractable, sizeof extractable},
        };
        CK_OBJECT_HANDLE handle;
        const CK_RV rv = f->C_CreateObject(session, attributes, std::size(attributes), &handle);
        if (rv != CKR_OK) return "C_CreateObject " + key.label + " " + std::to_string(rv);
    }
    // The keys were created with CKA_TOKEN set, so they stay in the token directory after the
    // session closes.
    f->C_Logout(session);
    f->C_CloseSession(session);
    return {};
}

}  // namespace

std::string SoftHsmWorld::Module() { return TIRVA_SOFTHSM_MODULE; }

std::vector<SoftHsmKey> SoftHsmWorld::DefaultKeys() {
    return {
        {"tirva-master", true, false, true, false, 32},
        {"tirva-master-enc", false, true, true, false, 32},
        {"tirva-master-extractable", true, false, true, true, 32},
        {"tirva-master-128", true, false, true, false, 16},
        {"tirva-master-open", true, false, false, true, 32},
    };
}

SoftHsmWorld::SoftHsmWorld(const std::vector<SoftHsmKey>& keys, const std::string& mechanisms) {
    char pattern[] = "/tmp/tirva-softhsm-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    if (mkdtemp(pattern) == nullptr) {
        error_ = "mkdtemp";
        return;
    }
    directory_ = pattern;
    std::filesystem::create_directory(directory_ + "/tokens");
    const std::string conf = directory_ + "/softhsm2.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // module is loaded.
    std::ofstream(conf) << "directories.tokendir = " << directory_ << "/tokens\n"
                        << "objectstore.backend = file\n"
                        << "log.level = ERROR\n"
                        << "slots.removable = false\n"
                        << "slots.mechanisms = " << mechanisms << "\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const std::unique_ptr<Pkcs11Module> module = LoadPkcs11Module(Module());
    if (!module) {
        error_ = "cannot load " + Module();
        return;
    }
    error_ = Initialise(module->functions(), keys);
}

SoftHsmWorld::~SoftHsmWorld() {
    // The name is empty if mkdtemp failed, and then there is nothing to remove. The error_code
    // overload reports trouble without throwing from a destructor.
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}
