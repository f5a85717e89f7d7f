/*
 * Checks what reading one message through ArchiveReader yields for its attachments (state, digest,
 * size, kind, companion files and aliases) and how many SQL statements that reading takes. The
 * tests write rows through a FixtureArchive, then open a reader on the same root and compare what
 * comes back. Which row wins often depends on its import run and on the order of writing, so the
 * order of the fixture calls is part of what is tested. The cost tests take the difference of a
 * running statement count around a read and compare it between messages, so they do not depend on
 * a fixed total.
 */
#include "Archive/FileNameTypes.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// Reads the count from the reader's own connection, not the fixture's, so rows written by the test
// do not show up in it. It is a running total: callers take it before and after a read and
// subtract.
std::uint64_t statements(ArchiveReader& reader) {
    return reader.withConnection([](sqlitekit::Connection& db) { return db.preparedStatementCount(); });
}

// One message whose attachments the tests shape; a backup run and a later one.
struct Attachments {
    FixtureArchive fixture;
    // Row ids in the fixture's database, filled in by the constructor.
    std::int64_t message = 0;
    std::int64_t earlier = 0;
    std::int64_t later = 0;

    // The two runs are added in this order because the expectations treat the second as the newer
    // one.
    Attachments() {
        message = fixture.addMessage({.guid = "message"});
        earlier = fixture.addImportRun();
        later = fixture.addImportRun();
    }
    // Adds the bare attachment, with no state, stored copy, companion or alias; each test writes
    // those itself. Without a type identifier and a MIME type, the kind has to come from a stored
    // copy or falls back to "other".
    std::int64_t add(const std::string& guid, std::optional<std::string> uti = std::nullopt,
                     std::optional<std::string> mime = std::nullopt) {
        return fixture.addAttachment({.guid = guid, .messageID = message, .uti = std::move(uti), .mimeType = std::move(mime)});
    }
    // Opens a fresh reader on each call, so it sees what the test has written up to then. The
    // result is dereferenced unchecked, which holds because the constructor has added the message.
    std::vector<AttachmentInfo> read() {
        ArchiveReader reader(fixture.root());
        return reader.message(message)->attachments;
    }
};

// Each attachment isolates one combination of recorded state, link and stored file. A single
// message holds them all, so one read has to keep seven different cases apart.
TEST(AttachmentLookup, StatesDigestsAndKinds) {
    Attachments a;
    const std::string photo = fixtureDigest('1');
    const std::string damaged = fixtureDigest('2');
    const std::string unstored = fixtureDigest('3');
    const std::string hiddenCopy = fixtureDigest('4');
    a.fixture.addBlob(photo, 2'000, "image");
    a.fixture.addBlob(damaged, 3'000, "video");
    a.fixture.addBlob(hiddenCopy, 4'000, "image");
    // The run's source decides how a missing file is reported. "gone" and "mac-only" both end in a
    // recorded "missing", but the first has an earlier verified copy and the second was looked for
    // only in this run, which gives "archived_not_on_phone" and "not_on_this_mac".
    const std::int64_t macRun = a.fixture.addImportRun({.source = "mac_messages"});

    // Verified earlier, gone from the phone's latest backup: still held.
    const std::int64_t gone = a.add("gone", "public.jpeg");
    a.fixture.linkBlob(gone, photo, a.earlier);
    a.fixture.addAttachmentState(gone, "verified", a.earlier);
    a.fixture.addAttachmentState(gone, "missing", a.later);
    // Verified, then found damaged: the stored kind stays, the copy is not offered.
    const std::int64_t broken = a.add("broken", "public.jpeg");
    a.fixture.linkBlob(broken, damaged, a.earlier);
    a.fixture.addAttachmentState(broken, "verified", a.earlier);
    a.fixture.addAttachmentState(broken, "hash_mismatch", a.later);
    // Only a capture pass of the Mac looked for it.
    const std::int64_t macOnly = a.add("mac-only");
    a.fixture.addAttachmentState(macOnly, "missing", macRun);
    // A stored copy but no state at all.
    const std::int64_t stateless = a.add("stateless", std::nullopt, "video/quicktime");
    a.fixture.linkBlob(stateless, photo, a.earlier);
    // A link to content the store does not hold.
    const std::int64_t unheld = a.add("unheld", std::nullopt, "audio/x-m4a");
    a.fixture.linkBlob(unheld, unstored, a.earlier);
    a.fixture.addAttachmentState(unheld, "verified", a.earlier);
    // Nothing to tell its kind by.
    const std::int64_t unknown = a.add("unknown");
    // Hidden in its message, archived all the same.
    const std::int64_t hidden = a.add("hidden");
    a.fixture.linkBlob(hidden, hiddenCopy, a.earlier);
    a.fixture.addAttachmentState(hidden, "hidden", a.earlier);

    const std::vector<AttachmentInfo> infos = a.read();
    ASSERT_EQ(infos.size(), 7u);
    // Looks up by id, so the table below need not follow the order of the result. The iterator is
    // dereferenced unchecked: each id passed in must be one of those added above.
    const auto find = [&](std::int64_t id) {
        return *std::find_if(infos.begin(), infos.end(), [&](const AttachmentInfo& info) { return info.id == id; });
    };
    struct Expected {
        std::int64_t id;
        std::optional<std::string> state;
        bool verified;
        std::optional<std::string> sha;
        std::optional<std::int64_t> bytes;
        std::string kind;
    };
    // The digest and isVerified follow different rules. "unheld" keeps its digest because its
    // state is "verified", yet it is not verified as no stored file backs it; "stateless" has a
    // stored file but no state, so it gets neither. A stored file's kind wins over the declared
    // type: "broken" is declared as a JPEG but reads "video", and "stateless" is declared as
    // QuickTime but reads "image". The MIME type decides for "unheld", where nothing is stored.
    const Expected expected[] = {
        {gone, "archived_not_on_phone", true, photo, 2'000, "image"},
        {broken, "hash_mismatch", false, std::nullopt, std::nullopt, "video"},
        {macOnly, "not_on_this_mac", false, std::nullopt, std::nullopt, "other"},
        {stateless, std::nullopt, false, std::nullopt, std::nullopt, "image"},
        {unheld, "verified", false, unstored, std::nullopt, "audio"},
        {unknown, std::nullopt, false, std::nullopt, std::nullopt, "other"},
        {hidden, "hidden", true, hiddenCopy, 4'000, "image"},
    };
    for (const Expected& e : expected) {
        const AttachmentInfo info = find(e.id);
        // The checks of all rows share the same lines, so a failure is told apart by the
        // attachment's guid.
        SCOPED_TRACE(info.guid);
        EXPECT_EQ(info.state, e.state);
        EXPECT_EQ(info.isVerified, e.verified);
        EXPECT_EQ(info.sha256, e.sha);
        EXPECT_EQ(info.byteCount, e.bytes);
        EXPECT_EQ(info.kind, e.kind);
        EXPECT_EQ(info.messageID, a.message);
    }
    // By message, then attachment id.
    EXPECT_TRUE(std::is_sorted(infos.begin(), infos.end(),
                               [](const AttachmentInfo& x, const AttachmentInfo& y) { return x.id < y.id; }));
}

// The variable names do not give the order of linking: "newest" is linked before "newer" in the
// same run, so "newer" is expected. It is neither the highest digest nor the file stored last,
// which rules out a choice by either of those.
TEST(AttachmentLookup, TheDigestIsTheNewestRunsNewestLink) {
    Attachments a;
    const std::string older = fixtureDigest('a');
    const std::string newer = fixtureDigest('b');
    const std::string newest = fixtureDigest('c');
    for (const auto& digest : {older, newer, newest}) a.fixture.addBlob(digest, 10, "image");
    const std::int64_t attachment = a.add("photo");
    a.fixture.linkBlob(attachment, older, a.earlier);
    a.fixture.linkBlob(attachment, newest, a.later);
    a.fixture.linkBlob(attachment, newer, a.later);
    a.fixture.addAttachmentState(attachment, "verified", a.later);
    // Within the newest run, the link written last.
    EXPECT_EQ(a.read().front().sha256, newer);
}

// The later run recorded companions for "live", so its list replaces the earlier one as a whole
// and "old/IMG.MOV" disappears. The three that remain are written as IMG.MOV, A.pvt, Z.mov and
// come back sorted by name.
TEST(AttachmentLookup, CompanionsOfTheNewestRun) {
    Attachments a;
    const std::string motion = fixtureDigest('d');
    a.fixture.addBlob(motion, 900, "video");
    const std::int64_t live = a.add("live", "public.heic");
    const std::int64_t plain = a.add("plain");
    a.fixture.addCompanion({.attachmentID = live, .name = "old/IMG.MOV", .state = "verified", .sha256 = motion,
                            .importID = a.earlier});
    a.fixture.addCompanion({.attachmentID = live, .name = "IMG.MOV", .sha256 = motion, .importID = a.later});
    // Carries a digest that the store does hold, yet is expected without digest and size: a
    // companion that is missing in the newest run does not offer its copy.
    a.fixture.addCompanion({.attachmentID = live, .name = "A.pvt", .role = "pvt", .state = "missing",
                            .sha256 = motion, .importID = a.later});
    a.fixture.addCompanion({.attachmentID = live, .name = "Z.mov", .role = "other", .state = "copy_failed",
                            .importID = a.later});

    const std::vector<AttachmentInfo> infos = a.read();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].id, live);
    EXPECT_THAT(infos[0].companions,
                ElementsAre(CompanionInfo{"A.pvt", "pvt", "missing", std::nullopt, std::nullopt, "video"},
                            CompanionInfo{"IMG.MOV", "live_photo_motion", "verified", motion, 900, "video"},
                            CompanionInfo{"Z.mov", "other", "copy_failed", std::nullopt, std::nullopt, "video"}));
    EXPECT_TRUE(infos[0].livePhotoMotion());
    EXPECT_TRUE(infos[1].companions.empty());
    EXPECT_EQ(infos[1].id, plain);

    // Companion files without a stored copy take their kind from the name's suffix.
    EXPECT_EQ(FileNameTypes::typeIdentifier("Folder/IMG_0001.MOV"), "com.apple.quicktime-movie");
    EXPECT_EQ(FileNameTypes::typeIdentifier("a.photo/IMG.heic"), "public.heic");
    EXPECT_EQ(FileNameTypes::typeIdentifier("IMG."), std::nullopt);
    EXPECT_EQ(FileNameTypes::typeIdentifier("README"), std::nullopt);
    EXPECT_EQ(FileNameTypes::typeIdentifier("x.unknown"), std::nullopt);
}

// The rows of the two attachments are interleaved, so the reader has to group them by attachment
// while keeping the order of writing. "b-1" comes back twice because it was recorded twice, the
// second time in another run, and "b-0" stays between them: the names are neither sorted nor
// merged.
TEST(AttachmentLookup, AliasesInTableOrderRepeatsIncluded) {
    Attachments a;
    const std::int64_t first = a.add("first");
    const std::int64_t second = a.add("second");
    a.fixture.addAlias(second, "b-1");
    a.fixture.addAlias(first, "a-2");
    a.fixture.addAlias(second, "b-0");
    a.fixture.addAlias(second, "b-1", a.later, "part_index");
    const std::vector<AttachmentInfo> infos = a.read();
    EXPECT_THAT(infos[0].aliases, ElementsAre("a-2"));
    EXPECT_THAT(infos[1].aliases, ElementsAre("b-1", "b-0", "b-1"));
    EXPECT_TRUE(infos[1].isNamed("b-0"));
}

// Size and kind of a stored file come from the same statement as the attachment, so further
// attachments or digests add no statements. The three attachments here use two different digests,
// and the one of "z" is not stored at first.
TEST(AttachmentLookup, StoredCopiesComeWithTheAttachmentStatement) {
    Attachments a;
    const std::string stored = fixtureDigest('e');
    const std::string later = fixtureDigest('f');
    a.fixture.addBlob(stored, 5, "pdf");
    for (const auto& [guid, digest] : {std::pair{"x", stored}, std::pair{"y", stored}, std::pair{"z", later}}) {
        const std::int64_t id = a.add(guid);
        a.fixture.linkBlob(id, digest);
        a.fixture.addAttachmentState(id, "verified");
    }
    ArchiveReader reader(a.fixture.root());
    std::uint64_t before = statements(reader);
    const auto first = reader.message(a.message);
    const std::uint64_t threeDigests = statements(reader) - before;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attachments[1].sha256, stored);
    EXPECT_EQ(first->attachments[1].byteCount, 5);
    EXPECT_EQ(first->attachments[1].kind, "pdf");
    EXPECT_FALSE(first->attachments[2].isVerified);

    // Content stored after the first reading is seen by the next one.
    a.fixture.addBlob(later, 9, "video");
    const auto again = reader.message(a.message);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->attachments[2].isVerified);
    EXPECT_EQ(again->attachments[2].byteCount, 9);
    EXPECT_EQ(again->attachments[2].kind, "video");

    // One digest costs the same statements as three.
    Attachments b;
    b.fixture.addBlob(stored, 5, "pdf");
    const std::int64_t only = b.add("only");
    b.fixture.linkBlob(only, stored);
    b.fixture.addAttachmentState(only, "verified");
    // A new reader makes this a first read, like the one measured above, so the two costs are
    // comparable.
    ArchiveReader single(b.fixture.root());
    before = statements(single);
    single.message(b.message);
    EXPECT_EQ(statements(single) - before, threeDigests);
}

// Attachment ids are looked up in groups of at most 500, so the cost grows by group and not by
// attachment. The first attachment goes to "one" and the other 1,001 to "many", just enough to
// need a third group.
TEST(AttachmentLookup, CompanionsAndAliasesAreBatched) {
    FixtureArchive fixture;
    const std::int64_t one = fixture.addMessage({.guid = "one"});
    const std::int64_t many = fixture.addMessage({.guid = "many"});
    const std::int64_t none = fixture.addMessage({.guid = "none"});
    std::int64_t last = 0;
    // One transaction around all the inserts spares a commit per row.
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (int i = 0; i < 1'002; ++i) {
            const std::int64_t message = i == 0 ? one : many;
            last = fixture.addAttachment({.guid = "att-" + std::to_string(i), .messageID = message});
            fixture.addCompanion({.attachmentID = last, .name = "C" + std::to_string(i) + ".MOV"});
            fixture.addAlias(last, "alias-" + std::to_string(i));
        }
    });
    ArchiveReader reader(fixture.root());
    const auto cost = [&](std::int64_t message) {
        const std::uint64_t before = statements(reader);
        reader.message(message);
        return statements(reader) - before;
    };
    // 1,001 attachments: three statements each for companions and aliases (500, 500, 1).
    const std::uint64_t single = cost(one);
    // Three groups in place of one mean two more statements for companions and two more for
    // aliases, hence 4.
    EXPECT_EQ(cost(many), single + 4);
    const TranscriptMessage m = *reader.message(many);
    ASSERT_EQ(m.attachments.size(), 1'001u);
    EXPECT_EQ(m.attachments.back().id, last);
    EXPECT_THAT(m.attachments.back().aliases, ElementsAre("alias-1001"));
    ASSERT_EQ(m.attachments.back().companions.size(), 1u);
    EXPECT_EQ(m.attachments.back().companions[0].name, "C1001.MOV");
    // Index 499 is the last attachment of the first group and index 500 the first of the second,
    // so a slip at the boundary would show here. The numbers are one higher than the index because
    // "att-0" belongs to the other message.
    EXPECT_EQ(m.attachments[499].aliases, std::vector<std::string>{"alias-500"});
    EXPECT_EQ(m.attachments[500].aliases, std::vector<std::string>{"alias-501"});

    // No attachments: the attachment statement and the two probes only.
    EXPECT_EQ(cost(none), single - 2);
}

// Above ten thousand attachments the reader drops the groups and reads companions and aliases with
// one statement each. In groups of 500, these 10,001 would take 21 statements per table, so the
// equal cost below tells the two ways apart.
TEST(AttachmentLookup, MoreThanTenThousandAttachmentsReadEachTableOnce) {
    FixtureArchive fixture;
    const std::int64_t one = fixture.addMessage({.guid = "one"});
    const std::int64_t many = fixture.addMessage({.guid = "many"});
    const std::int64_t later = fixture.addImportRun();
    std::int64_t first = 0, middle = 0, last = 0;
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        // Gives the comparison message its single attachment. Its companion also puts a row of
        // another message into the table that the large read goes through.
        const std::int64_t alone = fixture.addAttachment({.guid = "alone", .messageID = one});
        fixture.addCompanion({.attachmentID = alone, .name = "ALONE.MOV"});
        for (int i = 0; i < 10'001; ++i) {
            const std::int64_t id = fixture.addAttachment({.guid = "att-" + std::to_string(i), .messageID = many});
            // Keeps the ids at the start, the middle and the end, so that the checks below cover
            // rows far apart in the result.
            if (i == 0) first = id;
            if (i == 5'000) middle = id;
            last = id;
        }
        fixture.addCompanion({.attachmentID = first, .name = "B.MOV"});
        fixture.addCompanion({.attachmentID = first, .name = "A.MOV"});
        // Only the newest run's companions count.
        fixture.addCompanion({.attachmentID = last, .name = "OLD.MOV"});
        fixture.addCompanion({.attachmentID = last, .name = "NEW.MOV", .importID = later});
        fixture.addAlias(middle, "alias-1");
        fixture.addAlias(middle, "alias-0");
    });
    ArchiveReader reader(fixture.root());
    const auto cost = [&](std::int64_t message) {
        const std::uint64_t before = statements(reader);
        reader.message(message);
        return statements(reader) - before;
    };
    // One statement each for companions and aliases, as for a single attachment.
    EXPECT_EQ(cost(many), cost(one));
    const TranscriptMessage m = *reader.message(many);
    ASSERT_EQ(m.attachments.size(), 10'001u);
    const auto names = [](const AttachmentInfo& info) {
        std::vector<std::string> all;
        for (const CompanionInfo& companion : info.companions) all.push_back(companion.name);
        return all;
    };
    // The same rules hold as for smaller messages: companions sorted by name and from the newest
    // run, aliases in the order of writing, and empty lists for attachments that have neither.
    EXPECT_THAT(names(m.attachments.front()), ElementsAre("A.MOV", "B.MOV"));
    EXPECT_THAT(names(m.attachments.back()), ElementsAre("NEW.MOV"));
    EXPECT_THAT(m.attachments[5'000].aliases, ElementsAre("alias-1", "alias-0"));
    EXPECT_TRUE(m.attachments[1].companions.empty());
    EXPECT_TRUE(m.attachments[1].aliases.empty());
}

// The probe asks whether a table has any rows, and an empty one is not queried further. With 600
// attachments, grouped lookups would need two statements per table (500 and 100) against one for
// "bare", so equal costs show that they were skipped.
TEST(AttachmentLookup, EmptyCompanionAndAliasTablesCostOneProbeEach) {
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "m"});
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (int i = 0; i < 600; ++i) fixture.addAttachment({.guid = "a" + std::to_string(i), .messageID = message});
    });
    const std::int64_t bare = fixture.addMessage({.guid = "bare"});
    fixture.addAttachment({.guid = "b", .messageID = bare});
    ArchiveReader reader(fixture.root());
    const auto cost = [&](std::int64_t id) {
        const std::uint64_t before = statements(reader);
        // Makes sure the message was found, as the cost of a failed lookup would say nothing about
        // attachments.
        EXPECT_TRUE(reader.message(id));
        return statements(reader) - before;
    };
    EXPECT_EQ(cost(message), cost(bare));
    // Confirms that the low cost does not come from reading fewer attachments.
    EXPECT_EQ(reader.message(message)->attachments.size(), 600u);
}

}  // namespace
}  // namespace cobaltmere::archive
