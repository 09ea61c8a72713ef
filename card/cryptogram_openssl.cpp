// Two-key triple DES from OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <memory>

#include "card/des_ede.h"

namespace {

// One deleter serves both handle types, the overload being chosen by the pointer, so every return
// below frees what was created.
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

bool EncryptDesEde(const std::uint8_t* key, std::uint8_t* data, std::size_t length) {
    // The cap keeps the later cast to int exact.
    if (length % 8 != 0 || length > 1024) return false;
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr));
    // The context holds the key schedule; EVP_CIPHER_CTX_free wipes it.
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context) return false;
    // Padding is turned off because the data must come out at its own length: with it on, 16 bytes
    // would become 24 and run past the end of `data`.
    if (EVP_EncryptInit_ex2(context.get(), cipher.get(), key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return false;
    }
    int written = 0;
    int finished = 0;
    const int size = static_cast<int>(length);
    // Input and output are the same buffer, which EVP allows when they coincide exactly.
    if (EVP_EncryptUpdate(context.get(), data, &written, data, size) != 1) return false;
    if (EVP_EncryptFinal_ex(context.get(), data + written, &finished) != 1) return false;
    return written + finished == size;
}
