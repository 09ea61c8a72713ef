// Linux: no core dumps (RLIMIT_CORE), no same-user ptrace (PR_SET_DUMPABLE), standard
// descriptors kept open. The locked heap is in secure_memory_posix.cpp.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "secrets/secret_heap.h"
#include "secrets/secure_memory.h"

namespace {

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

void ProtectProcess() {
#ifndef TIRVA_ALLOW_CORE_DUMPS
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    KeepStandardDescriptorsOpen();
    AllowSecretHeap();
}
