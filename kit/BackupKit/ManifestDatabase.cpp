#include "BackupKit/ManifestDatabase.h"

#include "BackupKit/BackupKitError.h"
#include "SQLiteKit/Connection.h"

#include <algorithm>
#include <exception>

namespace cobaltmere::backupkit {

namespace {

using sqlitekit::Connection;
using sqlitekit::OpenOptions;
using sqlitekit::Row;

constexpr const char* kRequiredColumns[] = {"fileID", "domain", "relativePath", "flags", "file"};

constexpr std::string_view kFileCountSQL = "SELECT count(*) FROM Files";
constexpr std::string_view kLookupSQL =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ? AND relativePath = ?";
constexpr std::string_view kEntriesSQL =
    "SELECT fileID, domain, relativePath, flags, file FROM Files\n"
    "WHERE domain = ? AND substr(relativePath, 1, ?) = ? ORDER BY relativePath";
constexpr std::string_view kCountSQL =
    "SELECT count(*) FROM Files WHERE domain = ? AND substr(relativePath, 1, ?) = ?";
constexpr std::string_view kCountWithFlagsSQL =
    "SELECT count(*) FROM Files WHERE domain = ? AND substr(relativePath, 1, ?) = ? AND flags = ?";

// The same listing with the prefix also as a range of paths, so the path index finds the rows
// instead of every row of the domain being read (once per attachment folder, on a large phone).
// The domain is compared as "+domain" so the planner, which has no statistics for a staged
// manifest, does not prefer the domain index; the substr test keeps the results exactly as above.
constexpr std::string_view kEntriesInRangeSQL =
    "SELECT fileID, domain, relativePath, flags, file FROM Files\n"
    "WHERE +domain = ? AND relativePath >= ? AND relativePath < ? AND substr(relativePath, 1, ?) = ?\n"
    "ORDER BY relativePath";

// The least text greater than every text that starts with the prefix, byte by byte as SQLite's
// binary collation compares; none for an empty prefix (or one of only 0xFF bytes).
std::optional<std::string> prefixSuccessor(std::string_view prefix) {
    std::string successor(prefix);
    while (!successor.empty() && static_cast<unsigned char>(successor.back()) == 0xFF) successor.pop_back();
    if (successor.empty()) return std::nullopt;
    successor.back() = static_cast<char>(static_cast<unsigned char>(successor.back()) + 1);
    return successor;
}

// SQLite's substr counts characters of a text value in code points, so the prefix is measured
// in the same unit: every byte that does not continue a UTF-8 sequence starts one.
std::int64_t codePointCount(std::string_view text) {
    std::int64_t count = 0;
    for (const char byte : text) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::unique_ptr<Connection> openChecked(const std::filesystem::path& path) {
    try {
        auto connection = std::make_unique<Connection>(path.string(), OpenOptions::immutableReader());
        const std::vector<std::string> columns = connection->columnNames("Files");
        std::string missing;
        for (const char* required : kRequiredColumns) {
            if (std::find(columns.begin(), columns.end(), required) != columns.end()) continue;
            missing += missing.empty() ? "[" : ", ";
            missing += std::string("\"") + required + "\"";
        }
        if (!missing.empty()) throw BackupKitError::manifestDatabase("the Files table lacks " + missing + "]");
        return connection;
    } catch (const BackupKitError&) {
        throw;
    } catch (const std::exception& error) {
        throw BackupKitError::manifestDatabase(std::string("cannot be read (") + error.what() + ")");
    }
}

ManifestEntry entryFrom(const Row& row) {
    const std::optional<std::string> hex = row.string("fileID");
    std::optional<BackupFileID> fileID = hex ? BackupFileID::fromHex(*hex) : std::nullopt;
    if (!fileID) throw BackupKitError::manifestDatabase("a Files row has a malformed fileID");
    std::optional<std::string> domain = row.string("domain");
    std::optional<std::string> relativePath = row.string("relativePath");
    if (!domain || !relativePath) throw BackupKitError::manifestDatabase("a Files row has no domain or path");
    return ManifestEntry{std::move(*fileID), std::move(*domain), std::move(*relativePath),
                         row.int64("flags").value_or(0), row.data("file")};
}

std::vector<ManifestEntry> entriesFrom(const std::vector<Row>& rows) {
    std::vector<ManifestEntry> entries;
    entries.reserve(rows.size());
    for (const Row& row : rows) entries.push_back(entryFrom(row));
    return entries;
}

// Database failures of a query carry the database's own description; ours pass unchanged.
template <class Body>
auto querying(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const BackupKitError&) {
        throw;
    } catch (const std::exception& error) {
        throw BackupKitError::manifestDatabase(error.what());
    }
}

}  // namespace

ManifestEntry::Kind ManifestEntry::Kind::of(std::int64_t flags) {
    switch (flags) {
    case 1:
        return Kind{Case::file, 0};
    case 2:
        return Kind{Case::directory, 0};
    case 4:
        return Kind{Case::symlink, 0};
    default:
        return Kind{Case::other, flags};
    }
}

bool ManifestEntry::fileIDMatchesPath() const { return BackupFileID(domain, relativePath) == fileID; }

std::optional<MBFileRecord> ManifestEntry::record() const {
    if (!recordData) return std::nullopt;
    return MBFileRecord(std::span<const std::uint8_t>(*recordData));
}

Manifest::Manifest(const std::filesystem::path& stagedDatabase)
    : url_(stagedDatabase), connection_(openChecked(stagedDatabase)) {}

Manifest::~Manifest() = default;

std::int64_t Manifest::fileCount() const {
    return querying([&] { return connection_->scalarInt(kFileCountSQL).value_or(0); });
}

std::optional<ManifestEntry> Manifest::lookup(std::string_view domain, std::string_view relativePath) const {
    std::vector<ManifestEntry> entries =
        querying([&] { return entriesFrom(connection_->prepare(kLookupSQL).bind(domain, relativePath).all()); });
    if (entries.empty()) return std::nullopt;
    for (ManifestEntry& entry : entries) {
        if (entry.fileIDMatchesPath()) return std::move(entry);
    }
    return std::move(entries.front());
}

ManifestEntry Manifest::database(std::string_view domain, std::string_view relativePath) const {
    std::optional<ManifestEntry> entry = lookup(domain, relativePath);
    if (!entry) throw BackupKitError::fileNotInManifest(std::string(domain));
    if (entry->flags != 1) throw BackupKitError::notARegularFile(entry->flags);
    if (!entry->fileIDMatchesPath()) {
        throw BackupKitError::fileIDMismatch(BackupFileID(domain, relativePath).hex(), entry->fileID.hex());
    }
    return std::move(*entry);
}

std::vector<ManifestEntry> Manifest::entries(std::string_view domain, std::string_view relativePathPrefix) const {
    return querying([&] {
        const std::int64_t length = codePointCount(relativePathPrefix);
        if (const std::optional<std::string> successor = prefixSuccessor(relativePathPrefix)) {
            return entriesFrom(connection_->prepare(kEntriesInRangeSQL)
                                   .bind(domain, relativePathPrefix, *successor, length, relativePathPrefix)
                                   .all());
        }
        return entriesFrom(connection_->prepare(kEntriesSQL).bind(domain, length, relativePathPrefix).all());
    });
}

std::int64_t Manifest::count(std::string_view domain, std::string_view relativePathPrefix,
                             std::optional<std::int64_t> flags) const {
    return querying([&] {
        const std::int64_t length = codePointCount(relativePathPrefix);
        const std::optional<std::int64_t> counted =
            flags ? connection_->scalarInt(kCountWithFlagsSQL, domain, length, relativePathPrefix, *flags)
                  : connection_->scalarInt(kCountSQL, domain, length, relativePathPrefix);
        return counted.value_or(0);
    });
}

}  // namespace cobaltmere::backupkit
