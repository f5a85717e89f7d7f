/*
 * Draws a ring of radial strokes whose opacity depends on a counter that a timer advances; the
 * show and hide events start and stop that timer, so a hidden spinner requests no repaints.
 */
#include "Support/ActivitySpinner.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"

#include <QPainter>

#include <cmath>

namespace cobaltmere::app {
namespace {
constexpr int kSpokes = 12;
}

ActivitySpinner::ActivitySpinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setAccessibleName(QStringLiteral("Loading"));
    setFixedSize(diameter_, diameter_);
    // Twelve steps of 80 ms make a full turn in 0.96 s.
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % kSpokes;
        update();
    });
}

void ActivitySpinner::showEvent(QShowEvent*) {
    timer_.start();
}

void ActivitySpinner::hideEvent(QHideEvent*) {
    timer_.stop();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor base = systemColors(isDarkAppearance(palette())).label;
    const double radius = diameter_ / 2.0;
    const double width = std::max(2.0, diameter_ / 11.0);
    painter.translate(radius, radius);
    for (int spoke = 0; spoke < kSpokes; ++spoke) {
        // The spoke at the phase is darkest; those behind it fade out.
        const int age = (phase_ - spoke + kSpokes) % kSpokes;
        QColor color = base;
        // Alpha falls evenly from 0.85 at age 0 to 0.20 at age 11. With phase 2, spoke 5 has age
        // 9.
        color.setAlphaF(static_cast<float>(0.85 - 0.65 * age / (kSpokes - 1)));
        painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
        const double angle = 2 * M_PI * spoke / kSpokes - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // The round cap reaches half the pen width past the line's end, so the line stops short to
        // stay inside the widget.
        painter.drawLine(direction * radius * 0.48, direction * (radius - width / 2 - 0.5));
    }
}

}  // namespace cobaltmere::app
