#include "ui/main/console.h"

namespace ui {

void UseParentConsole() {}  // standard output is there already

}  // namespace ui
