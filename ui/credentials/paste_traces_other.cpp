// Elsewhere (Windows): the heap has no way to overwrite what is freed, and the clipboard's
// own buffers are the system's; only the field's own copies are wiped (secret_edit.cpp).
#include "ui/credentials/paste_traces.h"

PasteTracesOverwritten::PasteTracesOverwritten() = default;
PasteTracesOverwritten::~PasteTracesOverwritten() = default;
