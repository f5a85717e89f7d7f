/*
 * Lays out and paints the duration chart of one import run. The constructor fixes the list of
 * stages and the longest time once, and all later geometry comes from those two, the time font and
 * the widget's current width. barRect scales a stage against the longest, and paintEvent draws the
 * name, that bar and the time for each row. sizeHint, barRect and paintEvent rely on the same
 * column widths and row step, so a change to one has to be carried into the others.
 */
#include "Views/Imports/ImportTimeline.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Views/Imports/ImportWording.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {
constexpr int kTimelineInset = 4;
constexpr int kTimelineGap = 8;
}  // namespace

std::vector<std::pair<QString, double>> ImportTimeline::stages(const archive::ImportReport::Timing& timing,
                                                               bool encrypted) {
    std::vector<std::pair<QString, double>> rows;
    if (encrypted) rows.emplace_back(QStringLiteral("Unlock"), timing.unlockSeconds);
    rows.emplace_back(QStringLiteral("Copy databases"), timing.stageSeconds);
    rows.emplace_back(QStringLiteral("Contacts"), timing.contactsSeconds);
    rows.emplace_back(QStringLiteral("Messages"), timing.messagesSeconds);
    rows.emplace_back(QStringLiteral("Attachments"), timing.attachmentsSeconds);
    rows.emplace_back(QStringLiteral("Totals"), timing.statsSeconds);
    rows.emplace_back(QStringLiteral("Final checks"), timing.finishSeconds);
    return rows;
}

// With a longest stage of 12 s and 200 px of room, 3 s gives 3 * 200 / 12 = 50 px. The floor of
// 0.001 prevents a division by zero when no stage took measurable time, and a NaN or infinite time
// counts as zero, so it gets the minimum bar.
double ImportTimeline::barWidth(double seconds, double longest, double width) {
    if (!std::isfinite(seconds)) seconds = 0;
    return std::max(kMinimumBar, seconds * width / std::max(longest, 0.001));
}

ImportTimeline::ImportTimeline(archive::ImportReport::Timing timing, bool encrypted, QWidget* parent)
    : QWidget(parent), stages_(stages(timing, encrypted)), longest_(0.001) {
    setObjectName(QStringLiteral("importTimeline"));
    for (const auto& [name, seconds] : stages_) {
        // An infinite value let in here would shrink the other bars to the minimum.
        if (std::isfinite(seconds)) longest_ = std::max(longest_, seconds);
    }
    QStringList reading;
    // The rows are painted, not built from child widgets, so a screen reader gets their content
    // from this description.
    for (const auto& [name, seconds] : stages_) reading << name + QStringLiteral(", ") + timelineDuration(seconds);
    setAccessibleName(QStringLiteral("Timeline"));
    setAccessibleDescription(reading.join(QStringLiteral("; ")));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    timeFont_ = font();
    timeFont_.setPixelSize(12);
}

int ImportTimeline::durationWidth() const {
    const QFontMetrics metrics(timeFont_);
    int widest = kDurationWidth;
    for (const auto& [name, seconds] : stages_) {
        widest = std::max(widest, metrics.horizontalAdvance(timelineDuration(seconds)) + 4);
    }
    return widest;
}

QSize ImportTimeline::sizeHint() const {
    const int rows = static_cast<int>(stages_.size());
    // The 120 is the room asked for bars. Seven rows give a height of 2 * 4 + 7 * 14 + 6 * 6 =
    // 142.
    return {kNameWidth + durationWidth() + 2 * kTimelineGap + 120,
            2 * kTimelineInset + rows * kRowHeight + std::max(0, rows - 1) * kRowSpacing};
}

QRectF ImportTimeline::barRect(int row) const {
    const double areaLeft = kNameWidth + kTimelineGap;
    // A widget narrower than its two text columns would give a negative width, so the area stops
    // at zero.
    const double areaWidth = std::max(0, width() - kNameWidth - durationWidth() - 2 * kTimelineGap);
    const double top = kTimelineInset + row * (kRowHeight + kRowSpacing);
    const double length = std::min(areaWidth, barWidth(stages_[static_cast<std::size_t>(row)].second, longest_, areaWidth));
    // Centres the 7 px bar in its 14 px row, 3.5 px down.
    return {areaLeft, top + (kRowHeight - 7) / 2.0, std::max(kMinimumBar, length), 7};
}

void ImportTimeline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    QFont name = font();
    name.setPixelSize(12);
    const QFont& callout = timeFont_;
    const int timeWidth = durationWidth();
    QColor bar = tokenColor(ColorToken::mereViolet, dark);
    bar.setAlphaF(0.75);
    for (int row = 0; row < static_cast<int>(stages_.size()); ++row) {
        const auto& [stage, seconds] = stages_[static_cast<std::size_t>(row)];
        const int top = kTimelineInset + row * (kRowHeight + kRowSpacing);
        painter.setFont(name);
        painter.setPen(colors.label);
        painter.drawText(QRect(0, top - 2, kNameWidth, kRowHeight + 4), Qt::AlignLeft | Qt::AlignVCenter, stage);
        const QRectF barArea = barRect(row);
        QPainterPath capsule;
        // A radius of half the bar's height makes the ends round.
        capsule.addRoundedRect(barArea, 3.5, 3.5);
        painter.fillPath(capsule, bar);
        painter.setFont(callout);
        painter.setPen(colors.secondaryLabel);
        painter.drawText(QRect(width() - timeWidth - 2, top - 2, timeWidth, kRowHeight + 4),
                         Qt::AlignRight | Qt::AlignVCenter, timelineDuration(seconds));
    }
}

}  // namespace cobaltmere::app
