// Linux: OpenSSL's secure heap (mlock'ed, MADV_DONTDUMP, guard pages), RLIMIT_CORE and
// PR_SET_DUMPABLE.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "card/secure_memory.h"

namespace {

// A power of two, as the secure heap wants. A SecretBytes takes 256 bytes; the window holds
// a handful at a time, the command-line program fewer, so this leaves a wide margin.
constexpr std::size_t kHeapSize = 128 * 1024;
constexpr std::size_t kMinBlock = 32;

// A closed descriptor is taken by the null device, so that the next socket or file the
// process opens cannot land on it and receive what was meant for the terminal. It is opened
// in the direction the stream is not used in: reading standard input and writing standard
// output or error then still fail (EBADF) as they did on the closed descriptor, so a result
// that cannot be delivered is noticed instead of vanishing into the null device.
void KeepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, as every lower one is open.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd && opened >= 0) close(opened);
    }
}

}  // namespace

bool ProtectProcess() {
#ifndef TIRVA_ALLOW_CORE_DUMPS
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    KeepStandardDescriptorsOpen();
    // 1: locked and left out of cores; 2: the heap exists but could not be locked or guarded;
    // 0: no heap, so CRYPTO_secure_zalloc falls back to the ordinary one. A later call
    // answers as the first did.
    static const int result = CRYPTO_secure_malloc_init(kHeapSize, kMinBlock);
    return result == 1;
}

void* SecureAlloc(std::size_t size) {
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
