// What a paste leaves behind in memory that is not the field's: the platform's clipboard code
// fetches and converts the pasted text in buffers of its own (on X11: libxcb's read buffer and
// replies, Qt's byte arrays and strings) and frees or keeps them unwiped. One small file per
// platform does what can be done about it there.
#pragma once

// While one lives, the clipboard is read; when it goes, what that left behind where it can be
// reached has been overwritten.
class PasteTracesOverwritten {
public:
    PasteTracesOverwritten();
    ~PasteTracesOverwritten();
    PasteTracesOverwritten(const PasteTracesOverwritten&) = delete;
    PasteTracesOverwritten& operator=(const PasteTracesOverwritten&) = delete;
};
