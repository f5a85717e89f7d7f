#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace cobaltmere::app {

// The Attachments grid's click rules over a set of attachment ids and an anchor. The set may
// hold ids that the current filters hide: they are kept, and come back selected when the
// filters let their items back in. Plain values; no Qt.
struct GallerySelection {
    enum class Click { plain, shift, command };

    std::set<std::int64_t> ids;
    std::optional<std::int64_t> anchor;

    // A single click on `clicked` among the shown ids `shown` (in the grid's order). Command
    // (tested first, so Command-Shift counts as Command) toggles the id; Shift with an anchor
    // that is shown adds the range between them; anything else selects the clicked id alone.
    // Every rule but the range makes the clicked id the anchor.
    void click(std::int64_t clicked, Click modifier, const std::vector<std::int64_t>& shown);
    // Escape: empties the set, also when it holds only hidden ids; true when there was anything
    // to empty (the key is consumed). The anchor stays.
    bool clear();
    // After a load: keeps only the ids still in the archive.
    void prune(const std::vector<std::int64_t>& present);
    // The selected items among `shown`, in its order.
    std::vector<std::int64_t> selected(const std::vector<std::int64_t>& shown) const;
};

}  // namespace cobaltmere::app
