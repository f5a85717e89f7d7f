/*
 * Turns severities into words and back, and records a run's problems. Each problem goes both to
 * the import_problem table and to the run's in-memory report, with the same stage and severity
 * words in both.
 */
#include "Importer/ImportProblem.h"

#include "Importer/ImportEngine.h"

namespace cobaltmere::importer {

std::string_view toText(ProblemSeverity severity) {
    switch (severity) {
    case ProblemSeverity::info: return "info";
    case ProblemSeverity::warning: return "warning";
    case ProblemSeverity::error: return "error";
    }
    return "";
}

// Compares against the words toText() gives, so both directions share one spelling. The match is
// case-sensitive: "warning" is found, "Warning" gives nothing.
std::optional<ProblemSeverity> problemSeverityFromText(std::string_view word) {
    for (const ProblemSeverity severity : {ProblemSeverity::info, ProblemSeverity::warning, ProblemSeverity::error}) {
        if (word == toText(severity)) return severity;
    }
    return std::nullopt;
}

void ImportEngine::problem(RunState& run, ImportStage stage, ProblemSeverity severity,
                           const std::optional<std::string>& table, std::optional<std::int64_t> rowid,
                           const std::optional<std::string>& guid, const std::string& reason) {
    const std::string stageWord(name(stage));
    const std::string severityWord(toText(severity));
    // The row is inserted before the report is changed; if the insert throws, the report does not
    // count a problem the table lacks.
    connection()
        .prepare("INSERT INTO import_problem (import_id, stage, severity, source_table, source_rowid, guid, reason)\n"
                 "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind({run.runID, stageWord, severityWord, table, rowid, guid, reason})
        .run();
    run.report.recordProblem(
        {.stage = stageWord, .severity = severityWord, .sourceTable = table, .sourceRowid = rowid, .guid = guid,
         .reason = reason});
}

}  // namespace cobaltmere::importer
