#pragma once
// What a whole import of a generated backup stores, as one digest: the archive's canonical dump
// and every term the search index holds for each message version. Two imports of the same
// backup that store the same rows give the same digest whatever order they wrote them in, so
// a digest recorded once pins what the importer stores while its inner workings change.

#include "Archive/Archive.h"
#include "Archive/CanonicalDump.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/SecureBytes.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/SHA256Hex.h"
#include "TestSupport/TempDirectory.h"

#include <algorithm>
#include <map>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::importer::testing {

// The search index is contentless, so its terms are read back through a vocabulary table, which
// gives them in term order: one line per message version of its columns, offsets and terms,
// named by the message's guid and the version's seq, the lines sorted.
inline std::string searchIndexLines(sqlitekit::Connection& connection) {
    connection.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_terms USING fts5vocab(main, message_fts, instance)");
    std::map<std::int64_t, std::string> termsOfVersion;
    auto terms = connection.prepare("SELECT doc, col || ':' || offset || ':' || term AS entry FROM temp.fts_terms");
    while (const auto row = terms.step()) termsOfVersion[row->int64("doc").value_or(0)] += row->string("entry").value_or("") + ' ';
    std::vector<std::string> lines;
    auto versions = connection.prepare("SELECT v.id AS id, m.guid || ' ' || v.seq AS name FROM message_version v\n"
                                       "JOIN message m ON m.id = v.message_id");
    while (const auto row = versions.step()) {
        const auto found = termsOfVersion.find(row->int64("id").value_or(0));
        lines.push_back(row->string("name").value_or("") + " | " + (found == termsOfVersion.end() ? "" : found->second));
    }
    std::sort(lines.begin(), lines.end());
    std::string text = "## search index\n";
    for (const std::string& line : lines) text += line + '\n';
    return text;
}

// The digests of what the archive holds after a first import of the generated backup, and after
// a second import of the same backup. Throws std::runtime_error when an import does not complete.
struct GeneratedImportDigests {
    std::string afterFirst;
    std::string afterSecond;
};

inline GeneratedImportDigests digestsOfGeneratedImports(const testsupport::GeneratedBackupPlan& plan) {
    testsupport::TempDirectory scratch("cobaltmere-import-digest");
    testsupport::GeneratedBackup::write(plan, scratch.path() / "backup", scratch.path() / "work");
    const auto backup = backupkit::BackupDescriptor::read(scratch.path() / "backup");
    const auto archive =
        archive::Archive::open(scratch.path() / "Archive", archive::Archive::Mode::readWrite, "0.0.0-test");
    GeneratedImportDigests digests;
    for (std::string* digest : {&digests.afterFirst, &digests.afterSecond}) {
        ImportEngine engine(*archive, ImportOptions());
        const auto report = engine.run(backup, backupkit::SecureBytes::utf8(*plan.password));
        if (report.status != archive::ImportReport::Status::completed) {
            throw std::runtime_error("the import did not complete: " + report.failureReason.value_or(""));
        }
        *digest = testsupport::sha256Hex(archive::CanonicalDump::make(archive->connection) + searchIndexLines(archive->connection));
    }
    return digests;
}

}  // namespace cobaltmere::importer::testing
