/*
 * Works out which attachment ids a click, Escape or a reload leaves selected. Ranges and results
 * follow the order of the shown list the caller passes, not the numeric order of the id set.
 */
#include "Views/Gallery/GallerySelection.h"

#include <algorithm>
#include <unordered_set>

namespace cobaltmere::app {

void GallerySelection::click(std::int64_t clicked, Click modifier, const std::vector<std::int64_t>& shown) {
    if (modifier == Click::command) {
        if (!ids.erase(clicked)) ids.insert(clicked);
        anchor = clicked;
        return;
    }
    if (modifier == Click::shift && anchor) {
        const auto from = std::find(shown.begin(), shown.end(), *anchor);
        const auto to = std::find(shown.begin(), shown.end(), clicked);
        if (from != shown.end() && to != shown.end()) {
            const auto [low, high] = std::minmax(from, to);
            // The end is exclusive, hence the + 1: with 5, 8, 2, 9 shown and the anchor on 9, a
            // click on 8 adds 8, 2 and 9.
            ids.insert(low, high + 1);
            return;
        }
    }
    ids = {clicked};
    anchor = clicked;
}

bool GallerySelection::clear() {
    if (ids.empty()) return false;
    ids.clear();
    return true;
}

// An empty `present` empties the set.
void GallerySelection::prune(const std::vector<std::int64_t>& present) {
    const std::unordered_set<std::int64_t> kept(present.begin(), present.end());
    std::erase_if(ids, [&](std::int64_t id) { return !kept.contains(id); });
}

std::vector<std::int64_t> GallerySelection::selected(const std::vector<std::int64_t>& shown) const {
    std::vector<std::int64_t> result;
    for (const auto id : shown)
        if (ids.contains(id)) result.push_back(id);
    return result;
}

}  // namespace cobaltmere::app
