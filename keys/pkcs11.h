// The PKCS#11 layer beneath the HSM key source (hsm.h): reading a PKCS#11 URI (RFC 7512) and
// loading exactly one module. Loading every module the system registers would also load a
// smart-card module, which opens PC/SC inside our process and may hold the very token we are
// about to manage. One file per platform: p11-kit on Linux, LoadLibrary and a small URI
// reader of our own on Windows (that reader is built everywhere, so that it is tested here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
// Cryptoki's structures are packed to 1 byte on Windows, as every Windows module is built.
#pragma pack(push, cryptoki, 1)
#endif
#include <p11-kit/pkcs11.h>
#if defined(_WIN32)
#pragma pack(pop, cryptoki)
#endif

// What a URI names: the token by label, the object by label and/or CKA_ID, and where the
// module is. Other path attributes (manufacturer, serial, model, slot) narrow nothing here and
// are ignored, as RFC 7512 allows a consumer to do.
struct Pkcs11Target {
    std::string token;  // CKA_LABEL of the token, when tokenGiven
    bool tokenGiven = false;
    std::string object;  // CKA_LABEL of the key, when objectGiven
    bool objectGiven = false;
    std::vector<std::uint8_t> id;  // CKA_ID, when idGiven
    bool idGiven = false;
    std::string modulePath;  // module-path, empty when not given
    std::string moduleName;  // module-name, empty when not given
};

enum class UriReading {
    Ok,
    Malformed,  // not a pkcs11: URI, a bad %-escape, or a repeated attribute
    HasPin,     // pin-value or pin-source: a PIN never travels in a URI (it would be on argv)
    NoObject,   // names neither an object label nor an id
};

// The platform's reader: p11-kit's on Linux, ReadPkcs11UriOwn on Windows.
UriReading ReadPkcs11Uri(std::string_view uri, Pkcs11Target& target);
// Our own small reader (pkcs11_uri.cpp): token, object, id, module-path, module-name, pin-*.
UriReading ReadPkcs11UriOwn(std::string_view uri, Pkcs11Target& target);

// One module, loaded alone and initialised; finalised and unloaded when destroyed.
class Pkcs11Module {
public:
    virtual ~Pkcs11Module() = default;
    virtual CK_FUNCTION_LIST* functions() const = 0;
};

// Loads the module at `path` (absolute, or a name the platform's loader resolves) and
// initialises it (C_Initialize, with the OS's locking). Null when it cannot be loaded or
// refuses to initialise.
std::unique_ptr<Pkcs11Module> LoadPkcs11Module(const std::string& path);
