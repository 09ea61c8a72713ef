// The audit record's platform on Linux: OpenSSL's SHA-256 and random bytes, and the account
// from the real uid.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "audit/platform.h"

namespace audit::platform {

// Reports a failed hash or random call as a plain false, so a caller has one thing to check, while
// the identity is filled as far as the system answers and keeps empty strings for the rest. The
// functions share no state and can be called in any order.
bool Sha256(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& digest) {
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) ==
               1 &&
           length == digest.size();
}

bool RandomBytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int, so a longer span is refused before the cast could change its size.
    return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Identity CurrentIdentity() {
    Identity identity;
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte stays out of gethostname's reach and keeps its zero, so even a cut name is
    // terminated.
    if (gethostname(host, sizeof host - 1) == 0) identity.host = host;
    const uid_t uid = getuid();
    identity.uid = std::to_string(uid);
    identity.uidIsNumber = true;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit; 16384 bytes then serve.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An account missing from the database returns 0 with a null `found`; the record then has the
    // uid and an empty user.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        identity.user = found->pw_name;
    }
    return identity;
}

}  // namespace audit::platform
