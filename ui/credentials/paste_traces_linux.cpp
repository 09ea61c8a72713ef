// Linux: glibc and, on X11, libxcb.
#include <malloc.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>

#include "secrets/secure_memory.h"
#include "ui/credentials/paste_traces.h"

namespace {

// glibc keeps a thread's last freed blocks of each size in a cache of its own, unwiped even
// under M_PERTURB, and hands them out again first: taking that many blocks of every size the
// cache keeps, overwriting and returning them overwrites those.
void OverwriteFreedBlocksKeptAside() {
    constexpr std::size_t kSmallest = 32;   // block sizes as glibc counts them, header included
    constexpr std::size_t kLargest = 1040;  // the largest its cache keeps
    constexpr std::size_t kStep = 16;
    constexpr int kEach = 8;  // more than the cache keeps of one size (7)
    void* blocks[(kLargest - kSmallest) / kStep + 1][kEach] = {};
    for (std::size_t size = kSmallest, i = 0; size <= kLargest; size += kStep, ++i) {
        const std::size_t usable = size - sizeof(std::size_t);  // exactly a block of `size`
        for (void*& block : blocks[i]) {
            block = std::malloc(usable);
            if (block != nullptr) SecureWipe(block, usable);
        }
    }
    for (auto& row : blocks) {
        for (void* block : row) std::free(block);
    }
}

// libxcb reads what the X server sends into a buffer of its own and leaves it there until
// later answers overwrite it: the pasted text too. One long answer, asked for at once (the
// keyboard's mapping, several KiB), overwrites the buffer.
void OverwriteX11ReadBuffer() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const auto cookie = xcb_get_keyboard_mapping(
        connection, setup->min_keycode,
        static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
    std::free(xcb_get_keyboard_mapping_reply(connection, cookie, nullptr));
}

}  // namespace

// M_PERTURB: every block freed meanwhile is overwritten as it is freed, but for those the
// cache keeps aside.
PasteTracesOverwritten::PasteTracesOverwritten() { mallopt(M_PERTURB, 'Z'); }

PasteTracesOverwritten::~PasteTracesOverwritten() {
    OverwriteX11ReadBuffer();
    OverwriteFreedBlocksKeptAside();
    mallopt(M_PERTURB, 0);
}
