// Windows: the locked heap for secrets is a small pool of locked pages (VirtualLock) between
// two guard pages, left out of Windows Error Reporting's dumps. The process's own protection
// is in process_protection_windows.cpp.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "secrets/secret_heap.h"
#include "secrets/secure_memory.h"

namespace {

// A SecretBytes takes one block, a line being read six, its decoded characters nine; the
// window holds a handful of secrets at a time, the command-line program a line and its
// characters besides, about 20 blocks at the most.
constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kPoolSize = kSecretMemorySize;
constexpr std::size_t kBlocks = kPoolSize / kBlockSize;
static_assert(kPoolSize % kBlockSize == 0);

struct Pool {
    std::uint8_t* base = nullptr;  // kPoolSize bytes, null until the first secret set it up
    bool tried = false;            // set up, or tried to
    bool locked = false;
    DWORD lockError = 0;  // why VirtualLock refused
    bool used[kBlocks] = {};
    std::uint16_t run[kBlocks] = {};  // at a run's first block: its length in blocks
};

SRWLOCK poolLock = SRWLOCK_INIT;
Pool pool;
bool allowed = false;  // ProtectProcess ran: the first secret sets up the pool

struct Exclusive {
    Exclusive() { AcquireSRWLockExclusive(&poolLock); }
    ~Exclusive() { ReleaseSRWLockExclusive(&poolLock); }
};

bool InPool(const void* p) {
    const auto* byte = static_cast<const std::uint8_t*>(p);
    return pool.base != nullptr && byte >= pool.base && byte < pool.base + kPoolSize;
}

std::size_t BlocksFor(std::size_t size) {
    return size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
}

// First fit; nullptr when no run of free blocks is long enough.
void* TakeBlocks(std::size_t size) {
    const std::size_t count = BlocksFor(size);
    if (pool.base == nullptr || count > kBlocks) return nullptr;
    for (std::size_t first = 0; first + count <= kBlocks;) {
        std::size_t free = 0;
        while (free < count && !pool.used[first + free]) ++free;
        if (free == count) {
            for (std::size_t i = 0; i < count; ++i) pool.used[first + i] = true;
            pool.run[first] = static_cast<std::uint16_t>(count);
            std::uint8_t* p = pool.base + first * kBlockSize;
            std::memset(p, 0, count * kBlockSize);
            return p;
        }
        first += free + 1;
    }
    return nullptr;
}

void ReturnBlocks(void* p) {
    const std::size_t offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - pool.base);
    const std::size_t first = offset / kBlockSize;
    const std::size_t count = pool.run[first];
    SecureWipe(pool.base + first * kBlockSize, count * kBlockSize);
    for (std::size_t i = 0; i < count; ++i) pool.used[first + i] = false;
    pool.run[first] = 0;
}

bool LockPages(void* p, std::size_t size) {
    if (VirtualLock(p, size)) return true;
    // The working set's minimum bounds what may be locked: raise it by the pool's size.
    SIZE_T minimum = 0;
    SIZE_T maximum = 0;
    const HANDLE self = GetCurrentProcess();
    if (GetProcessWorkingSetSize(self, &minimum, &maximum) &&
        SetProcessWorkingSetSize(self, minimum + size, maximum + size) && VirtualLock(p, size)) {
        return true;
    }
    pool.lockError = GetLastError();
    return false;
}

// Windows 10 and later leave blocks registered here out of error reports' dumps; older
// systems and Wine do not have the call.
void ExcludeFromErrorReports(void* p, std::size_t size) {
    using Exclude = HRESULT(WINAPI*)(const void*, DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const FARPROC found = GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock");
    if (found == nullptr) return;
    reinterpret_cast<Exclude>(reinterpret_cast<void (*)()>(found))(p, static_cast<DWORD>(size));
}

// Sets up the pool once, under the lock: guard page, kPoolSize locked bytes, guard page.
bool SetUpPool() {
    if (pool.tried) return pool.locked;
    pool.tried = true;
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    if (page == 0 || kPoolSize % page != 0) return false;
    auto* reserved = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, kPoolSize + 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    if (reserved == nullptr) return false;
    void* base = VirtualAlloc(reserved + page, kPoolSize, MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) {
        VirtualFree(reserved, 0, MEM_RELEASE);
        return false;
    }
    pool.base = static_cast<std::uint8_t*>(base);
    pool.locked = LockPages(base, kPoolSize);
    ExcludeFromErrorReports(base, kPoolSize);
    return pool.locked;
}

}  // namespace

void AllowSecretHeap() {
    Exclusive exclusive;
    allowed = true;
}

bool SecretMemoryLocked() {
    Exclusive exclusive;
    return SetUpPool();
}

namespace {

// Why VirtualLock refused, or 0 when the pages are locked.
DWORD LockFailure() {
    Exclusive exclusive;
    if (SetUpPool()) return 0;
    return pool.lockError != 0 ? pool.lockError : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

// VirtualLock keeps no more pages than the process's minimum working set allows, and raising
// that minimum may be refused (a job's limit, a quota).
std::string SecretMemoryRefusal() {
    const DWORD error = LockFailure();
    if (error == 0) return {};
    return "Windows не дала закрепить " + std::to_string(kPoolSize / 1024) +
           " КиБ (VirtualLock: рабочий набор процесса не удалось увеличить, ошибка " +
           std::to_string(error) + ").";
}

std::string SecretMemoryLimit() {
    const DWORD error = LockFailure();
    if (error == 0) return {};
    return "VirtualLock, ошибка " + std::to_string(error);
}

void* SecureAlloc(std::size_t size) {
    {
        Exclusive exclusive;
        if (allowed) SetUpPool();
        if (void* p = TakeBlocks(size)) return p;
    }
    return std::calloc(1, size == 0 ? 1 : size);
}

void SecureFree(void* p, std::size_t size) {
    if (p == nullptr) return;
    {
        Exclusive exclusive;
        if (InPool(p)) {
            ReturnBlocks(p);
            return;
        }
    }
    SecureWipe(p, size);
    std::free(p);
}

bool InSecureMemory(const void* p) {
    Exclusive exclusive;
    return p != nullptr && InPool(p);
}

void SecureWipe(void* p, std::size_t size) {
    if (p != nullptr) SecureZeroMemory(p, size);
}

bool SecureEqual(const void* a, const void* b, std::size_t size) {
    const volatile auto* x = static_cast<const volatile std::uint8_t*>(a);
    const volatile auto* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference |= static_cast<std::uint8_t>(x[i] ^ y[i]);
    return difference == 0;
}
