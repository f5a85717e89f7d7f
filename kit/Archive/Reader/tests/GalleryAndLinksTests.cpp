/*
 * Builds small archives in memory of known ids and checks what ArchiveReader returns for them as
 * attachment and link listings. Two fixture structs, Gallery and Links, insert their rows in their
 * constructors and keep the resulting ids as fields, so a test constructs one, adds any extra
 * rows, and then opens a reader on fixture.root(). The idsOf overloads reduce the reader's items
 * to ids in the returned order, which lets one comparison cover both membership and sorting.
 * Filter and sort rules are held in case tables, while separate tests look at the fields of single
 * items. Where a RecordingIntervalSink is passed, its event list shows which intervals the reader
 * recorded.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/RecordingIntervalSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// Keeps the reader's order and any duplicates, so comparing the result with a literal list fails
// on a wrong order as well as on a missing or extra item.
std::vector<std::int64_t> idsOf(const std::vector<GalleryItem>& items) {
    std::vector<std::int64_t> ids;
    for (const GalleryItem& item : items) ids.push_back(item.id());
    return ids;
}

// Three messages and their attachments:
//   fromAlice (chat one, date 100, sent by alice): photo10 "IMG 10.jpg" verified, stored 10 bytes
//       (declares 5); photo2 "IMG 2.jpg" missing, declares 20
//   fromMe (chat two, date 200, sent by the owner): video without a name, missing, declares 15;
//       a hidden attachment
//   unfiled (no chat, date 150, sent by alice): sticker "sticker.png" without a state, declares
//       15; document "doc.pdf" not on this Mac, declares 30
struct Gallery {
    // The tests declare the reader after this struct, so the fixture is destroyed after the reader
    // that was opened on its root.
    FixtureArchive fixture;
    std::int64_t alice = 0, one = 0, two = 0;
    std::int64_t fromAlice = 0, fromMe = 0, unfiled = 0;
    std::int64_t photo10 = 0, photo2 = 0, video = 0, hidden = 0, sticker = 0, document = 0;

    // The order of the inserts matters: the expected lists break ties by attachment id, so photo2
    // has to be added after photo10 and document after sticker. Reordering these calls would
    // change the expected results without any change in the reader.
    Gallery() {
        alice = fixture.addHandle({.address = "alice@example.com"});
        one = fixture.addChat({.guid = "one", .handleIDs = {alice}});
        two = fixture.addChat({.guid = "two", .handleIDs = {alice}});
        fromAlice = fixture.addMessage({.guid = "a", .chatID = one, .senderHandleID = alice, .date = 100});
        fromMe = fixture.addMessage({.guid = "b", .chatID = two, .isFromMe = true, .date = 200});
        unfiled = fixture.addMessage({.guid = "c", .senderHandleID = alice, .date = 150});
        // This run exists so that the document's "missing" state can be recorded under it, in
        // contrast to the states that are added without naming a run.
        const std::int64_t macRun = fixture.addImportRun({.source = "mac_messages"});

        const std::string stored = fixtureDigest('f');
        // The blob's 10 bytes differ from the 5 the attachment declares, so a byteCount of 10 can
        // come only from the stored size.
        fixture.addBlob(stored, 10, "image");
        photo10 = fixture.addAttachment(
            {.guid = "p10", .messageID = fromAlice, .transferName = "IMG 10.jpg", .uti = "public.jpeg", .totalBytes = 5});
        fixture.linkBlob(photo10, stored);
        fixture.addAttachmentState(photo10, "verified");
        photo2 = fixture.addAttachment(
            {.guid = "p2", .messageID = fromAlice, .transferName = "IMG 2.jpg", .uti = "public.jpeg", .totalBytes = 20});
        fixture.addAttachmentState(photo2, "missing");
        // With no transferName the guid serves as the sort name, and "zzz-video" is chosen to land
        // behind "sticker.png". There is no uti either, so the kind "video" has to follow from the
        // MIME type.
        video = fixture.addAttachment({.guid = "zzz-video", .messageID = fromMe, .mimeType = "video/mp4", .totalBytes = 15});
        fixture.addAttachmentState(video, "missing");
        // This one is an image and is marked missing, so it would match the "missing only" and
        // "missing images" cases if the hidden flag were ignored. It appears in no expected list.
        hidden = fixture.addAttachment({.guid = "hidden", .messageID = fromMe, .uti = "public.jpeg", .hidden = true});
        fixture.addAttachmentState(hidden, "missing");
        // No state is recorded for the sticker, and the missing-only filter must not read that
        // absence as missing. Its 15 bytes equal the video's, which gives the size sort a tie to
        // break.
        sticker = fixture.addAttachment({.guid = "s",
                                         .messageID = unfiled,
                                         .transferName = "sticker.png",
                                         .uti = "public.png",
                                         .totalBytes = 15,
                                         .isSticker = true});
        document = fixture.addAttachment(
            {.guid = "d", .messageID = unfiled, .transferName = "doc.pdf", .mimeType = "application/pdf", .totalBytes = 30});
        // Passing macRun is what sets the document apart from photo2 and video: it is "missing"
        // too, but the missing-only cases leave it out.
        fixture.addAttachmentState(document, "missing", macRun);
    }
};

// Calls the reader without a kind, chat or limit, so that the sort is the sole thing that varies
// between the cases.
TEST(Gallery, SortsEveryVisibleAttachment) {
    Gallery g;
    struct Case {
        GallerySort sort;
        std::vector<std::int64_t> expected;
    };
    // Dates put the video (200) before the unfiled pair (150) and the photos (100). By size the
    // order is 30, 20, 15, 15, 10. In the name order "doc.pdf" precedes "IMG 2.jpg", although a
    // plain byte comparison would put the capital "I" first, so letter case must not decide.
    const Case cases[] = {
        // Same date: the higher attachment id first, and the other way round for oldest.
        {GallerySort::newest, {g.video, g.document, g.sticker, g.photo2, g.photo10}},
        {GallerySort::oldest, {g.photo10, g.photo2, g.sticker, g.document, g.video}},
        // A stored size wins over the declared one; equal sizes: higher id first.
        {GallerySort::largest, {g.document, g.photo2, g.sticker, g.video, g.photo10}},
        // Numbers inside names by value; a nameless attachment by its guid.
        {GallerySort::name, {g.document, g.photo2, g.photo10, g.sticker, g.video}},
    };
    ArchiveReader reader(g.fixture.root());
    for (const Case& c : cases) {
        EXPECT_EQ(idsOf(reader.attachments(std::nullopt, c.sort, false, std::nullopt, std::nullopt)), c.expected)
            << c.sort;
    }
}

// Holds the sort at newest and varies the filters, alone and combined. The expected lists are
// therefore subsequences of the full newest-first list.
TEST(Gallery, FiltersByKindStateChatAndCount) {
    Gallery g;
    using Chats = std::optional<std::vector<std::int64_t>>;
    struct Case {
        std::string name;
        std::optional<std::string> kind;
        bool missingOnly;
        // An absent list and an empty list are different values here, but both must select every
        // chat. The unfiled messages are requested through ConversationSummary::unfiledID, which
        // can stand beside real chat ids in the same list.
        Chats chats;
        std::optional<std::int64_t> limit;
        std::vector<std::int64_t> expected;
    };
    const std::vector<std::int64_t> everything = {g.video, g.document, g.sticker, g.photo2, g.photo10};
    // In the chat column a bare {} gives an absent optional, so the "no chats means all" case
    // spells out an empty vector to reach the other form. For "missing images" the video drops out
    // by kind, the sticker and photo10 by state, and photo2 remains. A limit of 2 keeps the two
    // newest items, and a negative limit gives an empty list just as zero does.
    const Case cases[] = {
        {"images, stickers included", "image", false, {}, {}, {g.sticker, g.photo2, g.photo10}},
        {"kind words are exact", "Image", false, {}, {}, {}},
        {"missing only", {}, true, {}, {}, {g.video, g.photo2}},
        {"missing images", "image", true, {}, {}, {g.photo2}},
        {"one chat", {}, false, Chats{{g.one}}, {}, {g.photo2, g.photo10}},
        {"no chats means all", {}, false, Chats{std::vector<std::int64_t>{}}, {}, everything},
        {"messages without a chat", {}, false, Chats{{ConversationSummary::unfiledID}}, {}, {g.document, g.sticker}},
        {"a chat and the unfiled", {}, false, Chats{{g.two, ConversationSummary::unfiledID}}, {},
         {g.video, g.document, g.sticker}},
        {"limit after sorting", {}, false, {}, 2, {g.video, g.document}},
        {"limit zero", {}, false, {}, 0, {}},
        {"limit beyond the list", {}, false, {}, 100, everything},
        {"negative limit", {}, false, {}, -1, {}},
    };
    ArchiveReader reader(g.fixture.root());
    for (const Case& c : cases) {
        EXPECT_EQ(idsOf(reader.attachments(c.kind, GallerySort::newest, c.missingOnly, c.chats, c.limit)), c.expected)
            << c.name;
    }
}

// Uses the oldest sort, which fixes the positions: photo10 at 0, photo2 at 1, sticker at 2,
// document at 3 and video at 4.
TEST(Gallery, ItemsCarryTheirMessagesFacts) {
    Gallery g;
    // The companion and the alias are attached to photo10 alone, so the empty lists on photo2
    // further down show that they do not spill over to a neighbour from the same message.
    g.fixture.addCompanion({.attachmentID = g.photo10, .name = "IMG 10.MOV"});
    g.fixture.addAlias(g.photo10, "p10-alias");
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(g.fixture.root(), sink);
    const std::vector<GalleryItem> items =
        reader.attachments(std::nullopt, GallerySort::oldest, false, std::nullopt, std::nullopt);
    // Asserted rather than expected, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(items.size(), 5u);
    const GalleryItem& photo = items[0];
    EXPECT_EQ(photo.attachment.guid, "p10");
    EXPECT_EQ(photo.attachment.byteCount, 10);
    EXPECT_EQ(photo.chatID, g.one);
    EXPECT_EQ(photo.date, archiveDate(100));
    ASSERT_TRUE(photo.sender.has_value());
    EXPECT_EQ(photo.sender->handleID, g.alice);
    EXPECT_EQ(photo.sender->address, "alice@example.com");
    EXPECT_FALSE(photo.isFromMe);
    ASSERT_EQ(photo.attachment.companions.size(), 1u);
    EXPECT_EQ(photo.attachment.companions[0].name, "IMG 10.MOV");
    EXPECT_THAT(photo.attachment.aliases, ElementsAre("p10-alias"));
    EXPECT_TRUE(items[1].attachment.companions.empty());
    EXPECT_TRUE(items[1].attachment.aliases.empty());

    const GalleryItem& sticker = items[2];
    EXPECT_EQ(sticker.id(), g.sticker);
    // An unfiled message yields an absent chat id in the item, although the chat filter names the
    // same messages by unfiledID.
    EXPECT_EQ(sticker.chatID, std::nullopt);
    EXPECT_EQ(sticker.date, archiveDate(150));
    EXPECT_TRUE(sticker.attachment.isSticker);

    const GalleryItem& video = items[4];
    EXPECT_EQ(video.chatID, g.two);
    EXPECT_TRUE(video.isFromMe);
    // A message from the owner carries no sender; isFromMe is what tells it apart from a message
    // whose sender is unknown.
    EXPECT_EQ(video.sender, std::nullopt);
    EXPECT_EQ(video.attachment.kind, "video");
    // The match is exact, so it also shows that opening the reader records nothing and that
    // fetching companions and aliases adds no interval of its own.
    EXPECT_THAT(sink->events(), ElementsAre("+attachments", "-attachments"));
}

TEST(Gallery, SortWords) {
    // Converts each sort to its word and back, so a sort added to allGallerySorts without a
    // matching word fails here.
    for (const GallerySort sort : allGallerySorts) EXPECT_EQ(gallerySortFromText(toText(sort)), sort);
    EXPECT_THAT(allGallerySorts, ElementsAre(GallerySort::newest, GallerySort::oldest, GallerySort::largest,
                                             GallerySort::name));
    EXPECT_EQ(gallerySortFromText("largest"), GallerySort::largest);
    // Words must match exactly: a capital letter, an unknown word, an empty text and a trailing
    // space are all refused with an absent value instead of falling back to some default sort.
    for (const char* word : {"Largest", "size", "", "newest "}) EXPECT_EQ(gallerySortFromText(word), std::nullopt) << word;
}

// Links of several messages; "edited" has an earlier version whose links an edit removed.
struct Links {
    FixtureArchive fixture;
    std::int64_t alice = 0, chat = 0;
    std::int64_t edited = 0, later = 0, sameDate = 0, newest = 0;
    std::int64_t editedVersion = 0, laterVersion = 0, sameDateVersion = 0, newestVersion = 0;

    // Messages are added from oldest to newest, except that "later" and "same-date" share date 200
    // so that the listing has a tie to resolve.
    Links() {
        alice = fixture.addHandle({.address = "+15550100"});
        chat = fixture.addChat({.guid = "chat", .handleIDs = {alice}});
        edited = fixture.addMessage({.guid = "edited", .chatID = chat, .senderHandleID = alice, .date = 100});
        // The version id has to be read before addVersion runs, because afterwards latestVersionID
        // would give the new version and the "gone" link would land on the current text.
        const std::int64_t original = fixture.latestVersionID(edited);
        link(original, 0, "https://example.com/gone", "example.com");
        editedVersion = fixture.addVersion(edited, testsupport::VersionFixture{.text = u"links"});
        link(editedVersion, 0, "https://www.example.com/kept", "www.example.com");
        // Ends in "example.com" without a dot before it, which catches a host filter that compares
        // bare suffixes.
        link(editedVersion, 1, "https://notexample.com/", "notexample.com");
        later = fixture.addMessage({.guid = "later", .chatID = chat, .isFromMe = true, .date = 200});
        laterVersion = fixture.latestVersionID(later);
        // If "_" acted as a one-character wildcard, a filter for "a_b.org" would also match the
        // "axb.org" at the end of this host.
        link(laterVersion, 0, "https://sub.axb.org/", "sub.axb.org");
        sameDate = fixture.addMessage({.guid = "same-date", .date = 200});
        sameDateVersion = fixture.latestVersionID(sameDate);
        // The URL spells its host in capitals while the stored host is lower case, and the message
        // has neither a chat nor a sender.
        link(sameDateVersion, 0, "https://EXAMPLE.com/", "example.com");
        newest = fixture.addMessage({.guid = "newest", .chatID = chat, .senderHandleID = alice, .date = 300});
        newestVersion = fixture.latestVersionID(newest);
        link(newestVersion, 0, "https://a_b.org/x", "a_b.org");
        // A link without a host still appears in the unfiltered listing, but none of the host
        // filters below may return it.
        link(newestVersion, 1, "data:nothing", std::nullopt);
    }
    void link(std::int64_t version, std::int64_t ordinal, const std::string& url, std::optional<std::string> host) {
        fixture.addLink({.versionID = version, .ordinal = ordinal, .url = url, .host = std::move(host)});
    }
    // Builds the id expected in LinkItem::id from the version and the ordinal: version 7 with
    // ordinal 1 gives "7-1". The ids are thus tied to a version and not to its message.
    static std::string id(std::int64_t version, std::int64_t ordinal) {
        return std::to_string(version) + "-" + std::to_string(ordinal);
    }
};

std::vector<std::string> idsOf(const std::vector<LinkItem>& items) {
    std::vector<std::string> ids;
    for (const LinkItem& item : items) ids.push_back(item.id);
    return ids;
}

// The two messages of date 200 come back with the one added second in front, while the links
// inside one message stay in ascending ordinal order. The edited message contributes two links
// from its newer version and none from its first.
TEST(Links, LatestVersionsNewestFirst) {
    Links l;
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(l.fixture.root(), sink);
    const std::vector<LinkItem> links = reader.links();
    EXPECT_THAT(idsOf(links),
                ElementsAre(Links::id(l.newestVersion, 0), Links::id(l.newestVersion, 1), Links::id(l.sameDateVersion, 0),
                            Links::id(l.laterVersion, 0), Links::id(l.editedVersion, 0), Links::id(l.editedVersion, 1)));
    ASSERT_EQ(links.size(), 6u);
    // The first item belongs to the newest message, which has both a chat and a sender. The items
    // checked after it each lack something: a host, a chat and sender, or a sender because the
    // owner wrote the message.
    const LinkItem& fromAlice = links[0];
    EXPECT_EQ(fromAlice.url, "https://a_b.org/x");
    EXPECT_EQ(fromAlice.host, "a_b.org");
    EXPECT_EQ(fromAlice.messageID, l.newest);
    EXPECT_EQ(fromAlice.chatID, l.chat);
    EXPECT_EQ(fromAlice.date, archiveDate(300));
    ASSERT_TRUE(fromAlice.sender.has_value());
    EXPECT_EQ(fromAlice.sender->handleID, l.alice);
    EXPECT_FALSE(fromAlice.isFromMe);
    EXPECT_EQ(links[1].host, std::nullopt);
    EXPECT_EQ(links[2].chatID, std::nullopt);
    EXPECT_EQ(links[2].sender, std::nullopt);
    EXPECT_TRUE(links[3].isFromMe);
    EXPECT_EQ(links[3].sender, std::nullopt);
    EXPECT_THAT(sink->events(), ElementsAre("+links", "-links"));
}

TEST(Links, HostFilterTakesTheHostAndItsSubdomainsLiterally) {
    Links l;
    struct Case {
        std::string host;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Not "notexample.com", and not the removed link of the earlier version.
        {"example.com", {Links::id(l.sameDateVersion, 0), Links::id(l.editedVersion, 0)}},
        {"EXAMPLE.COM", {Links::id(l.sameDateVersion, 0), Links::id(l.editedVersion, 0)}},
        {"www.example.com", {Links::id(l.editedVersion, 0)}},
        // "_" and "%" are no wildcards: "a_b.org" does not reach sub.axb.org.
        {"a_b.org", {Links::id(l.newestVersion, 0)}},
        {"axb.org", {Links::id(l.laterVersion, 0)}},
        {"%", {}},
        {"org", {Links::id(l.newestVersion, 0), Links::id(l.laterVersion, 0)}},
        {"nowhere.net", {}},
    };
    ArchiveReader reader(l.fixture.root());
    for (const Case& c : cases) EXPECT_EQ(idsOf(reader.links(c.host)), c.expected) << c.host;
}

}  // namespace
}  // namespace cobaltmere::archive
