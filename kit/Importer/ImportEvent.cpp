/*
 * Makes stage events with a bounded progress and prints events as short text for tests and
 * debugging. Printing tries the payload types one after another.
 */
#include "Importer/ImportEvent.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace cobaltmere::importer {

ImportEvent ImportEvent::stage(ImportStage stage, double progress) {
    // NaN is tested first because std::clamp would return it unchanged, and an event holding NaN
    // would not even equal itself. So 1.2 becomes 1, -0.5 becomes 0 and NaN becomes 0.
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return ImportEvent(Stage{stage, clamped});
}

std::ostream& operator<<(std::ostream& stream, const ImportEvent& event) {
    if (const auto* started = event.payloadIf<ImportEvent::Started>()) {
        return stream << "started(" << started->runID << ")";
    }
    if (const auto* stage = event.payloadIf<ImportEvent::Stage>()) {
        return stream << "stage(" << name(stage->stage) << ", " << stage->progress << ")";
    }
    if (const auto* bytes = event.payloadIf<ImportEvent::Bytes>()) {
        return stream << "bytes(" << bytes->done << ", " << bytes->expected << ")";
    }
    // Finished is the one alternative left here; a new payload type without its own branch above
    // would make std::get throw.
    const auto& finished = std::get<ImportEvent::Finished>(event.payload());
    return stream << "finished(" << finished.report.runID << ", " << archive::toText(finished.report.status) << ")";
}

}  // namespace cobaltmere::importer
