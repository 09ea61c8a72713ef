// Where the one setting lives: QSettings' organisation and application names.
#pragma once

#include <QString>

struct ProfileLocation {
    QString organisation;
    QString application;
};

inline constexpr char kProfileOrganisation[] =
    "Локальные приложения, созданные с помощью мастера приложений";

// The application name is the executable's file name without its extension, so a copy of
// the program under another name keeps its own setting.
ProfileLocation ProfileFor(const QString& executablePath);
