#pragma once

#include "Importer/AttachmentJob.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::archive {
class DeferredFolderSyncs;
}

// Turning attachment results into the archive's append-only rows (blob, link, state, problems,
// companions) and the run report's counters, 32 results to a transaction. Runs on the run's own
// thread only, on the archive's one connection.
namespace cobaltmere::importer {

class ImportEngine;
class RunState;
struct ResultStatements;

// The attachment stage's running totals.
struct StageTally {
    // Bytes the stage expects to copy, from the declared sizes.
    std::int64_t expected = 0;
    // Bytes accounted so far (copied, or re-read for an already archived file).
    std::int64_t done = 0;
    // Results accepted.
    std::int64_t recorded = 0;
    // Results not yet written.
    std::vector<AttachmentResult> pending;
    // The folders of blobs placed without syncing them; made durable before any result is
    // written, so no row ever names content whose directory entry a power cut could lose.
    archive::DeferredFolderSyncs* folderSyncs = nullptr;
    // The statements that write results, prepared by the first flush.
    std::shared_ptr<ResultStatements> statements;
};

// How many results one transaction writes: the run's thread that writes them also syncs their
// folders first, and with fewer, larger groups it keeps up with eight copy workers.
inline constexpr std::size_t kResultsPerTransaction = 256;

// Adds one result to the tally, writes the pending results once 256 have gathered, raises the
// cancel flag when options.cancelAfterAttachments is reached and sends bytes and progress.
// Throws the flush's SQLiteError.
void accept(ImportEngine& engine, AttachmentResult result, StageTally& tally, RunState& run);

// With options.cancelAfterAttachments, how many copies may start before that cancel stops the
// stage: those whose results raise it, and the width - 1 still running beside the last of them.
std::optional<std::size_t> copiesBeforeCancelAfterAttachments(const ImportEngine& engine, const StageTally& tally,
                                                               std::size_t width);

// Syncs the tally's deferred folders, then writes every pending result in one IMMEDIATE
// transaction; nothing when none is pending. The taken results are not put back when it fails.
void flush(ImportEngine& engine, StageTally& tally, RunState& run);

// The rows and report counters of one result; must run inside a transaction.
void record(ImportEngine& engine, ResultStatements& statements, const AttachmentResult& result, RunState& run);

// The blob row, written once for the whole archive by the first run that verifies the content.
void insertBlob(ResultStatements& statements, const StoredBlob& blob, RunState& run);

// The attachment_companion rows, problems and the report's companion counters of one result.
void recordCompanions(ImportEngine& engine, ResultStatements& statements, const AttachmentResult& result, RunState& run);

}  // namespace cobaltmere::importer
