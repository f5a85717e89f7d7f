/*
 * Exercises verifyPresence, which takes message ids and reports whether the archive still holds
 * those messages and the files behind their attachments. Each test builds an archive through the
 * fixture, some then damage it, and the report's lists and counters are compared. Ids and blobs
 * are counted once however often they are named, and a blob is reread and hashed rather than
 * judged by its presence or size.
 */
#include "Archive/PresenceCheck.h"

#include "Archive/Archive.h"
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
namespace fs = std::filesystem;


// The parsed digest is dereferenced directly, so hex has to be a valid SHA-256 text, such as one
// returned by storeBlob().
fs::path storedFile(FixtureArchive& fixture, const std::string& hex) {
    return fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(hex));
}

PresenceReport check(FixtureArchive& fixture, const std::vector<std::int64_t>& ids) {
    FileBlobIO io;
    return verifyPresence(fixture.archive(), ids, io);
}

TEST(PresenceCheck, NoMessagesIsIntact) {
    FixtureArchive fixture;
    const auto report = check(fixture, {});
    EXPECT_EQ(report, PresenceReport());
    EXPECT_TRUE(report.isIntact());
    EXPECT_EQ(report.problemCount(), 0);
}

TEST(PresenceCheck, CountsEachMessageOnceAndNamesAbsentAndVersionlessOnes) {
    FixtureArchive fixture;
    const auto whole = fixture.addMessage({.guid = "whole", .text = u"hello"});
    const auto versionless = fixture.addMessage({.guid = "versionless", .withVersion = false, .indexed = false});
    // Larger than either id in the archive, so it cannot match a stored message.
    const std::int64_t absent = whole + versionless + 100;

    // Five ids but three distinct ones, so messagesChecked is 3. The message without a version is
    // listed separately and not counted as present, which leaves 1 present and 2 problems.
    const auto report = check(fixture, {absent, versionless, whole, whole, whole});
    EXPECT_EQ(report.messagesChecked, 3);
    EXPECT_EQ(report.messagesPresent, 1);
    EXPECT_EQ(report.absentMessages, std::vector<std::int64_t>{absent});
    EXPECT_EQ(report.messagesWithoutVersion, std::vector<std::int64_t>{versionless});
    EXPECT_FALSE(report.isIntact());
    EXPECT_EQ(report.problemCount(), 2);
}

// A state of verified says the content was once stored, so a missing blob link is then a problem.
// The attachment only ever recorded as missing is not reported.
TEST(PresenceCheck, AttachmentVerifiedOnceMustStillBeLinked) {
    FixtureArchive fixture;
    const auto message = fixture.addMessage({.guid = "m"});
    const auto unlinked = fixture.addAttachment({.guid = "a1", .messageID = message});
    fixture.addAttachmentState(unlinked, "verified");
    const auto neverVerified = fixture.addAttachment({.guid = "a2", .messageID = message});
    fixture.addAttachmentState(neverVerified, "missing");

    const auto report = check(fixture, {message});
    EXPECT_EQ(report.attachmentsWithoutBlob, std::vector<std::int64_t>{unlinked});
    EXPECT_FALSE(report.isIntact());
}

TEST(PresenceCheck, SharedContentIsRehashedOnce) {
    FixtureArchive fixture;
    const std::string image = fixture.storeBlob("one image, two messages");
    std::vector<std::int64_t> messages;
    for (const char* guid : {"first", "second"}) {
        const auto message = fixture.addMessage({.guid = guid});
        const auto attachment = fixture.addAttachment({.guid = std::string(guid) + "-a", .messageID = message});
        fixture.linkBlob(attachment, image);
        fixture.addAttachmentState(attachment, "verified");
        messages.push_back(message);
    }
    const auto report = check(fixture, messages);
    EXPECT_EQ(report.blobsChecked, 1);
    EXPECT_EQ(report.blobsOK, 1);
    // The content is 23 bytes long; hashing it once per message would give 46.
    EXPECT_EQ(report.bytesChecked, 23);
    EXPECT_TRUE(report.isIntact());
}

TEST(PresenceCheck, FindsMissingAndChangedFilesIncludingCompanions) {
    FixtureArchive fixture;
    const auto message = fixture.addMessage({.guid = "live photo"});
    const auto attachment = fixture.addAttachment({.guid = "still", .messageID = message});
    const std::string still = fixture.storeBlob("the still image");
    const std::string motion = fixture.storeBlob("the motion part");
    fixture.linkBlob(attachment, still);
    fixture.addAttachmentState(attachment, "verified");
    // Inserted with SQL directly: the companion refers to the motion blob by its hash, in its own
    // table, and not through linkBlob(). A check that followed only attachment links would never
    // look at this file.
    fixture.connection().run(
        "INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, declared_bytes) "
        "VALUES (?, ?, 'IMG_0001.MOV', 'live_photo_motion', 'verified', ?, 15)",
        attachment, fixture.defaultImportID(), motion);

    // A first pass over the undamaged files shows that the problems found below come from the two
    // changes that follow.
    EXPECT_TRUE(check(fixture, {message}).isIntact());

    fs::remove(storedFile(fixture, motion));
    // One letter changes case and the length stays 15, so comparing sizes would find nothing; only
    // the hash differs.
    testsupport::writeFile(storedFile(fixture, still), "the stilL image");
    const auto report = check(fixture, {message});
    EXPECT_EQ(report.blobsChecked, 2);
    EXPECT_EQ(report.blobsOK, 0);
    // Only the changed still image was read, 15 bytes; the removed file adds none.
    EXPECT_EQ(report.bytesChecked, 15);
    EXPECT_EQ(report.blobMismatches, std::vector<std::string>{still});
    EXPECT_EQ(report.blobsMissing, std::vector<std::string>{motion});
    EXPECT_EQ(report.problemCount(), 2);
    EXPECT_FALSE(report.isIntact());
}

TEST(PresenceCheck, WorksOnAReadOnlyArchive) {
    FixtureArchive fixture;
    const auto message = fixture.addMessage({.guid = "m"});
    // The writable archive is closed before the same one is opened read-only, so the check runs
    // without a writer.
    fixture.close();
    auto readOnly = fixture.openReadOnly();
    FileBlobIO io;
    const std::vector<std::int64_t> ids{message};
    EXPECT_TRUE(verifyPresence(*readOnly, ids, io).isIntact());
}

}  // namespace
}  // namespace cobaltmere::archive
