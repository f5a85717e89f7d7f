/*
 * Audits an archive in three passes that fill one report: the files named by database rows are
 * re-hashed, the store folder is walked for files those rows do not account for, and SQLite checks
 * the database. The first pass gathers the digests that the second looks up, so it has to run
 * first. Damaged and missing files are collected without stopping the audit, while an exception
 * ends it and no report is returned. The JSON functions turn a report into an object and back.
 */
#include "Archive/ArchiveVerifier.h"

#include "Archive/Archive.h"
#include "Archive/BlobStore.h"
#include "MessageSource/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace cobaltmere::archive {

using messagesource::SHA256Digest;
namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symbolic link counts as an entry and goes on to be
// re-hashed instead of being listed as missing.
bool entryExistsAt(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Every regular file below `folder`, however deep. Folders that cannot be listed are
// skipped; symbolic links are neither followed nor reported.
void collectRegularFiles(const fs::path& folder, std::vector<fs::path>& files) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return;
        const fs::file_status status = entries->symlink_status(error);
        if (error) continue;
        if (fs::is_directory(status)) {
            collectRegularFiles(entries->path(), files);
        } else if (fs::is_regular_file(status)) {
            files.push_back(entries->path());
        }
    }
}

}  // namespace

bool ArchiveVerifier::Report::isClean() const {
    // An empty integrity list differs from {"ok"}, so a report whose database check never ran is
    // not clean.
    return mismatched.empty() && missing.empty() && integrity == std::vector<std::string>{"ok"};
}

ArchiveVerifier::Report ArchiveVerifier::verify(Archive& archive, BlobIO& io, const Progress& progress,
                                                const std::function<void()>& checking) {
    const auto started = std::chrono::steady_clock::now();
    Report report;
    std::set<std::string> known;
    const BlobStore store(archive.layout, io);

    // This order is what puts missing and mismatched in digest order; neither is sorted later.
    const auto rows = archive.connection.query("SELECT sha256, byte_count FROM attachment_blob ORDER BY sha256");
    const int total = static_cast<int>(rows.size());
    for (int i = 0; i < total; ++i) {
        const auto& row = rows[static_cast<std::size_t>(i)];
        const auto text = row.string("sha256");
        const auto digest = text ? SHA256Digest::fromHex(*text) : std::nullopt;
        // Skips the progress call too: with three rows and a bad second one, the calls are (1, 3)
        // and (3, 3).
        if (!digest) continue;
        known.insert(digest->hex());
        // No file has length -1, so a row with a null byte_count ends up mismatched even when its
        // digest is right.
        const std::int64_t expected = row.int64("byte_count").value_or(-1);
        ++report.blobsChecked;

        const fs::path file = archive.layout.blob(*digest);
        if (!entryExistsAt(file)) {
            report.missing.push_back(digest->hex());
        } else {
            const auto found = store.rehash(file);
            report.bytesChecked += found.byteCount;
            if (found.byteCount == expected && found.digest == *digest) {
                ++report.blobsOK;
            } else {
                report.mismatched.push_back(Mismatch{digest->hex(), found.digest.hex(), expected, found.byteCount});
            }
        }
        if (progress) progress(i + 1, total);
    }

    const fs::path storeFolder = archive.layout.blobStore();
    std::vector<fs::path> files;
    // A store folder that cannot be listed yields no files here, hence no orphans or foreign
    // files.
    collectRegularFiles(storeFolder, files);
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        const fs::path parent = file.parent_path();
        const auto digest = SHA256Digest::fromHex(name);
        // Judged by the whole path, not just the last two folder names: a digest file one
        // level too deep is as misplaced as one in the wrong shard.
        const bool wellPlaced = digest && digest->hex() == name && file == archive.layout.blob(*digest);
        if (wellPlaced) {
            if (!known.contains(name)) report.orphans.push_back(name);
        } else {
            // A file lying directly in attachments/sha256 is listed as "attachments/sha256/name";
            // for a deeper one only the last two folders are shown.
            report.foreign.push_back(parent.parent_path().filename().string() + "/" + parent.filename().string() + "/" +
                                     name);
        }
    }
    // Directory iteration has no fixed order; sorting makes two audits of the same files list them
    // alike.
    std::sort(report.orphans.begin(), report.orphans.end());
    std::sort(report.foreign.begin(), report.foreign.end());

    if (checking) {
        // Called directly first, so the caller hears of the start however short the check is, and
        // a throw here keeps it from starting.
        checking();
        report.integrity = archive.connection.integrityCheck(checking);
    } else {
        report.integrity = archive.connection.integrityCheck();
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

void to_json(nlohmann::json& json, const ArchiveVerifier::Mismatch& mismatch) {
    json = nlohmann::json{{"sha256", mismatch.sha256},
                          {"found", mismatch.found},
                          {"expectedBytes", mismatch.expectedBytes},
                          {"foundBytes", mismatch.foundBytes}};
}

void from_json(const nlohmann::json& json, ArchiveVerifier::Mismatch& mismatch) {
    json.at("sha256").get_to(mismatch.sha256);
    json.at("found").get_to(mismatch.found);
    // get_to would silently convert a fractional number, 2.7 to 2, so integers go through
    // integerOrThrow instead.
    mismatch.expectedBytes = messagesource::integerOrThrow<std::int64_t>(json.at("expectedBytes"));
    mismatch.foundBytes = messagesource::integerOrThrow<std::int64_t>(json.at("foundBytes"));
}

// The verdict of isClean() is not written; it is worked out again from the fields once they are
// read back.
void to_json(nlohmann::json& json, const ArchiveVerifier::Report& report) {
    json = nlohmann::json{{"blobsChecked", report.blobsChecked}, {"blobsOK", report.blobsOK},
                          {"bytesChecked", report.bytesChecked}, {"mismatched", report.mismatched},
                          {"missing", report.missing},           {"orphans", report.orphans},
                          {"foreign", report.foreign},           {"integrity", report.integrity},
                          {"seconds", report.seconds}};
}

// Fields are assigned one by one, so a missing key throws with the earlier ones already
// overwritten.
void from_json(const nlohmann::json& json, ArchiveVerifier::Report& report) {
    report.blobsChecked = messagesource::integerOrThrow<int>(json.at("blobsChecked"));
    report.blobsOK = messagesource::integerOrThrow<int>(json.at("blobsOK"));
    report.bytesChecked = messagesource::integerOrThrow<std::int64_t>(json.at("bytesChecked"));
    json.at("mismatched").get_to(report.mismatched);
    json.at("missing").get_to(report.missing);
    json.at("orphans").get_to(report.orphans);
    json.at("foreign").get_to(report.foreign);
    json.at("integrity").get_to(report.integrity);
    json.at("seconds").get_to(report.seconds);
}

}  // namespace cobaltmere::archive
