// Renders the program's icon into the PNG files of the hicolor icon theme, at build time,
// so that the desktop entry shows the same picture as the window:
//   render-icon DIRECTORY SIZE...   writes DIRECTORY/SIZExSIZE/apps/unblock-tirva.png
#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ui/res/res.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: render-icon DIRECTORY SIZE...\n", stderr);
        return 64;
    }
    const QString top = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 512) {
            std::fprintf(stderr, "render-icon: bad size %s\n", argv[i]);
            return 64;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(top).arg(size);
        const QString file = dir + QStringLiteral("/unblock-tirva.png");
        if (!QDir().mkpath(dir) || !res::DrawProgramIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
