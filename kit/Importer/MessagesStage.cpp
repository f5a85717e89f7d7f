#include "Importer/ImportEngine.h"

namespace cobaltmere::importer {

// Not built yet: no message is merged. An empty source is imported as it is; any other fails
// here rather than at the count check, with a plainer reason.
void ImportEngine::importMessages(RunState& run) {
    emit(ImportStage::messages, 0.0);
    if (cancelFlag->isRaised()) {
        run.cancelled = true;
        return;
    }
    if (run.report.counts.messagesInSource > 0) throw RunFailure("importing messages is not built yet");
    if (cancelFlag->isRaised()) run.cancelled = true;
    emit(ImportStage::messages, 1.0);
}

}  // namespace cobaltmere::importer
