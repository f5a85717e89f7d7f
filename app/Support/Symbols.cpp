/*
 * Renders a bundled SVG symbol into a pixmap of one colour, going from name to resource path to
 * tinted image.
 */
#include "Support/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace cobaltmere::app {
namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

}  // namespace

bool hasSymbol(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    if (!hasSymbol(name) || size <= 0) return {};
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid()) return {};
    // Rounded up so that a fractional ratio does not cut the symbol short: 15 at 1.5 gives 22.5,
    // hence 23 pixels.
    const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // The artwork is drawn in black; keep its coverage and take the colour asked for.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(0, 0, pixels, pixels), color);
    }
    // Set after painting, because the drawing above counts in device pixels and a ratio set
    // earlier would scale it again.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

}  // namespace cobaltmere::app
