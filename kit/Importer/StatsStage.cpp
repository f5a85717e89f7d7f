/*
 * Recomputes the conversation statistics for the run's ID over the engine's own connection.
 */
#include "Archive/ConversationStats.h"
#include "Importer/ImportEngine.h"

namespace cobaltmere::importer {

void ImportEngine::rebuildStatistics(RunState& run) { archive::ConversationStats::rebuild(connection(), run.runID); }

}  // namespace cobaltmere::importer
