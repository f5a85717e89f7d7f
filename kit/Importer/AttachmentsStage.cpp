#include "Importer/ImportEngine.h"

namespace cobaltmere::importer {

// Not built yet: no attachment is copied. With nothing queued there is nothing to do; queued
// work fails the run rather than being passed over.
void ImportEngine::importAttachments(RunState& run, const backupkit::BackupReader&) {
    emit(ImportStage::attachments, 0.0);
    if (!run.attachmentWork.empty()) throw RunFailure("importing attachments is not built yet");
    if (cancelFlag->isRaised()) run.cancelled = true;
    emit(ImportStage::attachments, 1.0);
}

}  // namespace cobaltmere::importer
