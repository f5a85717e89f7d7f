/*
 * Converts dates to JSON seconds and back, and writes a store's file so that an older copy does
 * not replace a newer one. SerialFileWriter::write creates the parent folder, passes the encoded
 * content to the atomic writer, and returns a standard exception's text instead of letting it out.
 */
#include "MCP/StoreFile.h"

#include "Archive/AtomicFile.h"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <system_error>

namespace cobaltmere::mcp::storefile {

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kEarliestSeconds = -62135596800.0;
constexpr double kLatestSeconds = 253402300799.0;

}  // namespace

JSONValue encodeDate(Date date) {
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
    // 2'000'000 microseconds are written as the integer 2, and 1'500'000 as 1.5.
    if (microseconds % 1'000'000 == 0) return JSONValue(microseconds / 1'000'000);
    return JSONValue(static_cast<double>(microseconds) / 1e6);
}

std::optional<Date> decodeDate(const JSONValue& value) {
    double seconds = 0;
    if (const auto integer = value.kind() == JSONValue::Kind::integer ? value.intValue() : std::nullopt) {
        seconds = static_cast<double>(*integer);
    } else if (const auto floating = value.doubleValue()) {
        seconds = *floating;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(seconds) || seconds < kEarliestSeconds || seconds > kLatestSeconds) return std::nullopt;
    // Outside the clock's own range (about 1678 to 2262 with nanoseconds), a date cannot be held.
    const double microseconds = std::round(seconds * 1e6);
    constexpr double kClockLimit = 9.2e18 / 1000.0;
    // The year 3000 passes the check above but is 3.25e16 microseconds; a thousand times that
    // overflows a clock of nanoseconds.
    if (std::fabs(microseconds) > kClockLimit) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::microseconds(static_cast<std::int64_t>(microseconds))));
}

void createFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    // Parents come first. The recursion ends at an existing folder, an empty path or the root,
    // which is its own parent.
    if (folder.has_parent_path() && folder.parent_path() != folder) createFolders(folder.parent_path());
    // EEXIST is accepted because another thread or process may have created the folder meanwhile;
    // the check below rejects a plain file in its place.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "cannot create the folder " + folder.string());
    }
    if (!std::filesystem::is_directory(folder, error)) {
        throw std::system_error(ENOTDIR, std::generic_category(), "cannot create the folder " + folder.string());
    }
}

std::optional<std::string> SerialFileWriter::write(std::uint64_t version, const std::function<std::string()>& encode) {
    if (!file_) return std::nullopt;
    std::lock_guard lock(mutex_);
    // A later change has been written (or tried) already; this older copy must not replace it.
    if (attempted_ && version <= lastAttempted_) return std::nullopt;
    // Recorded before the write, so after a failure only a higher version is tried. The separate
    // flag lets version 0 be the first.
    attempted_ = true;
    lastAttempted_ = version;
    try {
        createFolders(file_->parent_path());
        archive::writeFileAtomically(*file_, encode(), 0600);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace cobaltmere::mcp::storefile
