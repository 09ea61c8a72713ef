// Linux: p11-kit reads the URI and loads the one module named, never the registered set.
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "keys/pkcs11.h"

namespace {

struct UriDeleter {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};

class P11KitModule final : public Pkcs11Module {
public:
    // The module must already be initialised, since the destructor finalises it without asking.
    explicit P11KitModule(CK_FUNCTION_LIST* module) : module_(module) {}
    ~P11KitModule() override {
        // Finalise first: the release may unload the library that the finalise call runs in.
        p11_kit_module_finalize(module_);
        p11_kit_module_release(module_);
    }
    CK_FUNCTION_LIST* functions() const override { return module_; }

private:
    CK_FUNCTION_LIST* module_;
};

// Copies by ulValueLen, because PKCS#11 values carry no terminator and an id may hold zero bytes.
// `given` is false when the attribute is absent or has no value pointer.
std::string Attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type, bool& given) {
    const CK_ATTRIBUTE* attribute = p11_kit_uri_get_attribute(uri, type);
    given = attribute != nullptr && attribute->pValue != nullptr;
    if (!given) return {};
    return std::string(static_cast<const char*>(attribute->pValue), attribute->ulValueLen);
}

}  // namespace

UriReading ReadPkcs11Uri(std::string_view text, Pkcs11Target& target) {
    // Emptied first and filled only at the end, so every refusal leaves `target` empty.
    target = {};
    const std::unique_ptr<P11KitUri, UriDeleter> uri(p11_kit_uri_new());
    if (!uri) return UriReading::Malformed;
    const std::string terminated(text);
    if (p11_kit_uri_parse(terminated.c_str(), P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK) {
        return UriReading::Malformed;
    }
    // Comes before the object check, so a URI with a PIN and no object gives HasPin.
    if (p11_kit_uri_get_pin_value(uri.get()) != nullptr ||
        p11_kit_uri_get_pin_source(uri.get()) != nullptr) {
        return UriReading::HasPin;
    }
    Pkcs11Target read;
    // An unset label is all zero bytes in p11-kit's token info; a set one is space-padded.
    const CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri.get());
    if (token != nullptr && token->label[0] != 0) {
        read.tokenGiven = true;
        // The label is a fixed 32-byte field without a terminator: "ABC" followed by 29 spaces
        // gives length 3.
        read.token.assign(reinterpret_cast<const char*>(token->label),
                          p11_kit_space_strlen(token->label, sizeof token->label));
    }
    read.object = Attribute(uri.get(), CKA_LABEL, read.objectGiven);
    const std::string id = Attribute(uri.get(), CKA_ID, read.idGiven);
    read.id.assign(id.begin(), id.end());
    if (const char* path = p11_kit_uri_get_module_path(uri.get())) read.modulePath = path;
    if (const char* name = p11_kit_uri_get_module_name(uri.get())) read.moduleName = name;
    // A label or an id is enough; a token name alone is not.
    if (!read.objectGiven && !read.idGiven) return UriReading::NoObject;
    target = std::move(read);
    return UriReading::Ok;
}

std::unique_ptr<Pkcs11Module> LoadPkcs11Module(const std::string& path) {
    if (path.empty()) return nullptr;
    // Quiet: p11-kit would otherwise print its own messages on our standard error.
    p11_kit_be_quiet();
    CK_FUNCTION_LIST* module = p11_kit_module_load(path.c_str(), 0);
    if (module == nullptr) return nullptr;
    // A module that failed to initialise is only released; the wrapper, whose destructor would
    // also finalise it, is made after success.
    if (p11_kit_module_initialize(module) != CKR_OK) {
        p11_kit_module_release(module);
        return nullptr;
    }
    return std::make_unique<P11KitModule>(module);
}
