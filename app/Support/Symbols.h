#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

namespace cobaltmere::app {

// The application's symbol images, bundled as SVG and keyed by the names the interface asks for
// ("info.circle", "exclamationmark.triangle.fill", "tray", …).

// Whether a symbol of that name is bundled.
bool hasSymbol(const QString& name);
// The symbol drawn `size` pixels square (logical) in `color`, at `devicePixelRatio`; a null
// pixmap when no symbol has that name.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1);

}  // namespace cobaltmere::app
