/*
 * Maps an executable path to settings names; dir/tool.v2.exe gives tool.v2.
 */
#include "ui/main/profile.h"

#include <QFileInfo>

ProfileLocation ProfileFor(const QString& executablePath) {
    return {QString::fromUtf8(kProfileOrganisation), QFileInfo(executablePath).completeBaseName()};
}
