/*
 * Checks messages in two passes. The first walks the distinct ids in ascending order, finds each
 * absent, without a version or present, and gathers the digests and recorded lengths of the
 * present ones' content into one map. The second takes that map in digest order and puts each
 * entry into exactly one of good, mismatched or missing. The map has to be complete before the
 * second pass, since the progress total is summed from it and shared content is to be examined
 * once.
 */
#include "Archive/PresenceCheck.h"
#include "Archive/PresenceCheckOptions.h"

#include "Archive/Archive.h"
#include "Archive/BlobStore.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace cobaltmere::archive {

using messagesource::SHA256Digest;

namespace {

constexpr const char* messageSQL =
    "SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1) AS present,\n"
    "       (SELECT count(*) FROM message_version WHERE message_id = ?1) AS versions";

// was_verified looks for any 'verified' state row, not the latest one, so a later state does not
// hide that the attachment was once verified.
constexpr const char* attachmentSQL =
    "SELECT a.id AS id,\n"
    "       EXISTS (SELECT 1 FROM attachment_state st WHERE st.attachment_id = a.id\n"
    "                 AND st.state = 'verified') AS was_verified,\n"
    "       EXISTS (SELECT 1 FROM attachment_blob_link l WHERE l.attachment_id = a.id) AS linked\n"
    "FROM attachment a WHERE a.message_id = ?";

// The two halves cover the attachments' own content and their companions' content; UNION drops a
// digest that both yield with the same length.
constexpr const char* contentSQL =
    "SELECT DISTINCT b.sha256 AS sha256, b.byte_count AS byte_count\n"
    "FROM attachment a\n"
    "JOIN attachment_blob_link l ON l.attachment_id = a.id\n"
    "JOIN attachment_blob b ON b.sha256 = l.sha256\n"
    "WHERE a.message_id = ?1\n"
    "UNION\n"
    "SELECT DISTINCT b.sha256, b.byte_count\n"
    "FROM attachment a\n"
    "JOIN attachment_companion x ON x.attachment_id = a.id\n"
    "JOIN attachment_blob b ON b.sha256 = x.sha256\n"
    "WHERE a.message_id = ?1";

bool isTrue(const sqlitekit::Row& row, std::string_view column) { return row.boolean(column).value_or(false); }

}  // namespace

// An empty id list gives a report of zeros, which counts as intact.
bool PresenceReport::isIntact() const {
    return messagesPresent == messagesChecked && problemCount() == 0 && blobsOK == blobsChecked;
}

int PresenceReport::problemCount() const {
    return static_cast<int>(absentMessages.size() + messagesWithoutVersion.size() + attachmentsWithoutBlob.size() +
                            blobMismatches.size() + blobsMissing.size());
}

PresenceReport verifyPresence(Archive& archive, std::span<const std::int64_t> messageIDs, BlobIO& io) {
    return verifyPresence(archive, messageIDs, io, PresenceCheckOptions{});
}

PresenceReport verifyPresence(Archive& archive, std::span<const std::int64_t> messageIDs, BlobIO& io,
                              const PresenceCheckOptions& options) {
    PresenceReport report;
    // Ordered by digest text, which is the order the lists come out in.
    std::map<std::string, std::int64_t> expectedLengths;

    std::vector<std::int64_t> ids(messageIDs.begin(), messageIDs.end());
    std::sort(ids.begin(), ids.end());
    // unique() drops only neighbours, so the sort must come first: 7, 3, 7 becomes 3, 7 and
    // messagesChecked is 2.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    report.messagesChecked = static_cast<int>(ids.size());

    auto messages = archive.connection.prepare(messageSQL);
    auto attachments = archive.connection.prepare(attachmentSQL);
    auto contents = archive.connection.prepare(contentSQL);
    for (const std::int64_t id : ids) {
        const auto message = messages.bind(id).step();
        messages.reset();
        if (!message || !isTrue(*message, "present")) {
            report.absentMessages.push_back(id);
            continue;
        }
        if (message->int64("versions").value_or(0) <= 0) {
            report.messagesWithoutVersion.push_back(id);
            continue;
        }
        ++report.messagesPresent;

        for (const auto& row : attachments.bind(id).all()) {
            const auto attachmentID = row.int64("id");
            // An attachment never verified may lack content without being a problem; only a link
            // that is gone after verification is listed.
            if (isTrue(row, "was_verified") && !isTrue(row, "linked") && attachmentID) {
                report.attachmentsWithoutBlob.push_back(*attachmentID);
            }
        }
        for (const auto& row : contents.bind(id).all()) {
            const auto sha256 = row.string("sha256");
            if (!sha256) continue;
            // Keyed by digest, so content shared by several messages is kept once. A missing
            // length becomes -1, which no file can match, so an existing file then ends as a
            // mismatch.
            expectedLengths[*sha256] = row.int64("byte_count").value_or(-1);
        }
    }

    std::int64_t total = 0;
    for (const auto& [text, expected] : expectedLengths) total += std::max<std::int64_t>(expected, 0);
    std::int64_t done = 0;
    // Clamps as the total does, so done ends equal to total: recorded lengths 100, -1 and 50
    // report 100, 100 and 150 of 150. Each path through the loop below has to call it once.
    const auto examined = [&](std::int64_t expected) {
        done += std::max<std::int64_t>(expected, 0);
        if (options.progress) options.progress(done, total);
    };

    const BlobStore store(archive.layout, io);
    for (const auto& [text, expected] : expectedLengths) {
        const auto digest = SHA256Digest::fromHex(text);
        if (!digest) {
            report.blobMismatches.push_back(text);
            examined(expected);
            continue;
        }
        const auto file = archive.layout.blob(*digest);
        struct stat info;
        // lstat() does not follow a symbolic link, so a link is seen as itself and fails the
        // regular-file test of sizeOnly.
        if (::lstat(file.c_str(), &info) != 0) {
            report.blobsMissing.push_back(text);
            examined(expected);
            continue;
        }
        bool whole = false;
        if (options.depth == PresenceCheckOptions::Depth::sizeOnly) {
            whole = S_ISREG(info.st_mode) && static_cast<std::int64_t>(info.st_size) == expected;
        } else {
            const auto found = store.rehash(file);
            report.bytesChecked += found.byteCount;
            whole = found.byteCount == expected && found.digest == *digest;
        }
        if (whole) {
            ++report.blobsOK;
        } else {
            report.blobMismatches.push_back(text);
        }
        examined(expected);
    }
    report.blobsChecked = static_cast<int>(expectedLengths.size());
    return report;
}

}  // namespace cobaltmere::archive
