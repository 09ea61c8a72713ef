// Keeping secrets out of reach of other processes, swap and core files: the process is made
// undumpable and unattachable, and secrets live in locked pages that core files leave out and
// that are wiped when freed. One small file per platform implements this.
#pragma once

#include <cstddef>

// First thing in main: core dumps off and same-user debuggers refused (unless the build sets
// TIRVA_ALLOW_CORE_DUMPS), standard descriptors 0-2 opened on the null device when closed
// (so a socket never takes their place), and the locked heap for secrets set up. Safe to call
// more than once. False when pages could not be locked: secrets then live on the ordinary
// heap, still wiped when freed.
bool ProtectProcess();

// `size` zero-filled bytes, from the locked heap when it has room; nullptr only when memory
// is exhausted. Free with SecureFree and the same size.
void* SecureAlloc(std::size_t size);
void SecureFree(void* p, std::size_t size);  // wipes, then frees; null is fine
// True when `p` lies in the locked heap.
bool InSecureMemory(const void* p);

// Overwrites `size` bytes in a way the optimiser keeps.
void SecureWipe(void* p, std::size_t size);
// Constant-time comparison of `size` bytes.
bool SecureEqual(const void* a, const void* b, std::size_t size);
