/*
 * Turns an import report into JSON text and back, counts and caps the problems a run raises, and
 * sorts listed problems into groups for display. Writing runs through the encode functions,
 * reading through ObjectReader and the decode functions. Both walk the same constant tables of key
 * names and member pointers, so one table row serves both directions. Either direction throws at
 * the first value it cannot write or accept, so a caller gets a whole result or none. Beyond those
 * tables the functions share no state.
 */
#include "Archive/ImportReport.h"

#include "Archive/ArchiveInfo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace cobaltmere::archive {

namespace {

using nlohmann::json;
using Counts = ImportReport::Counts;
using CompanionCounts = ImportReport::CompanionCounts;
using RecentlyDeletedCounts = ImportReport::RecentlyDeletedCounts;
using Timing = ImportReport::Timing;

// Pairs a JSON key with a pointer to the struct member it stands for, so one loop can write or
// read a whole struct with record.*member.field.
template <typename Record, typename Field>
struct Member {
    const char* name;
    Field Record::*field;
};

// Each member's name lives here once, for writing and reading alike.
constexpr Member<Counts, std::int64_t> kCountIntegers[] = {
    {"messagesInSource", &Counts::messagesInSource},
    {"messagesRead", &Counts::messagesRead},
    {"messagesNew", &Counts::messagesNew},
    {"messagesSeenBefore", &Counts::messagesSeenBefore},
    {"versionsAppended", &Counts::versionsAppended},
    {"bodiesDecodedFromAttributedBody", &Counts::bodiesDecodedFromAttributedBody},
    {"bodiesEmpty", &Counts::bodiesEmpty},
    {"bodiesRetracted", &Counts::bodiesRetracted},
    {"bodiesUndecodable", &Counts::bodiesUndecodable},
    {"bodiesMissing", &Counts::bodiesMissing},
    {"tapbacks", &Counts::tapbacks},
    {"replies", &Counts::replies},
    {"stickers", &Counts::stickers},
    {"systemEvents", &Counts::systemEvents},
    {"appMessages", &Counts::appMessages},
    {"audioMessages", &Counts::audioMessages},
    {"locations", &Counts::locations},
    {"links", &Counts::links},
    {"messagesWithoutChat", &Counts::messagesWithoutChat},
    {"chatsNew", &Counts::chatsNew},
    {"handlesNew", &Counts::handlesNew},
    {"contactsSnapshotted", &Counts::contactsSnapshotted},
    {"attachmentsInSource", &Counts::attachmentsInSource},
    {"attachmentsReferenced", &Counts::attachmentsReferenced},
    {"attachmentsVerified", &Counts::attachmentsVerified},
    {"attachmentsDeduplicated", &Counts::attachmentsDeduplicated},
    {"attachmentsAlreadyArchived", &Counts::attachmentsAlreadyArchived},
    {"attachmentsMissing", &Counts::attachmentsMissing},
    {"attachmentsHidden", &Counts::attachmentsHidden},
    {"attachmentsZeroBytes", &Counts::attachmentsZeroBytes},
    {"attachmentsHashMismatch", &Counts::attachmentsHashMismatch},
    {"attachmentsCopyFailed", &Counts::attachmentsCopyFailed},
    {"bytesCopied", &Counts::bytesCopied},
    {"bytesVerified", &Counts::bytesVerified},
    {"bytesMissing", &Counts::bytesMissing},
};

// Kept apart from the plain integers because an empty value writes no key and a missing key reads
// back as empty. A count added here leaves stored reports without it readable.
constexpr Member<Counts, std::optional<std::int64_t>> kCountOptionalIntegers[] = {
    {"attachmentsNotOnThisMac", &Counts::attachmentsNotOnThisMac},
    {"attachmentsMatchedAcrossSources", &Counts::attachmentsMatchedAcrossSources},
};

// The section may be absent as a whole, but once it is present each of these keys is required.
constexpr Member<RecentlyDeletedCounts, std::int64_t> kRecentlyDeletedIntegers[] = {
    {"messages", &RecentlyDeletedCounts::messages},
    {"chatFromRecentlyDeleted", &RecentlyDeletedCounts::chatFromRecentlyDeleted},
    {"partsRead", &RecentlyDeletedCounts::partsRead},
    {"partsNew", &RecentlyDeletedCounts::partsNew},
};

constexpr Member<CompanionCounts, std::int64_t> kCompanionIntegers[] = {
    {"found", &CompanionCounts::found},
    {"verified", &CompanionCounts::verified},
    {"alreadyArchived", &CompanionCounts::alreadyArchived},
    {"missing", &CompanionCounts::missing},
    {"zeroBytes", &CompanionCounts::zeroBytes},
    {"hashMismatch", &CompanionCounts::hashMismatch},
    {"copyFailed", &CompanionCounts::copyFailed},
    {"bytesCopied", &CompanionCounts::bytesCopied},
    {"bytesVerified", &CompanionCounts::bytesVerified},
    {"livePhotos", &CompanionCounts::livePhotos},
    {"livePhotosComplete", &CompanionCounts::livePhotosComplete},
};

// Each number must be finite when written and present when read.
constexpr Member<Timing, double> kTimingNumbers[] = {
    {"unlockSeconds", &Timing::unlockSeconds},
    {"stageSeconds", &Timing::stageSeconds},
    {"contactsSeconds", &Timing::contactsSeconds},
    {"messagesSeconds", &Timing::messagesSeconds},
    {"attachmentsSeconds", &Timing::attachmentsSeconds},
    {"statsSeconds", &Timing::statsSeconds},
    {"finishSeconds", &Timing::finishSeconds},
    {"totalSeconds", &Timing::totalSeconds},
    {"attachmentThroughputMBps", &Timing::attachmentThroughputMBps},
    {"messageRowsPerSecond", &Timing::messageRowsPerSecond},
};

// Builds the dotted path used in error messages: "backup" and "udid" give "backup.udid", while an
// empty parent gives the name alone.
std::string memberPath(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// ---- Writing

std::string encodeDate(Date date, const std::string& path) {
    // parseDate accepts exactly four year digits, so a year such as 10000 must fail here rather
    // than be stored in a form that decode would refuse.
    if (!isWithinFourDigitYears(date)) {
        throw ImportReportEncodingError("the import report's " + path + " is outside the years 0000 to 9999");
    }
    return formatISO8601(date);
}

json encodeNumber(double value, const std::string& path) {
    // The library would write NaN and infinities as null; a report must fail instead.
    if (!std::isfinite(value)) {
        throw ImportReportEncodingError("the import report's " + path + " is not a finite number");
    }
    return value;
}

// Adds no key for an empty optional. Assigning null instead would break the rule that stored
// reports leave such members out.
template <typename Value>
void putOptional(json& object, const char* name, const std::optional<Value>& value) {
    if (value) {
        object[name] = *value;
    }
}

// Here path names the enclosing object, and the member's own name is appended for the error
// message. encodeDate takes the complete path instead.
void putOptionalDate(json& object, const char* name, const std::optional<Date>& value, const std::string& path) {
    if (value) {
        object[name] = encodeDate(*value, memberPath(path, name));
    }
}

// The array length is deduced from the table, so a new row is picked up without touching this
// loop.
template <typename Record, std::size_t count>
void putIntegers(json& object, const Record& record, const Member<Record, std::int64_t> (&members)[count]) {
    for (const auto& member : members) {
        object[member.name] = record.*member.field;
    }
}

json encodeBackup(const ImportReport::Backup& backup) {
    json object = json::object();
    object["udid"] = backup.udid;
    putOptional(object, "deviceName", backup.deviceName);
    putOptional(object, "productType", backup.productType);
    putOptional(object, "iosVersion", backup.iosVersion);
    // The literal "backup" only feeds the error text, so a bad date is reported as
    // "backup.backupDate". It must match the key that json() stores this object under.
    putOptionalDate(object, "backupDate", backup.backupDate, "backup");
    object["encrypted"] = backup.encrypted;
    putOptional(object, "manifestVersion", backup.manifestVersion);
    object["walPresent"] = backup.walPresent;
    return object;
}

json encodeCounts(const Counts& counts) {
    json object = json::object();
    putIntegers(object, counts, kCountIntegers);
    for (const auto& member : kCountOptionalIntegers) {
        putOptional(object, member.name, counts.*member.field);
    }
    // An absent section writes no key, so a report decoded without it is written again without it,
    // not with zeros.
    if (counts.recentlyDeleted) {
        json section = json::object();
        putIntegers(section, *counts.recentlyDeleted, kRecentlyDeletedIntegers);
        object["recentlyDeleted"] = std::move(section);
    }
    if (counts.companions) {
        json section = json::object();
        putIntegers(section, *counts.companions, kCompanionIntegers);
        object["companions"] = std::move(section);
    }
    return object;
}

json encodeTiming(const Timing& timing) {
    json object = json::object();
    // Each value passes through encodeNumber, so a rate that became NaN stops the whole report and
    // is named, for example, "timing.messageRowsPerSecond".
    for (const auto& member : kTimingNumbers) {
        object[member.name] = encodeNumber(timing.*member.field, memberPath("timing", member.name));
    }
    return object;
}

json encodeProblem(const ImportReport::Problem& problem) {
    json object = json::object();
    object["stage"] = problem.stage;
    object["severity"] = problem.severity;
    putOptional(object, "sourceTable", problem.sourceTable);
    putOptional(object, "sourceRowid", problem.sourceRowid);
    putOptional(object, "guid", problem.guid);
    object["reason"] = problem.reason;
    return object;
}

// Row ids are optional and leave no key when empty, whereas the other three members are written
// even when false or 0, because decodeLivePass requires them.
json encodeLivePass(const ImportReport::LivePass& live) {
    json object = json::object();
    putOptional(object, "fromRowID", live.fromRowID);
    putOptional(object, "toRowID", live.toRowID);
    object["fullRescan"] = live.fullRescan;
    object["snapshotAttempts"] = live.snapshotAttempts;
    object["attachmentsRechecked"] = live.attachmentsRechecked;
    return object;
}

// ---- Reading

std::optional<Date> parseDate(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    // Checking for exactly 20 characters first keeps each fixed offset used below inside the text.
    if (text.size() != kShape.size()) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < kShape.size(); ++index) {
        const bool wantsDigit = kShape[index] == 'd';
        const bool isDigit = text[index] >= '0' && text[index] <= '9';
        // A "d" in the shape asks for a digit, and any other shape character must match itself. A
        // lower-case "t", a "+00:00" offset or a fraction of a second is therefore refused.
        if (wantsDigit ? !isDigit : text[index] != kShape[index]) {
            return std::nullopt;
        }
    }
    // Relies on the shape check above: the characters are known to be digits, and at most four are
    // read, so the int cannot overflow.
    const auto number = [&](std::size_t offset, std::size_t length) {
        int value = 0;
        for (std::size_t index = offset; index < offset + length; ++index) {
            value = value * 10 + (text[index] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    // For "2025-03-01T10:15:30Z" the offsets 0, 5 and 8 give 2025, 3 and 1, and the offsets 11, 14
    // and 17 below give 10, 15 and 30.
    const year_month_day calendar{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                                  day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // The shape lets through impossible values, so they are caught here: ok() refuses 2025-02-30,
    // and the limits refuse hour 24 and a leap second written as 60.
    if (!calendar.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return Date(sys_days(calendar) + hours(hour) + minutes(minute) + seconds(second));
}

// Reads typed members from one JSON object and remembers where that object sits in the report, so
// that a missing or mistyped member throws ImportReportDecodingError with its full path. It keeps
// a reference to the object, so the parsed document must outlive the reader.
class ObjectReader {
public:
    // The message is built from path_ because the parameter has already been moved from by the
    // time the body runs.
    ObjectReader(const json& value, std::string path) : object_(value), path_(std::move(path)) {
        if (!value.is_object()) {
            fail(path_.empty() ? "the import report is not a JSON object"
                               : "the import report's " + path_ + " is not an object");
        }
    }

    // Nothing when the member is missing or null.
    const json* find(std::string_view name) const {
        // Treating null like a missing key makes a null fail in a required member and read as
        // empty in an optional one.
        const auto found = object_.find(name);
        if (found == object_.end() || found->is_null()) {
            return nullptr;
        }
        // Points into the document rather than at a copy, so it stays valid only while the
        // document lives unchanged.
        return &*found;
    }

    const json& require(std::string_view name) const {
        const json* value = find(name);
        if (!value) {
            fail("the import report has no " + memberPath(path_, name));
        }
        return *value;
    }

    std::int64_t integer(std::string_view name) const { return asInteger(require(name), name); }
    // Only absence or null gives an empty result. A value that is present with the wrong type
    // still throws, as in the other optional readers.
    std::optional<std::int64_t> optionalInteger(std::string_view name) const {
        const json* value = find(name);
        return value ? std::optional(asInteger(*value, name)) : std::nullopt;
    }

    double number(std::string_view name) const {
        const json& value = require(name);
        // Whole numbers pass too: a stored 5 reads as 5.0, since is_number covers integers and
        // floating-point values.
        if (!value.is_number()) {
            wrongType(name, "a number");
        }
        return value.get<double>();
    }

    bool boolean(std::string_view name) const {
        const json& value = require(name);
        if (!value.is_boolean()) {
            wrongType(name, "true or false");
        }
        return value.get<bool>();
    }

    std::string text(std::string_view name) const { return asText(require(name), name); }
    std::optional<std::string> optionalText(std::string_view name) const {
        const json* value = find(name);
        return value ? std::optional(asText(*value, name)) : std::nullopt;
    }

    Date date(std::string_view name) const { return asDate(require(name), name); }
    std::optional<Date> optionalDate(std::string_view name) const {
        const json* value = find(name);
        return value ? std::optional(asDate(*value, name)) : std::nullopt;
    }

    // Passes the longer path on, so reading "udid" through object("backup") reports "backup.udid".
    // The nested constructor throws if the member is not an object.
    ObjectReader object(std::string_view name) const { return ObjectReader(require(name), memberPath(path_, name)); }

    const std::string& path() const { return path_; }

    // Each row of the table is required. Adding a row to an integer table therefore makes stored
    // reports that lack the key fail to decode.
    template <typename Record, std::size_t count>
    void readIntegers(Record& record, const Member<Record, std::int64_t> (&members)[count]) const {
        for (const auto& member : members) {
            record.*member.field = integer(member.name);
        }
    }

    // Static so that decode can raise the same exception for checks that no reader method covers.
    // Because it never returns, value-returning functions may end in a call to it.
    [[noreturn]] static void fail(const std::string& sentence) { throw ImportReportDecodingError(sentence); }

    std::int64_t asInteger(const json& value, std::string_view name) const {
        // is_number_integer is also true for unsigned values, so they are excluded here and get
        // the range check below. The parser stores non-negative whole numbers as unsigned, which
        // leaves the negative ones for this branch.
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            return value.get<std::int64_t>();
        }
        // 9223372036854775807 is accepted and 9223372036854775808 is refused, where a plain
        // conversion would have wrapped it to a negative number. A value written as 1.0 is
        // floating-point and fails both tests.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
        wrongType(name, "a 64-bit integer");
    }

private:
    [[noreturn]] void wrongType(std::string_view name, std::string_view expected) const {
        fail("the import report's " + memberPath(path_, name) + " is not " + std::string(expected));
    }

    std::string asText(const json& value, std::string_view name) const {
        if (!value.is_string()) {
            wrongType(name, "a string");
        }
        return value.get<std::string>();
    }

    Date asDate(const json& value, std::string_view name) const {
        // A value that is not a string takes the same path as a badly formed one, so both end in
        // one message. get_ref avoids copying the string just to parse it.
        const std::optional<Date> date = value.is_string() ? parseDate(value.get_ref<const std::string&>()) : std::nullopt;
        if (!date) {
            wrongType(name, "an ISO-8601 date in UTC with whole seconds");
        }
        return *date;
    }

    // A reference, not a copy: never build a reader on a temporary JSON value.
    const json& object_;
    std::string path_;
};

ImportReport::Backup decodeBackup(const ObjectReader& reader) {
    ImportReport::Backup backup;
    backup.udid = reader.text("udid");
    backup.deviceName = reader.optionalText("deviceName");
    backup.productType = reader.optionalText("productType");
    backup.iosVersion = reader.optionalText("iosVersion");
    backup.backupDate = reader.optionalDate("backupDate");
    backup.encrypted = reader.boolean("encrypted");
    backup.manifestVersion = reader.optionalText("manifestVersion");
    backup.walPresent = reader.boolean("walPresent");
    return backup;
}

Counts decodeCounts(const ObjectReader& reader) {
    Counts counts;
    reader.readIntegers(counts, kCountIntegers);
    for (const auto& member : kCountOptionalIntegers) {
        counts.*member.field = reader.optionalInteger(member.name);
    }
    // A new Counts starts with this section present and zeroed. Without the reset, a stored report
    // that lacks the section would decode as if it had counted zeros.
    counts.recentlyDeleted.reset();
    if (reader.find("recentlyDeleted")) {
        // Filled as a local first and stored only once all its keys have been read.
        RecentlyDeletedCounts section;
        reader.object("recentlyDeleted").readIntegers(section, kRecentlyDeletedIntegers);
        counts.recentlyDeleted = section;
    }
    // Cleared for the same reason as the section above, so that absent stays distinct from all
    // zeros.
    counts.companions.reset();
    if (reader.find("companions")) {
        CompanionCounts section;
        reader.object("companions").readIntegers(section, kCompanionIntegers);
        counts.companions = section;
    }
    return counts;
}

Timing decodeTiming(const ObjectReader& reader) {
    Timing timing;
    // Walks the table that encodeTiming writes from, so both rates are read back as stored and not
    // computed again from the counts.
    for (const auto& member : kTimingNumbers) {
        timing.*member.field = reader.number(member.name);
    }
    return timing;
}

// The severity and stage words are taken as they stand; only their being strings is checked. An
// unfamiliar severity sorts last in grouped().
ImportReport::Problem decodeProblem(const ObjectReader& reader) {
    ImportReport::Problem problem;
    problem.stage = reader.text("stage");
    problem.severity = reader.text("severity");
    problem.sourceTable = reader.optionalText("sourceTable");
    problem.sourceRowid = reader.optionalInteger("sourceRowid");
    problem.guid = reader.optionalText("guid");
    problem.reason = reader.text("reason");
    return problem;
}

ImportReport::LivePass decodeLivePass(const ObjectReader& reader) {
    ImportReport::LivePass live;
    live.fromRowID = reader.optionalInteger("fromRowID");
    live.toRowID = reader.optionalInteger("toRowID");
    live.fullRescan = reader.boolean("fullRescan");
    live.snapshotAttempts = reader.integer("snapshotAttempts");
    live.attachmentsRechecked = reader.integer("attachmentsRechecked");
    return live;
}

// Gives the sort rank of a severity, lowest first. "info" and any unfamiliar word share rank 2, so
// only group size and first appearance order them.
int severityWeight(const std::string& severity) {
    if (severity == "error") return 0;
    if (severity == "warning") return 1;
    return 2;
}

}  // namespace

std::string_view toText(ImportReport::Status status) {
    switch (status) {
        case ImportReport::Status::running: return "running";
        case ImportReport::Status::completed: return "completed";
        case ImportReport::Status::failed: return "failed";
        case ImportReport::Status::cancelled: return "cancelled";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "running";
}

// Compares against toText so that the words are spelled in one place. The match is exact, so
// "Running" gives nothing. A new status must join this list as well as the switch above, or its
// stored reports could not be decoded.
std::optional<ImportReport::Status> importStatusFromText(std::string_view word) {
    for (const auto status : {ImportReport::Status::running, ImportReport::Status::completed,
                              ImportReport::Status::failed, ImportReport::Status::cancelled}) {
        if (toText(status) == word) {
            return status;
        }
    }
    return std::nullopt;
}

ImportReport::ImportReport(std::int64_t runID, Date startedAt, Status status, std::string appVersion,
                           std::int64_t copyConcurrency, Backup backup)
    : runID(runID),
      startedAt(startedAt),
      status(status),
      appVersion(std::move(appVersion)),
      copyConcurrency(copyConcurrency),
      backup(std::move(backup)) {}

void ImportReport::recordProblem(Problem problem) {
    // The severity is read before the problem is moved away below. Counting comes before the limit
    // test, so 1200 errors recorded on a new report give a count of 1200 and a list of 1000.
    ++problemCounts[problem.severity];
    if (problems.size() < problemLimit) {
        problems.push_back(std::move(problem));
    }
}

std::string ImportReport::json() const {
    // The library type is spelled out in full because inside this class the bare name json means
    // this member function.
    nlohmann::json object = nlohmann::json::object();
    object["runID"] = runID;
    object["startedAt"] = encodeDate(startedAt, "startedAt");
    // The empty path makes an error name "finishedAt" alone, as a member of the top level.
    putOptionalDate(object, "finishedAt", finishedAt, "");
    object["status"] = std::string(toText(status));
    putOptional(object, "failureReason", failureReason);
    object["appVersion"] = appVersion;
    object["copyConcurrency"] = copyConcurrency;
    object["backup"] = encodeBackup(backup);
    object["counts"] = encodeCounts(counts);
    object["timing"] = encodeTiming(timing);
    // Starting from an explicit object makes a run without problems write {}. A default value
    // would be written as null, which decode treats as missing.
    nlohmann::json severities = nlohmann::json::object();
    for (const auto& [severity, count] : problemCounts) {
        severities[severity] = count;
    }
    object["problemCounts"] = std::move(severities);
    // An explicit array for the same reason: an empty list must come out as [], since decode
    // requires an array.
    nlohmann::json listed = nlohmann::json::array();
    for (const Problem& problem : problems) {
        listed.push_back(encodeProblem(problem));
    }
    object["problems"] = std::move(listed);
    putOptional(object, "source", source);
    if (live) {
        object["live"] = encodeLivePass(*live);
    }
    // Keys come out sorted because nlohmann's objects are ordered maps.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses the text, then copies each value into a new report. The document lives until the function
// returns, which the readers need, and the report keeps no reference into it.
ImportReport ImportReport::decode(std::string_view text) {
    nlohmann::json document;
    try {
        // Empty text and extra text after the JSON value also fail here.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        // parse_error, and out_of_range for a number too large for any type.
        throw ImportReportDecodingError("the import report is not valid JSON");
    }
    const ObjectReader reader(document, "");
    // Status is read ahead of the rest because the constructor needs it already converted.
    const std::string statusWord = reader.text("status");
    const std::optional<Status> status = importStatusFromText(statusWord);
    if (!status) {
        // fail never returns, so the status can be dereferenced below without another test.
        ObjectReader::fail("the import report's status \"" + statusWord +
                           "\" is not running, completed, failed or cancelled");
    }
    // C++ leaves the order of these argument evaluations open, so when several of these members
    // are bad, which one the exception names may vary.
    ImportReport report(reader.integer("runID"), reader.date("startedAt"), *status, reader.text("appVersion"),
                        reader.integer("copyConcurrency"), decodeBackup(reader.object("backup")));
    report.finishedAt = reader.optionalDate("finishedAt");
    report.failureReason = reader.optionalText("failureReason");
    report.counts = decodeCounts(reader.object("counts"));
    report.timing = decodeTiming(reader.object("timing"));

    // This reader checks that the member is an object and supplies the path, so a bad count is
    // reported as, for example, "problemCounts.error".
    const ObjectReader severities = reader.object("problemCounts");
    // The keys are whatever severity words were stored, so the loop visits the object's own items
    // instead of a table. A null count is refused here, since it is not an integer.
    for (const auto& [severity, count] : reader.require("problemCounts").items()) {
        report.problemCounts[severity] = severities.asInteger(count, severity);
    }
    const nlohmann::json& listed = reader.require("problems");
    if (!listed.is_array()) {
        ObjectReader::fail("the import report's problems is not an array");
    }
    // The index goes into the path, so a fault in the fourth entry reads "problems[3].reason". The
    // limit of recordProblem is not applied, and a longer stored list is kept whole.
    for (std::size_t index = 0; index < listed.size(); ++index) {
        report.problems.push_back(decodeProblem(ObjectReader(listed[index], "problems[" + std::to_string(index) + "]")));
    }
    report.source = reader.optionalText("source");
    // The test comes first because object() throws for a missing member. A "live" value that is
    // present but is not an object still fails.
    if (reader.find("live")) {
        report.live = decodeLivePass(reader.object("live"));
    }
    return report;
}

std::vector<ImportReport::ProblemGroup> ImportReport::ProblemGroup::grouped(const std::vector<Problem>& problems) {
    std::vector<ProblemGroup> groups;
    // Holds positions rather than pointers, because growing the vector may move the groups.
    std::unordered_map<std::string, std::size_t> positionByKey;
    for (const Problem& problem : problems) {
        const std::string key = problem.severity + "|" + problem.stage + "|" + problem.reason;
        // groups.size() is the place a new group is about to take. For a known key try_emplace
        // changes nothing and hands back the stored position.
        const auto [found, isNew] = positionByKey.try_emplace(key, groups.size());
        if (isNew) {
            groups.push_back(ProblemGroup{problem.stage, problem.severity, problem.reason, {}});
        }
        // Runs for new and known groups alike, so the first problem also lands in the group just
        // created with an empty list.
        groups[found->second].problems.push_back(problem);
    }
    // Groups are in first-appearance order already, so a stable sort keeps that as the last tie-break.
    std::stable_sort(groups.begin(), groups.end(), [](const ProblemGroup& left, const ProblemGroup& right) {
        // Severity outranks size: one group of 5 warnings and two error groups of 1 and 3 come out
        // as 3 errors, 1 error, 5 warnings.
        const int leftWeight = severityWeight(left.severity);
        const int rightWeight = severityWeight(right.severity);
        if (leftWeight != rightWeight) {
            return leftWeight < rightWeight;
        }
        // The comparison must stay strict. With >= two groups of equal size would each claim to
        // come first, which breaks the ordering that std::stable_sort requires.
        return left.count() > right.count();
    });
    return groups;
}

}  // namespace cobaltmere::archive
