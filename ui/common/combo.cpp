#include <QComboBox>

#include "ui/common/common.h"

namespace ui {

int AddString(QComboBox* combo, const QString& text) {
    int index = combo->count();
    if (combo->property("sorted").toBool()) {
        // After every item that does not sort after the new one.
        index = 0;
        while (index < combo->count() &&
               QString::compare(combo->itemText(index), text, Qt::CaseInsensitive) <= 0) {
            ++index;
        }
    }
    const bool hadSelection = combo->currentIndex() >= 0;
    combo->insertItem(index, text);
    // Qt selects the first item put into an empty list; a Windows combo box does not.
    if (!hadSelection) combo->setCurrentIndex(-1);
    return index;
}

int FindStringPrefix(const QComboBox* combo, int start, const QString& prefix) {
    const int count = combo->count();
    if (prefix.isEmpty() || count == 0) return -1;
    if (start < -1 || start >= count) start = -1;
    for (int step = 1; step <= count; ++step) {
        const int index = (start + step) % count;
        if (combo->itemText(index).startsWith(prefix, Qt::CaseInsensitive)) return index;
    }
    return -1;
}

}  // namespace ui
