// Keeping secrets out of reach of other processes, swap and core files: the process is made
// undumpable and unattachable, and secrets live in locked pages that core files leave out and
// that are wiped when freed. One small file per platform implements this.
#pragma once

#include <cstddef>
#include <string>

// First thing in main: core dumps off and same-user debuggers refused (unless the build sets
// TIRVA_ALLOW_CORE_DUMPS), standard descriptors 0-2 opened on the null device when closed
// (so a socket never takes their place), and the locked heap for secrets allowed. The heap is
// set up by the first secret, not here: a run that reads none locks no memory and has nothing
// to warn about. Safe to call more than once.
void ProtectProcess();

// The locked heap's size: what the programs hold at once (a few secrets, a line being read,
// its decoded characters) with room to spare, and well inside the 64 KiB that Linux lets an
// ordinary user lock by default.
inline constexpr std::size_t kSecretMemorySize = 32 * 1024;

// Sets up the locked heap if it is not yet, and tells whether its pages are locked. False:
// secrets live on the ordinary heap, or on pages that may be swapped out; they are wiped when
// freed all the same. Asked right before a secret is read, so that the user can be warned.
bool SecretMemoryLocked();
// Why the platform refused to lock the pages for secrets, in Russian (UTF-8), naming its
// limit; empty when they are locked. One file per platform.
std::string SecretMemoryRefusal();
// The warning itself, for the user: what it means, then the refusal; empty when locked.
inline std::string SecretMemoryWarning() {
    const std::string refusal = SecretMemoryRefusal();
    if (refusal.empty()) return {};
    return "Память для ПИН и паролей не закреплена в ОЗУ, и они могут попасть в файл подкачки: " +
           refusal;
}
// The same cause in a few words, for a status line: the limit as the platform names it, with
// its value where known (Linux: "ulimit -l: 16 КиБ"); empty when the pages are locked.
std::string SecretMemoryLimit();

// `size` zero-filled bytes, from the locked heap when it has room (and ProtectProcess allowed
// it); nullptr only when memory is exhausted. Free with SecureFree and the same size.
void* SecureAlloc(std::size_t size);
void SecureFree(void* p, std::size_t size);  // wipes, then frees; null is fine
// True when `p` lies in the locked heap.
bool InSecureMemory(const void* p);

// Overwrites `size` bytes in a way the optimiser keeps.
void SecureWipe(void* p, std::size_t size);
// Constant-time comparison of `size` bytes.
bool SecureEqual(const void* a, const void* b, std::size_t size);
