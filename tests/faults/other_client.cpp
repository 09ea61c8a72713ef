// Another program on the same token, for the fault tests. It connects to the reader in shared
// mode, then either
//   hold-leave MS, hold-reset MS: takes the card's transaction, says so on stdout ("held"),
//       keeps it MS milliseconds, and ends it leaving the card as it is or resetting it;
//   keep MS: says "held" and keeps the connection MS milliseconds, without a transaction;
//   reset: disconnects at once, resetting the card.
//
//   fault_other_client READER hold-leave|hold-reset|keep MS
//   fault_other_client READER reset
//
// Exit status 0 when every PC/SC call succeeded; otherwise the failing call is on stderr.
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool Ok(const char* call, LONG rv) {
    if (rv == SCARD_S_SUCCESS) return true;
    std::fprintf(stderr, "fault_other_client: %s: %08lX\n", call, static_cast<unsigned long>(rv));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[2] : "";
    const bool hold = mode == "hold-leave" || mode == "hold-reset";
    const bool keep = mode == "keep";
    if (!((hold || keep) && argc == 4) && !(mode == "reset" && argc == 3)) {
        std::fprintf(stderr, "usage: %s READER hold-leave|hold-reset|keep MS | READER reset\n",
                     argv[0]);
        return 2;
    }
    const char* reader = argv[1];

    SCARDCONTEXT context = 0;
    if (!Ok("SCardEstablishContext",
            SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context))) {
        return 1;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool ok =
        Ok("SCardConnect", SCardConnect(context, reader, SCARD_SHARE_SHARED,
                                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
    if (ok && keep) {
        std::printf("held\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    }
    if (ok && hold) {
        ok = Ok("SCardBeginTransaction", SCardBeginTransaction(card));
        if (ok) {
            std::printf("held\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
            const DWORD disposition = mode == "hold-reset" ? SCARD_RESET_CARD : SCARD_LEAVE_CARD;
            ok = Ok("SCardEndTransaction", SCardEndTransaction(card, disposition));
        }
    }
    if (card != 0) {
        const DWORD disposition = mode == "reset" ? SCARD_RESET_CARD : SCARD_LEAVE_CARD;
        ok = Ok("SCardDisconnect", SCardDisconnect(card, disposition)) && ok;
    }
    ok = Ok("SCardReleaseContext", SCardReleaseContext(context)) && ok;
    return ok ? 0 : 1;
}
