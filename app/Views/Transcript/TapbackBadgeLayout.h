#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Support/ColorTokens.h"

#include <QPainterPath>
#include <QRectF>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The reactions on a message as a cluster of badges: grouping, counting and ordering the
// reactions, where each badge stands in the cluster, which one carries the tail, and which
// colours each takes. Pure; any thread.
namespace cobaltmere::app {

struct TapbackBadge {
    // What the badge draws: a symbol by name, the reaction's emoji, or the two-line laugh mark.
    struct Symbol {
        std::string name;
        friend bool operator==(const Symbol&, const Symbol&) = default;
    };
    struct Emoji {
        std::string glyph;
        friend bool operator==(const Emoji&, const Emoji&) = default;
    };
    struct Laugh {
        friend bool operator==(const Laugh&, const Laugh&) = default;
    };
    using Mark = std::variant<Symbol, Emoji, Laugh>;

    // "type:" and the type for the six classic reactions, else "emoji:" and the glyph.
    std::string id;
    Mark mark;
    std::int64_t count = 0;
    // At least one reaction of the group is the owner's.
    bool isMine = false;
    archive::ArchiveDate newest{};

    bool isEmoji() const { return std::holds_alternative<Emoji>(mark); }
    friend bool operator==(const TapbackBadge&, const TapbackBadge&) = default;
};

namespace TapbackBadgeLayout {

// One badge per classic reaction type and per emoji of the other reactions, counted, in order
// of their newest reaction (oldest first; equal dates keep the order of first appearance).
std::vector<TapbackBadge> badges(const std::vector<archive::TapbackInfo>& tapbacks);

// How one badge is drawn in its cluster.
struct Placement {
    TapbackBadge badge;
    // Higher lies on top: the newest badge is on top.
    int zIndex = 0;
    // The thought-bubble tail: only the newest badge has one, and never an emoji badge; towards
    // the middle of the transcript (left on the owner's messages).
    enum class Tail { left, right };
    std::optional<Tail> tail;
    // The count sits at the bottom-trailing corner on the owner's messages.
    bool countOnTrailing = false;
    // Drawn in the owner's colours: the owner reacted and it is not an emoji badge.
    bool isOwn = false;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// The badges in the order they stand, leading to trailing: newest first on the owner's messages,
// newest last on others'.
std::vector<Placement> cluster(const std::vector<archive::TapbackInfo>& tapbacks, bool isFromMe);

// A badge's colours: own badges on the iMessage blue (a fixed blue under increased contrast)
// with the own glyph colour; the others on the received fill with the other glyph colour.
struct Colors {
    QColor fill;
    QColor glyph;
    // The ring: primary on every badge under increased contrast, else the brand colour on own
    // badges when colour alone must not tell them apart, else none.
    enum class Outline { none, primary, brand };
    Outline outline = Outline::none;
};
Colors colors(bool isOwn, bool increasedContrast, bool differentiateWithoutColor, bool dark);

// The badge outline in `rect`: a circle, and with a tail two small circles hanging below it
// towards the tail side.
QPainterPath shape(const QRectF& rect, std::optional<Placement::Tail> tail);

}  // namespace TapbackBadgeLayout

}  // namespace cobaltmere::app
