#include "Importer/ImportEngine.h"

#include <string>

namespace cobaltmere::importer {

// Not built yet: no attachment is copied. The queued work is accepted and left uncopied, and
// the run says so with an error problem; no attachment is counted as verified or archived.
void ImportEngine::importAttachments(RunState& run, const backupkit::BackupReader&) {
    emit(ImportStage::attachments, 0.0);
    if (!run.attachmentWork.empty()) {
        problem(run, ImportStage::attachments, ProblemSeverity::error, std::nullopt, std::nullopt, std::nullopt,
                std::to_string(run.attachmentWork.size()) +
                    " attachments were queued but not copied; copying attachments is not built yet");
    }
    if (cancelFlag->isRaised()) run.cancelled = true;
    emit(ImportStage::attachments, 1.0);
}

}  // namespace cobaltmere::importer
