/*
 * Sends synthetic input over one X connection, opened by the constructor and closed by the
 * destructor. Click, Focus and Type refuse to run unless ok() holds. Requests are followed by
 * XSync, so the server has processed them before the call returns.
 */
#include "xinput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "launch.h"

namespace bench {

XInput::XInput(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor) != 0;
}

XInput::~XInput() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::int64_t XInput::Click(int x, int y) {
    if (!ok()) return -1;
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    // The XSync above has waited for the press to be processed, so that round trip stays out of
    // the time.
    const std::int64_t released = NowNs();
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    return released;
}

bool XInput::Focus(unsigned long window) {
    if (!ok()) return false;
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
}

// Doesn't check ok() itself: Type does so before calling.
bool XInput::Key(unsigned int keycode, bool shift) {
    const KeyCode shiftKey = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift && shiftKey == 0) return false;
    if (shift) XTestFakeKeyEvent(display_, shiftKey, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shiftKey, False, CurrentTime);
    XSync(display_, False);
    return true;
}

bool XInput::Type(const std::string& text) {
    if (!ok()) return false;
    for (const char c : text) {
        // A failure here or below stops the typing, but the characters before it have already been
        // sent.
        if (c < 0x20 || c > 0x7e) return false;
        // Printable ASCII is its own keysym.
        const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        if (code == 0) return false;
        // Index 0 is the unshifted symbol: on a key that gives 'a' (0x61), 'A' (0x41) differs and
        // needs Shift.
        const bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != keysym;
        if (!Key(code, shift)) return false;
    }
    return true;
}

}  // namespace bench
