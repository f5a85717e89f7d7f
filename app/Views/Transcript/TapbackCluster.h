#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/TapbackBadgeLayout.h"

#include <vector>

namespace cobaltmere::app {

// The reactions on a message as a row of overlapping round badges, the newest on top, painted
// over the bubble's top corner on the inner side. Its hover help and spoken label are the
// reader's one sentence for the reactions. GUI thread only.
class TapbackCluster {
public:
    static constexpr double badgeSide = 26;
    static constexpr double overlap = 5;

    TapbackCluster(const std::vector<archive::TapbackInfo>& tapbacks, bool isFromMe);

    // The cluster's ideal size (the badges' row; tails and counts may reach outside it).
    QSizeF size() const;
    // Paints the badges with the row's top-left at `origin`.
    void paint(QPainter& painter, QPointF origin, const PieceContext& context) const;
    const QString& sentence() const { return sentence_; }
    const std::vector<TapbackBadgeLayout::Placement>& placements() const { return placements_; }
    // Where each badge's 26-point frame stands, in the cluster's coordinates, in displayed order.
    QRectF badgeRect(std::size_t index) const;

private:
    const std::vector<TapbackBadgeLayout::Placement> placements_;
    const QString sentence_;
};

}  // namespace cobaltmere::app
