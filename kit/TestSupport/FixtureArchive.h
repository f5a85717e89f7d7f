#pragma once

#include "Archive/Archive.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::testsupport {

// Rows for a FixtureArchive. Every field has a plain default, so a test names only what it
// is about: fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"}).
// An import id of 0 means the fixture's default run (see FixtureArchive::defaultImportID).

struct ImportRunFixture {
    std::string source = "iphone_backup";  // or "mac_messages"
    std::string status = "completed";
    double startedAt = 1'700'000'000.0;
    std::optional<double> finishedAt = 1'700'000'060.0;
    std::string backupPath = "/backups/00008110-000A1B2C3D4E5F60";
    std::string backupUDID = "00008110-000A1B2C3D4E5F60";
    std::optional<std::string> deviceName = "Test iPhone";
    std::optional<std::string> iosVersion{};
    std::optional<double> backupDate = 1'699'999'000.0;
    bool backupEncrypted = false;
    std::string appVersion = "0.0.0-test";
    std::optional<std::int64_t> highRowID{};   // capture passes only
    std::optional<std::string> highGUID{};     // capture passes only
    std::optional<std::string> reportJSON{};
    std::optional<std::int64_t> sourceMessageCount{};
    std::optional<std::int64_t> sourceAttachmentCount{};
};

struct HandleFixture {
    std::string address{};
    std::string service = "iMessage";
    std::optional<std::string> country = "us";
    // The matching form; the address itself when absent.
    std::optional<std::string> normalized{};
    std::int64_t firstImportID = 0;
};

struct ChatFixture {
    std::string guid{};
    // The guid's own text when absent.
    std::optional<std::string> chatIdentifier{};
    std::string service = "iMessage";
    int style = 45;  // 43 for a group chat
    std::optional<std::string> displayName{};
    std::optional<std::string> groupID{};
    // Members, inserted into chat_handle in this order.
    std::vector<std::int64_t> handleIDs{};
    std::int64_t firstImportID = 0;
};

struct MessageFixture {
    std::string guid{};
    std::optional<std::int64_t> chatID{};
    std::optional<std::int64_t> senderHandleID{};
    bool isFromMe = false;
    std::string service = "iMessage";
    double date = 1'700'000'100.0;
    std::optional<double> dateDelivered{};
    std::optional<double> dateRead{};
    std::string kind = "text";
    // Reactions and stickers: the message they are placed on, its part, the code (2000-2006,
    // take-backs 3000-3006) and a custom emoji.
    std::optional<std::string> associatedGUID{};
    std::optional<std::int64_t> associatedPart{};
    std::int64_t associatedType = 0;
    std::optional<std::string> associatedEmoji{};
    std::optional<std::string> replyToGUID{};
    std::optional<std::string> replyToPart{};
    // Group events: item type (1 members, 2 rename, 3 leave…), action type, new title, other member.
    std::int64_t itemType = 0;
    std::int64_t groupActionType = 0;
    std::optional<std::string> groupTitle{};
    std::optional<std::int64_t> otherHandleID{};
    std::optional<std::string> balloonBundleID{};
    std::optional<std::string> expressiveSendStyleID{};
    bool isAudioMessage = false;
    std::int64_t error = 0;
    std::optional<double> dateEdited{};
    std::optional<double> dateRetracted{};
    std::int64_t sourceRowID = 1;
    // The first version's text and body state; no version at all when `withVersion` is false.
    std::optional<std::u16string> text = u"";
    std::string bodyState = "ok";
    std::optional<std::vector<std::uint8_t>> attributedBody{};
    std::optional<std::vector<std::uint8_t>> messageSummaryInfo{};
    bool withVersion = true;
    // Whether the run also records that it saw the message (a sighting row).
    bool sighted = true;
    // The full-text row of the first version, folded as the importer folds it.
    bool indexed = true;
    std::string sender{};
    std::string chatName{};
    std::int64_t importID = 0;
};

struct AttachmentFixture {
    std::string guid{};
    std::int64_t messageID = 0;
    std::optional<std::string> sourceFilename{};
    std::optional<std::string> transferName{};
    std::optional<std::string> uti{};
    std::optional<std::string> mimeType{};
    std::int64_t totalBytes = 0;
    bool isSticker = false;
    bool hidden = false;
    bool isOutgoing = false;
    std::optional<double> createdDate{};
    std::int64_t importID = 0;
};

// A further version of a message (see FixtureArchive::addVersion). Import id 0 is the default
// run unless a maintenance run is named, which then stands alone.
struct VersionFixture {
    std::optional<std::u16string> text = u"";
    std::string bodyState = "ok";
    std::optional<std::vector<std::uint8_t>> attributedBody{};
    std::optional<std::vector<std::uint8_t>> messageSummaryInfo{};
    std::int64_t importID = 0;
    std::optional<std::int64_t> maintenanceID{};
    bool indexed = true;
};

// One part of a message version's body: a text range or an attachment placeholder.
struct PartFixture {
    std::int64_t versionID = 0;
    std::int64_t partIndex = 0;
    std::string kind = "text";  // "text", "attachment"…
    std::optional<std::int64_t> textRangeLocation{};
    std::optional<std::int64_t> textRangeLength{};
    std::optional<std::string> attachmentGUID{};
};

struct LinkFixture {
    std::int64_t versionID = 0;
    std::int64_t ordinal = 0;
    std::string url{};
    std::optional<std::string> host{};
};

// A message the phone held in Recently Deleted when a run read it.
struct RecentlyDeletedFixture {
    std::int64_t messageID = 0;
    std::int64_t importID = 0;
    std::optional<std::int64_t> chatID{};
    std::optional<double> deleteDate{};
};

// A part the owner deleted from a message that stays.
struct RecentlyDeletedPartFixture {
    std::int64_t messageID = 0;
    std::int64_t partIndex = 0;
    std::optional<std::int64_t> chatID{};
    std::optional<double> deleteDate{};
    std::optional<std::string> text{};
    std::optional<std::string> attachmentGUID{};
    std::string bodyState = "ok";
    // Distinguishes parts of one index; derived from the text and guid when empty.
    std::string partHash{};
    std::int64_t firstImportID = 0;
};

// A file that travels with an attachment (the motion half of a Live Photo…).
struct CompanionFixture {
    std::int64_t attachmentID = 0;
    std::string name = "IMG_0001.MOV";
    std::string role = "live_photo_motion";  // "pvt", "other"
    std::string state = "verified";          // "missing", "zero_bytes", "hash_mismatch", "copy_failed"
    std::optional<std::string> sha256{};
    std::optional<std::int64_t> declaredBytes{};
    std::optional<std::string> detail{};
    std::int64_t importID = 0;
};

struct ProblemFixture {
    std::int64_t importID = 0;
    std::string stage = "messages";
    std::string severity = "warning";  // "info", "error"
    std::optional<std::string> sourceTable{};
    std::optional<std::int64_t> sourceRowID{};
    std::optional<std::string> guid{};
    std::string reason = "test problem";
};

struct MaintenanceRunFixture {
    std::string kind = "rebuild_bodies";
    double startedAt = 1'700'000'400.0;
    double finishedAt = 1'700'000'460.0;
    std::int64_t examinedCount = 0;
    std::int64_t appendedCount = 0;
    std::int64_t stillUndecodableCount = 0;
    std::string appVersion = "0.0.0-test";
};

// A contact card sent in a message: its bytes stored through the attachment store, the
// attachment row and, unless `verified` is false, a verified state.
struct ContactCardFixture {
    std::int64_t messageID = 0;
    std::string content{};
    std::optional<std::string> transferName = "card.vcf";
    std::optional<std::string> uti = "public.vcard";
    std::optional<std::string> mimeType = "text/vcard";
    // The stored file's coarse kind word.
    std::string blobKind = "contact";
    bool verified = true;
    std::int64_t importID = 0;
};

struct SuggestionFixture {
    std::string normalizedValue{};
    std::string displayName{};
    std::string source = "messages";
    std::string evidence = "{}";
    double confidence = 0.9;
    bool exactMatch = false;
    std::string runID = "run-1";
    double createdAt = 1'700'000'500.0;
};

// A fresh archive, created through Archive::open in its own temporary folder (removed with
// the fixture), with helpers that insert rows with the columns the archive's writers use.
// Every helper returns the new row's id and throws the connection's SQLiteError on failure.
// Not thread-safe; one test at a time.
class FixtureArchive {
public:
    FixtureArchive();
    FixtureArchive(const FixtureArchive&) = delete;
    FixtureArchive& operator=(const FixtureArchive&) = delete;

    const std::filesystem::path& root() const { return folder_.path(); }
    archive::Archive& archive() { return *archive_; }
    sqlitekit::Connection& connection() { return archive_->connection; }

    // A completed iPhone-backup run, created on first use; what an import id of 0 stands for.
    std::int64_t defaultImportID();

    // An import_run row and its import_source row, in one transaction as the importer does.
    std::int64_t addImportRun(const ImportRunFixture& run = {});
    std::int64_t addHandle(const HandleFixture& handle);
    std::int64_t addChat(const ChatFixture& chat);
    void addChatMember(std::int64_t chatID, std::int64_t handleID);
    // The message row, its first version (seq 0), a sighting and a full-text row, as asked.
    std::int64_t addMessage(const MessageFixture& message);
    // A further version of a message: seq one above its highest; indexed like the first.
    std::int64_t addVersion(std::int64_t messageID, const std::u16string& text, std::int64_t importID = 0,
                            const std::string& bodyState = "ok");
    std::int64_t addVersion(std::int64_t messageID, const VersionFixture& version);
    // The id of the message's version of highest seq; throws std::out_of_range when it has none.
    std::int64_t latestVersionID(std::int64_t messageID);
    std::int64_t addPart(const PartFixture& part);
    std::int64_t addLink(const LinkFixture& link);
    std::int64_t addRecentlyDeleted(const RecentlyDeletedFixture& deleted);
    std::int64_t addRecentlyDeletedPart(const RecentlyDeletedPartFixture& part);
    std::int64_t addAttachment(const AttachmentFixture& attachment);
    // A stored content by its lower-case hex digest.
    std::int64_t addBlob(const std::string& sha256, std::int64_t byteCount, const std::string& kind = "other",
                         std::int64_t importID = 0);
    // Places content through the attachment store and records its row, as an import does;
    // gives the content's hex digest. `kind` is the stored file's coarse kind word; run 0 is the
    // default run.
    std::string storeBlob(std::string_view content, const std::string& kind = "other", std::int64_t importID = 0);
    std::string storeBlob(std::string_view content, std::int64_t importID) {
        return storeBlob(content, "other", importID);
    }
    // A contact card attachment with its stored bytes (see ContactCardFixture); gives the
    // attachment's id. The same bytes twice share one stored file.
    std::int64_t addContactCard(const ContactCardFixture& card);
    std::int64_t linkBlob(std::int64_t attachmentID, const std::string& sha256, std::int64_t importID = 0);
    std::int64_t addAttachmentState(std::int64_t attachmentID, const std::string& state, std::int64_t importID = 0,
                                    const std::optional<std::string>& detail = std::nullopt);
    std::int64_t addContact(const std::string& normalizedValue, const std::optional<std::string>& displayName,
                            std::int64_t importID = 0, const std::string& kind = "phone");
    std::int64_t addContactOverride(const std::string& normalizedValue, const std::optional<std::string>& displayName,
                                    std::optional<std::int64_t> suggestionID = std::nullopt);
    std::int64_t addCompanion(const CompanionFixture& companion);
    // An alias guid under which a run found the attachment; matchedBy is "original_guid",
    // "part_index" or "transfer_name".
    std::int64_t addAlias(std::int64_t attachmentID, const std::string& guid, std::int64_t importID = 0,
                          const std::string& matchedBy = "original_guid");
    std::int64_t addProblem(const ProblemFixture& problem);
    std::int64_t addMaintenanceRun(const MaintenanceRunFixture& run = {});

    // Owner decisions, appended as the decision operations append them.
    std::int64_t addVisibility(const std::string& chatIdentifier, std::int64_t style, bool hidden,
                               double createdAt = 1'700'000'600.0);
    std::int64_t addSuggestion(const SuggestionFixture& suggestion);
    std::int64_t addSuggestionRejection(std::int64_t suggestionID, double createdAt = 1'700'000'700.0);
    std::int64_t addRejectionReset(std::int64_t lastRejectionID, double createdAt = 1'700'000'800.0);

    // Sets the run's source counts to the sightings and attachment states it holds, as a run
    // that read its whole backup leaves them; run 0 is the default run.
    void accountForSource(std::int64_t importID = 0);

    // Refills conversation_stats as the end of an import does; run 0 is the default run.
    void rebuildStats(std::int64_t latestImportID = 0);

    // Closes the fixture's own read-write archive (the folder stays until the fixture goes),
    // for tests that reopen it or reach the file with another client.
    void close();
    // Opens the same folder again, read-only, as the archive reader does.
    std::unique_ptr<archive::Archive> openReadOnly() const;

private:
    std::int64_t run(std::int64_t importID);
    // A version at `seq`, or one above the message's highest when absent.
    std::int64_t insertVersion(std::int64_t messageID, std::optional<std::int64_t> seq, const VersionFixture& version,
                               const std::string& sender, const std::string& chatName);

    TempDirectory folder_;
    std::unique_ptr<archive::Archive> archive_;
    std::optional<std::int64_t> defaultImportID_;
};

// A deterministic 64-character lower-case hex digest for test content: `seed` repeated.
std::string fixtureDigest(char seed);

}  // namespace cobaltmere::testsupport
