#pragma once
// How the reader benchmarks make the archives they read. Each program generates its own rows
// (the shapes differ with what it measures), once per run, through the same steps: a fresh
// folder, one IMMEDIATE transaction for the rows, then any work that takes transactions of its
// own, ANALYZE so the planner sees the real sizes, and close. Header-only, so that the
// application's benchmarks can use it as well.

#include "Archive/Archive.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cobaltmere::bench {

// A stand-in SHA-256 for generated blob number `number`: 64 hexadecimal digits, one per number.
inline std::string numberedDigest(std::int64_t number) {
    char buffer[65];
    std::snprintf(buffer, sizeof buffer, "%064llx", static_cast<unsigned long long>(number));
    return buffer;
}

// The digits of generated person `person`'s phone number (no "+"), as handles store them
// normalized.
inline std::string numberedPhone(std::int64_t person) { return std::to_string(14155500000LL + person); }

// Import run 1: a completed, unencrypted iPhone backup import begun at 1.7e9 and never finished,
// with its source row.
inline void addFirstBackupImport(sqlitekit::Connection& db) {
    db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, "
           "app_version) VALUES (1.7e9, 'completed', '/b', 'u', 0, 'bench')");
    db.run("INSERT INTO import_source (import_id, source) VALUES (1, 'iphone_backup')");
}

// Handles 1 to `count`, each the phone number of the person of its number ("+" and
// numberedPhone), first seen by import 1, on the service `serviceOf(h)` gives; where `named(h)`
// holds, an address-book name "Person h" for that number from import 1.
template <typename ServiceOf, typename Named>
void addNumberedHandles(sqlitekit::Connection& db, int count, ServiceOf serviceOf, Named named) {
    auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) VALUES (?, ?, ?, 1)");
    auto contact = db.prepare("INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, "
                              "kind) VALUES (1, 1, ?, ?, 'phone')");
    for (int h = 1; h <= count; ++h) {
        const std::string number = numberedPhone(h);
        handle.bind("+" + number, std::string(serviceOf(h)), number).run();
        if (named(h)) contact.bind("Person " + std::to_string(h), number).run();
    }
}

// An archive generated for one benchmark program, in a temporary folder whose name begins with
// `folderPrefix`, removed with the object. The constructor creates the archive read-write, runs
// `addRows` inside one IMMEDIATE transaction, then `afterRows` (when given) outside it, runs
// ANALYZE and closes the archive: nothing of it is open once the constructor returns. Any
// failure propagates, and the folder goes with the half-built object.
class GeneratedArchive {
public:
    using Step = std::function<void(archive::Archive&)>;

    GeneratedArchive(std::string_view folderPrefix, const Step& addRows, const Step& afterRows = {})
        : folder_(folderPrefix) {
        auto archive = archive::Archive::open(folder_.path(), archive::Archive::Mode::readWrite, "bench");
        sqlitekit::Connection& db = archive->connection;
        db.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] { addRows(*archive); });
        if (afterRows) afterRows(*archive);
        db.execute("ANALYZE");
        archive->close();
    }
    GeneratedArchive(const GeneratedArchive&) = delete;
    GeneratedArchive& operator=(const GeneratedArchive&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    testsupport::TempDirectory folder_;
};

}  // namespace cobaltmere::bench
