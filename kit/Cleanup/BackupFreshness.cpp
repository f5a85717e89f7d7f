/*
 * Tells whether the backup folder an import was read from now holds a newer backup, by comparing
 * the date recorded with the run to the dates in the folder's property lists.
 * SourceFolderFreshnessProbe::freshness answers unknown, with a reason, when a date or the folder
 * is missing or a backup is under way. Files are read through dictionaryIn and
 * readSmallRegularFile, which turn failures into an empty result, so a missing file and an
 * unreadable one look the same to the caller. The remaining functions convert run statuses to and
 * from words and dates to and from seconds.
 */
#include "Cleanup/BackupFreshness.h"

#include "BackupKit/PropertyListFile.h"
#include "MessageSource/PropertyList/PropertyListValue.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cobaltmere::cleanup {

namespace {

using messagesource::PropertyListValue;
using Dictionary = PropertyListValue::Dictionary;

// Indexed by the numeric value of ImportRunSummary::Status in both directions, so the order must
// follow the enumerators and a new status needs its word here.
constexpr std::array<std::string_view, 4> statusWords = {"running", "completed", "failed", "cancelled"};

// Real property lists of a backup folder are kilobytes; a sparse file of gigabytes would
// otherwise be read whole into memory.
constexpr std::uint64_t largestPropertyList = 256u << 20;

// The bytes of a regular file of bounded size; nothing otherwise. A FIFO under the name is
// never waited on: opening does not block, and only regular files are read.
std::optional<std::vector<std::uint8_t>> readSmallRegularFile(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    // Checked on the open descriptor and not on the path, so the file tested is the very one that
    // is read. A negative size turns into a huge unsigned number and is refused as well.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > largestPropertyList) {
        ::close(descriptor);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0) {
            // A signal interrupted the call before it read anything, which is no failure of the
            // file.
            if (errno == EINTR) continue;
            ::close(descriptor);
            return std::nullopt;
        }
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
        // The size checked earlier was a snapshot. A file that grows during reading is stopped
        // here, at most one 64 KiB buffer past the limit.
        if (bytes.size() > largestPropertyList) {
            ::close(descriptor);
            return std::nullopt;
        }
    }
    ::close(descriptor);
    return bytes;
}

// The top-level dictionary of a property list file when it has at least one entry.
std::optional<Dictionary> dictionaryIn(const std::filesystem::path& file) {
    const auto bytes = readSmallRegularFile(file);
    if (!bytes) return std::nullopt;
    const auto parsed = backupkit::parsePropertyList(*bytes);
    const Dictionary* dictionary = parsed ? parsed->dictionaryValue() : nullptr;
    // An empty dictionary counts as no dictionary.
    if (dictionary == nullptr || dictionary->empty()) return std::nullopt;
    return *dictionary;
}

// A property-list date counts seconds from 2001; one no date of ours can hold is no date.
std::optional<Date> dateOf(const PropertyListValue& value) {
    const std::optional<double> seconds = value.dateValue();
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const double since1970 = *seconds + static_cast<double>(messagesource::AppleDate::referenceOffset);
    // dateFromSeconds multiplies by a million and stores a 64-bit integer, which ends near
    // 9.22e18. The bound of 9.0e12 seconds gives at most 9.0e18, so the conversion cannot
    // overflow.
    if (std::fabs(since1970) > 9.0e12) return std::nullopt;
    return dateFromSeconds(since1970);
}

std::optional<Date> dateIn(const Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(std::string(key));
    if (found == dictionary.end()) return std::nullopt;
    return dateOf(found->second);
}

// "/a/b//" becomes "/a/b", while a lone "/" stays as it is and an empty path stays empty.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// at() throws std::out_of_range for a status value that has no word.
std::string_view toText(ImportRunSummary::Status status) { return statusWords.at(static_cast<std::size_t>(status)); }

// The match is exact, including case. An unknown word gives nothing rather than a default status.
std::optional<ImportRunSummary::Status> importRunStatusFromText(std::string_view text) {
    for (std::size_t index = 0; index < statusWords.size(); ++index) {
        if (statusWords[index] == text) return static_cast<ImportRunSummary::Status>(index);
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const ImportRunSummary& run) {
    out << "run " << run.id << " " << toText(run.status) << " udid=" << run.backupUDID;
    if (run.backupDate) out << " date=" << secondsSince1970(*run.backupDate);
    return out;
}

// Rounds to the nearest microsecond, since most decimal fractions have no exact double and cutting
// off could lose one. The value must be finite and small enough for 64 bits after scaling; dateOf
// checks both before calling.
Date dateFromSeconds(double secondsSince1970) {
    return Date(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(secondsSince1970 * 1e6))));
}

// Near present-day dates a double resolves about a quarter of a microsecond, so whole microseconds
// survive the trip through seconds and back.
double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::ostream& operator<<(std::ostream& out, const BackupFreshness& freshness) {
    switch (freshness.kind()) {
    case BackupFreshness::Kind::current: return out << "current";
    case BackupFreshness::Kind::newerBackup:
        return out << "newerBackup(" << secondsSince1970(*freshness.newerBackupDate()) << ")";
    case BackupFreshness::Kind::unknown: return out << "unknown(" << freshness.reason() << ")";
    }
    return out;
}

std::optional<Date> SourceFolderFreshnessProbe::date(const std::filesystem::path& file, std::string_view key) {
    const auto dictionary = dictionaryIn(file);
    if (!dictionary) return std::nullopt;
    return dateIn(*dictionary, key);
}

BackupFreshness SourceFolderFreshnessProbe::freshness(const ImportRunSummary& run) const {
    // With no recorded date there is nothing to compare, so the answer comes before any file is
    // touched.
    if (!run.backupDate) return BackupFreshness::unknown("the import did not record the backup's date");

    const std::string folderText = withoutTrailingSlash(run.backupPath);
    const std::filesystem::path folder(folderText);
    struct stat status {};
    // stat follows symbolic links, so a link to a directory is accepted as the folder.
    if (folderText.empty() || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return BackupFreshness::unknown("the backup folder " + folderText + " is not reachable");
    }

    // Read once and kept, as it serves both the state check and the fallback date.
    const std::optional<Dictionary> statusDictionary = dictionaryIn(folder / "Status.plist");
    if (statusDictionary) {
        const auto state = statusDictionary->find("SnapshotState");
        if (state != statusDictionary->end()) {
            const std::string* word = state->second.stringValue();
            // Only a string other than "finished" stops the check. A missing file, a missing key
            // or a value of another type lets it go on to the dates.
            if (word != nullptr && *word != "finished") {
                return BackupFreshness::unknown("Finder is making a new backup of this iPhone");
            }
        }
    }

    std::optional<Date> latest = date(folder / "Info.plist", "Last Backup Date");
    // Status.plist is asked only when Info.plist yields no usable date, whether it is unreadable,
    // lacks the key or holds an out-of-range value.
    if (!latest && statusDictionary) latest = dateIn(*statusDictionary, "Date");
    if (!latest) return BackupFreshness::unknown("the backup folder's Info.plist and Status.plist could not be read");

    // The folder's date must be later by more than the tolerance. If that were 2 seconds and the
    // recorded date 1000, then 1002 would still be current and 1002.5 newer. An older date in the
    // folder also counts as current.
    if (secondsSince1970(*latest) > secondsSince1970(*run.backupDate) + tolerance.count()) {
        return BackupFreshness::newerBackup(*latest);
    }
    return BackupFreshness::current();
}

}  // namespace cobaltmere::cleanup
