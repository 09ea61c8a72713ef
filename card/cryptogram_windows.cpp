// Two-key triple DES from Windows' CNG (bcrypt.dll). The key goes to the three-key
// algorithm as K1 K2 K1, and each block is encrypted under a fresh key object in CBC mode
// with a zero IV, which for one block is ECB: Wine's bcrypt knows neither the two-key
// algorithm nor ECB, nor does it restart the chain for a reused key; Windows knows all of
// them, so this one route serves both.
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <cstring>

#include "card/des_ede.h"
#include "secrets/secure_memory.h"

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kHalf = 8;  // one DES key

bool Succeeded(NTSTATUS status) { return status >= 0; }

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

// The key object's memory is ours, so that it is wiped when the key is destroyed.
struct KeyObject {
    std::uint8_t* bytes = nullptr;
    ULONG size = 0;
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~KeyObject() {
        if (handle != nullptr) BCryptDestroyKey(handle);
        SecureFree(bytes, size);
    }
};

struct WipedKey {
    std::uint8_t bytes[3 * kHalf] = {};
    ~WipedKey() { SecureWipe(bytes, sizeof bytes); }
};

bool EncryptBlock(BCRYPT_ALG_HANDLE algorithm, ULONG objectSize, WipedKey& key,
                  std::uint8_t* block) {
    KeyObject object;
    object.size = objectSize;
    object.bytes = static_cast<std::uint8_t*>(SecureAlloc(objectSize));
    if (object.bytes == nullptr) return false;
    if (!Succeeded(BCryptGenerateSymmetricKey(algorithm, &object.handle, object.bytes, objectSize,
                                              key.bytes, sizeof key.bytes, 0))) {
        object.handle = nullptr;
        return false;
    }
    std::uint8_t iv[kBlock] = {};
    ULONG written = 0;
    const NTSTATUS status = BCryptEncrypt(object.handle, block, kBlock, nullptr, iv, sizeof iv,
                                          block, kBlock, &written, 0);
    SecureWipe(iv, sizeof iv);  // now the block's cipher text, or a chain state
    return Succeeded(status) && written == kBlock;
}

}  // namespace

bool EncryptDesEde(const std::uint8_t* key, std::uint8_t* data, std::size_t length) {
    if (length % kBlock != 0) return false;
    Algorithm algorithm;
    if (!Succeeded(
            BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_3DES_ALGORITHM, nullptr, 0))) {
        algorithm.handle = nullptr;
        return false;
    }
    static const wchar_t kChainMode[] = BCRYPT_CHAIN_MODE_CBC;
    if (!Succeeded(BCryptSetProperty(algorithm.handle, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(kChainMode)),
                                     sizeof kChainMode, 0))) {
        return false;
    }
    ULONG objectSize = 0;
    ULONG got = 0;
    if (!Succeeded(BCryptGetProperty(algorithm.handle, BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got,
                                     0)) ||
        got != sizeof objectSize || objectSize == 0) {
        return false;
    }

    WipedKey fullKey;  // K1 K2 K1
    std::memcpy(fullKey.bytes, key, 2 * kHalf);
    std::memcpy(fullKey.bytes + 2 * kHalf, key, kHalf);
    for (std::size_t offset = 0; offset < length; offset += kBlock) {
        if (!EncryptBlock(algorithm.handle, objectSize, fullKey, data + offset)) return false;
    }
    return true;
}
