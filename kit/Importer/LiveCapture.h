#pragma once

#include "Archive/ImportReport.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace cobaltmere::importer {

// How this Mac names itself as a source in the runs of its capture passes.
struct LiveCapture {
    LiveCapture() = delete;

    // The backup_udid of every capture run's row and the report's backup udid.
    static constexpr std::string_view sourceIdentifier = "mac-messages";
    // The device_name of every capture run's row and the report's backup device name.
    static constexpr std::string_view deviceName = "This Mac";

    // Attempts at a consistent copy of chat.db per pass.
    static constexpr int snapshotAttempts = 6;
    // Copies of this Mac's attachment files that run at once, at most.
    static constexpr std::int64_t maxCopyWorkers = 4;
};

// What one capture pass of this Mac's Messages came to.
struct LiveCaptureResult {
    enum class Outcome {
        // Nothing new and nothing to recheck: no run was recorded.
        upToDate,
        // A run was recorded; its report's status says whether it completed or was cancelled.
        captured,
    };

    Outcome outcome = Outcome::upToDate;
    // The finished run's report; absent for upToDate.
    std::optional<archive::ImportReport> report;
    // How many attempts the copy of chat.db took (1 to 6).
    std::int64_t snapshotAttempts = 0;

    // The report's run id; absent without a report.
    std::optional<std::int64_t> runID() const {
        if (!report) return std::nullopt;
        return report->runID;
    }
    // The report's new messages; 0 without a report.
    std::int64_t messagesNew() const { return report ? report->counts.messagesNew : 0; }

    friend bool operator==(const LiveCaptureResult&, const LiveCaptureResult&) = default;
};

}  // namespace cobaltmere::importer
