// Windows: the module DLL named by the administrator, loaded alone with LoadLibrary; URIs are
// read by our own reader (pkcs11_uri.cpp).
#include <windows.h>

#include "keys/pkcs11.h"

namespace {

class DllModule final : public Pkcs11Module {
public:
    DllModule(HMODULE library, CK_FUNCTION_LIST* functions, bool initialised)
        : library_(library), functions_(functions), initialised_(initialised) {}
    ~DllModule() override {
        if (initialised_) functions_->C_Finalize(nullptr);
        FreeLibrary(library_);
    }
    CK_FUNCTION_LIST* functions() const override { return functions_; }

private:
    HMODULE library_;
    CK_FUNCTION_LIST* functions_;
    bool initialised_;  // by us: finalised by us; one already initialised is left as it was
};

}  // namespace

UriReading ReadPkcs11Uri(std::string_view uri, Pkcs11Target& target) {
    return ReadPkcs11UriOwn(uri, target);
}

std::unique_ptr<Pkcs11Module> LoadPkcs11Module(const std::string& path) {
    if (path.empty()) return nullptr;
    // UTF-8 path to the wide API; only the named file (and the DLLs it needs) is loaded.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) return nullptr;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        wide.data(), length);
    HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) return nullptr;
    const auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(library, "C_GetFunctionList")));
    CK_FUNCTION_LIST* functions = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK ||
        functions == nullptr) {
        FreeLibrary(library);
        return nullptr;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        FreeLibrary(library);
        return nullptr;
    }
    return std::make_unique<DllModule>(library, functions, rv == CKR_OK);
}
