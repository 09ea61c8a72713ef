// The window's user, played through the X server with the XTest extension: the pointer moved,
// a button clicked, keys typed, as a real mouse and keyboard would. Kept apart because Xlib's
// headers define names (None, Status, Bool) that clash with everyone else's.
#pragma once

#include <cstdint>
#include <string>

struct _XDisplay;

namespace bench {

class XInput {
public:
    explicit XInput(const std::string& display);
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    bool ok() const { return display_ != nullptr && xtest_; }
    // Moves the pointer to (x, y) and clicks the first button. Returns the time just before
    // the release went to the server (a button acts on its release), or -1.
    std::int64_t Click(int x, int y);
    // Gives the keyboard focus to a top-level window, as a window manager would.
    bool Focus(unsigned long window);
    // Types printable ASCII, with Shift where the keymap needs it.
    bool Type(const std::string& text);

private:
    bool Key(unsigned int keycode, bool shift);

    _XDisplay* display_ = nullptr;
    bool xtest_ = false;
};

}  // namespace bench
