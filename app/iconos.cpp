/*
 * Draws three 32 by 32 button icons with anti-aliased painter paths on a transparent pixmap.
 * dibujo does the shared pixmap and painter setup, and each icon passes in only its drawing.
 */
#include "app/iconos.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace formPrincipal {

namespace {

// Draw receives a painter that is already set up and only draws; the pixmap size and transparency
// are the same for every icon.
template <class Draw>
QIcon dibujo(Draw draw)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    return QIcon(pm);
}

} // namespace

QIcon iconoEngranaje()
{
    return dibujo([](QPainter& p) {
        QPainterPath gear;
        const QPointF c(16, 16);
        // Eight teeth, 45 degrees apart. Each one spans radius 8 to 15 around the centre, so it
        // overlaps the body circle of radius 10, and simplified() merges them into one outline
        // before the hole of radius 4 is cut out.
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            QPainterPath tooth;
            tooth.addRect(-3, -15, 6, 7);
            gear.addPath(QTransform().translate(c.x(), c.y()).rotateRadians(a).map(tooth));
        }
        gear.addEllipse(c, 10, 10);
        QPainterPath hole;
        hole.addEllipse(c, 4, 4);
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(QColor(120, 120, 130));
        p.drawPath(gear.simplified().subtracted(hole));
    });
}

QIcon iconoPersona()
{
    return dibujo([](QPainter& p) {
        p.setPen(QPen(QColor(40, 70, 120), 1));
        p.setBrush(QColor(80, 130, 200));
        p.drawEllipse(QPointF(16, 10), 6, 6);
        QPainterPath body;
        body.moveTo(5, 30);
        body.cubicTo(5, 16, 27, 16, 27, 30);
        body.closeSubpath();
        p.drawPath(body);
    });
}

QIcon iconoPlanilla()
{
    return dibujo([](QPainter& p) {
        p.setPen(QPen(QColor(30, 100, 50), 1.5));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(5, 3, 22, 26));
        // Inset by 0.75 so the header band stays inside the 1.5-wide frame pen.
        p.fillRect(QRectF(5.75, 3.75, 20.5, 5), QColor(60, 150, 80));
        p.setPen(QPen(QColor(30, 100, 50), 1));
        // Row lines at y 14, 19 and 24, below the header.
        for (int y = 14; y < 29; y += 5) p.drawLine(QPointF(5, y), QPointF(27, y));
        p.drawLine(QPointF(13, 9), QPointF(13, 29));
        p.drawLine(QPointF(20, 9), QPointF(20, 29));
    });
}

} // namespace formPrincipal
