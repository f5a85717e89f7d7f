#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MessageSource/AppleDate.h"

// The report of one import run (a backup import or a capture pass of the Mac's Messages): what it
// read, stored, verified and skipped, how long each stage took, and which problems it flagged,
// with counts, identifiers and reasons but never message text. Stored as JSON in the run's
// import_run row and, for backup imports, as a file in the archive's "imports" folder.
//
// Plain values, compared field by field (dates exactly); copy them between threads freely.
// The JSON is pretty-printed with sorted keys and unescaped "/", dates in ISO-8601 UTC with whole
// seconds ("2025-03-01T10:15:30Z"); optional members without a value are left out, never null.
namespace cobaltmere::archive {

using Date = messagesource::Date;

// Thrown by ImportReport::json() when a value cannot be written (a number that is not finite, a
// date outside the years 0000 to 9999). Nothing is returned, so nothing partial can be stored.
class ImportReportEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The report's counts of Recently Deleted. Declared outside the report so that its defaults are
// known where the report's counts hold it in an optional (clang 14 otherwise finds it not
// default-constructible there).
struct ImportRecentlyDeletedCounts {
    std::int64_t messages = 0;
    std::int64_t chatFromRecentlyDeleted = 0;
    std::int64_t partsRead = 0;
    std::int64_t partsNew = 0;

    friend bool operator==(const ImportRecentlyDeletedCounts&, const ImportRecentlyDeletedCounts&) = default;
};

// Thrown by ImportReport::decode() for text that is not a report: not JSON, a required member
// missing, null or of the wrong type, an unknown status word, a date in another form.
class ImportReportDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ImportReport {
    enum class Status { running, completed, failed, cancelled };

    // The source that was read. A capture pass writes udid "mac-messages" and device "This Mac".
    struct Backup {
        std::string udid;
        std::optional<std::string> deviceName = std::nullopt;
        std::optional<std::string> productType = std::nullopt;
        std::optional<std::string> iosVersion = std::nullopt;
        std::optional<Date> backupDate = std::nullopt;
        bool encrypted = false;
        std::optional<std::string> manifestVersion = std::nullopt;
        // The source Messages database came with a non-empty write-ahead log.
        bool walPresent = false;

        friend bool operator==(const Backup&, const Backup&) = default;
    };

    using RecentlyDeletedCounts = ImportRecentlyDeletedCounts;

    // Companion files: the motion part of a Live Photo and the like.
    struct CompanionCounts {
        std::int64_t found = 0;
        std::int64_t verified = 0;
        std::int64_t alreadyArchived = 0;
        std::int64_t missing = 0;
        std::int64_t zeroBytes = 0;
        std::int64_t hashMismatch = 0;
        std::int64_t copyFailed = 0;
        std::int64_t bytesCopied = 0;
        std::int64_t bytesVerified = 0;
        std::int64_t livePhotos = 0;
        std::int64_t livePhotosComplete = 0;

        friend bool operator==(const CompanionCounts&, const CompanionCounts&) = default;
    };

    // A new Counts writes both nested sections as zeros and leaves out the two optional integers
    // until a writer sets them. A stored report without the nested sections decodes them as absent.
    struct Counts {
        std::int64_t messagesInSource = 0;
        std::int64_t messagesRead = 0;
        std::int64_t messagesNew = 0;
        std::int64_t messagesSeenBefore = 0;
        std::int64_t versionsAppended = 0;
        std::int64_t bodiesDecodedFromAttributedBody = 0;
        std::int64_t bodiesEmpty = 0;
        std::int64_t bodiesRetracted = 0;
        std::int64_t bodiesUndecodable = 0;
        std::int64_t bodiesMissing = 0;
        std::int64_t tapbacks = 0;
        std::int64_t replies = 0;
        std::int64_t stickers = 0;
        std::int64_t systemEvents = 0;
        std::int64_t appMessages = 0;
        std::int64_t audioMessages = 0;
        std::int64_t locations = 0;
        std::int64_t links = 0;
        std::int64_t messagesWithoutChat = 0;
        std::optional<RecentlyDeletedCounts> recentlyDeleted = RecentlyDeletedCounts{};
        std::int64_t chatsNew = 0;
        std::int64_t handlesNew = 0;
        std::int64_t contactsSnapshotted = 0;
        std::int64_t attachmentsInSource = 0;
        std::int64_t attachmentsReferenced = 0;
        std::int64_t attachmentsVerified = 0;
        std::int64_t attachmentsDeduplicated = 0;
        std::int64_t attachmentsAlreadyArchived = 0;
        std::int64_t attachmentsMissing = 0;
        std::int64_t attachmentsHidden = 0;
        std::int64_t attachmentsZeroBytes = 0;
        std::int64_t attachmentsHashMismatch = 0;
        std::int64_t attachmentsCopyFailed = 0;
        std::int64_t bytesCopied = 0;
        std::int64_t bytesVerified = 0;
        std::int64_t bytesMissing = 0;
        std::optional<CompanionCounts> companions = CompanionCounts{};
        std::optional<std::int64_t> attachmentsNotOnThisMac = std::nullopt;
        std::optional<std::int64_t> attachmentsMatchedAcrossSources = std::nullopt;

        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // Durations in seconds with fractions. The two rates stay 0 unless their stage took time.
    struct Timing {
        double unlockSeconds = 0;
        double stageSeconds = 0;
        double contactsSeconds = 0;
        double messagesSeconds = 0;
        double attachmentsSeconds = 0;
        double statsSeconds = 0;
        double finishSeconds = 0;
        double totalSeconds = 0;
        // bytesVerified / 1,000,000 / attachmentsSeconds.
        double attachmentThroughputMBps = 0;
        // messagesRead / messagesSeconds.
        double messageRowsPerSecond = 0;

        friend bool operator==(const Timing&, const Timing&) = default;
    };

    struct Problem {
        // The stage word: "discover", "unlock", "stage", "contacts", "handles", "messages",
        // "attachments", "stats", "finish".
        std::string stage;
        // "info", "warning" or "error".
        std::string severity;
        std::optional<std::string> sourceTable = std::nullopt;
        std::optional<std::int64_t> sourceRowid = std::nullopt;
        std::optional<std::string> guid = std::nullopt;
        std::string reason;

        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // The capture-pass part of a report.
    struct LivePass {
        // One past the previous pass's high-water mark, or 0 on a full rescan; both row ids are
        // absent when the Mac's database held no message.
        std::optional<std::int64_t> fromRowID = std::nullopt;
        std::optional<std::int64_t> toRowID = std::nullopt;
        bool fullRescan = false;
        std::int64_t snapshotAttempts = 0;
        std::int64_t attachmentsRechecked = 0;

        friend bool operator==(const LivePass&, const LivePass&) = default;
    };

    // The listed problems that share one stage, severity and reason, as the report screen shows
    // them. Not part of the JSON.
    struct ProblemGroup {
        std::string stage;
        std::string severity;
        std::string reason;
        // In input order.
        std::vector<Problem> problems;

        std::size_t count() const { return problems.size(); }
        // severity + "|" + stage + "|" + reason; unique within one grouping.
        std::string id() const { return severity + "|" + stage + "|" + reason; }

        // Groups in this order: "error" first, then "warning", then every other word (tied);
        // within a severity larger groups first; then by first appearance. Empty in, empty out.
        static std::vector<ProblemGroup> grouped(const std::vector<Problem>& problems);

        friend bool operator==(const ProblemGroup&, const ProblemGroup&) = default;
    };

    // "problems" lists at most this many; every problem is still counted in problemCounts.
    static constexpr std::size_t problemLimit = 1000;

    // A report as a run starts: no finish, no failure, zeroed counts and timing, no problems,
    // no source word, no capture pass.
    ImportReport(std::int64_t runID, Date startedAt, Status status, std::string appVersion,
                 std::int64_t copyConcurrency, Backup backup);

    std::int64_t runID;
    Date startedAt;
    std::optional<Date> finishedAt = std::nullopt;
    Status status;
    std::optional<std::string> failureReason = std::nullopt;
    std::string appVersion;
    std::int64_t copyConcurrency;
    Backup backup;
    Counts counts;
    Timing timing;
    // Severity word to the number of problems of that severity the run raised.
    std::map<std::string, std::int64_t> problemCounts;
    // The first problemLimit problems, in the order raised.
    std::vector<Problem> problems;
    // "mac_messages" for a capture pass; absent for backup imports.
    std::optional<std::string> source = std::nullopt;
    // Present only in a capture pass's report.
    std::optional<LivePass> live = std::nullopt;

    // Counts the problem under its severity and lists it while fewer than problemLimit are listed.
    void recordProblem(Problem problem);

    // The UTF-8 JSON text. Dates lose any fraction of a second; strings that are not valid UTF-8
    // are written with U+FFFD in place of the bad bytes. Throws ImportReportEncodingError.
    std::string json() const;
    // Reads a stored report; members it does not know are ignored, so reports written by later
    // versions still read. Throws ImportReportDecodingError.
    static ImportReport decode(std::string_view json);

    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// "running", "completed", "failed", "cancelled".
std::string_view toText(ImportReport::Status status);
// Exactly one of the four words, else nothing.
std::optional<ImportReport::Status> importStatusFromText(std::string_view word);

}  // namespace cobaltmere::archive
