// The gallery model's filters, orders, names and summary over hand-made items, its loads (the
// newest applies, a closed reader is superseded), and the grid's click rules.
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GallerySelection.h"

#include "Archive/Reader/ArchiveReader.h"
#include "ConversationFixture.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using archive::GalleryItem;
using Snapshot = GalleryModel::Snapshot;

// Makes an item from the few fields these tests vary. The message id is ten times the attachment
// id, so a mix-up of the two would show in the ids compared. Leaving out `byteCount` means that no
// stored size is known, and the size order then uses `totalBytes`. A nullopt `chatID` or `state`
// makes an item in no conversation, or one with no recorded state.
GalleryItem galleryItem(std::int64_t id, double seconds, std::string kind = "image", std::optional<std::int64_t> chatID = 1,
                 std::optional<std::string> state = "verified", std::int64_t totalBytes = 100,
                 std::optional<std::int64_t> byteCount = std::nullopt) {
    AttachmentInfo::Fields fields;
    fields.id = id;
    fields.messageID = id * 10;
    fields.kind = std::move(kind);
    fields.state = std::move(state);
    fields.totalBytes = totalBytes;
    fields.byteCount = byteCount;
    GalleryItem made{AttachmentInfo(fields)};
    made.chatID = chatID;
    made.date = archive::ArchiveDate(std::chrono::duration<double>(seconds));
    return made;
}

// Reads the shown ids in row order, so one comparison checks both what the filters admit and where
// the sort puts it.
std::vector<std::int64_t> ids(const GalleryModel& model) {
    std::vector<std::int64_t> result;
    for (const auto& shown : model.items()) result.push_back(shown.attachment.id);
    return result;
}

class GalleryModelTest : public ::testing::Test {
protected:
    // The read waits in the executor until runAll, and its outcome reaches the model through the
    // event loop, so all three steps must run before a test looks at the model. The closure keeps
    // its own copy of the snapshot.
    void loadAndWait(Snapshot snapshot) {
        model.load(std::function<Snapshot()>([snapshot] { return snapshot; }));
        executor.runAll();
        QCoreApplication::processEvents();
    }

    // Declared before the model, which is built on it and is therefore destroyed first.
    ManualReadExecutor executor;
    GalleryModel model{executor};
};

TEST_F(GalleryModelTest, ANewModelIsLoadingWithNothingAndAnEmptyArchiveLoadsToZero) {
    // A model counts as loading before any load was asked for, which lets a screen tell "not read
    // yet" from an archive with nothing in it.
    EXPECT_TRUE(model.isLoading());
    EXPECT_EQ(model.itemCount(), 0U);
    EXPECT_EQ(model.summary(), "0 attachments");
    loadAndWait({});
    EXPECT_FALSE(model.isLoading());
    EXPECT_FALSE(model.error());
    EXPECT_TRUE(model.lastLoadDuration());
    EXPECT_EQ(model.summary(), "0 attachments");
}

TEST_F(GalleryModelTest, KindFiltersAndMissingOnlyAdmitExactlyTheirWords) {
    // The dates fall as the ids rise, so newest first is also id order. "Image" and "sticker" turn
    // up under `all` alone: a kind is matched by its exact letters, and an unknown word belongs to
    // no narrower filter.
    loadAndWait({{galleryItem(1, 10, "image"), galleryItem(2, 9, "video"), galleryItem(3, 8, "audio"), galleryItem(4, 7, "pdf"),
                  galleryItem(5, 6, "contact"), galleryItem(6, 5, "other"), galleryItem(7, 4, "Image"), galleryItem(8, 3, "sticker")},
                 {},
                 {}});
    struct Case {
        GalleryModel::KindFilter kind;
        std::vector<std::int64_t> expected;
    } const cases[] = {
        {GalleryModel::KindFilter::all, {1, 2, 3, 4, 5, 6, 7, 8}},
        {GalleryModel::KindFilter::photos, {1}},
        {GalleryModel::KindFilter::videos, {2}},
        {GalleryModel::KindFilter::audio, {3}},
        {GalleryModel::KindFilter::documents, {4, 5, 6}},
    };
    for (const auto& testCase : cases) {
        model.setKind(testCase.kind);
        EXPECT_EQ(ids(model), testCase.expected) << GalleryModel::toText(testCase.kind);
    }
    // The words are parsed exactly: "Photos" is refused for its spelling though a photos filter
    // exists, and an unknown sort gives nothing rather than a default.
    EXPECT_EQ(GalleryModel::kindFromText("documents"), GalleryModel::KindFilter::documents);
    EXPECT_FALSE(GalleryModel::kindFromText("Photos"));
    EXPECT_EQ(GalleryModel::sortFromText("conversation"), GalleryModel::Sort::conversation);
    EXPECT_FALSE(GalleryModel::sortFromText("oldest"));
}

TEST_F(GalleryModelTest, MissingOnlyKeepsTheMissingStateAloneOfTheFive) {
    // Items 1 and 7 are missing. The other three troubled states, the absent state and the
    // verified one must not be taken for missing. Item 7 is a video, so adding the photos filter
    // leaves item 1 alone and the summary turns to the singular.
    loadAndWait({{galleryItem(1, 10, "image", 1, "missing"), galleryItem(2, 9, "image", 1, "zero_bytes"),
                  galleryItem(3, 8, "image", 1, "hash_mismatch"), galleryItem(4, 7, "image", 1, "copy_failed"),
                  galleryItem(5, 6, "image", 1, std::nullopt), galleryItem(6, 5, "image", 1, "verified"), galleryItem(7, 4, "video", 1, "missing")},
                 {},
                 {}});
    EXPECT_EQ(model.summary(), "7 attachments \u00B7 2 missing");
    model.setMissingOnly(true);
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{1, 7}));
    model.setKind(GalleryModel::KindFilter::photos);
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(model.summary(), "1 attachment \u00B7 1 missing");
    // Hidden missing items do not count in the summary.
    model.setMissingOnly(false);
    // None of the seven items is a document, so the two missing ones are hidden and the summary
    // drops its missing part instead of saying "0 missing".
    model.setKind(GalleryModel::KindFilter::documents);
    EXPECT_EQ(model.summary(), "0 attachments");
}

TEST_F(GalleryModelTest, TheSummaryGroupsLargeCounts) {
    Snapshot snapshot;
    // Both counts pass a thousand, 1500 shown and 1200 missing, so the separator is checked in
    // each half of the summary.
    for (int id = 1; id <= 1500; ++id) snapshot.attachments.push_back(galleryItem(id, id, "image", 1, id <= 1200 ? "missing" : "verified"));
    loadAndWait(snapshot);
    EXPECT_EQ(model.summary(), "1,500 attachments \u00B7 1,200 missing");
}

TEST_F(GalleryModelTest, EqualDatesAndSizesOrderByTheGreaterIdAndSizeFallsBackToTheDeclaredOne) {
    // Newest first gives 2 (date 60), then 3 and 1 tied at 50, then 5 and 4 tied at 40, the
    // greater id leading each tie. By size, 5 and 4 tie at 500, since the stored 500 of item 5
    // outweighs its declared 5, and 3 and 1 tie at 100.
    loadAndWait({{galleryItem(1, 50), galleryItem(3, 50), galleryItem(2, 60, "image", 1, "verified", 900, 10),
                  galleryItem(4, 40, "image", 1, "verified", 500), galleryItem(5, 40, "image", 1, "verified", 5, 500)},
                 {},
                 {}});
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2, 3, 1, 5, 4}));
    model.setSort(GalleryModel::Sort::largest);
    // 2 counts 10 stored bytes, not its 900 declared; 4 has no stored count and counts 500.
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{5, 4, 3, 1, 2}));
}

TEST_F(GalleryModelTest, ConversationOrderRanksNamesLikeTheFileManagerAndKeepsEachNewestFirst) {
    // The names are chosen to catch plain byte order, which would put the capital M before "b" and
    // "x10" before "x9". Chat 99 has no entry among the names, so item 6 joins item 5 under "No
    // conversation", and that text is ranked like any other name, between M and x.
    Snapshot snapshot{{galleryItem(1, 10, "image", 1), galleryItem(2, 20, "image", 2), galleryItem(3, 30, "image", 3), galleryItem(4, 40, "image", 4),
                       galleryItem(5, 50, "image", std::nullopt), galleryItem(6, 60, "image", 99), galleryItem(7, 70, "image", 1),
                       galleryItem(8, 80, "image", 5)},
                      {{1, "b"}, {2, "A"}, {3, "x10"}, {4, "x9"}, {5, "Michael"}},
                      {}};
    loadAndWait(snapshot);
    model.setSort(GalleryModel::Sort::conversation);
    // A, b (newest first), Michael, No conversation (no chat, and a chat without a name), x9, x10.
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2, 7, 1, 8, 6, 5, 4, 3}));
    // Row 4 holds item 6, whose chat id is set but has no name, so the fallback covers more than
    // an absent chat id.
    EXPECT_EQ(model.conversationName(model.item(4)), "No conversation");
    EXPECT_EQ(model.conversationName(model.item(0)), "A");
}

TEST_F(GalleryModelTest, NamesThatOnlyCompareEqualKeepTheReadersOrder) {
    // "anna" and "Anna" rank equal; different text, so the reader's order stands, not newest first.
    loadAndWait({{galleryItem(1, 10, "image", 1), galleryItem(2, 20, "image", 2), galleryItem(3, 5, "image", 1)}, {{1, "anna"}, {2, "Anna"}}, {}});
    // Newest first would give 2, 1, 3, and grouping by chat would give 1, 3, 2. The snapshot's own
    // order 1, 2, 3 can come from neither.
    model.setSort(GalleryModel::Sort::conversation);
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(GalleryModelTest, RewritingAFilterWithItsValueRederivesAndNotifiesNobody) {
    // The older item is the larger one, so changing the sort to largest really changes the order,
    // from 2, 1 to 1, 2.
    loadAndWait({{galleryItem(1, 10, "image", 1, "verified", 900), galleryItem(2, 20)}, {}, {}});
    // The spies are attached after the load, so its own signals are not in the counts.
    QSignalSpy items(&model, &GalleryModel::itemsChanged);
    QSignalSpy filters(&model, &GalleryModel::filtersChanged);
    model.setKind(GalleryModel::KindFilter::all);
    EXPECT_EQ(items.count(), 0);
    EXPECT_EQ(filters.count(), 0);
    model.setSort(GalleryModel::Sort::largest);
    EXPECT_EQ(items.count(), 1);
}

TEST_F(GalleryModelTest, AFailureKeepsTheEarlierItemsAndTheNextSuccessClearsIt) {
    loadAndWait({{galleryItem(1, 10)}, {}, {}});
    // The exception leaves the read on the executor and must arrive at the model as an error, with
    // its text set in brackets inside a sentence meant for the reader.
    model.load(std::function<Snapshot()>([]() -> Snapshot { throw std::runtime_error("disk I/O error"); }));
    executor.runAll();
    QCoreApplication::processEvents();
    ASSERT_TRUE(model.error());
    EXPECT_EQ(*model.error(), "The attachments could not be read from the archive (disk I/O error).");
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{1}));
    loadAndWait({{galleryItem(1, 10), galleryItem(2, 20)}, {}, {}});
    EXPECT_FALSE(model.error());
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(GalleryModelTest, ALoadFromTheArchiveNamesEveryChatAndLeavesTheUnfiledOneWithout) {
    testing::ConversationArchive archive;
    model.load(archive.reader);
    executor.runAll();
    QCoreApplication::processEvents();
    ASSERT_FALSE(model.error()) << model.error()->toStdString();
    ASSERT_EQ(model.itemCount(), 4U);
    // Sorting by conversation makes the order of the names predictable: the two items of one chat
    // stand together, and the unfiled one falls under N.
    model.setSort(GalleryModel::Sort::conversation);
    std::vector<QString> names;
    for (std::size_t row = 0; row < model.itemCount(); ++row) names.push_back(model.conversationName(model.item(row)));
    EXPECT_EQ(names, (std::vector<QString>{"Alice Archer", "Alice Archer", "bob@example.com", "No conversation"}));
    EXPECT_EQ(model.summary(), "4 attachments · 1 missing");
}

TEST_F(GalleryModelTest, OnlyTheNewestLoadAppliesAndAClosedReaderNeverWritesOverAGoodGrid) {
    testing::ConversationArchive archive;
    const auto reader = archive.reader;
    loadAndWait({{galleryItem(1, 10)}, {{1, "Alice"}}, {}});
    // An older load that ends last, successful or not, changes nothing.
    model.load(std::function<Snapshot()>([] { return Snapshot{{galleryItem(9, 90)}, {}, {}}; }));
    model.load(std::function<Snapshot()>([] { return Snapshot{{galleryItem(2, 20)}, {}, {}}; }));
    // runLast runs the newer read first, so item 2 is in place before runAll lets the older read
    // end. Item 9 must then be dropped on arrival.
    executor.runLast();
    QCoreApplication::processEvents();
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2}));
    // A reader closed under the load (the host reopened the archive) is superseded, not a failure.
    reader->close();
    model.load(reader);
    executor.runAll();
    QCoreApplication::processEvents();
    // The ids alone would prove little here, because a failed load also keeps the earlier items.
    // The missing error is what tells superseded from failed.
    EXPECT_FALSE(model.error());
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2}));
    // A cancelled load changes nothing once its read returns.
    model.load(std::function<Snapshot()>([] { return Snapshot{{galleryItem(5, 50)}, {}, {}}; }));
    // The read is still queued when the load is cancelled. The executor runs it all the same, and
    // its result must be discarded.
    model.cancel();
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2}));
}

TEST_F(GalleryModelTest, ALoadShowsTheFiltersSetWhileItRanAndAnEqualReloadKeepsTheRows) {
    loadAndWait({{galleryItem(1, 10, "image"), galleryItem(2, 20, "video")}, {}, {}});
    // The list the read prepared was for every kind; the kind changed before it ended.
    model.load(std::function<Snapshot()>(
        [] { return Snapshot{{galleryItem(1, 10, "image"), galleryItem(2, 20, "video"), galleryItem(3, 30, "video")}, {}, {}}; }));
    // The filter acts at once on the list already loaded, leaving item 2, and again on the new
    // list when the load lands, giving 3 and 2 by date.
    model.setKind(GalleryModel::KindFilter::videos);
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{2}));
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{3, 2}));
    // The same lists again leave the rows alone; a changed item resets them though every
    // position is the same.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    loadAndWait({{galleryItem(1, 10, "image"), galleryItem(2, 20, "video"), galleryItem(3, 30, "video")}, {}, {}});
    EXPECT_EQ(resets.count(), 0);
    loadAndWait({{galleryItem(1, 10, "image"), galleryItem(2, 20, "video", 1, "missing"), galleryItem(3, 30, "video")}, {}, {}});
    // The count runs over both reloads, so the equal one added nothing. Item 2 changed its state
    // but not its place, so comparing ids or positions alone would miss it.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(ids(model), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(model.summary(), "2 attachments · 1 missing");
}

TEST(GallerySelectionTest, ClickShiftCommandAndShiftAgain) {
    const std::vector<std::int64_t> shown{1, 2, 3, 4, 5, 6};  // A..F
    GallerySelection selection;
    // The plain click sets the anchor at 1, and shift takes 1 to 4. Command removes 3 yet moves
    // the anchor there. The last shift adds 3 to 6 to the kept 1, 2 and 4, and a shift click
    // leaves the anchor where it was.
    selection.click(1, GallerySelection::Click::plain, shown);
    selection.click(4, GallerySelection::Click::shift, shown);
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{1, 2, 3, 4}));
    selection.click(3, GallerySelection::Click::command, shown);
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(selection.anchor, 3);
    selection.click(6, GallerySelection::Click::shift, shown);
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(selection.anchor, 3);
}

TEST(GallerySelectionTest, ShiftWithoutAnchorOrWithAHiddenAnchorSelectsTheTileAlone) {
    GallerySelection selection;
    selection.click(3, GallerySelection::Click::shift, {1, 2, 3});
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{3}));
    EXPECT_EQ(selection.anchor, 3);
    // A range cannot start at a tile that is not shown, so the click replaces the selection, drops
    // the hidden 3 and makes 2 the new anchor.
    selection.click(2, GallerySelection::Click::shift, {1, 2});  // the anchor is filtered out
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{2}));
    EXPECT_EQ(selection.anchor, 2);
}

TEST(GallerySelectionTest, HiddenIdsStayAndComeBackEscapeEmptiesAndALoadPrunes) {
    GallerySelection selection;
    selection.ids = {1, 2, 3};
    EXPECT_TRUE(selection.selected({4, 5}).empty());
    // The ids are kept in a set, so the order of the answer comes from the list of shown tiles,
    // not from the ids.
    EXPECT_EQ(selection.selected({3, 2, 1, 4}), (std::vector<std::int64_t>{3, 2, 1}));
    // Pruning drops 1, which is gone from the list, and does not add 4, which was never selected.
    selection.prune({2, 3, 4});
    EXPECT_EQ(selection.ids, (std::set<std::int64_t>{2, 3}));
    // The answer says whether there was anything to empty, so a second call returns false.
    EXPECT_TRUE(selection.clear());
    EXPECT_FALSE(selection.clear());
}

}  // namespace
}  // namespace cobaltmere::app
