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

}  // namespace ui
