// Linux: the locked heap for secrets is OpenSSL's secure heap (mlock'ed, MADV_DONTDUMP,
// guard pages). The process's own protection is in process_protection_posix.cpp.
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>

#include "secrets/secret_heap.h"
#include "secrets/secure_memory.h"

namespace {

// A power of two, as the secure heap wants. Its buddy allocator rounds each block up to a
// power of two: a SecretBytes takes 256 bytes, a line being read 2 KiB, its decoded
// characters 4 KiB; the window holds a handful of secrets at a time, the command-line
// program a line and its characters besides, about 10 KiB at the most.
static_assert((kSecretMemorySize & (kSecretMemorySize - 1)) == 0);
constexpr std::size_t kMinBlock = 32;

std::atomic<bool> allowed{false};

// 1: locked and left out of cores; 2: the heap exists but could not be locked or guarded;
// 0: no heap, so CRYPTO_secure_zalloc falls back to the ordinary one. Set up once, by the
// first caller; every later one gets the same answer.
int Heap() {
    static const int result = CRYPTO_secure_malloc_init(kSecretMemorySize, kMinBlock);
    return result;
}

}  // namespace

void AllowSecretHeap() { allowed = true; }

bool SecretMemoryLocked() { return Heap() == 1; }

namespace {

// mlock is bounded by RLIMIT_MEMLOCK, which `ulimit -l` shows and sets, for processes without
// CAP_IPC_LOCK.
std::string MemlockBound() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return "не известно";
    if (limit.rlim_cur == RLIM_INFINITY) return "без ограничения";
    return std::to_string(limit.rlim_cur / 1024) + " КиБ";
}

}  // namespace

std::string SecretMemoryRefusal() {
    if (SecretMemoryLocked()) return {};
    return "система не дала закрепить " + std::to_string(kSecretMemorySize / 1024) +
           " КиБ (ограничение RLIMIT_MEMLOCK, ulimit -l: " + MemlockBound() + ").";
}

std::string SecretMemoryLimit() {
    if (SecretMemoryLocked()) return {};
    return "ulimit -l: " + MemlockBound();
}

void* SecureAlloc(std::size_t size) {
    if (allowed) Heap();
    // Null file and line: a full heap answers null without filling OpenSSL's error queue.
    if (void* p = CRYPTO_secure_zalloc(size, nullptr, 0)) return p;
    return OPENSSL_zalloc(size);
}

void SecureFree(void* p, std::size_t size) {
    // Wipes either kind of block; one from the ordinary heap is then freed as such.
    CRYPTO_secure_clear_free(p, size, nullptr, 0);
}

bool InSecureMemory(const void* p) { return p != nullptr && CRYPTO_secure_allocated(p); }

void SecureWipe(void* p, std::size_t size) { OPENSSL_cleanse(p, size); }

bool SecureEqual(const void* a, const void* b, std::size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}
