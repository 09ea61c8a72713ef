// Windows: the process's access list narrowed so that other processes of the same user can
// neither read its memory nor debug it, and no crash dialog. The locked heap is in
// secure_memory_windows.cpp.
#include <windows.h>
// after windows.h, whose types it uses
#include <aclapi.h>

#include <cstdlib>
#include <mutex>

#include "secrets/secret_heap.h"
#include "secrets/secure_memory.h"

namespace {

// Only the process's own user, and only to see that it runs, wait for it and end it: no
// reading or writing its memory, no debugging, no injected threads. The user owns the
// process and may put the access list back; administrators' debug privilege passes by it.
void NarrowProcessAccess() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    void* user = size != 0 ? std::calloc(1, size) : nullptr;
    if (user != nullptr && GetTokenInformation(token, TokenUser, user, size, &size)) {
        PSID sid = static_cast<TOKEN_USER*>(user)->User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        void* acl = std::calloc(1, aclSize);
        if (acl != nullptr && InitializeAcl(static_cast<PACL>(acl), aclSize, ACL_REVISION) &&
            AddAccessAllowedAce(static_cast<PACL>(acl), ACL_REVISION,
                                PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE,
                                sid)) {
            SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, static_cast<PACL>(acl), nullptr);
        }
        std::free(acl);
    }
    std::free(user);
    CloseHandle(token);
}

}  // namespace

void ProtectProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifndef TIRVA_ALLOW_CORE_DUMPS
        // No crash dialog, and with it no offer to send a report with the process's memory.
        SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
        NarrowProcessAccess();
#endif
        // Standard handles need no care here: a handle that Windows opens later never takes
        // the place of a closed standard one.
    });
    AllowSecretHeap();
}
