// archive_status: what the archive holds as the assistant may see it.

#include "MCP/ArchiveTools.h"

#include "Archive/Search/SearchDate.h"
#include "MCP/MCPHTTP.h"
#include "MCP/MCPRateLimiter.h"
#include "MCP/Render.h"

namespace cobaltmere::mcp {

namespace {

// The first instant of the day of `now` in the current calendar.
archive::ArchiveDate startOfDay(Date now) {
    // For a `now` of 15:42 this is the moment the same day began. Without an interval for "today"
    // the result is `now` itself, so there is always a date to hand on.
    const auto today = search::SearchDate::interval("today", now, search::SearchCalendar::current());
    const Date start = today ? today->start : now;
    return archive::archiveDate(std::chrono::duration<double>(start.time_since_epoch()).count());
}

}  // namespace

// Takes no notice of its arguments. The archive's figures come from stats(), which is given the
// hidden set, and the connection's name and scopes come from the caller in the context.
MCPToolOutput ArchiveTools::archiveStatus(const MCPArguments&, const ArchiveToolContext& context) {
    archive::ArchiveReader& reader = *context.reader;
    const archive::ArchiveStats stats = reader.stats(context.hidden);
    const std::vector<archive::ImportRunSummary> runs = reader.importRuns();
    // The day starts from `context.now`, the same moment reported as `now` below, so the two agree
    // even when the call runs across midnight.
    const archive::LiveCaptureStatus capture = reader.liveCaptureStatus(startOfDay(context.now));

    JSONValue::Array sources;
    // The guard is needed because front() of an empty vector is undefined. An archive without
    // import runs gets no entry for this source, rather than one full of nulls.
    if (!runs.empty()) {
        // Relies on importRuns() giving the newest run first; with another order the status,
        // device and version below would describe an older run.
        const archive::ImportRunSummary& latest = runs.front();
        // Two origins meet here: the import count and both dates come from the archive's
        // statistics, the status, device and version from the latest run alone. The finish date
        // may therefore belong to an earlier run than the status beside it.
        sources.push_back(JSONValue::object({{"source", "iphone_backup"},
                                             {"imports", stats.imports},
                                             {"last_import_finished", Render::date(stats.lastCompletedImport)},
                                             {"last_backup_date", Render::date(stats.lastBackupDate)},
                                             {"latest_import_status", latest.status},
                                             {"device", JSONValue::optionalString(latest.deviceName)},
                                             {"ios_version", JSONValue::optionalString(latest.iosVersion)}}));
    }
    // Either sign is enough. A pass that found nothing has a time and a total of 0, and still
    // shows that capture is at work. With neither sign, and no import run, `sources` is an empty
    // array.
    if (capture.lastPassAt || capture.capturedTotal > 0) {
        sources.push_back(JSONValue::object({{"source", "this_mac_messages"},
                                             {"last_capture", Render::date(capture.lastPassAt)},
                                             {"attachments_not_downloaded_on_this_mac", stats.attachmentsNotOnThisMac}}));
    }

    // "metadata" names what every connection sees without a scope; the scopes follow in the
    // order of their words, as the set keeps them.
    JSONValue::Array scopes{JSONValue("metadata")};
    for (const MCPScope scope : context.caller.scopes) scopes.emplace_back(rawValue(scope));

    // The order of the pairs here does not reach the reader: the object keeps its members sorted
    // by key, so `agent_access` is written first and `sources` last. The limits are read from the
    // constants, so a change to those shows up here without an edit.
    JSONValue value = JSONValue::object(
        {{"messages", stats.messages},
         {"conversations", stats.conversations},
         {"attachments", JSONValue::object({{"total", stats.attachments},
                                            {"verified", stats.attachmentsVerified},
                                            {"missing_from_backup", stats.attachmentsMissing},
                                            {"archived_no_longer_on_phone", stats.attachmentsArchivedNotOnPhone},
                                            {"verified_bytes", stats.bytesVerified}})},
         {"sources", std::move(sources)},
         {"agent_access",
          JSONValue::object({{"read_only", true},
                             {"connection", context.caller.name},
                             {"scopes", std::move(scopes)},
                             {"limits", JSONValue::object({{"calls_per_minute", MCPRateLimiter::defaultPerMinute},
                                                           {"burst", MCPRateLimiter::defaultBurst},
                                                           {"max_result_bytes", MCPLimits::maxResultBytes}})}})},
         {"now", MCPDates::format(context.now)}});
    // No count goes with this result, unlike search_messages, which gives its number of hits.
    return {std::move(value), std::nullopt};
}

}  // namespace cobaltmere::mcp
