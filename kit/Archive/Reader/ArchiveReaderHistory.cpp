// The archive reader's import history (backup import runs, stored reports, recorded problems)
// and the state of live capture from the capture passes of the Mac's Messages.
#include "Archive/AttachmentStateSQL.h"
#include "Archive/ImportReport.h"
#include "Archive/ImportSource.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/FigureSQL.h"

#include <array>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Row;

// Ordered from mildest to gravest. problems() walks the list in this order and takes every entry
// from the asked minimum on, so a new severity must go in at its rank.
constexpr std::array<std::string_view, 3> kSeverities = {"info", "warning", "error"};

// A null column gives no date at all, so a run without a finish time is not mistaken for one that
// finished at second zero.
std::optional<ArchiveDate> dateColumn(const Row& row, std::string_view column) {
    if (const auto seconds = row.real(column)) return archiveDate(*seconds);
    return std::nullopt;
}

// A stored report, or nothing when the row holds none or it does not read.
std::optional<ImportReport> readableReport(const Row& row) {
    const std::optional<std::string> json = row.string("report_json");
    if (!json) return std::nullopt;
    try {
        return ImportReport::decode(*json);
    } catch (const ImportReportDecodingError&) {
        return std::nullopt;
    }
}

// Needs a row with the run's own columns plus the backup_path_bytes alias that importRuns() adds.
// The message, attachment and problem counts come from the stored report, not from columns. When
// that report is absent or does not decode, those fields keep their defaults and the rest of the
// summary still stands, so one bad report cannot fail the whole list.
ImportRunSummary runSummary(const Row& row) {
    ImportRunSummary run;
    run.id = row.int64("id").value_or(0);
    run.startedAt = archiveDate(row.real("started_at").value_or(0));
    run.finishedAt = dateColumn(row, "finished_at");
    run.status = row.string("status").value_or("");
    // Copied byte by byte from the blob, with no text conversion on the way.
    if (const auto path = row.data("backup_path_bytes")) run.backupPath.assign(path->begin(), path->end());
    run.deviceName = row.string("device_name");
    run.iosVersion = row.string("ios_version");
    run.backupDate = dateColumn(row, "backup_date");
    run.encrypted = row.int64("backup_encrypted").value_or(0) != 0;
    if (const std::optional<ImportReport> report = readableReport(row)) {
        run.messagesRead = report->counts.messagesRead;
        run.messagesNew = report->counts.messagesNew;
        run.attachmentsVerified = report->counts.attachmentsVerified;
        run.attachmentsMissing = report->counts.attachmentsMissing;
        run.problemCounts = report->problemCounts;
    }
    return run;
}

}  // namespace

namespace FigureSQL {

// Joins on the run that first brought the message in, so a message seen again by a later pass is
// still counted once. Tapbacks are left out. The text ends inside its WHERE clause and names the
// run r, because liveCaptureStatus() appends a further AND on r.started_at.
const std::string& capturedMessages() {
    static const std::string sql = "SELECT count(*) FROM message m JOIN " + std::string(ImportSources::macRuns) +
                                   " r ON r.id = m.first_import_id\nWHERE m.kind != 'tapback'";
    return sql;
}

}  // namespace FigureSQL

// Newest run first, by id.
std::vector<ImportRunSummary> ArchiveReader::importRuns() {
    return operation(ReaderInterval::importRuns, [&] {
        const std::vector<Row> rows =
            connectionInTurn()
                // The path as a blob keeps a folder name that is not UTF-8 byte for byte.
                .prepare("SELECT *, CAST(backup_path AS BLOB) AS backup_path_bytes FROM " +
                         std::string(ImportSources::backupRuns) + " ORDER BY id DESC")
                .bind({})
                .all();
        std::vector<ImportRunSummary> runs;
        runs.reserve(rows.size());
        for (const Row& row : rows) runs.push_back(runSummary(row));
        return runs;
    });
}

// Gives nothing both for an unknown run and for a run that stored no report. Unlike
// readableReport(), it lets a decoding error reach the caller, who asked for this one report and
// can be told that it does not read.
std::optional<ImportReport> ArchiveReader::report(std::int64_t runID) {
    return operation(ReaderInterval::report, [&]() -> std::optional<ImportReport> {
        const std::vector<Row> rows =
            connectionInTurn().prepare("SELECT report_json FROM import_run WHERE id = ?").bind(runID).all();
        if (rows.empty()) return std::nullopt;
        const std::optional<std::string> json = rows.front().string("report_json");
        if (!json) return std::nullopt;
        return ImportReport::decode(*json);
    });
}

// Lists the run's problems of at least the given severity, in the order they were recorded. A
// minimum of "warning" builds the list 'warning','error', and "info" takes all three.
std::vector<ImportReport::Problem> ArchiveReader::problems(std::int64_t runID, std::string_view minimumSeverity) {
    return operation({}, [&] {
        std::string accepted;
        bool reached = false;
        for (const std::string_view severity : kSeverities) {
            // Once the minimum is met this stays true for the graver entries that follow.
            reached = reached || severity == minimumSeverity;
            if (!reached) continue;
            if (!accepted.empty()) accepted += ",";
            // Only the constants of kSeverities are put into the statement. The caller's text is
            // compared with them but never becomes SQL.
            accepted += "'" + std::string(severity) + "'";
        }
        std::vector<ImportReport::Problem> problems;
        // An unknown severity accepts nothing; no statement can match it.
        if (accepted.empty()) return problems;
        const std::vector<Row> rows =
            connectionInTurn()
                .prepare("SELECT stage, severity, source_table, source_rowid, guid, reason FROM import_problem\n"
                         "WHERE import_id = ? AND severity IN (" +
                         accepted + ") ORDER BY id")
                .bind(runID)
                .all();
        problems.reserve(rows.size());
        for (const Row& row : rows) {
            problems.push_back({.stage = row.string("stage").value_or(""),
                                .severity = row.string("severity").value_or(""),
                                .sourceTable = row.string("source_table"),
                                .sourceRowid = row.int64("source_rowid"),
                                .guid = row.string("guid"),
                                .reason = row.string("reason").value_or("")});
        }
        return problems;
    });
}

// The newest completed pass and the newest pass of any status are read separately, since they can
// differ. If pass 8 completed and pass 9 failed, lastPassAt comes from 8 and lastFailure from 9.
// Once a later pass is the newest and has not failed, lastFailure stays unset.
LiveCaptureStatus ArchiveReader::liveCaptureStatus(ArchiveDate since) {
    return operation(ReaderInterval::liveCaptureStatus, [&] {
        sqlitekit::Connection& db = connectionInTurn();
        const std::string passes(ImportSources::macRuns);
        const std::vector<Row> completed =
            db.prepare("SELECT finished_at FROM " + passes + " WHERE status = 'completed' ORDER BY id DESC LIMIT 1")
                .bind({})
                .all();
        const std::vector<Row> latest =
            db.prepare("SELECT status, report_json FROM " + passes + " ORDER BY id DESC LIMIT 1").bind({}).all();

        LiveCaptureStatus status;
        if (!latest.empty() && latest.front().string("status") == "failed") {
            // A failed pass always says why, even when its report cannot tell.
            const std::optional<ImportReport> report = readableReport(latest.front());
            // Two fallbacks are kept apart: one for a report that is absent or unreadable, one for
            // a report that reads but gives no reason.
            if (!report) {
                status.lastFailure = std::string(failedPassWithoutReport);
            } else {
                status.lastFailure = report->failureReason.value_or(std::string(failedPassWithoutReason));
            }
        }
        if (!completed.empty()) status.lastPassAt = dateColumn(completed.front(), "finished_at");
        // The limit is on when the capturing pass started, not on the message's own date, so an
        // old message first captured today counts as captured today.
        status.capturedSince =
            db.scalarInt(FigureSQL::capturedMessages() + " AND r.started_at >= ?", secondsSince1970(since)).value_or(0);
        status.capturedTotal = db.scalarInt(FigureSQL::capturedMessages()).value_or(0);
        status.notOnThisMac =
            db.scalarInt(FigureSQL::attachmentsInState(AttachmentStateSQL::notOnThisMac, "a.hide_attachment = 0"))
                .value_or(0);
        return status;
    });
}

}  // namespace cobaltmere::archive
