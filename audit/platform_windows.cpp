// The audit record's platform on Windows: CNG's SHA-256 and random bytes, and the account
// from the process's token (its name and SID).
#include <windows.h>
// after windows.h, whose types they use
#include <bcrypt.h>
#include <sddl.h>

#include <vector>

#include "audit/platform.h"
#include "audit/utf16_windows.h"

namespace audit::platform {

namespace {

// Takes digests and random bytes from CNG, and the account's SID from the process token, giving
// false or an empty field on failure. CNG answers with an NTSTATUS, whose sign alone tells success
// (zero or more) from failure, so its deciding calls go through this one test. Handles are opened
// and released within each call, and no state is kept between calls.
bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool Sha256(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    if (done) {
        // The hash is finished only if the data went in; a failure of either call makes the result
        // false, but the handle is still destroyed below.
        done =
            Succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data.data()),
                                     static_cast<ULONG>(data.size()), 0)) &&
            Succeeded(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
        BCryptDestroyHash(hash);
    }
    // The provider is closed last, after the hash object made from it is gone.
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

bool RandomBytes(std::span<std::uint8_t> out) {
    // A null algorithm handle is allowed only together with the flag for the system's preferred
    // generator.
    return Succeeded(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

Identity CurrentIdentity() {
    Identity identity;
    wchar_t host[256] = {};
    DWORD hostLength = static_cast<DWORD>(std::size(host));
    if (GetComputerNameExW(ComputerNameDnsHostname, host, &hostLength)) {
        // On success the length excludes the terminator, unlike GetUserNameW's below.
        identity.host = Narrow({host, hostLength});
    }
    wchar_t user[257] = {};
    DWORD userLength = static_cast<DWORD>(std::size(user));
    if (GetUserNameW(user, &userLength) && userLength > 0) {
        identity.user = Narrow({user, userLength - 1});  // the length counts the terminator
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // This call is expected to fail: with no buffer it only reports the size needed, and a
        // size left at 0 skips the lookup.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        wchar_t* sid = nullptr;
        if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            // The string was allocated by ConvertSidToStringSidW and must go back through
            // LocalFree. `uidIsNumber` stays false, so the SID is written to JSON as a string.
            identity.uid = Narrow(sid);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    return identity;
}

}  // namespace audit::platform
