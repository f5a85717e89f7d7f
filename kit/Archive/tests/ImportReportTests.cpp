/*
 * Pins down the JSON text of an import report: the exact bytes written, the values that survive a
 * round trip, and the sentences thrown when a report cannot be written or read. Many tests start
 * from newReport(), either changing a member before json() or patching its text through edited()
 * before decode(), so the fixed values there and the literals searched for later must stay in
 * step. Failure cases compare whole exception messages, which makes their wording part of the
 * contract. The last tests leave JSON aside and check the status words and how problems are
 * collected into ordered groups.
 */
#include "Archive/ImportReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cobaltmere::archive {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Problem = ImportReport::Problem;
using ProblemGroup = ImportReport::ProblemGroup;

// Negative values are allowed and fall before 1970: at(-1) is 1969-12-31T23:59:59Z.
Date at(std::int64_t unixSeconds) { return Date(seconds(unixSeconds)); }

// The exact-bytes test spells out these values and edited() searches for some of them, such as
// "runID": 7 and the start time 2025-03-01T10:15:30Z (1740824130). Changing one here means
// changing those literals too.
ImportReport newReport() {
    return ImportReport(7, at(1740824130), ImportReport::Status::running, "1.2 (34)", 8,
                        ImportReport::Backup{.udid = "00008110-000A", .encrypted = true});
}

// Every field set, so a round trip exercises every member.
ImportReport fullReport() {
    ImportReport report(42, at(1772373909), ImportReport::Status::failed, "2.0", 8,
                        ImportReport::Backup{.udid = "mac-messages",
                                             .deviceName = "This Mac",
                                             .productType = "iPhone15,2",
                                             .iosVersion = "18.3",
                                             .backupDate = at(-1),
                                             .encrypted = false,
                                             .manifestVersion = "10.0",
                                             .walPresent = true});
    // The last second a report can hold; one more is refused, as a later test shows.
    report.finishedAt = at(253402300799);
    report.failureReason = "the backup password is not correct";
    report.counts.messagesRead = 12;
    // The largest 64-bit integer would lose digits if it passed through a double on the way out or
    // in.
    report.counts.bytesCopied = std::numeric_limits<std::int64_t>::max();
    report.counts.bytesMissing = -1;
    report.counts.recentlyDeleted = ImportReport::RecentlyDeletedCounts{1, 2, 3, 4};
    // Dereferencing without assigning first relies on a new report starting with companions
    // present; after a decode the member can be empty.
    report.counts.companions->livePhotosComplete = 5;
    report.counts.attachmentsNotOnThisMac = 6;
    // Zero is set on purpose: a new report leaves this member out of its text, so a written 0 has
    // to come back as 0 and not as absent.
    report.counts.attachmentsMatchedAcrossSources = 0;
    // Needs 17 significant digits to come back as the same double, so a writer that rounds to
    // fewer would fail the comparison.
    report.timing.totalSeconds = 12.345678901234567;
    report.timing.attachmentThroughputMBps = 1e-300;
    // Negative zero compares equal to zero, so a sign lost in decoding shows up only when the two
    // texts are compared.
    report.timing.messageRowsPerSecond = -0.0;
    report.timing.unlockSeconds = 3;
    // Filled by position, so this line depends on the declaration order of Problem's members. The
    // slash in the reason is what the round-trip test looks for unescaped.
    report.recordProblem({"messages", "warning", "message", 17, "GUID-1", "body/attributed form undecodable"});
    // Two-byte and four-byte UTF-8 sequences, quotes and a newline, so that both escaping and
    // plain passage of non-ASCII text are exercised.
    report.recordProblem({.stage = "finish", .severity = "error", .reason = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\"\n"});
    report.source = "mac_messages";
    report.live = ImportReport::LivePass{std::nullopt, 99, true, 2, 3};
    return report;
}

// Fixes the layout as well as the values: keys in sorted order, two-space indentation, 0.0 rather
// than 0 for timings, and no newline after the last brace. Optional members without a value, such
// as finishedAt, are left out rather than written as null, while empty problems and problemCounts
// still appear.
TEST(ImportReport, NewReportWritesExactlyTheseBytes) {
    // The json delimiter is needed because the version "1.2 (34)" contains a parenthesis followed
    // by a quote, which would end a plain raw string. The text starts directly after the opening
    // parenthesis, so there is no leading newline.
    const std::string expected = R"json({
  "appVersion": "1.2 (34)",
  "backup": {
    "encrypted": true,
    "udid": "00008110-000A",
    "walPresent": false
  },
  "copyConcurrency": 8,
  "counts": {
    "appMessages": 0,
    "attachmentsAlreadyArchived": 0,
    "attachmentsCopyFailed": 0,
    "attachmentsDeduplicated": 0,
    "attachmentsHashMismatch": 0,
    "attachmentsHidden": 0,
    "attachmentsInSource": 0,
    "attachmentsMissing": 0,
    "attachmentsReferenced": 0,
    "attachmentsVerified": 0,
    "attachmentsZeroBytes": 0,
    "audioMessages": 0,
    "bodiesDecodedFromAttributedBody": 0,
    "bodiesEmpty": 0,
    "bodiesMissing": 0,
    "bodiesRetracted": 0,
    "bodiesUndecodable": 0,
    "bytesCopied": 0,
    "bytesMissing": 0,
    "bytesVerified": 0,
    "chatsNew": 0,
    "companions": {
      "alreadyArchived": 0,
      "bytesCopied": 0,
      "bytesVerified": 0,
      "copyFailed": 0,
      "found": 0,
      "hashMismatch": 0,
      "livePhotos": 0,
      "livePhotosComplete": 0,
      "missing": 0,
      "verified": 0,
      "zeroBytes": 0
    },
    "contactsSnapshotted": 0,
    "handlesNew": 0,
    "links": 0,
    "locations": 0,
    "messagesInSource": 0,
    "messagesNew": 0,
    "messagesRead": 0,
    "messagesSeenBefore": 0,
    "messagesWithoutChat": 0,
    "recentlyDeleted": {
      "chatFromRecentlyDeleted": 0,
      "messages": 0,
      "partsNew": 0,
      "partsRead": 0
    },
    "replies": 0,
    "stickers": 0,
    "systemEvents": 0,
    "tapbacks": 0,
    "versionsAppended": 0
  },
  "problemCounts": {},
  "problems": [],
  "runID": 7,
  "startedAt": "2025-03-01T10:15:30Z",
  "status": "running",
  "timing": {
    "attachmentThroughputMBps": 0.0,
    "attachmentsSeconds": 0.0,
    "contactsSeconds": 0.0,
    "finishSeconds": 0.0,
    "messageRowsPerSecond": 0.0,
    "messagesSeconds": 0.0,
    "stageSeconds": 0.0,
    "statsSeconds": 0.0,
    "totalSeconds": 0.0,
    "unlockSeconds": 0.0
  }
})json";
    EXPECT_EQ(newReport().json(), expected);
}

// Compares twice because each check sees what the other misses: member equality finds values lost
// between writing and reading, and the second text finds differences that equality ignores, such
// as the sign of zero.
TEST(ImportReport, RoundTripsByteForByte) {
    const ImportReport original = fullReport();
    const std::string text = original.json();
    const ImportReport decoded = ImportReport::decode(text);
    EXPECT_EQ(decoded, original);
    EXPECT_EQ(decoded.json(), text);
    EXPECT_EQ(ImportReport::decode(newReport().json()), newReport());
    // Slashes stay as written.
    EXPECT_NE(text.find("\"body/attributed form undecodable\""), std::string::npos);
    // A time before 1970 has to be split into day and time of day by rounding down; rounding
    // toward zero would put it on the wrong day.
    EXPECT_NE(text.find("\"backupDate\": \"1969-12-31T23:59:59Z\""), std::string::npos);
    EXPECT_NE(text.find("\"finishedAt\": \"9999-12-31T23:59:59Z\""), std::string::npos);
}

// The fraction is dropped toward the earlier second, on both sides of 1970, so a report with
// fractional times does not compare equal after a round trip.
TEST(ImportReport, DatesLoseTheirFractionOfASecond) {
    ImportReport report = newReport();
    report.startedAt = at(1740824130) + microseconds(999'999);
    // This is -1 s + 0.5 s = -0.5 s. Cutting toward zero would give 0, the first second of 1970;
    // rounding down gives -1, which is what the test expects.
    report.finishedAt = at(-1) + microseconds(500'000);  // 1969-12-31T23:59:59.5Z
    const ImportReport decoded = ImportReport::decode(report.json());
    EXPECT_EQ(decoded.startedAt, at(1740824130));
    EXPECT_EQ(decoded.finishedAt, at(-1));
}

// JSON has no notation for NaN or infinity, and the date format has four year digits, so json()
// throws instead of writing text that decode() would refuse. The sentence names the member by its
// dotted path.
TEST(ImportReport, RefusesToWriteWhatCannotBeReadBack) {
    // The lambdas capture nothing, which lets them convert to a plain function pointer.
    struct Case {
        void (*change)(ImportReport&);
        const char* sentence;
    };
    // The first two date cases sit one second outside each end of the range: 253402300799 is the
    // last second of 9999 and -62167219200 the first of 0000. The third uses the average Gregorian
    // year of 31556952 seconds to reach about year 67561; in 16 bits that wraps to 67561 - 65536 =
    // 2025, which would look valid. The LL suffix keeps the product, about 2.07e12, from
    // overflowing an int.
    const Case cases[] = {
        {[](ImportReport& r) { r.timing.totalSeconds = std::nan(""); },
         "the import report's timing.totalSeconds is not a finite number"},
        {[](ImportReport& r) { r.timing.attachmentThroughputMBps = std::numeric_limits<double>::infinity(); },
         "the import report's timing.attachmentThroughputMBps is not a finite number"},
        {[](ImportReport& r) { r.timing.unlockSeconds = -std::numeric_limits<double>::infinity(); },
         "the import report's timing.unlockSeconds is not a finite number"},
        {[](ImportReport& r) { r.startedAt = at(253402300800); },
         "the import report's startedAt is outside the years 0000 to 9999"},
        {[](ImportReport& r) { r.backup.backupDate = at(-62167219201); },
         "the import report's backup.backupDate is outside the years 0000 to 9999"},
        // So far out that the calendar's year would wrap round into 0000-9999.
        {[](ImportReport& r) { r.startedAt = at((67561LL - 1970) * 31556952); },
         "the import report's startedAt is outside the years 0000 to 9999"},
    };
    for (const Case& c : cases) {
        // A fresh report for each case, so that exactly one member is bad and the message can only
        // be about that one.
        ImportReport report = newReport();
        c.change(report);
        try {
            const std::string written = report.json();
            // Reached only if json() did not throw. The failure is non-fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "wrote " << written;
        } catch (const ImportReportEncodingError& error) {
            EXPECT_STREQ(error.what(), c.sentence);
        }
    }
}

TEST(ImportReport, WritesInvalidUTF8AsReplacementCharacters) {
    ImportReport report = newReport();
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    // The byte FF never occurs in valid UTF-8.
    report.recordProblem({.stage = "messages", .severity = "info", .guid = "a\xFF" "b", .reason = "r"});
    const ImportReport decoded = ImportReport::decode(report.json());
    // The one bad byte becomes U+FFFD, written EF BF BD in UTF-8, and its neighbours survive.
    // Writing succeeds, unlike for a non-finite number, but the original byte is gone.
    EXPECT_EQ(decoded.problems.at(0).guid, "a\xEF\xBF\xBD" "b");
}

// Replaces the first occurrence of a text in a new report's JSON.
std::string edited(std::string_view from, std::string_view to) {
    std::string text = newReport().json();
    const std::size_t found = text.find(from);
    EXPECT_NE(found, std::string::npos) << from;
    // A text that is not found has already been recorded as a failure. The check avoids calling
    // replace() with npos, which would throw, and the report is then returned unedited.
    if (found != std::string::npos) {
        text.replace(found, from.size(), to);
    }
    return text;
}

// Each case breaks one thing and expects the sentence for it, with the place given as a path such
// as counts.recentlyDeleted.partsNew or problems[0].reason.
TEST(ImportReport, DecodingRefusesMalformedReports) {
    struct Case {
        std::string text;
        const char* sentence;
    };
    // Integers are judged by how they are written as well as by value: 7.0 is refused although it
    // is whole, and 9223372036854775808 is one above the 64-bit maximum. The number 1e400 exceeds
    // a double and counts as invalid JSON. A required member set to null reads as missing. An
    // empty live object is refused because live itself is optional but, once present, must have
    // its own members.
    const Case cases[] = {
        {"", "the import report is not valid JSON"},
        {"{\"runID\": 1", "the import report is not valid JSON"},
        {edited("\"runID\": 7", "\"runID\": 1e400"), "the import report is not valid JSON"},
        {"[]", "the import report is not a JSON object"},
        {edited("\"runID\": 7", "\"runId\": 7"), "the import report has no runID"},
        {edited("\"runID\": 7", "\"runID\": null"), "the import report has no runID"},
        {edited("\"runID\": 7", "\"runID\": \"7\""), "the import report's runID is not a 64-bit integer"},
        {edited("\"runID\": 7", "\"runID\": 7.0"), "the import report's runID is not a 64-bit integer"},
        {edited("\"runID\": 7", "\"runID\": 9223372036854775808"), "the import report's runID is not a 64-bit integer"},
        {edited("\"status\": \"running\"", "\"status\": \"Running\""),
         "the import report's status \"Running\" is not running, completed, failed or cancelled"},
        {edited("\"status\": \"running\"", "\"status\": 1"), "the import report's status is not a string"},
        {edited("\"messagesRead\": 0,", ""), "the import report has no counts.messagesRead"},
        {edited("\"partsNew\": 0,", ""), "the import report has no counts.recentlyDeleted.partsNew"},
        {edited("\"totalSeconds\": 0.0", "\"totalSeconds\": \"0\""), "the import report's timing.totalSeconds is not a number"},
        {edited("\"encrypted\": true", "\"encrypted\": 1"), "the import report's backup.encrypted is not true or false"},
        {edited("\"problemCounts\": {}", "\"problemCounts\": {\"error\": 1.5}"),
         "the import report's problemCounts.error is not a 64-bit integer"},
        {edited("\"problemCounts\": {}", "\"problemCounts\": []"), "the import report's problemCounts is not an object"},
        {edited("\"problems\": []", "\"problems\": {}"), "the import report's problems is not an array"},
        {edited("\"problems\": []", "\"problems\": [{\"stage\": \"x\", \"severity\": \"info\"}]"),
         "the import report has no problems[0].reason"},
        {edited("\"backup\": {", "\"live\": {}, \"backup\": {"), "the import report has no live.fullRescan"},
    };
    for (const Case& c : cases) {
        try {
            ImportReport::decode(c.text);
            ADD_FAILURE() << "decoded: " << c.sentence;
        } catch (const ImportReportDecodingError& error) {
            EXPECT_STREQ(error.what(), c.sentence);
        }
    }
}

// The accepted list covers both ends of the range, the seconds around 1970 and leap days,
// including 2000, which is a leap year because it divides by 400.
TEST(ImportReport, DecodingAcceptsOnlyWholeSecondUTCDates) {
    // Seconds since 1970 worked out apart from this code (a proleptic Gregorian calendar in UTC).
    const struct {
        const char* text;
        std::int64_t unixSeconds;
    } accepted[] = {
        {"2025-03-01T10:15:30Z", 1740824130},    {"0000-01-01T00:00:00Z", -62167219200},
        {"2024-02-29T23:59:59Z", 1709251199},    {"2000-02-29T12:00:00Z", 951825600},
        {"1970-01-01T00:00:00Z", 0},             {"9999-12-31T23:59:59Z", 253402300799},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& date : accepted) {
        EXPECT_EQ(ImportReport::decode(edited("2025-03-01T10:15:30Z", date.text)).startedAt, at(date.unixSeconds))
            << date.text;
    }
    // Near misses of the one accepted form: a fraction, a zero offset instead of Z, a lower-case
    // z, a blank for the T, no zone, days and months that do not exist, hour 24, minute or second
    // 60, a sign, and an unpadded month.
    const std::string refused[] = {
        "2025-03-01T10:15:30.5Z", "2025-03-01T10:15:30+00:00", "2025-03-01T10:15:30z", "2025-03-01 10:15:30Z",
        "2025-03-01T10:15:30",    "2025-02-29T10:15:30Z",      "2025-13-01T10:15:30Z", "2025-03-01T24:00:00Z",
        "2025-03-01T10:60:00Z",   "2025-03-01T10:15:60Z",      "+2025-03-01T10:15:30Z", "2025-3-01T10:15:30Z",
        "",
    };
    for (const std::string& date : refused) {
        try {
            // The quotes are part of the search, so the whole JSON string is swapped and not just
            // its contents.
            ImportReport::decode(edited("\"2025-03-01T10:15:30Z\"", "\"" + date + "\""));
            ADD_FAILURE() << "decoded " << date;
        } catch (const ImportReportDecodingError& error) {
            EXPECT_STREQ(error.what(), "the import report's startedAt is not an ISO-8601 date in UTC with whole seconds");
        }
    }
}

TEST(ImportReport, OptionalMembersMayBeMissingOrNullAndUnknownOnesAreIgnored) {
    std::string text = newReport().json();
    for (const char* section : {"recentlyDeleted", "companions"}) {
        const std::size_t start = text.find(std::string("\"") + section + "\"");
        // Neither section contains a nested object, so the first closing brace after its name is
        // its own.
        const std::size_t end = text.find('}', start);
        // The three characters from the brace on are }, the comma and the newline, which holds
        // only while another member follows each section. The indentation left behind is
        // whitespace that JSON ignores.
        text.erase(start, end + 3 - start);  // the member, its closing brace, the comma and the newline
    }
    const ImportReport decoded = ImportReport::decode(text);
    EXPECT_EQ(decoded.counts.recentlyDeleted, std::nullopt);
    EXPECT_EQ(decoded.counts.companions, std::nullopt);
    EXPECT_EQ(decoded.counts.attachmentsNotOnThisMac, std::nullopt);
    // Writing the decoded report again leaves the absent section out; it is not brought back with
    // zeros or as null.
    EXPECT_EQ(decoded.json().find("recentlyDeleted"), std::string::npos);

    const ImportReport withNulls = ImportReport::decode(edited(
        "\"runID\": 7", "\"runID\": 7, \"finishedAt\": null, \"source\": null, \"live\": null, \"futureMember\": [1]"));
    // Equality with a new report shows that null means the same as absent for these members and
    // that the unknown one leaves no trace.
    EXPECT_EQ(withNulls, newReport());
}

TEST(ImportReport, ListsTheFirstThousandProblemsAndCountsThemAll) {
    ImportReport report = newReport();
    for (int index = 0; index < 1000; ++index) {
        report.recordProblem({.stage = "attachments", .severity = "warning", .reason = std::to_string(index)});
    }
    // Arrives when the list is already full, and with a severity not seen before, so the list and
    // the counts have to disagree about it.
    report.recordProblem({.stage = "attachments", .severity = "error", .reason = "the 1001st"});
    EXPECT_EQ(report.problems.size(), ImportReport::problemLimit);
    EXPECT_EQ(report.problems.back().reason, "999");
    // The counts add up to 1001 while the list holds 1000. The extra parentheses keep the commas
    // from being read as separate macro arguments.
    EXPECT_EQ(report.problemCounts, (std::map<std::string, std::int64_t>{{"error", 1}, {"warning", 1000}}));
    // The decoder must take the counts from the text: recounting the listed problems would lose
    // the one error.
    EXPECT_EQ(ImportReport::decode(report.json()), report);
}

TEST(ImportReport, StatusWords) {
    // The first entry names std::pair so that the element type can be deduced; the bare braces
    // after it convert to that type.
    for (const auto& [status, word] : {std::pair{ImportReport::Status::running, "running"},
                                       {ImportReport::Status::completed, "completed"},
                                       {ImportReport::Status::failed, "failed"},
                                       {ImportReport::Status::cancelled, "cancelled"}}) {
        EXPECT_EQ(toText(status), word);
        EXPECT_EQ(importStatusFromText(word), status);
    }
    // Words are matched exactly, so the one-l spelling gives no status instead of cancelled.
    EXPECT_EQ(importStatusFromText("canceled"), std::nullopt);
}

// Takes severity before stage, the order used in a group's id, whereas Problem declares stage
// first. All three are strings, so swapped arguments would compile.
Problem problem(std::string severity, std::string stage, std::string reason) {
    return {.stage = std::move(stage), .severity = std::move(severity), .reason = std::move(reason)};
}

// Each group as its id and count, for compact expectations.
std::vector<std::pair<std::string, std::size_t>> summary(const std::vector<ProblemGroup>& groups) {
    std::vector<std::pair<std::string, std::size_t>> result;
    for (const ProblemGroup& group : groups) {
        result.emplace_back(group.id(), group.count());
    }
    return result;
}

// Groups share severity, stage and reason. They are ordered by severity rank, then larger first,
// then by where each first appeared, so ties must not be reordered by the sort.
TEST(ProblemGroup, GroupsBySeverityThenSizeThenFirstAppearance) {
    struct Case {
        const char* name;
        std::vector<Problem> problems;
        std::vector<std::pair<std::string, std::size_t>> expected;
    };
    // Only the exact words error and warning rank above the rest. In the last case "Error" with a
    // capital ranks with notice and info, so those three keep their input order behind warning
    // even though "Error" came before it.
    const Case cases[] = {
        {"empty", {}, {}},
        {"severity outranks size",
         {problem("warning", "messages", "R"), problem("error", "attachments", "S"), problem("warning", "messages", "R")},
         {{"error|attachments|S", 1}, {"warning|messages|R", 2}}},
        {"equal sizes keep input order",
         {problem("warning", "messages", "B"), problem("warning", "messages", "A")},
         {{"warning|messages|B", 1}, {"warning|messages|A", 1}}},
        {"larger group first",
         {problem("warning", "x", "one"), problem("warning", "x", "three"), problem("warning", "x", "three"),
          problem("warning", "x", "three")},
         {{"warning|x|three", 3}, {"warning|x|one", 1}}},
        {"stage alone separates groups",
         {problem("info", "messages", "R"), problem("info", "attachments", "R")},
         {{"info|messages|R", 1}, {"info|attachments|R", 1}}},
        {"unknown words sort after warning and tie with each other and with info",
         {problem("notice", "s", "r"), problem("info", "s", "r"), problem("Error", "s", "r"), problem("warning", "s", "r")},
         {{"warning|s|r", 1}, {"notice|s|r", 1}, {"info|s|r", 1}, {"Error|s|r", 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(ProblemGroup::grouped(c.problems)), c.expected) << c.name;
    }
}

TEST(ProblemGroup, KeepsEachGroupsProblemsInInputOrder) {
    Problem first = problem("warning", "messages", "R");
    // The row ids are the only difference between the two problems, which makes their order within
    // the group visible.
    first.sourceRowid = 1;
    Problem second = problem("warning", "messages", "R");
    second.sourceRowid = 2;
    const std::vector<ProblemGroup> groups = ProblemGroup::grouped({first, problem("error", "x", "y"), second});
    // Stops the test here on a wrong size, since groups[1] would otherwise be read out of range.
    // The error group comes first, which puts the warnings at index 1.
    ASSERT_EQ(groups.size(), 2u);
    // The members are given as stage, severity, reason, while id() on the next line joins them as
    // severity, stage, reason.
    EXPECT_EQ(groups[1], (ProblemGroup{"messages", "warning", "R", {first, second}}));
    EXPECT_EQ(groups[1].id(), "warning|messages|R");
}

}  // namespace
}  // namespace cobaltmere::archive
