/*
 * Checks a run's message counts and closes the run. verifyCounts throws RunFailure when the
 * source, the reader and the stored sightings disagree; finish releases the staged sources,
 * completes the report and stores it in the run's row, then announces the end. The report in
 * RunState is what both work on, and finish returns a copy of it.
 */
#include "Importer/ImportEngine.h"
#include "Importer/ImportReportFile.h"
#include "Logging/Log.h"

#include <chrono>
#include <string>
#include <system_error>

namespace cobaltmere::importer {

void ImportEngine::verifyCounts(RunState& run) {
    const std::int64_t inSource = run.report.counts.messagesInSource;
    const std::int64_t read = run.report.counts.messagesRead;
    if (read != inSource) {
        throw RunFailure("messages_read " + std::to_string(read) + " != source_message_count " +
                         std::to_string(inSource));
    }
    // No result becomes -1, which cannot equal a count of messages read, so it fails the check
    // even when read is 0.
    const std::int64_t sighted =
        connection().scalarInt("SELECT count(*) FROM sighting WHERE import_id = ?", run.runID).value_or(-1);
    if (sighted != read) {
        throw RunFailure(std::to_string(read) + " messages read but " + std::to_string(sighted) + " stored");
    }
}

archive::ImportReport ImportEngine::finish(RunState& run, archive::ImportReport::Status status,
                                           const std::optional<std::string>& failure) {
    const auto finishing = std::chrono::steady_clock::now();
    // In a backup run this database lies in the staging folder, so it is closed before the folder
    // is removed.
    if (run.sms) {
        run.sms->close();
        run.sms.reset();
    }
    // The staged manifest is no longer read once the run ends.
    run.manifest.reset();

    // The staging folder goes before the run's end is taken, so the total holds the finish
    // stage whole and is never shorter than it.
    if (!options.keepStaging) {
        std::error_code ignored;
        // With an error code, remove_all does not throw: a folder that cannot be deleted stays
        // behind and the run still finishes.
        std::filesystem::remove_all(run.staging, ignored);
    }

    archive::ImportReport& report = run.report;
    report.status = status;
    report.failureReason = failure;
    report.timing.finishSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - finishing).count();
    const archive::Date end = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    report.finishedAt = end;
    report.timing.totalSeconds = std::chrono::duration<double>(end - report.startedAt).count();

    // Rendered only after status, failure and timings are set, so the row holds the completed
    // report. The time spent on the writes below is not part of those timings.
    const std::string json = report.json();
    connection().run("UPDATE import_run SET status = ?, finished_at = ?, report_json = ? WHERE id = ?",
                     std::string(archive::toText(status)),
                     std::chrono::duration<double>(end.time_since_epoch()).count(), json, run.runID);
    if (run.writesReportFile) ImportReportFile::write(report, archive.layout);

    reportStage(ImportStage::verifyAndFinish, 1.0);
    // Sent after the row and the report file are written; an exception from either leaves before
    // the event goes out.
    events_.send(ImportEvent::finished(report));
    logging::Logger("Import").info("import {} {}: {} messages read",
                                   {logging::publicArgument(run.runID), logging::publicArgument(archive::toText(status)),
                                    logging::publicArgument(report.counts.messagesRead)});
    return report;
}

}  // namespace cobaltmere::importer
