// The Attachments screen over a fixture archive: the filter bar's arrangements, the grid's
// columns, the content faces, the status bar, export with its toasts, the inspector, the
// launch-time selection, and the rendered pieces light and dark.
#include "Views/Gallery/GalleryActions.h"
#include "Views/Gallery/GalleryCell.h"
#include "Views/Gallery/GalleryFilterBar.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryInspector.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GalleryView.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Support/WorkerPools.h"
#include "Support/ColorTokens.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"
#include "Support/Palettes.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/DocumentChip.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/ThumbnailCache.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <algorithm>
#include <set>

namespace cobaltmere::app {
namespace {

using Kind = ArchiveHost::State::Kind;

using testing::waitFor;

// Keeps one entry for each call, so a test can tell one call with several files from several
// calls, and sees when no call was made.
class RecordingGalleryRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<std::filesystem::path>& files) override { revealed.push_back(files); }
    std::vector<std::vector<std::filesystem::path>> revealed;
};

// Alice's chat with two photos (one a Live Photo with its motion stored), a PDF, a missing
// video, and a contact card; one photo in no conversation.
struct GalleryArchive {
    GalleryArchive() {
        const auto alice = fixture.addHandle({.address = "+15551230001", .normalized = "15551230001"});
        // The contact is stored under the same normalized number as the handle, which is how the
        // chat and the sender come to show a name instead of a number.
        fixture.addContact("15551230001", "Alice Archer");
        chat = fixture.addChat({.guid = "iMessage;-;+15551230001", .chatIdentifier = "+15551230001", .handleIDs = {alice}});
        const auto m1 = fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = alice, .date = 1'700'000'100, .text = u"a"});
        const auto m2 = fixture.addMessage({.guid = "m2", .chatID = chat, .senderHandleID = alice, .date = 1'700'000'200, .text = u"b"});
        // The newest message has a sender but no chat, so its attachment has someone it came from
        // and still belongs to no conversation.
        const auto m3 = fixture.addMessage({.guid = "m3", .senderHandleID = alice, .date = 1'700'000'300, .text = u"c"});
        photo = verified(m1, "beach.jpg", "public.jpeg", "image/jpeg", "jpeg bytes of the beach", "image");
        live = verified(m2, "IMG_0003.HEIC", "public.heic", "image/heic", "heic bytes of the live photo", "image");
        // The motion is a stored file of its own, tied to the still as a companion. It adds no
        // item to the grid, which shows five attachments, but it counts as a further file when the
        // still is exported or previewed. The declared 30 bytes are the length of this text.
        motionDigest = fixture.storeBlob("motion bytes of the live photo", "video");
        fixture.addCompanion({.attachmentID = live, .name = "IMG_0003.MOV", .sha256 = motionDigest, .declaredBytes = 30});
        pdf = verified(m2, "report.pdf", "com.adobe.pdf", "application/pdf", "%PDF-1.4 report", "pdf");
        // No stored file is linked to this one. Its size is just the declared 4,000,000 bytes,
        // which the inspector later words as the size on the phone.
        missing = fixture.addAttachment({.guid = "v1", .messageID = m1, .transferName = "clip.mov", .uti = "com.apple.quicktime-movie",
                                         .mimeType = "video/quicktime", .totalBytes = 4'000'000});
        fixture.addAttachmentState(missing, "missing");
        unfiled = verified(m3, "lost.png", "public.png", "image/png", "png bytes", "image");
        // Runs last, after the rows it sums up have been added.
        fixture.rebuildStats();
    }
    // Adds an attachment whose file is really in the archive: the row, its verified state, and the
    // stored content linked to it. The declared size is the length of the content, so the declared
    // and the stored size agree. Returns the attachment's id.
    std::int64_t verified(std::int64_t message, const std::string& name, const std::string& uti, const std::string& mime,
                          const std::string& content, const std::string& kind) {
        const auto id = fixture.addAttachment({.guid = name, .messageID = message, .transferName = name, .uti = uti,
                                               .mimeType = mime, .totalBytes = static_cast<std::int64_t>(content.size())});
        fixture.addAttachmentState(id, "verified");
        fixture.linkBlob(id, fixture.storeBlob(content, kind));
        return id;
    }

    testsupport::FixtureArchive fixture;
    // The ids given out by the fixture, which the tests use instead of assuming numbers. They are
    // zero only until the constructor body fills them in.
    std::int64_t chat = 0, photo = 0, live = 0, pdf = 0, missing = 0, unfiled = 0;
    std::string motionDigest;
};

class GalleryViewTest : public ::testing::Test {
protected:
    // The host may still be opening the archive when configure returns, so the test waits for the
    // open state. A view built earlier would have no archive to load from.
    void SetUp() override {
        host.configure(archive.fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == Kind::open; });
    }
    // Builds the screen on the first call and returns the same one afterwards. It comes back with
    // its first load finished, so a test can look at the items straight away.
    GalleryView& view() {
        if (!view_) {
            // The opener and the folder chooser are replaced by closures that record what they
            // were asked. `chosenFolder` is read at the moment of asking, so a test may set it
            // after the view exists, and leaving it empty answers with no folder.
            GalleryServices services{host, navigation, toasts, executor, revealer,
                                     [this](const std::vector<std::filesystem::path>& files) { opened.push_back(files); },
                                     [this](const QString& message) -> std::optional<std::filesystem::path> {
                                         chooserMessages.push_back(message);
                                         return chosenFolder;
                                     }};
            view_ = std::make_unique<GalleryView>(std::move(services));
            view_->resize(1240, 800);
            finishReads();
        }
        return *view_;
    }
    // One round is not enough, because handling the result of one read can queue another, as when
    // a changed selection makes the inspector read. Five rounds let such a chain run out, and a
    // round with nothing queued does no harm.
    void finishReads() {
        for (int round = 0; round < 5; ++round) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }
    std::int64_t idAt(std::size_t row) { return view().model().item(row).attachment.id; }

    // The order of these members matters. Members are destroyed from the last to the first, so the
    // view goes before the services it was given, and the archive's files stay until the host is
    // gone.
    GalleryArchive archive;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    ManualReadExecutor executor;
    RecordingGalleryRevealer revealer;
    std::vector<std::vector<std::filesystem::path>> opened;
    std::vector<QString> chooserMessages;
    std::optional<std::filesystem::path> chosenFolder;
    std::unique_ptr<GalleryView> view_;
};

TEST(GalleryFilterBarTest, ArrangementsFollowTheWidthWithEachThresholdBelongingToTheWiderOne) {
    using Layout = GalleryFilterBar::Layout;
    // The pair 780 and 779.5 pins the first threshold to the wider side. The text does not simply
    // shrink with the width: at 500 the segments have given way to a menu, and both the missing
    // toggle and the sort button show their words again, which they do not at 650.
    struct Case {
        double width;
        Layout layout;
        bool segmented, missingText, sortText;
    } const cases[] = {
        {800, Layout::full, true, true, true},          {780, Layout::full, true, true, true},
        {779.5, Layout::iconToggle, true, false, true}, {720, Layout::iconToggle, true, false, true},
        {700, Layout::iconToggle, true, false, true},   {650, Layout::iconControls, true, false, false},
        {640, Layout::iconControls, true, false, false}, {500, Layout::kindMenu, false, true, true},
        {460, Layout::kindMenu, false, true, true},     {400, Layout::compact, false, false, false},
    };
    ManualReadExecutor executor;
    GalleryModel model(executor);
    // With no width known yet the bar takes its full form. NaN is not at least as wide as any
    // threshold, so it must end in the narrowest one.
    EXPECT_EQ(GalleryFilterBar::layoutFor(std::nullopt), Layout::full);
    EXPECT_EQ(GalleryFilterBar::layoutFor(std::nan("")), Layout::compact);
    for (const auto& testCase : cases) {
        EXPECT_EQ(GalleryFilterBar::layoutFor(testCase.width), testCase.layout) << testCase.width;
        GalleryFilterBar bar(model);
        bar.resize(static_cast<int>(testCase.width), 44);
        bar.show();
        QCoreApplication::processEvents();
        // A widget's width is a whole number, so 779.5 would be drawn as 779. The fractional case
        // is therefore checked through layoutFor alone.
        if (testCase.width == std::floor(testCase.width)) {
            EXPECT_EQ(bar.kindIsSegmented(), testCase.segmented) << testCase.width;
            EXPECT_EQ(bar.missingShowsText(), testCase.missingText) << testCase.width;
            EXPECT_EQ(bar.sortShowsText(), testCase.sortText) << testCase.width;
        }
    }
}

TEST(GalleryFilterBarTest, TheControlsWriteTheModelAndTheSortButtonFollowsIt) {
    ManualReadExecutor executor;
    GalleryModel model(executor);
    GalleryFilterBar bar(model);
    // The entry is picked by its place in the menu, so this relies on Largest being the second
    // one.
    bar.sortMenu()->actions()[1]->trigger();
    EXPECT_EQ(model.sort(), GalleryModel::Sort::largest);
    EXPECT_EQ(bar.sortTitle(), "Largest");
    bar.missingToggle()->click();
    EXPECT_TRUE(model.missingOnly());
    // The sort is changed on the model and not through the menu, so the title must come from the
    // model and not from the last entry clicked.
    model.setSort(GalleryModel::Sort::conversation);
    EXPECT_EQ(bar.sortTitle(), "Conversation");
}

TEST(GalleryFilterBarTest, RenderedAtFiveWidths) {
    ManualReadExecutor executor;
    GalleryModel model(executor);
    for (const int width : {800, 720, 650, 500, 400}) {
        GalleryFilterBar bar(model);
        const auto shots = testing::writeSnapshots(bar, QSize(width, 44), "gallery-filter-bar-" + std::to_string(width));
        // The controls keep to the leading edge: the bar's last 60 points are empty, in both
        // appearances, while its first 60 hold the kind picker.
        EXPECT_EQ(bar.kindIsSegmented(), width >= 640);
        for (const QImage* shot : {&shots.light, &shots.dark}) {
            // The background is sampled at the right edge, halfway down, so the same check works
            // in both appearances without naming a colour. All 2,640 pixels of the last 60 by 44
            // must match it, while more than 200 of the first 60 by 44 must differ.
            const QRgb ground = shot->pixel(width - 1, 22);
            EXPECT_EQ(testing::pixelsOf(*shot, QRect(width - 60, 0, 60, 44), QColor(ground)), 60 * 44) << width;
            EXPECT_LT(testing::pixelsOf(*shot, QRect(0, 0, 60, 44), QColor(ground)), 60 * 44 - 200) << width;
        }
    }
}

TEST(GalleryGridTest, ColumnsFollowTheWidth) {
    // A column takes at least 160 points, with 8 between columns and 24 for the margins. Two
    // columns need 2 × 160 + 8 + 24 = 352, so 351 still gives one, and three need 3 × 160 + 16 +
    // 24 = 520. At 1240 seven take 1192, and an eighth would need 1360.
    struct Case {
        int width, columns;
    } const cases[] = {{320, 1}, {351, 1}, {352, 2}, {520, 3}, {1240, 7}, {200, 1}};
    for (const auto& testCase : cases) {
        EXPECT_EQ(GalleryGrid::columnsFor(testCase.width), testCase.columns) << testCase.width;
        const int tile = GalleryGrid::tileFor(testCase.width);
        // One tile of 160 with its 24 of margins needs 184. Below that the single column has to
        // shrink, so the minimum is not asked for.
        if (testCase.width >= 184) {
            EXPECT_GE(tile, GalleryGrid::kMinimumTile) << testCase.width;
        }
        // The tiles, the gaps between them and the margins together must fit the width, or the
        // last column would be cut off.
        EXPECT_LE(testCase.columns * tile + (testCase.columns - 1) * 8 + 24, testCase.width) << testCase.width;
    }
}

TEST_F(GalleryViewTest, LoadsEveryAttachmentAndTheStatusBarCountsTheSelection) {
    auto& screen = view();
    ASSERT_EQ(screen.model().itemCount(), 5U);
    EXPECT_EQ(screen.contentFace(), "grid");
    EXPECT_EQ(screen.statusText(), "5 attachments \u00B7 1 missing");
    EXPECT_FALSE(screen.isExportEnabled());
    // The selection is set on the navigation model and not by clicks in the grid. The screen has
    // to follow it, in the status text and in whether export is offered.
    navigation.setSelectedAttachmentIDs({archive.photo, archive.pdf});
    QCoreApplication::processEvents();
    EXPECT_EQ(screen.statusText(), "2 attachments selected of 5");
    EXPECT_TRUE(screen.isExportEnabled());
    // Hidden by a filter: counted nowhere, kept in the set, back when the filter goes.
    screen.model().setKind(GalleryModel::KindFilter::videos);
    // The one item shown is the missing video, while the two selected ones are hidden. The status
    // falls back to the plain summary, and export has nothing it could act on.
    EXPECT_EQ(screen.statusText(), "1 attachment \u00B7 1 missing");
    EXPECT_FALSE(screen.isExportEnabled());
    screen.model().setKind(GalleryModel::KindFilter::all);
    EXPECT_EQ(screen.statusText(), "2 attachments selected of 5");
    // A reload prunes ids no longer in the archive.
    navigation.setSelectedAttachmentIDs({archive.photo, 9999});
    // Raising the generation makes the screen load again, and the pruning happens when that load
    // has ended, hence the wait before the set is read.
    host.raiseGeneration();
    finishReads();
    EXPECT_EQ(navigation.selectedAttachmentIDs(), (std::set<std::int64_t>{archive.photo}));
}

TEST_F(GalleryViewTest, ContentFacesForNoMatchesAndNothingMissingResetByTheirButton) {
    auto& screen = view();
    screen.model().setKind(GalleryModel::KindFilter::audio);
    EXPECT_EQ(screen.contentFace(), "noMatches");
    // Both filters are on now and nothing passes either way. The face for missing items wins over
    // the general one for no matches.
    screen.model().setMissingOnly(true);
    EXPECT_EQ(screen.contentFace(), "nothingMissing");
    const auto nothingMissing = testing::writeSnapshots(screen, QSize(900, 500), "gallery-nothing-missing");
    // Its reset button is the brand's filled button, and the switch shows it is on.
    EXPECT_GT(testing::pixelsOf(nothingMissing.light, QRect(0, 40, 618, 420), tokenColor(ColorToken::mereVioletFill, false)), 200);
    // Only the kind goes back, so missing-only is still on. The missing video passes it, and one
    // item is enough to bring the grid back.
    screen.model().setKind(GalleryModel::KindFilter::all);
    EXPECT_EQ(screen.contentFace(), "grid");
}

TEST_F(GalleryViewTest, ExportOfThreeWithALivePhotoWritesFourProvenFilesAndSaysSo) {
    auto& screen = view();
    QTemporaryDir scratch;
    const auto folder = std::filesystem::path(scratch.path().toStdString()) / "Exported Here";
    // The folder does not exist yet. That makes its absence further down proof that nothing was
    // copied, and it means the export has to create it.
    chosenFolder = folder;
    std::vector<archive::GalleryItem> items;
    // rowOf answers for shown items, so the lookup relies on no filter hiding these three.
    for (const auto id : {archive.photo, archive.live, archive.pdf}) items.push_back(screen.model().item(*screen.model().rowOf(id)));
    screen.exportItems(items);
    EXPECT_EQ(chooserMessages.back(), "Choose a folder for the 3 attachments.");
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the copy ran on the GUI thread";
    // The whole export is one piece of work, not one for each attachment.
    EXPECT_EQ(executor.pendingCount(), 1U);
    finishReads();
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Exported 3 attachments to Exported Here");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(toasts.current()->seconds, 4);
    // The digests go into a set, which would hide a file written twice, so the files are counted
    // as well. Four are expected: the three attachments and the motion of the Live Photo.
    std::set<std::string> digests;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        QFile file(QString::fromStdString(entry.path().string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        digests.insert(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString());
        ++files;
    }
    EXPECT_EQ(files, 4);
    // The expected digests come from the archive's records and the actual ones from the bytes on
    // disk, so a match shows the content arrived whole, under whatever name it was written.
    std::set<std::string> expected{archive.motionDigest};
    for (const auto& item : items) expected.insert(*item.attachment.sha256);
    EXPECT_EQ(digests, expected);
    // And as coreutils' sha256sum reads them, where it is installed.
    if (const QString program = QStandardPaths::findExecutable(QStringLiteral("sha256sum")); !program.isEmpty()) {
        QStringList paths;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) paths << QString::fromStdString(entry.path().string());
        QProcess sum;
        sum.start(program, paths);
        ASSERT_TRUE(sum.waitForFinished(static_cast<int>(testing::patience.count())));
        std::set<std::string> summed;
        // Each line of the output starts with the digest, followed by a space and the path, so the
        // first field is all that is needed.
        for (const QString& line : QString::fromUtf8(sum.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            summed.insert(line.section(QLatin1Char(' '), 0, 0).toStdString());
        EXPECT_EQ(summed, expected);
    }
    EXPECT_TRUE(screen.isExportEnabled() || screen.selection().empty());
}

TEST(GalleryActionsTest, ExportToastsNameTheFirstFailureAndCountTheRest) {
    archive::AttachmentExport::Result result;
    result.exported.push_back({.attachmentID = 1, .url = "/x/a.jpg", .sha256 = "aa", .byteCount = 1, .companionName = std::nullopt});
    result.failures.push_back(archive::AttachmentExport::Failure::notInArchive("clip.mov"));
    // The trailing slash is deliberate: the last component of such a path is empty, yet the toast
    // must still say Holiday. The second call passes the folder without it and expects the same
    // name.
    auto toast = GalleryActions::exportToast(result, "/home/me/Holiday/");
    EXPECT_EQ(toast.text, "Exported 1 attachment to Holiday. Not exported: clip.mov is not in the archive.");
    EXPECT_EQ(toast.kind, Toast::Kind::failure);
    // A toast that reports a failure stays for 8 seconds, twice the 4 of the successful export.
    EXPECT_EQ(toast.seconds, 8);
    result.failures.push_back(archive::AttachmentExport::Failure::hashMismatch("b.jpg"));
    // Of three failures the first is worded in full and the other two become "and 2 more",
    // although their reason is a different one.
    result.failures.push_back(archive::AttachmentExport::Failure::hashMismatch("c.jpg"));
    toast = GalleryActions::exportToast(result, "/home/me/Holiday");
    EXPECT_EQ(toast.text, "Exported 1 attachment to Holiday. Not exported: clip.mov is not in the archive and 2 more.");
    EXPECT_EQ(GalleryActions::chooserMessage(1), "Choose a folder for the attachment.");
    EXPECT_EQ(GalleryActions::chooserMessage(1234), "Choose a folder for the 1,234 attachments.");
}

TEST(GalleryActionsTest, TheLaunchSelectionIsReadOnceAndOnlyInProbeLaunches) {
    const std::vector<std::string> arguments{"cobaltmere", "-cobaltmere.gallerySelect", "0"};
    // Whether the argument was already used is remembered beyond one call and one test, so it is
    // reset here, and again at the end for the tests that follow.
    GalleryActions::resetLaunchSelectionForTesting();
    EXPECT_FALSE(GalleryActions::consumeLaunchSelection(arguments, false, false));
    EXPECT_FALSE(GalleryActions::consumeLaunchSelection(arguments, true, true));
    // Getting 0 here also shows that the two refused calls did not use the argument up. The next
    // call, with the same flags, finds it spent.
    EXPECT_EQ(GalleryActions::consumeLaunchSelection(arguments, true, false), 0);
    EXPECT_FALSE(GalleryActions::consumeLaunchSelection(arguments, true, false));
    struct Case {
        std::string value;
        // One leading sign is accepted, plus or minus, but not two. The twenty nines exceed what
        // 64 bits can hold, and the answer is then nothing rather than the nearest number that
        // fits.
        std::optional<std::int64_t> expected;
    } const cases[] = {{"+7", 7}, {"-1", -1}, {"x", std::nullopt}, {"+-1", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& testCase : cases) {
        GalleryActions::resetLaunchSelectionForTesting();
        EXPECT_EQ(GalleryActions::consumeLaunchSelection({"c", "-cobaltmere.gallerySelect", testCase.value}, true, false),
                  testCase.expected)
            << testCase.value;
    }
    GalleryActions::resetLaunchSelectionForTesting();
}

// Finding the stored files asks the disk: the worker finds them, and only then does the GUI
// thread hand them to the file manager, or say that none is there.
// A preview of several selected attachments shows each verified one under its own name, the
// Live Photo's still followed by its motion, and leaves out the one not in the archive.
TEST_F(GalleryViewTest, APreviewOfASelectionShowsEveryFileTheLivePhotosMotionIncluded) {
    auto& screen = view();
    // Four attachments make four files, but not one each: the Live Photo gives two and the missing
    // video none.
    navigation.setSelectedAttachmentIDs({archive.photo, archive.live, archive.pdf, archive.missing});
    QCoreApplication::processEvents();
    ASSERT_EQ(screen.selection().size(), 4U);

    // The grid's signal is raised directly, so the test needs neither keyboard focus nor a key
    // event.
    emit screen.grid().quickLookAsked();
    EXPECT_TRUE(opened.empty()) << "the preview copies were made on the GUI thread";
    finishReads();

    ASSERT_EQ(opened.size(), 1U);
    std::vector<std::string> names;
    // Names are paired with contents, so a file under the right name holding the bytes of another
    // attachment is caught.
    std::set<std::pair<std::string, std::string>> shown;
    for (const auto& file : opened[0]) {
        names.push_back(file.filename().string());
        shown.emplace(file.filename().string(), testsupport::readFile(file));
    }
    // Each with the stored bytes of its own attachment.
    const std::set<std::pair<std::string, std::string>> expected = {
        {"IMG_0003.HEIC", "heic bytes of the live photo"},
        {"IMG_0003.MOV", "motion bytes of the live photo"},
        {"report.pdf", "%PDF-1.4 report"},
        {"beach.jpg", "jpeg bytes of the beach"},
    };
    EXPECT_EQ(shown, expected);
    // The set above drops exact duplicates, so the length of the list is what shows that no file
    // was passed twice.
    EXPECT_EQ(names.size(), expected.size()) << "each file once";
    const auto still = std::find(names.begin(), names.end(), "IMG_0003.HEIC");
    ASSERT_NE(still, names.end());
    // The still may not be the last file, and this must be known before the next element is read.
    // The places of the other files are left open.
    ASSERT_NE(still + 1, names.end());
    EXPECT_EQ(*(still + 1), "IMG_0003.MOV") << "the motion follows its still";
    EXPECT_FALSE(toasts.current().has_value()) << "a preview that shows files says nothing";
}

TEST_F(GalleryViewTest, ShowInFolderLooksForTheFilesOnAWorker) {
    auto& screen = view();
    // Returns a copy of the item. It needs the attachment to be shown, because the row is taken
    // without asking whether there is one.
    const auto itemOf = [&](std::int64_t id) { return screen.model().item(*screen.model().rowOf(id)); };
    screen.reveal({itemOf(archive.photo)});
    EXPECT_TRUE(revealer.revealed.empty()) << "the files were looked for on the GUI thread";
    EXPECT_EQ(executor.pendingCount(), 1U);
    finishReads();
    ASSERT_EQ(revealer.revealed.size(), 1U);
    ASSERT_EQ(revealer.revealed[0].size(), 1U);
    EXPECT_TRUE(std::filesystem::is_regular_file(revealer.revealed[0][0]));

    screen.reveal({itemOf(archive.missing)});
    // Even for an attachment marked missing, the message waits until the worker has looked, so
    // nothing may be shown yet.
    EXPECT_FALSE(toasts.current().has_value());
    finishReads();
    // Still the one call from before: when no file is found, the file manager is not asked to show
    // an empty list.
    EXPECT_EQ(revealer.revealed.size(), 1U);
    ASSERT_TRUE(toasts.current().has_value());
    EXPECT_EQ(toasts.current()->text, "That attachment is not in the archive: it was not in the last backup.");
}

TEST_F(GalleryViewTest, InspectorRowsDigestInFourLinesAndCopyGivesOneLine) {
    auto& screen = view();
    const auto& item = screen.model().item(*screen.model().rowOf(archive.live));
    const auto rows = GalleryInspector::rows(item, screen.model().conversationName(item), std::nullopt);
    std::vector<QString> labels;
    for (const auto& [label, value] : rows) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<QString>{"Size", "Kind", "Conversation", "From", "Sent", "Live Photo"}));
    EXPECT_EQ(rows[1].second, "Photo");
    EXPECT_EQ(rows[2].second, "Alice Archer");
    EXPECT_EQ(rows[3].second, "Alice Archer");
    // The size of the motion comes from the companion, not from the still, whose own size stands
    // in the first row.
    EXPECT_EQ(rows[5].second, "Motion archived, 30 bytes");
    const auto& lost = screen.model().item(*screen.model().rowOf(archive.missing));
    // Sizes use decimal units, so 4,000,000 bytes read as 4 MB. The wording "on the phone" marks a
    // size that was declared but never stored.
    EXPECT_EQ(GalleryInspector::rows(lost, "x", std::nullopt)[0].second, "4 MB on the phone");

    const QString lines = GalleryInspector::digestLines(*item.attachment.sha256);
    // A SHA-256 digest has 64 hex digits, which makes four lines of 16.
    EXPECT_EQ(lines.split('\n').size(), 4);
    EXPECT_EQ(lines.split('\n')[0].size(), 16);
    navigation.setSelectedAttachmentIDs({archive.live});
    finishReads();
    screen.inspector().copyDigest();
    // The clipboard must hold the digest unbroken, since one with the display's line breaks in it
    // would not match when compared or searched for.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), *item.attachment.sha256);
    testing::writeSnapshots(screen.inspector(), QSize(280, 760), "gallery-inspector-one");
    navigation.setSelectedAttachmentIDs({archive.live, archive.photo, archive.missing});
    finishReads();
    const auto several = testing::writeSnapshots(screen.inspector(), QSize(280, 400), "gallery-inspector-several");
    // The missing one is counted in the warning tint.
    EXPECT_GT(testing::pixelsOf(several.light, several.light.rect(), tokenColor(ColorToken::warningTint, false)), 30);
    EXPECT_GT(testing::pixelsOf(several.dark, several.dark.rect(), tokenColor(ColorToken::warningTint, true)), 30);
    navigation.setSelectedAttachmentIDs({});
    finishReads();
    EXPECT_TRUE(screen.inspector().selection().empty());
    // At a short height, "No selection" and its line stand whole in the middle. The inspector is
    // pictured on its own: inside the screen its height is the screen's, whatever it is resized to.
    GalleryInspector alone(screen.model(), {}, executor);
    const auto none = testing::writeSnapshots(alone, QSize(280, 400), "gallery-inspector-none");
    // Both pictures are 280 by 400, so a difference can only come from what is drawn and not from
    // the size.
    EXPECT_NE(several.light, none.light);
    for (const QString& text : {QStringLiteral("No selection"), QStringLiteral("Select an attachment to see its details.")}) {
        const auto labels = alone.findChildren<QLabel*>();
        const auto found = std::find_if(labels.begin(), labels.end(), [&](const QLabel* label) {
            // isVisibleTo asks whether the label would show if the inspector did, so it works
            // without a window on the screen and passes over labels on hidden pages.
            return label->text() == text && label->isVisibleTo(&alone);
        });
        ASSERT_NE(found, labels.end()) << text.toStdString();
        const QRect area = testing::areaIn(**found, alone);
        EXPECT_TRUE(QRect(0, 0, 280, 400).contains(area)) << text.toStdString();
        // A label that wraps needs more height as it gets narrower. Less than heightForWidth at
        // its actual width would mean that a line is cut off.
        EXPECT_GE(area.height(), (*found)->heightForWidth(area.width())) << text.toStdString();
    }
}

TEST_F(GalleryViewTest, RenderedGridWithASelectionAndTheLoadingAndEmptyFaces) {
    auto& screen = view();
    navigation.setSelectedAttachmentIDs({archive.photo});
    QCoreApplication::processEvents();
    const auto shots = testing::writeSnapshots(screen, QSize(1240, 800), "gallery-grid-selection");
    // The selection ring is the brand violet, three points wide.
    const QRect grid = testing::areaIn(screen.grid(), screen);
    // Only the grid's own area is counted, so violet elsewhere on the screen cannot stand in for
    // the ring.
    EXPECT_GT(testing::pixelsOf(shots.light, grid, tokenColor(ColorToken::mereViolet, false)), 200);

    // Before the first load ends: the spinner, not an empty archive.
    ArchiveHost closed;
    GalleryView waiting(GalleryServices{closed, navigation, toasts, executor, revealer, [](const auto&) {},
                                        [](const QString&) { return std::optional<std::filesystem::path>(); }});
    EXPECT_EQ(waiting.contentFace(), "loading");
    const auto loading = testing::writeSnapshots(waiting, QSize(900, 500), "gallery-loading");
    // The spinner turns in the middle of the content area, which is otherwise empty.
    const QRect middle(260, 200, 100, 100);
    // The corner of the square lies outside the spinner and gives the background colour. Of the
    // square's 10,000 pixels more than 50 must differ from it, which an empty face would fail.
    const QRgb ground = loading.light.pixel(middle.left(), middle.top());
    EXPECT_LT(testing::pixelsOf(loading.light, middle, QColor(ground)), middle.width() * middle.height() - 50);
    screen.model().setKind(GalleryModel::KindFilter::audio);
    testing::writeSnapshots(screen, QSize(900, 500), "gallery-no-matches");
}

TEST(GalleryCellTest, RenderedCellsOfEachKind) {
    // Makes an item of a given kind, state and name. The digest is just 64 equal digits, with no
    // stored file behind it, because the cells are handed their pictures directly.
    auto info = [](std::int64_t id, std::string kind, std::optional<std::string> state, std::string name) {
        archive::AttachmentInfo::Fields fields;
        fields.id = id;
        fields.kind = std::move(kind);
        fields.state = std::move(state);
        fields.transferName = std::move(name);
        fields.totalBytes = 2'400'000;
        fields.sha256 = std::string(64, 'a');
        archive::GalleryItem item{archive::AttachmentInfo(fields)};
        item.date = archive::ArchiveDate(std::chrono::duration<double>(1'700'000'000));
        return item;
    };
    QImage photo(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(40 + x / 3, 120 + y / 4, 200 - y / 3));
    QImage page(240, 320, QImage::Format_RGB32);
    page.fill(Qt::white);
    auto livePhoto = info(5, "image", "verified", "IMG_0005.HEIC");
    // A verified motion companion is what makes this item a Live Photo. Its kind stays "image",
    // like that of the plain photo.
    livePhoto.attachment.companions.push_back({.name = "IMG_0005.MOV", .role = std::string(archive::CompanionInfo::livePhotoMotion),
                                               .state = "verified", .sha256 = std::string(64, 'b'), .byteCount = 900'000,
                                               .kind = "video"});
    // Strong colours throughout: red is 230 while blue stays at 99 or less, so the saturation
    // never drops below about 145 of 255. The grey badge can therefore be told from the picture by
    // saturation alone.
    QImage sunset(240, 320, QImage::Format_RGB32);
    for (int y = 0; y < sunset.height(); ++y)
        for (int x = 0; x < sunset.width(); ++x) sunset.setPixel(x, y, qRgb(230, 150 - y / 4, 60 + x / 6));
    struct Case {
        std::string name;
        archive::GalleryItem item;
        std::optional<QImage> image;
        bool selected;
        std::optional<QString> contactName;
    } cases[] = {
        {"photo", info(1, "image", "verified", "beach.jpg"), photo, true, std::nullopt},
        {"pdf", info(2, "pdf", "verified", "report.pdf"), page, false, std::nullopt},
        {"missing-video", info(3, "video", "missing", "clip.mov"), std::nullopt, false, std::nullopt},
        {"contact", info(4, "contact", "verified", "Alice.vcf"), std::nullopt, false, QStringLiteral("Alice Archer")},
        {"contact-unnamed", info(4, "contact", "verified", "card.vcf"), std::nullopt, false, std::nullopt},
        {"live-photo", livePhoto, sunset, false, std::nullopt},
    };
    for (auto& testCase : cases) {
        // A bare widget that does nothing but paint one cell, 180 points square with 8 around it.
        // It hands over its own palette at the time of painting, so the light and the dark picture
        // each get their own colours.
        struct Tile final : QWidget {
            explicit Tile(archive::GalleryItem shown) : item(std::move(shown)) {}
            archive::GalleryItem item;
            std::optional<QImage> image;
            std::optional<QString> contactName;
            bool selected = false;
            void paintEvent(QPaintEvent*) override {
                QPainter painter(this);
                painter.fillRect(rect(), palette().base());
                GalleryCell::paint(painter, QRectF(8, 8, 180, 180), item, selected, image, palette(), contactName);
            }
        } tile(testCase.item);
        tile.image = testCase.image;
        tile.selected = testCase.selected;
        tile.contactName = testCase.contactName;
        const auto shots = testing::writeSnapshots(tile, QSize(196, 196), "gallery-cell-" + testCase.name);
        SCOPED_TRACE(testCase.name);
        // Lies well inside the tile, away from the edge where a selection ring or a corner badge
        // would be drawn.
        const QRect middle(40, 40, 116, 90);
        if (testCase.name == "photo") {
            // The photo covers the tile alike in both appearances, inside a violet ring.
            EXPECT_EQ(shots.light.pixelColor(98, 60), shots.dark.pixelColor(98, 60));
            EXPECT_GT(testing::pixelsOf(shots.light, QRect(8, 8, 180, 180), tokenColor(ColorToken::mereViolet, false)), 300);
        } else if (testCase.name == "missing-video") {
            // The cloud and the note in the warning tint; the badge of a Live Photo never.
            EXPECT_GT(testing::pixelsOf(shots.light, middle, tokenColor(ColorToken::warningTint, false)), 30);
            EXPECT_GT(testing::pixelsOf(shots.dark, middle, tokenColor(ColorToken::warningTint, true)), 30);
        } else if (testCase.name == "pdf") {
            // The page is fitted with room around it, not cropped: the tile shows at its sides.
            EXPECT_EQ(shots.light.pixelColor(98, 90), QColor(Qt::white));
            EXPECT_NE(shots.light.pixelColor(20, 90), QColor(Qt::white));
        } else if (testCase.name == "live-photo") {
            // The grey badge sits on the saturated picture at the top-leading corner only.
            const auto grey = [&](const QRect& area) {
                int count = 0;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        count += shots.light.pixelColor(x, y).hsvSaturation() < 40 ? 1 : 0;
                return count;
            };
            // Of the 800 pixels at the top-leading corner more than 300 must be grey, and of the
            // 2,400 near the centre fewer than 10.
            EXPECT_GT(grey(QRect(14, 14, 50, 16)), 300);
            EXPECT_LT(grey(QRect(60, 70, 60, 40)), 10);
        }
    }
    // The named card draws its avatar (initials on a hue); the unnamed one only a grey symbol.
    const auto named = QImage(QString::fromStdString((testing::artifactsFolder() / "gallery-cell-contact-light.png").string()));
    const auto unnamed =
        QImage(QString::fromStdString((testing::artifactsFolder() / "gallery-cell-contact-unnamed-light.png").string()));
    // Counts the strongly coloured pixels in the middle of the tile. The avatar's hue gives many,
    // a grey symbol next to none.
    const auto saturated = [](const QImage& image) {
        int count = 0;
        for (int y = 40; y < 130; ++y)
            for (int x = 40; x < 156; ++x) count += image.pixelColor(x, y).hsvSaturation() > 80 ? 1 : 0;
        return count;
    };
    EXPECT_GT(saturated(named), 500);
    EXPECT_LT(saturated(unnamed), 50);
    // The cases are addressed by position from here on: 1 is the document, 2 the missing video, 3
    // the named contact card. A case added before them would shift these checks.
    EXPECT_EQ(GalleryCell::accessibleLabel(cases[2].item), "clip.mov, 1 video, 2.4 MB, Missing from backup");
    // A missing file has nothing to make a thumbnail from, and a contact card is drawn from its
    // name, so neither may ask the cache. The document does.
    EXPECT_FALSE(GalleryCell::wantsThumbnail(cases[2].item.attachment));
    EXPECT_FALSE(GalleryCell::wantsThumbnail(cases[3].item.attachment));
    EXPECT_TRUE(GalleryCell::wantsThumbnail(cases[1].item.attachment));
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// A fast scroll must not leave the last screen's pictures queued behind those of every screen it
// passed: a request withdrawn while still queued is dropped before it is made.
TEST(GalleryGridTest, RequestsOfTilesScrolledAwayAreDroppedBeforeTheyAreMade) {
    // Far more than one screen: at seven columns this makes 86 rows, so the first and the last
    // screen have no tile in common.
    constexpr int kCount = 600;
    static testsupport::TempDirectory root;
    GalleryModel::Snapshot snapshot;
    for (int i = 0; i < kCount; ++i) {
        archive::AttachmentInfo::Fields fields;
        fields.id = i + 1;
        fields.kind = "image";
        fields.state = "verified";
        fields.isVerified = true;
        fields.totalBytes = 10;
        // Each text is different, so each attachment has a digest of its own and no picture can
        // serve two tiles.
        fields.sha256 = testing::storeBlob(root.path(), "picture " + std::to_string(i));
        archive::GalleryItem item{archive::AttachmentInfo(fields)};
        // The dates fall as the ids rise, so newest first puts id 1 in the first row and so on.
        // The count of first-screen pictures at the end relies on it.
        item.date = archive::ArchiveDate(std::chrono::duration<double>(1.7e9 - i));
        snapshot.attachments.push_back(std::move(item));
    }
    ManualReadExecutor executor;
    GalleryModel model(executor);
    model.load(std::function<GalleryModel::Snapshot()>([snapshot] { return snapshot; }));
    executor.runAll();
    QCoreApplication::processEvents();

    // Every generation waits until the test lets them all go, so the first screen's requests
    // are still queued when the grid leaves it.
    struct Gate {
        // Guards both the flag and the set of ids, which the media workers and the test thread use
        // at the same time.
        std::mutex lock;
        std::condition_variable released;
        bool open = false;
        std::set<std::int64_t> made;
    };
    // Shared between the test and the closure that makes the pictures, so the gate lives as long
    // as either needs it.
    auto gate = std::make_shared<Gate>();
    auto cache = std::make_unique<ThumbnailCache>(root.path(), [gate](const archive::AttachmentInfo& attachment, const std::filesystem::path&) {
        std::unique_lock guard(gate->lock);
        // The flag is tested before waiting and after each wake-up, so a worker that arrives once
        // the gate is open goes straight through.
        gate->released.wait(guard, [&] { return gate->open; });
        gate->made.insert(attachment.id);
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return std::optional<QImage>(image);
    });
    // However the test ends, the workers that took a request before the scroll finish before
    // the cache goes.
    struct ReleaseAtEnd {
        std::shared_ptr<Gate> gate;
        // A failed ASSERT returns from the test with the gate still closed, and the workers behind
        // it would wait for ever. Being declared after the cache, this object is destroyed before
        // it, so the gate opens and the work ends while the cache still exists.
        ~ReleaseAtEnd() {
            {
                const std::lock_guard guard(gate->lock);
                gate->open = true;
            }
            gate->released.notify_all();
            waitForBackgroundWork();
        }
    } releaseAtEnd{gate};
    GallerySelection selection;
    GalleryGrid grid(model, selection);
    grid.resize(1240, 800);
    grid.show();
    grid.setThumbnailCache(cache.get());
    QPixmap frame(grid.viewport()->size());
    // Painting a tile is what asks for its picture, so the grid is rendered into a pixmap to make
    // the requests at a known moment instead of waiting for a paint event.
    grid.viewport()->render(&frame);
    const std::size_t firstScreen = grid.pendingRequests();
    // More requests than the 16 the workers can hold, so some of them must still be queued.
    // Without that there would be nothing to withdraw.
    ASSERT_GT(firstScreen, 20U);
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    // Rendering again at the bottom brings in the requests of the last screen while the gate is
    // still closed, so those of the first screen have to be withdrawn before any picture is made.
    grid.viewport()->render(&frame);
    {
        const std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->released.notify_all();
    waitFor([&] {
        // Rendered anew on each turn, so tiles that still lack a picture get another chance to ask
        // for it before the pending requests are counted.
        grid.viewport()->render(&frame);
        return grid.pendingRequests() == 0;
    }, std::chrono::seconds(30));
    // The last screen has every picture; of the first, only those already handed to a worker
    // before the scroll were made (at most the media workers' 16), never the whole screen.
    const QModelIndex last = grid.indexAt(QPoint(grid.viewport()->width() / 2, grid.viewport()->height() - 40));
    ASSERT_TRUE(last.isValid());
    EXPECT_TRUE(grid.imageFor(model.item(static_cast<std::size_t>(last.row())).attachment).has_value());
    std::size_t madeOfFirstScreen = 0;
    {
        const std::lock_guard guard(gate->lock);
        // Since ids follow the row order, an id up to the number of first requests belongs to the
        // first screen.
        for (const auto id : gate->made) madeOfFirstScreen += id <= static_cast<std::int64_t>(firstScreen) ? 1 : 0;
    }
    EXPECT_LT(madeOfFirstScreen, firstScreen);
    EXPECT_LE(madeOfFirstScreen, 16U);
    grid.setThumbnailCache(nullptr);
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// A screen of its own over `fixture`, with recording stand-ins for the desktop.
struct OwnScreen {
    // Opens the given archive and builds the screen with its first load finished. The caller keeps
    // the fixture, which must outlive this object because the host reads its files. The chooser
    // answers with no folder, so nothing can be exported from here.
    explicit OwnScreen(testsupport::FixtureArchive& fixture) {
        host.configure(fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
        view = std::make_unique<GalleryView>(GalleryServices{
            host, navigation, toasts, executor, revealer, [](const auto&) {},
            [](const QString&) { return std::optional<std::filesystem::path>(); }});
        view->resize(900, 500);
        finish();
    }
    // Runs several rounds because handling the events of one can queue reads for the next.
    void finish() {
        for (int round = 0; round < 5; ++round) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    ManualReadExecutor executor;
    RecordingGalleryRevealer revealer;
    // Declared last so that it is destroyed first, while the services it was given still exist.
    std::unique_ptr<GalleryView> view;
};

TEST(GalleryEmptyArchiveTest, AnArchiveWithoutAttachmentsOffersAnImport) {
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    fixture.rebuildStats();
    OwnScreen screen(fixture);
    // The load has ended with nothing in it, which is a face of its own: not the spinner of a
    // screen still waiting, and not the one for filters that match nothing.
    EXPECT_EQ(screen.view->contentFace(), "empty");
    EXPECT_EQ(screen.view->statusText(), "0 attachments");
    const auto shots = testing::writeSnapshots(*screen.view, QSize(900, 500), "gallery-empty-archive");
    // The import button is the brand's filled button.
    EXPECT_GT(testing::pixelsOf(shots.light, shots.light.rect(), tokenColor(ColorToken::mereVioletFill, false)) +
                  testing::pixelsOf(shots.light, shots.light.rect(), tokenColor(ColorToken::mereViolet, false)),
              200);
}

TEST(GalleryContactCardTest, TheTileShowsTheCardsNameReadOffTheGUIThread) {
    testsupport::FixtureArchive fixture;
    const auto message = fixture.addMessage({.guid = "c1", .date = 1'700'000'000, .text = u"card"});
    // The file name says only the first name, so the full name expected below can come from
    // nowhere but the card's content.
    const auto card = fixture.addAttachment({.guid = "card", .messageID = message, .transferName = "Bea.vcf",
                                             .uti = "public.vcard", .mimeType = "text/vcard", .totalBytes = 100});
    fixture.linkBlob(card, fixture.storeBlob(testing::vCard("Bea Costa", "Costa;Bea;;;"), "contact"));
    fixture.addAttachmentState(card, "verified");
    fixture.rebuildStats();
    OwnScreen screen(fixture);
    ASSERT_EQ(screen.view->model().itemCount(), 1U);
    const auto& attachment = screen.view->model().item(0).attachment;
    // Unknown when the tile first asks (the read runs on the executor), known once it is back.
    EXPECT_EQ(screen.view->grid().contactNameFor(attachment), std::nullopt);
    // The answer of the first call does not change by itself. The queued read has to run and its
    // result has to be delivered before the grid knows the name.
    screen.finish();
    EXPECT_EQ(screen.view->grid().contactNameFor(attachment), QStringLiteral("Bea Costa"));
}

TEST_F(GalleryViewTest, TheInspectorPreviewsADocumentAsItsChipAndFollowsTheAppearance) {
    auto& screen = view();
    navigation.setSelectedAttachmentIDs({archive.pdf});
    finishReads();
    ASSERT_NE(screen.inspector().preview(), nullptr);
    // The class of the preview widget tells which kind was chosen: a chip for the document here, a
    // thumbnail for the photo at the end.
    EXPECT_TRUE(dynamic_cast<DocumentChip*>(screen.inspector().preview()));
    const auto shots = testing::writeSnapshots(screen.inspector(), QSize(280, 700), "gallery-inspector-one-pdf");
    // The chip lies wholly inside the column.
    const QRect chip = testing::areaIn(*screen.inspector().preview(), screen.inspector());
    EXPECT_GE(chip.left(), 0);
    // QRect::right is the last pixel inside the rectangle, so a column of 280 ends at 279.
    EXPECT_LE(chip.right(), 279);
    // And it widens nothing else: the rows keep their 16-point inset on the right.
    for (auto* button : screen.inspector().findChildren<QPushButton*>()) {
        // Buttons that the current selection hides may have a stale place or none, so they are
        // passed over.
        if (!button->isVisibleTo(&screen.inspector())) continue;
        EXPECT_LE(testing::areaIn(*button, screen.inspector()).right(), 280 - 16) << button->text().toStdString();
    }
    EXPECT_FALSE(shots.dark.isNull());
    // Built in the light appearance, rebuilt when the dark one comes: the labels take its colours.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(applicationPalette(true));
    QCoreApplication::processEvents();
    QLabel* size = nullptr;
    // The label is looked up after the change of palette, because the inspector builds its labels
    // anew and a pointer taken earlier might lead to one that is gone.
    for (auto* label : screen.inspector().findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Size") && label->isVisibleTo(&screen.inspector())) size = label;
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->palette().color(QPalette::WindowText), AttachmentPainting::secondary(applicationPalette(true)));
    QApplication::setPalette(before);
    QCoreApplication::processEvents();
    // Moving from the document to a photo must replace the preview widget, not just refill it.
    navigation.setSelectedAttachmentIDs({archive.photo});
    finishReads();
    EXPECT_TRUE(dynamic_cast<MediaThumbnail*>(screen.inspector().preview()));
}

}  // namespace
}  // namespace cobaltmere::app
