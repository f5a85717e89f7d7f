// One table of what makes a conversation safe to delete from the phone. Every row builds the
// same small archive, changes one thing, and is judged three ways: the ranking's verdict on the
// conversation (which applies the safety rule to every chat of it), its blockers, and the
// deletion gate on every message of the conversation, stored files re-read included. Only the
// untouched archive, and the one whose only change is an attachment the phone hides, may pass;
// a stored file whose bytes changed is the one fault only the gate can see.

#include "Archive/FileBlobIO.h"
#include "Cleanup/Cleanup.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/CleanupReader.h"
#include "CleanupTesting.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {
namespace {

using testsupport::AttachmentFixture;
using testsupport::ChatFixture;
using testsupport::CompanionFixture;
using testsupport::FixtureArchive;
using testsupport::ImportRunFixture;
using testsupport::MessageFixture;

// Its length, 45 bytes, is also the size the photo declares, so the stored file and the
// declaration agree until a row changes one of them.
const std::string photoContent = "the bytes of a photo sent in the conversation";

// Holds what has to be settled before the archive is built, because the Scene constructor reads it
// once.
struct SceneOptions {
    ImportRunFixture run;
    // Applies to both messages. When false they are archived but not recorded as seen on the phone
    // by the import.
    bool sighted = true;
};

// A completed backup import of one phone that saw a one-to-one chat of two messages, one of
// them with a photo stored, linked and verified.
struct Scene {
    // The IDs below are handed out by this archive and have no meaning in another one.
    FixtureArchive fixture;
    std::int64_t run = 0;
    std::int64_t handle = 0;
    std::int64_t chat = 0;
    std::int64_t textMessage = 0;
    std::int64_t photoMessage = 0;
    std::int64_t photo = 0;
    std::string photoDigest;
    // The chats judged together as one conversation. The verdict lookup and everyMessage both read
    // this set, so a row that adds a chat has to insert its ID here.
    std::set<std::int64_t> conversation;

    // The order follows the references: the run comes first, then the handle, the chat, the
    // messages and the photo, since each is created with IDs of those before it.
    explicit Scene(const SceneOptions& options) {
        run = fixture.addImportRun(options.run);
        handle = fixture.addHandle({.address = "+15551234567", .firstImportID = run});
        chat = fixture.addChat({.guid = "iMessage;-;+15551234567", .chatIdentifier = "+15551234567",
                                .handleIDs = {handle}, .firstImportID = run});
        conversation = {chat};
        textMessage = fixture.addMessage(
            {.guid = "m-text", .chatID = chat, .text = u"hello", .sighted = options.sighted, .importID = run});
        photoMessage = fixture.addMessage(
            {.guid = "m-photo", .chatID = chat, .sourceRowID = 2, .sighted = options.sighted, .importID = run});
        // The digest is kept because two rows need it to find the file on disk and to name it in
        // the expected refusal.
        photoDigest = fixture.storeBlob(photoContent, run);
        // Attaches to photoMessage, so that message must exist by now.
        photo = addAttachment("a-photo", static_cast<std::int64_t>(photoContent.size()));
        fixture.linkBlob(photo, photoDigest, run);
        // A stored and linked file does not count as verified by itself; the state is a separate
        // record.
        fixture.addAttachmentState(photo, "verified", run);
    }

    // Creates the bare attachment of the photo message. Content and state are left to the caller,
    // which lets a row omit either of them.
    std::int64_t addAttachment(const std::string& guid, std::int64_t totalBytes, bool hidden = false) {
        return fixture.addAttachment(
            {.guid = guid, .messageID = photoMessage, .totalBytes = totalBytes, .hidden = hidden, .importID = run});
    }

    // A second photo of the photo message, recorded with `state` (none when absent).
    std::int64_t addSecondPhoto(const std::optional<std::string>& state, bool hidden = false) {
        // No file is stored for it, so its 2000 bytes are a mere declaration and the state decides
        // which blocker appears.
        const std::int64_t id = addAttachment("a-second", 2000, hidden);
        // Writing no record differs from writing a bad one: the gate then reports nullopt in place
        // of a state word.
        if (state) fixture.addAttachmentState(id, *state, run);
        return id;
    }

    // A second attachment stored, linked and verified, whose content is `content`.
    std::int64_t addStoredAttachment(const std::string& content, std::int64_t declaredBytes) {
        // The declared size is independent of the content. One row stores the 9 bytes of "cut
        // short" and declares 5000, which must be rejected although the state says verified.
        const std::int64_t id = addAttachment("a-stored", declaredBytes);
        fixture.linkBlob(id, fixture.storeBlob(content, run), run);
        fixture.addAttachmentState(id, "verified", run);
        return id;
    }

    // The column name is joined into the statement because a placeholder can stand for a value but
    // not for a name. Pass it a fixed column name. An extra of 1 makes the source claim one item
    // more than the import stored.
    void setSourceCounts(const char* column, std::int64_t extra) {
        fixture.connection().run(std::string("UPDATE import_run SET ") + column + " = " + column + " + ? WHERE id = ?",
                                 extra, run);
    }

    // Reads the messages when it is called, so those a row added are included. Attachments are not
    // requested by themselves; the gate is expected to judge them through their messages.
    DeletionRequest everyMessage() {
        DeletionRequest request;
        for (const auto& row : fixture.connection().query(
                 "SELECT guid FROM message WHERE chat_id IN (" + CleanupReader::idList(conversation) + ") ORDER BY id")) {
            request.messages.emplace_back(*row.string("guid"));
        }
        return request;
    }
};

// One fault and what must come of it. The test applies before, builds the Scene, applies change,
// sets the source counts and then applies afterCounts; an empty function is skipped. A row that
// names neither a blocker nor a refusal expects approval.
struct Row {
    // Also becomes part of the test name once everything but letters and digits is dropped, so
    // names have to stay distinct after that.
    const char* name;
    std::function<void(SceneOptions&)> before = {};
    std::function<void(Scene&)> change = {};
    // Applied after the run's source counts have been set to what it stored.
    std::function<void(Scene&)> afterCounts = {};
    BackupFreshness freshness = BackupFreshness::current();
    // The blocker the verdict must carry; none for a conversation the ranking calls safe.
    std::optional<CleanupBlocker> blocker = std::nullopt;
    // The first reason the gate must give; none when it approves.
    std::optional<GateRefusalReason> refusal = std::nullopt;
    // The gate must name the stored file of the scene's photo as missing, or as damaged.
    bool photoFileMissing = false;
    // These are flags and not a GateRefusalReason because the reason contains the digest, which is
    // known only after the Scene has stored the photo.
    bool photoFileDamaged = false;
};

// Lets GoogleTest show a row by its name in messages. It finds this overload through the namespace
// of Row, so the two must stay together.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The probe, the blocker and the refusal share this value, since blockers and reasons are compared
// with their date included.
const Date newerDate = testing::at(1'700'003'000.0);

std::vector<Row> rows() {
    // These GUIDs must equal the ones Scene gives to its photo message and to the attachment from
    // addSecondPhoto, or the expected reasons would match nothing.
    const MessageGUID photoMessage("m-photo");
    const AttachmentGUID second("a-second");
    return {
        {.name = "sighted archived verified current latest completed"},
        {.name = "an attachment the phone hides is ignored",
         .change = [](Scene& s) { s.addSecondPhoto("missing", true); }},
        {.name = "a newer backup",
         .freshness = BackupFreshness::newerBackup(newerDate),
         .blocker = CleanupBlocker::newerBackup(newerDate),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::newerBackup(newerDate))},
        {.name = "freshness unknown",
         .freshness = BackupFreshness::unknown("Finder is making a new backup of this iPhone"),
         .blocker = CleanupBlocker::freshnessUnknown("Finder is making a new backup of this iPhone"),
         .refusal = GateRefusalReason::archiveNotCurrent(
             CleanupBlocker::freshnessUnknown("Finder is making a new backup of this iPhone"))},
        {.name = "the newest run is running",
         .change = [](Scene& s) { s.fixture.addImportRun({.status = "running"}); },
         .blocker = CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::running),
         .refusal = GateRefusalReason::archiveNotCurrent(
             CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::running))},
        {.name = "the newest run failed",
         .change = [](Scene& s) { s.fixture.addImportRun({.status = "failed"}); },
         .blocker = CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::failed),
         .refusal = GateRefusalReason::archiveNotCurrent(
             CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::failed))},
        {.name = "the newest run was cancelled",
         .change = [](Scene& s) { s.fixture.addImportRun({.status = "cancelled"}); },
         .blocker = CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::cancelled),
         .refusal = GateRefusalReason::archiveNotCurrent(
             CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::cancelled))},
        {.name = "no completed run",
         .before = [](SceneOptions& o) { o.run.status = "failed"; },
         .blocker = CleanupBlocker::noCompletedImport(),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::noCompletedImport())},
        {.name = "only captures of this computer",
         .before = [](SceneOptions& o) { o.run.source = "mac_messages"; },
         .blocker = CleanupBlocker::noCompletedImport(),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::noCompletedImport())},
        {.name = "a status word not among the four",
         .change = [](Scene& s) { testing::addRunWithStatus(s.fixture, "paused"); },
         .blocker = CleanupBlocker::latestImportUnreadable(),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::latestImportUnreadable())},
        {.name = "fewer sightings than the source counted",
         .afterCounts = [](Scene& s) { s.setSourceCounts("source_message_count", 1); },
         .blocker = CleanupBlocker::importIncomplete(),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::importIncomplete())},
        {.name = "fewer attachments than the source counted",
         .afterCounts = [](Scene& s) { s.setSourceCounts("source_attachment_count", 1); },
         .blocker = CleanupBlocker::importIncomplete(),
         .refusal = GateRefusalReason::archiveNotCurrent(CleanupBlocker::importIncomplete())},
        {.name = "a message without body",
         .change = [](Scene& s) {
             // Uses source row 3, since the photo message has row 2. The verdict counts such
             // messages, while the gate names the message and its state.
             s.fixture.addMessage({.guid = "m-nobody", .chatID = s.chat, .sourceRowID = 3, .bodyState = "no_body",
                                   .importID = s.run});
         },
         .blocker = CleanupBlocker::noBodyMessages(1),
         .refusal = GateRefusalReason::messageNotArchived(MessageGUID("m-nobody"), "no_body")},
        {.name = "a message without any version",
         .change = [](Scene& s) {
             // Without a version there is no body state either, so the gate reports nullopt where
             // the row above has "no_body".
             s.fixture.addMessage(
                 {.guid = "m-noversion", .chatID = s.chat, .sourceRowID = 3, .withVersion = false, .importID = s.run});
         },
         .blocker = CleanupBlocker::unarchivedMessages(1),
         .refusal = GateRefusalReason::messageNotArchived(MessageGUID("m-noversion"), std::nullopt)},
        {.name = "an attachment missing",
         .change = [](Scene& s) { s.addSecondPhoto("missing"); },
         .blocker = CleanupBlocker::missingAttachments(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, second, "missing")},
        {.name = "an attachment copy_failed",
         .change = [](Scene& s) { s.addSecondPhoto("copy_failed"); },
         .blocker = CleanupBlocker::unverifiedAttachments(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, second, "copy_failed")},
        {.name = "an attachment without state",
         .change = [](Scene& s) { s.addSecondPhoto(std::nullopt); },
         .blocker = CleanupBlocker::unverifiedAttachments(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, second, std::nullopt)},
        {.name = "stored smaller than declared",
         .change = [](Scene& s) { s.addStoredAttachment("cut short", 5000); },
         .blocker = CleanupBlocker::unverifiedAttachments(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, AttachmentGUID("a-stored"),
                                                                    "verified")},
        {.name = "a Live Photo without its motion file",
         .change = [](Scene& s) {
             // The content is exactly 25 bytes long, the size declared, so the still itself is in
             // order and the companion is the sole fault.
             const std::int64_t still = s.addStoredAttachment("the still of a Live Photo", 25);
             // The refusal names the still with its own state, "verified", although the fault lies
             // with its motion file.
             s.fixture.addCompanion({.attachmentID = still, .state = "missing", .importID = s.run});
         },
         .blocker = CleanupBlocker::motionNotArchived(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, AttachmentGUID("a-stored"),
                                                                    "verified")},
        {.name = "a companion verified without a blob",
         .change = [](Scene& s) {
             // The companion claims to be verified and has a digest, but no file was stored under
             // it. The state word alone must not be enough.
             const std::int64_t still = s.addStoredAttachment("the still of a Live Photo", 25);
             s.fixture.addCompanion({.attachmentID = still, .state = "verified",
                                     .sha256 = testsupport::fixtureDigest('c'), .importID = s.run});
         },
         .blocker = CleanupBlocker::motionNotArchived(1),
         .refusal = GateRefusalReason::messageAttachmentNotVerified(photoMessage, AttachmentGUID("a-stored"),
                                                                    "verified")},
        {.name = "nothing sighted",
         .before = [](SceneOptions& o) { o.sighted = false; },
         .blocker = CleanupBlocker::nothingOnPhone(),
         .refusal = GateRefusalReason::messageNotOnPhone(MessageGUID("m-text"))},
        {.name = "a two-chat conversation with one unsafe chat",
         .change = [](Scene& s) {
             // Shares the handle of the first chat, so both belong to one correspondent on two
             // services.
             const std::int64_t sms = s.fixture.addChat({.guid = "SMS;-;+15551234567",
                                                         .chatIdentifier = "+15551234567", .service = "SMS",
                                                         .handleIDs = {s.handle}, .firstImportID = s.run});
             // Without this the verdict and the request would cover just the first chat, which has
             // no fault, and the row would not test what it is named for.
             s.conversation.insert(sms);
             s.fixture.addMessage({.guid = "m-sms", .chatID = sms, .service = "SMS", .sourceRowID = 3,
                                   .bodyState = "no_body", .importID = s.run});
         },
         .blocker = CleanupBlocker::noBodyMessages(1),
         .refusal = GateRefusalReason::messageNotArchived(MessageGUID("m-sms"), "no_body")},
        {.name = "a blob file deleted on disk",
         .change = [](Scene& s) {
             // The records in the database stay untouched, so they still describe the photo as
             // stored, linked and verified.
             std::filesystem::remove(s.fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(s.photoDigest)));
         },
         // The ranking sees the file is gone; the gate, re-reading every file, refuses too.
         .blocker = CleanupBlocker::storedFilesMissing(1),
         .photoFileMissing = true},
        {.name = "a blob file changed on disk",
         .change = [](Scene& s) {
             const auto file = s.fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(s.photoDigest));
             // Adds write permission first. If the file could not be opened, the stream would fail
             // without an exception and the photo would keep its bytes, leaving the row without
             // its fault.
             std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
             // The temporary stream closes at the end of the statement, so the new bytes are on
             // disk before the gate reads them. They number 22 instead of 45, and the ranking is
             // still expected to raise no blocker.
             std::ofstream(file, std::ios::trunc) << "not the photo any more";
         },
         // Only reading the file shows it: the ranking does not, the gate at the moment of acting does.
         .photoFileDamaged = true},
    };
}

// Each row runs as a test of its own with a fresh archive, so no fault carries over to the next.
class SafetyTable : public ::testing::TestWithParam<Row> {};

TEST_P(SafetyTable, OnlyTheWhollyArchivedConversationIsSafe) {
    const Row& row = GetParam();
    SceneOptions options;
    if (row.before) row.before(options);
    Scene scene(options);
    if (row.change) row.change(scene);
    // Has to follow change, so that messages and attachments a row added are counted; a mismatch
    // would bring in the blocker for an incomplete import. It names the scene's own run, even
    // where change added a newer one.
    scene.fixture.accountForSource(scene.run);
    if (row.afterCounts) row.afterCounts(scene);
    std::optional<GateRefusalReason> expectedRefusal = row.refusal;
    // These two reasons are completed here, now that the digest is known.
    if (row.photoFileMissing) expectedRefusal = GateRefusalReason::storedFileMissing(scene.photoDigest);
    if (row.photoFileDamaged) expectedRefusal = GateRefusalReason::storedFileDamaged(scene.photoDigest);

    // Made after the last change to the archive. The ranking and the gate use the same reader and
    // probe, so a difference between them comes from their rules and not from their input.
    CleanupReader reader(scene.fixture.archive());
    const StaticFreshnessProbe probe(row.freshness);
    const CleanupRanking ranking = CleanupRanker(reader, probe).rank();
    const ConversationVerdict verdict = ranking.conversation(scene.conversation);
    // Holds the answer of each entry against the rule applied to the entry's own facts, so that
    // ranking and rule cannot drift apart.
    for (const std::int64_t chatID : verdict.chatIDs) {
        const ConversationCleanup* entry = ranking.entry(chatID);
        // Ends the test if a chat of the verdict has no entry, since the next line dereferences
        // it.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->isSafe(), SafetyRules::isSafe(entry->facts));
    }

    std::optional<GateRefusal> refusal;
    archive::FileBlobIO io;
    try {
        Cleanup::gate(scene.everyMessage(), reader, probe, testing::at(1'700'005'000.0), scene.fixture.archive(), io);
    } catch (const GateRefusal& caught) {
        // Keeps a copy, because the caught exception ends with this block and its reasons are
        // compared further down.
        refusal = caught;
    }

    if (row.blocker) {
        EXPECT_FALSE(verdict.isSafe);
        EXPECT_NE(verdict.status.kind, CleanupStatus::Kind::safe);
        // The blocker may stand anywhere in the list, and others may accompany it: a fault can
        // have more than one consequence.
        EXPECT_NE(std::find(verdict.blockers.begin(), verdict.blockers.end(), *row.blocker), verdict.blockers.end())
            << "expected the blocker: " << row.blocker->message();
    } else {
        EXPECT_TRUE(verdict.isSafe);
        EXPECT_EQ(verdict.status.label(), "Safe to delete");
        // Without an expected blocker the list must be empty, which is stricter than the search
        // above.
        EXPECT_TRUE(verdict.blockers.empty());
    }
    if (expectedRefusal) {
        ASSERT_TRUE(refusal.has_value()) << "the gate approved";
        // Finds the reason at any place in the list. With nothing sighted, for example, the row
        // names m-text although m-photo was not sighted either.
        EXPECT_NE(std::find(refusal->reasons().begin(), refusal->reasons().end(), *expectedRefusal),
                  refusal->reasons().end())
            << refusal->what();
    } else {
        // The text is evaluated only when the expectation fails, and then refusal holds a value,
        // so the dereference is valid.
        EXPECT_FALSE(refusal.has_value()) << refusal->what();
    }
    // Safe to delete means the ranking says so and the gate agrees at the moment of acting.
    const bool safe = verdict.isSafe && !refusal;
    // For the changed photo file the verdict is favourable and the gate refuses, so safe is false;
    // the expected refusal makes the right side false too. A row with no expectation gives true on
    // both sides.
    EXPECT_EQ(safe, !row.blocker && !expectedRefusal);
}

INSTANTIATE_TEST_SUITE_P(Rows, SafetyTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // GoogleTest does not accept spaces or hyphens in the name of a
                             // parameterised test, so "a message without body" becomes
                             // "amessagewithoutbody".
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 // The cast is needed because std::isalnum has undefined behaviour
                                 // for negative values other than EOF, and char may be signed.
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace cobaltmere::cleanup
