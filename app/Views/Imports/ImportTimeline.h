#pragma once

#include "Archive/ImportReport.h"

#include <QFont>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace cobaltmere::app {

// How long each stage of one run took: a row per stage with its name, a bar in proportion to
// the longest stage, and the time. "Unlock" only for an encrypted backup. GUI thread only.
class ImportTimeline final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNameWidth = 110;
    // At least this wide, and as wide as the longest time needs: ICU's abbreviated units
    // ("3 min, 11 sec") are longer than the design's.
    static constexpr int kDurationWidth = 70;
    static constexpr int kRowHeight = 14;
    static constexpr int kRowSpacing = 6;
    static constexpr double kMinimumBar = 2;

    ImportTimeline(archive::ImportReport::Timing timing, bool encrypted, QWidget* parent = nullptr);

    // The stages drawn, in order, with their seconds.
    static std::vector<std::pair<QString, double>> stages(const archive::ImportReport::Timing& timing, bool encrypted);
    // A bar's length for `seconds` in an area `width` wide when the longest stage took `longest`.
    static double barWidth(double seconds, double longest, double width);
    // The rectangle of the bar of row `row` in this widget as laid out now.
    QRectF barRect(int row) const;
    // The width of the column of times.
    int durationWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::pair<QString, double>> stages_;
    double longest_;
    QFont timeFont_;
};

}  // namespace cobaltmere::app
