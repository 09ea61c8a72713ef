// A SoftHSM2 world for the tests: a token directory and a configuration of its own in a
// temporary directory (SOFTHSM2_CONF, set for this process and the programs it starts), a
// token initialised through PKCS#11 and master keys created through PKCS#11, sensitive and
// not extractable, with the value 00 01 … 1F of the known answers.
#pragma once

#include <string>
#include <vector>

struct SoftHsmKey {
    std::string label;
    bool derive = false;
    bool encrypt = false;
    bool sensitive = true;
    bool extractable = false;
    unsigned long length = 32;
};

class SoftHsmWorld {
public:
    static constexpr char kToken[] = "Helpdesk";
    static constexpr char kPin[] = "hsm-pin-1234";
    static constexpr char kSoPin[] = "hsm-so-5678";

    // `mechanisms`: SoftHSM's slots.mechanisms line ("ALL", or e.g. "-CKM_AES_ECB_ENCRYPT_DATA").
    explicit SoftHsmWorld(const std::vector<SoftHsmKey>& keys,
                          const std::string& mechanisms = "ALL");
    ~SoftHsmWorld();  // removes the directory
    SoftHsmWorld(const SoftHsmWorld&) = delete;
    SoftHsmWorld& operator=(const SoftHsmWorld&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& directory() const { return directory_; }
    static std::string Module();  // SoftHSM2's module path
    static std::string Uri(const std::string& object) {
        return "pkcs11:token=" + std::string(kToken) + ";object=" + object;
    }

    // The default masters: "tirva-master" (derive only), "tirva-master-enc" (encrypt only),
    // "tirva-master-extractable" (derive, extractable), "tirva-master-128" (AES-128, derive),
    // "tirva-master-open" (derive, not sensitive).
    static std::vector<SoftHsmKey> DefaultKeys();

private:
    std::string directory_;
    std::string error_;
};
