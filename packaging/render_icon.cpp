// Renders the program's icon at build time, so that every place shows the same picture as
// the window:
//   render-icon DIRECTORY SIZE...   writes DIRECTORY/SIZExSIZE/apps/unblock-tirva.png, the
//                                   hicolor icon theme's files
//   render-icon --ico FILE          writes the Windows icon file (ui/res/program.ico) with
//                                   an image of each of the icon's sizes
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ui/res/res.h"

namespace {

void Put16(QByteArray& out, int v) {
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
void Put32(QByteArray& out, std::uint32_t v) {
    Put16(out, int(v & 0xFFFF));
    Put16(out, int(v >> 16));
}

// One image as an icon file holds it: a bitmap header of twice the height (colour and
// mask), 32-bit BGRA rows bottom up, then the 1-bit transparency mask.
QByteArray IconImage(int size) {
    const QImage image = res::DrawProgramIcon(size).convertToFormat(QImage::Format_ARGB32);
    QByteArray out;
    const int maskStride = ((size + 31) / 32) * 4;
    Put32(out, 40);
    Put32(out, std::uint32_t(size));
    Put32(out, std::uint32_t(2 * size));
    Put16(out, 1);   // planes
    Put16(out, 32);  // bits per pixel
    Put32(out, 0);   // no compression
    Put32(out, std::uint32_t(size * size * 4 + maskStride * size));
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) {
            out.append(char(qBlue(row[x])));
            out.append(char(qGreen(row[x])));
            out.append(char(qRed(row[x])));
            out.append(char(qAlpha(row[x])));
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray mask(maskStride, '\0');
        for (int x = 0; x < size; ++x) {
            if (qAlpha(row[x]) == 0) mask[x / 8] = char(mask[x / 8] | (0x80 >> (x % 8)));
        }
        out.append(mask);
    }
    return out;
}

bool WriteIco(const QString& file) {
    QByteArray images[std::size(res::kIconSizes)];
    QByteArray out;
    Put16(out, 0);
    Put16(out, 1);  // an icon
    Put16(out, int(std::size(res::kIconSizes)));
    std::uint32_t offset = 6 + 16 * std::size(res::kIconSizes);
    for (std::size_t i = 0; i < std::size(res::kIconSizes); ++i) {
        const int size = res::kIconSizes[i];
        images[i] = IconImage(size);
        out.append(char(size < 256 ? size : 0));
        out.append(char(size < 256 ? size : 0));
        out.append(char(0));  // no palette
        out.append(char(0));
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, std::uint32_t(images[i].size()));
        Put32(out, offset);
        offset += std::uint32_t(images[i].size());
    }
    for (const QByteArray& image : images) out.append(image);
    QFile ico(file);
    return ico.open(QIODevice::WriteOnly | QIODevice::Truncate) && ico.write(out) == out.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--ico")) {
        if (WriteIco(QString::fromLocal8Bit(argv[2]))) return 0;
        std::fprintf(stderr, "render-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    if (argc < 3) {
        std::fputs("usage: render-icon DIRECTORY SIZE... | render-icon --ico FILE\n", stderr);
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
