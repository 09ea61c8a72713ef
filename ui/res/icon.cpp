// Icon 130, drawn rather than stored: a token (a blue card with a gold contact chip) with a
// white key hole, so every size is sharp and nothing binary lives in the tree.
#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/res/res.h"

namespace res {

QImage DrawProgramIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    // The body: a card in landscape, filling the width.
    const QRectF body(0.03 * s, 0.17 * s, 0.94 * s, 0.66 * s);
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    shade.setColorAt(0, QColor(0x3a, 0x7b, 0xd5));
    shade.setColorAt(1, QColor(0x1b, 0x47, 0x8f));
    p.setPen(QPen(QColor(0x10, 0x2c, 0x5c), qMax(1.0, s / 32)));
    p.setBrush(shade);
    p.drawRoundedRect(body, 0.12 * s, 0.12 * s);

    // The contact chip on the left.
    const QRectF chip(0.14 * s, 0.33 * s, 0.30 * s, 0.34 * s);
    p.setPen(QPen(QColor(0x8a, 0x62, 0x10), qMax(1.0, s / 40)));
    p.setBrush(QColor(0xf2, 0xc2, 0x4b));
    p.drawRoundedRect(chip, 0.05 * s, 0.05 * s);
    if (size >= 32) {  // contact lines only where they can be seen
        p.drawLine(QPointF(chip.left(), chip.center().y()),
                   QPointF(chip.right(), chip.center().y()));
        p.drawLine(QPointF(chip.center().x(), chip.top()),
                   QPointF(chip.center().x(), chip.bottom()));
    }

    // The key hole on the right: a disc over a tapering slot.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const QPointF hole(0.70 * s, 0.44 * s);
    p.drawEllipse(hole, 0.09 * s, 0.09 * s);
    QPainterPath slot;
    slot.moveTo(hole.x() - 0.04 * s, hole.y());
    slot.lineTo(hole.x() + 0.04 * s, hole.y());
    slot.lineTo(hole.x() + 0.07 * s, 0.68 * s);
    slot.lineTo(hole.x() - 0.07 * s, 0.68 * s);
    slot.closeSubpath();
    p.drawPath(slot);
    return image;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(DrawProgramIcon(size)));
    return icon;
}

}  // namespace res
