// The message rows of the transcript: how each kind of message is drawn (rendered light and
// dark at a wide and a narrow column), the text documents of bubbles, and what a person does
// with a row: click links, select and copy text, hover for the time, open the raw bytes and the
// versions, see a flash once.
#include "AppTestEnvironment.h"
#include "TranscriptFixtures.h"

#include "Support/Appearance.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Views/Attachments/AttachmentViewFactory.h"
#include "Views/Transcript/BubbleText.h"
#include "Views/Transcript/MessageBubbleView.h"
#include "Views/Transcript/MessageKindView.h"
#include "Views/Transcript/MessageRowStyle.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/ReplyQuote.h"
#include "Views/Transcript/StandInAttachmentViews.h"
#include "Views/Transcript/TapbackCluster.h"
#include "Views/Transcript/TextBubble.h"
#include "Views/Transcript/TranscriptFormat.h"
#include "Views/Transcript/VersionHistoryView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextFragment>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace cobaltmere::app {
namespace {

using testing::at;
using testing::attachment;
using testing::kMondayTen;
using testing::textMessage;

using testing::waitFor;

// What `read` gives shortly before a delay of `milliseconds` that `start` begins has ended: a
// precise timer of the test's own, due a little earlier, fires first however late a busy machine
// delivers them both (timers fire in the order they fall due, and never early).
template <typename Read>
auto shortlyBeforeItEnds(int milliseconds, const std::function<void()>& start, Read read) {
    // An optional tells "not fired yet" from any value read() may return, including 0.
    std::optional<decltype(read())> seen;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setSingleShot(true);
    QObject::connect(&probe, &QTimer::timeout, [&] { seen = read(); });
    // Started before start() and due 50 ms sooner: for a hold of 400 ms it reads at 350 ms, for
    // 900 ms at 850 ms. The delay passed in has to be longer than 50 ms.
    probe.start(milliseconds - 50);
    start();
    // Runs the event loop until the probe has fired. The probe and the lambda's references are
    // locals, so the function must not return earlier.
    waitFor([&] { return seen.has_value(); });
    return *seen;
}

archive::TranscriptMessage named(archive::TranscriptMessage message, std::string name) {
    // A message without a sender passes through unchanged. The message is taken by value, so the
    // caller's own copy keeps its old name.
    if (message.sender) message.sender->contactName = std::move(name);
    return message;
}

// Builds one reaction. The tests give a glyph just with type 2006, the emoji one; name is "Loved"
// whatever the type, so no expectation should rest on it.
archive::TapbackInfo tapback(std::int64_t type, bool fromMe, double date, std::string glyph = "") {
    archive::TapbackInfo info;
    info.type = type;
    info.isFromMe = fromMe;
    info.date = at(date);
    info.glyph = std::move(glyph);
    info.name = "Loved";
    return info;
}

// A detail source whose answers a test sets; counts its reads.
class FakeDetails final : public MessageDetailSource {
public:
    std::optional<std::vector<std::uint8_t>> rawBody(std::int64_t) override {
        // Counted before the possible throw, so failed reads count as well. A failure followed by
        // one retry therefore gives 2 when both go to the same object.
        ++rawReads;
        if (failRaw) throw std::runtime_error("disk I/O error");
        return raw;
    }
    archive::MessageVersions versions(std::int64_t) override {
        ++versionReads;
        if (failVersions) throw std::runtime_error("disk I/O error");
        return versionsAnswer;
    }
    std::optional<std::vector<std::uint8_t>> raw;
    archive::MessageVersions versionsAnswer;
    bool failRaw = false;
    bool failVersions = false;
    int rawReads = 0;
    int versionReads = 0;
};

// Rows stacked as the transcript list stacks them, for pictures.
class RowGallery : public QWidget {
public:
    // With no margins and no spacing, the rows lie edge to edge. The background is filled with the
    // Base colour, so pixel counts start from a known, opaque ground.
    RowGallery() : layout_(new QVBoxLayout(this)) {
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Base);
    }
    // Adds a row with a cap of 300, which fitTo() can change later. The gallery is the row's Qt
    // parent and deletes it, so callers keep the returned pointer but must not delete it.
    MessageRowView* add(archive::TranscriptMessage message, MessageLayout layout, MessageRowActions actions = {},
                        bool selected = false) {
        MessageRowInputs inputs;
        inputs.message = std::move(message);
        inputs.layout = layout;
        inputs.maxBubbleWidth = 300;
        inputs.isSelected = selected;
        auto* row = new MessageRowView(std::move(inputs), std::move(actions), factory_, this);
        layout_->addWidget(row);
        return row;
    }
    DateSeparatorView* separator(double date) {
        auto* view = new DateSeparatorView(at(date), this);
        layout_->addWidget(view);
        return view;
    }
    // The stretch takes up the height left over, so rows keep their own height in a tall picture
    // instead of spreading out. Call it after the last row has been added.
    void finish() { layout_->addStretch(1); }
    // Sets every row's width cap as the list does for a column of `width`.
    void fitTo(int width) {
        // Reaches just the rows that exist now, so it has to follow the last add(). The inputs are
        // copied and written back with one field changed, which keeps the message, search terms
        // and selection.
        for (MessageRowView* row : findChildren<MessageRowView*>()) {
            MessageRowInputs inputs = row->inputs();
            // For a column of 700 this gives (700 - 32) * 0.68 = 454.24. For 326 it gives 199.92,
            // which the lower bound raises to 200.
            inputs.maxBubbleWidth = std::max(200.0, (width - 32) * 0.68);
            row->setInputs(std::move(inputs));
        }
    }
    StandInAttachmentViews factory_;

private:
    QVBoxLayout* layout_;
};

// The flags default to off, so runAt(RunPosition::alone, false) means a plain one-to-one row with
// no name, avatar or time.
MessageLayout runAt(RunPosition position, bool group, bool name = false, bool avatar = false, bool time = false) {
    MessageLayout layout;
    layout.position = position;
    layout.isGroup = group;
    layout.showsSenderName = name;
    layout.showsAvatar = avatar;
    layout.showsTimestamp = time;
    return layout;
}

// Pixels of `area` within `tolerance` of `colour` in each channel: for antialiased text and rings.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 40) {
    int count = 0;
    // Clipped to the picture, so pixelColor() is not asked for a point outside it. QRect's right()
    // and bottom() are the last pixels inside, hence the <= in both loops; an empty area counts 0.
    const QRect bounded = area.intersected(image.rect());
    for (int y = bounded.top(); y <= bounded.bottom(); ++y)
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            // All three channels must be within the tolerance. With 40, a channel value of 122
            // accepts 82 to 162.
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) <= tolerance && std::abs(pixel.green() - colour.green()) <= tolerance &&
                std::abs(pixel.blue() - colour.blue()) <= tolerance)
                ++count;
        }
    return count;
}

// Common ground for the row tests: a fixed locale and time zone, and accessibility settings that
// are put back around every test, because they live outside the fixture and would leak into the
// next one.
class MessageRows : public ::testing::Test {
protected:
    void SetUp() override { MessageRowStyle::setDifferentiateWithoutColorForTesting(false); }
    void TearDown() override {
        // Undoes what a test body may have switched on. The desktop objects that tests install are
        // locals of those tests, so the pointer to them must not stay installed.
        MessageRowStyle::setDifferentiateWithoutColorForTesting(false);
        installDesktopAppearance(nullptr);
    }
    testing::IcuSettings icu{"en_US", "UTC"};
};

// --- Pictures ---------------------------------------------------------------------------

TEST_F(MessageRows, RendersEveryPresentationSentAndReceivedAtEachRunPosition) {
    // A wide and a narrow column. At 326 the cap falls to its lower bound of 200, so texts wrap
    // much sooner than at 700.
    for (const int width : {700, 326}) {
        RowGallery gallery;
        gallery.separator(kMondayTen);
        const RunPosition positions[] = {RunPosition::first, RunPosition::middle, RunPosition::last};
        // Counted up with every message, so no two rows of the gallery share an ID.
        std::int64_t id = 1;
        for (RunPosition position : positions)
            gallery.add(named(textMessage(id++, kMondayTen, 7, false, u"Are we still on for dinner at eight?"), "Ann Lee"),
                        runAt(position, true, position == RunPosition::first, position == RunPosition::last,
                              position == RunPosition::last));
        // Ends up as the last row of the sent run, the one whose bubble is measured below.
        MessageRowView* sent = nullptr;
        for (RunPosition position : positions)
            sent = gallery.add(textMessage(id++, kMondayTen + 60, 0, true, u"Yes! See you there."),
                               runAt(position, true, false, false, position == RunPosition::last));
        auto sms = textMessage(id++, kMondayTen + 90, 0, true, u"Sent as a text message");
        sms.service = "SMS";
        MessageRowView* smsRow = gallery.add(sms, runAt(RunPosition::alone, false));
        auto unsent = textMessage(id++, kMondayTen + 120, 0, true);
        unsent.isUnsent = true;
        gallery.add(unsent, runAt(RunPosition::alone, false));
        // The body is nothing but spaces, which must still give a row that can be drawn.
        auto empty = textMessage(id++, kMondayTen + 130, 7, false, u"  ");
        gallery.add(empty, runAt(RunPosition::alone, false));
        auto app = textMessage(id++, kMondayTen + 140, 7, false);
        app.kind = "app";
        // Text is reset, not set to an empty string: no text and empty text are different inputs
        // to the row.
        app.text.reset();
        app.appName = "Fitness";
        gallery.add(app, runAt(RunPosition::alone, false));
        auto location = textMessage(id++, kMondayTen + 150, 0, true);
        location.kind = "location";
        location.text.reset();
        gallery.add(location, runAt(RunPosition::alone, false));
        auto audio = textMessage(id++, kMondayTen + 160, 7, false);
        audio.kind = "audio";
        audio.text.reset();
        audio.attachments = {attachment(40, "audio")};
        gallery.add(audio, runAt(RunPosition::alone, false));
        auto sticker = textMessage(id++, kMondayTen + 170, 7, false);
        sticker.kind = "sticker";
        sticker.text.reset();
        gallery.add(sticker, runAt(RunPosition::alone, false));
        auto event = textMessage(id++, kMondayTen + 180, 7, false);
        event.kind = "system";
        // Group, name and message kind are set together here, because a system event is drawn as a
        // caption that can name the person who caused it.
        event.system = archive::SystemEventInfo{.itemType = 1, .groupActionType = 0, .groupTitle = {}, .other = {}};
        gallery.add(named(event, "Ann Lee"), runAt(RunPosition::alone, true));
        MessageRowInputs found;
        // One message combines a link, a search hit and a deleted part, so the picture shows how
        // the three marks look together.
        auto hit = textMessage(id++, kMondayTen + 185, 7, false, u"The tickets are at https://example.org/tickets for Friday");
        hit.deletedParts = {archive::DeletedPartInfo{.index = 0, .deleteDate = at(kMondayTen), .text = {},
                                                     .attachmentGUID = {}, .bodyState = "ok"}};
        MessageRowView* hitRow = gallery.add(hit, runAt(RunPosition::alone, false));
        // add() has no argument for search terms, so the row's inputs are read, extended and
        // written back, which also takes the row through an update after its first build.
        found = hitRow->inputs();
        found.highlightTerms = {search::FTSQuerySanitizer::HighlightTerm{u"tickets", false}};
        hitRow->setInputs(found);
        auto photo = textMessage(id++, kMondayTen + 190, 0, true, u"The view from the top");
        photo.attachments = {attachment(41, "image")};
        gallery.add(photo, runAt(RunPosition::alone, false));
        gallery.finish();
        gallery.fitTo(width);

        // The width is part of the name, so the second pass does not reuse the name of the first.
        const testing::Snapshots pictures =
            testing::writeSnapshots(gallery, QSize(width, 1500), "message-rows-presentations-" + std::to_string(width));
        for (const bool dark : {false, true}) {
            // bubbleRect() is in the row's own coordinates while the picture is in the gallery's,
            // so the row's position in the gallery is added first.
            const QRect sentBubble = sent->bubbleRect().translated(testing::areaIn(*sent, gallery).topLeft()).toRect();
            // Counts pixels of the fill colour. The bound of 500 is far below a whole bubble's
            // area, so glyphs, rounded corners and other fonts do not upset it.
            EXPECT_GT(testing::pixelsOf(pictures.of(dark), sentBubble, tokenColor(ColorToken::bubbleIMessage, dark)), 500)
                << "the sent iMessage bubble is blue, dark " << dark << " width " << width;
            const QRect smsBubble = smsRow->bubbleRect().translated(testing::areaIn(*smsRow, gallery).topLeft()).toRect();
            EXPECT_GT(testing::pixelsOf(pictures.of(dark), smsBubble, tokenColor(ColorToken::bubbleSMS, dark)), 300);
        }
        // The bubbles of the narrow column stay inside their rows.
        EXPECT_LE(sent->bubbleRect().right(), sent->width() - 16 + 0.5);
    }
}

// Increased contrast is switched on through reduceTransparency, the same field the tapback matrix
// sets for its contrast case. Sent bubbles must then have one fixed colour in light and dark,
// instead of the token colour of each.
TEST_F(MessageRows, UnderIncreasedContrastSentBubblesTakeTheFixedBlueAndEveryBubbleAnOutline) {
    FixedDesktopAppearance desktop(DesktopPreferences{.prefersDark = {}, .reduceMotion = false, .reduceTransparency = true});
    // Installed before the rows are built, and the local object has to outlive their drawing;
    // TearDown removes the pointer.
    installDesktopAppearance(&desktop);
    RowGallery gallery;
    MessageRowView* sent = gallery.add(textMessage(1, kMondayTen, 0, true, u"High contrast"), runAt(RunPosition::alone, false));
    auto sms = textMessage(2, kMondayTen, 0, true, u"As a text message");
    // Lower case and not "SMS" on purpose: this service has to get the same green as a text
    // message.
    sms.service = "rcs";
    MessageRowView* smsRow = gallery.add(sms, runAt(RunPosition::alone, false));
    MessageRowView* received = gallery.add(textMessage(3, kMondayTen, 7, false, u"Received"), runAt(RunPosition::alone, false));
    gallery.finish();
    const testing::Snapshots pictures = testing::writeSnapshots(gallery, QSize(420, 200), "message-rows-contrast");
    for (const bool dark : {false, true}) {
        const auto area = [&](MessageRowView* row) {
            // toAlignedRect() rounds outwards, so an edge that falls between two pixels still lies
            // inside the area.
            return row->bubbleRect().translated(testing::areaIn(*row, gallery).topLeft()).toAlignedRect();
        };
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), area(sent), QColor(10, 122, 255)), 300);
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), area(smsRow), QColor(48, 209, 88)), 300);
        // The received bubble's outline is in the primary colour: its top edge is drawn.
        const QRect top = area(received);
        // Looks at a strip two pixels high along the top edge, 20 pixels in from each side to keep
        // clear of the rounded corners. The tolerance of 110 is wide because a thin antialiased
        // line is blended with what lies around it.
        EXPECT_GT(pixelsNear(pictures.of(dark), QRect(top.left() + 20, top.top(), top.width() - 40, 2),
                             systemColors(dark).label, 110),
                  10);
    }
}

// Each row carries one decoration, and the last carries every footer part at once. The raw bytes
// and the version list are opened before the pictures are taken, so their reads have to be
// finished first.
TEST_F(MessageRows, RendersRepliesReactionsStickersCardsWarningsAndTheFooter) {
    for (const int width : {700, 326}) {
        RowGallery gallery;
        auto details = std::make_shared<FakeDetails>();
        // Ten bytes, which is the count that "10 bytes" checks at the end.
        details->raw = std::vector<std::uint8_t>{0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd4, 0x01};
        // Listed newest first, with seq 2 before seq 1.
        details->versionsAnswer.captured = {
            archive::MessageVersionInfo{.id = 2, .seq = 2, .text = u"See you at 8", .bodyState = "ok", .importID = 1,
                                        .maintenanceID = {}, .capturedAt = at(kMondayTen)},
            archive::MessageVersionInfo{.id = 1, .seq = 1, .text = u"See you at 7", .bodyState = "ok", .importID = 1,
                                        .maintenanceID = {}, .capturedAt = at(kMondayTen - 3600)}};
        // Holds each read until runAll(), so the test decides when the bytes and the versions
        // arrive.
        ManualReadExecutor executor;
        MessageRowActions actions;
        // A function and not the source itself: the row asks for its source when it needs one. The
        // shared pointer is captured by value, so the lambda keeps the source alive.
        actions.details = [details] { return details; };
        actions.executor = &executor;

        gallery.separator(kMondayTen - 86400 * 3);
        auto reply = textMessage(1, kMondayTen, 7, false, u"Sounds good to me");
        reply.replyTo = archive::ReplyPreview{.guid = "g", .messageID = 9, .senderName = {}, .isFromMe = true,
                                              .snippet = u"Shall we meet at the station and walk over together from there?"};
        gallery.add(named(reply, "Ann Lee"), runAt(RunPosition::alone, true, true, true));
        auto orphanReply = textMessage(2, kMondayTen + 10, 0, true, u"I never got that one");
        // Without a message ID the quote has a snippet to show but no message to lead to, unlike
        // the reply above, which points at message 9.
        orphanReply.replyTo = archive::ReplyPreview{.guid = "h", .messageID = {}, .senderName = "Ann", .isFromMe = false,
                                                    .snippet = u"An old message"};
        gallery.add(orphanReply, runAt(RunPosition::alone, true));

        auto reacted = textMessage(3, kMondayTen + 20, 0, true, u"Tickets booked for Saturday");
        // Type 2000 comes three times, once from the owner, and must merge into one badge. With
        // 2003 and the 2006 emoji, five reactions make three kinds.
        reacted.tapbacks = {tapback(2000, false, 1), tapback(2000, true, 2), tapback(2000, false, 3),
                            tapback(2003, false, 4), tapback(2006, false, 5, "🎉")};
        MessageRowView* reactedRow = gallery.add(reacted, runAt(RunPosition::alone, false));
        auto receivedReacted = textMessage(4, kMondayTen + 30, 7, false, u"Finally!");
        receivedReacted.tapbacks = {tapback(2001, true, 1), tapback(2004, false, 2)};
        gallery.add(receivedReacted, runAt(RunPosition::alone, false));
        auto stickered = textMessage(5, kMondayTen + 40, 7, false, u"Look at this");
        // A reaction and two stickers on one bubble, so that the stacking order can be checked
        // below.
        stickered.tapbacks = {tapback(2005, false, 1)};
        stickered.stickers = {attachment(50, "image"), attachment(51, "image")};
        MessageRowView* stickerRow = gallery.add(stickered, runAt(RunPosition::alone, false));

        auto link = textMessage(6, kMondayTen + 50, 7, false, u"Read this https://example.org/articles/2024/long-read");
        link.balloonBundleID = "com.apple.messages.URLBalloonProvider";
        gallery.add(link, runAt(RunPosition::alone, false));

        auto unreadable = textMessage(7, kMondayTen + 60, 7, false);
        unreadable.bodyState = "undecodable";
        // A body that cannot be decoded and no text: this is what makes the row show a warning
        // bubble in place of a text bubble.
        unreadable.text.reset();
        MessageRowView* warningRow = gallery.add(unreadable, runAt(RunPosition::alone, false), actions);

        // Edited, effect, error and deletion are set together, so the order of the footer's parts
        // is checked as well as their wording.
        auto full = textMessage(8, kMondayTen + 70, 0, true, u"Edited, with an effect, not delivered");
        full.isEdited = true;
        full.effectName = "Slam";
        full.error = 22;
        full.recentlyDeleted = archive::RecentlyDeletedInfo{.deleteDate = at(kMondayTen), .lastSeenImportID = 3};
        MessageRowInputs fullInputs;
        MessageRowView* fullRow = gallery.add(full, runAt(RunPosition::alone, false, false, false, true), actions);
        fullInputs = fullRow->inputs();
        // The removal date is an input of the row and not a field of the message. One day after
        // kMondayTen gives "Mar 5, 2024" in the footer.
        fullInputs.removedFromPhone = at(kMondayTen + 86400);
        fullRow->setInputs(fullInputs);

        gallery.finish();
        gallery.fitTo(width);
        // Sized to the picture before the click, because disclosureRect() depends on the layout at
        // this width.
        gallery.resize(width, 1500);
        // Open the raw bytes and the versions, and let their reads end.
        gallery.setAttribute(Qt::WA_DontShowOnScreen, true);
        gallery.show();
        WarningBubble* warning = warningRow->bubble().warning();
        ASSERT_NE(warning, nullptr);
        // The point is in the warning bubble's own coordinates, so no offset of the row or bubble
        // is added here, unlike the mouse clicks sent to a row.
        warning->click(warning->disclosureRect().center());
        fullRow->setShowingVersions(true);
        // Runs both waiting reads, the raw bytes and the versions. Their answers reach the views
        // through the event loop, which gets two rounds so that work left over from the first is
        // done too.
        executor.runAll();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // Checked before the pictures, which would otherwise show a view that is still reading.
        ASSERT_EQ(warning->rawState(), WarningBubble::RawState::shown);
        ASSERT_EQ(fullRow->versionHistory()->state(), VersionHistoryView::State::loaded);

        const testing::Snapshots pictures =
            testing::writeSnapshots(gallery, QSize(width, 1500), "message-rows-decorations-" + std::to_string(width));
        for (const bool dark : {false, true}) {
            // The owner's hearts are one badge drawn in the owner's blue, on the bubble's corner.
            const QRect cluster =
                reactedRow->tapbackRect().translated(testing::areaIn(*reactedRow, gallery).topLeft()).toRect();
            EXPECT_GT(testing::pixelsOf(pictures.of(dark), cluster, tokenColor(ColorToken::bubbleIMessage, dark)), 100);
        }
        // The sticker stands above the reactions, which stand above the bubble.
        EXPECT_LT(stickerRow->stickerRect().top(), stickerRow->tapbackRect().top());
        // Smaller y is higher up. All three rectangles are in the row's coordinates, so they
        // compare directly.
        EXPECT_LT(stickerRow->tapbackRect().top(), stickerRow->bubbleRect().top());
        EXPECT_GE(stickerRow->stickerRect().top(), 0) << "the sticker's room is inside the row";
        EXPECT_EQ(stickerRow->topPadding(), 8 + 44);
        // The message is 70 seconds after ten, hence 10:01. The character before AM is the narrow
        // no-break space of the en_US format; an ordinary space would not match.
        EXPECT_EQ(fullRow->footerTexts(),
                  (QStringList{"In Recently Deleted on the phone since Mar 4, 2024", "Removed from the phone on Mar 5, 2024",
                               "Edited", "Sent with Slam", "Not delivered", "10:01\u202FAM"}));
        // The pictures drew the rows dark as well, which built their bubbles anew: ask again.
        warning = warningRow->bubble().warning();
        ASSERT_NE(warning, nullptr);
        // The count is still there in the newly built bubble, so the opened bytes survived the
        // change of appearance.
        EXPECT_TRUE(warning->shownRawText().startsWith("10 bytes")) << warning->shownRawText().toStdString();
    }
}

// Runs the same four rows under three settings. Contrast and the colour-blind aid are switched on
// separately, so a wrong badge can be traced to one of them.
TEST_F(MessageRows, RendersTheTapbackMatrixUnderEveryAccessibilitySetting) {
    struct Case {
        const char* name;
        bool contrast;
        bool differentiate;
    };
    const Case cases[] = {{"standard", false, false}, {"contrast", true, false}, {"differentiate", false, true}};
    for (const Case& setting : cases) {
        FixedDesktopAppearance desktop(DesktopPreferences{.prefersDark = {}, .reduceMotion = false,
                                                          .reduceTransparency = setting.contrast});
        installDesktopAppearance(&desktop);
        // Set in each round, including back to false, because the value is kept outside the row
        // and would carry over from the round before.
        MessageRowStyle::setDifferentiateWithoutColorForTesting(setting.differentiate);
        RowGallery gallery;
        MessageRowView* ownRow = nullptr;
        for (const bool fromMe : {true, false}) {
            auto one = textMessage(fromMe ? 1 : 2, kMondayTen, 7, fromMe, u"One of mine");
            // A single reaction, the owner's own, so the whole cluster of this row is one own
            // badge and its fill can be measured without others beside it.
            one.tapbacks = {tapback(2000, true, 1)};
            MessageRowView* row = gallery.add(one, runAt(RunPosition::alone, false));
            if (fromMe) ownRow = row;
            auto many = textMessage(fromMe ? 3 : 4, kMondayTen, 7, fromMe, u"Counts and emoji");
            // Two of type 2001 make a count, and own reactions of types 2006 and 2002 stand among
            // other people's, so both badge styles appear in one cluster.
            many.tapbacks = {tapback(2001, false, 1), tapback(2001, false, 2), tapback(2006, true, 3, "🔥"),
                             tapback(2003, false, 4), tapback(2002, true, 5)};
            gallery.add(many, runAt(RunPosition::alone, false));
        }
        gallery.finish();
        const testing::Snapshots pictures =
            testing::writeSnapshots(gallery, QSize(420, 420), std::string("message-rows-tapbacks-") + setting.name);
        const QRect badge = ownRow->tapbackRect().translated(testing::areaIn(*ownRow, gallery).topLeft()).toRect();
        for (const bool dark : {false, true}) {
            // Contrast expects the same fixed blue in both appearances, as sent bubbles have
            // there; the other two settings expect the blue of the current one.
            const QColor fill = setting.contrast ? QColor(10, 122, 255) : tokenColor(ColorToken::bubbleIMessage, dark);
            EXPECT_GT(testing::pixelsOf(pictures.of(dark), badge, fill), 100) << setting.name;
            if (setting.differentiate) {
                // The area is one pixel larger on each side, because the ring lies along the
                // badge's edge and part of it may fall outside the badge's rectangle.
                EXPECT_GT(pixelsNear(pictures.of(dark), badge.adjusted(-1, -1, 1, 1), tokenColor(ColorToken::mereViolet, dark),
                                     24),
                          10)
                    << "own badges are ringed in the brand colour";
            }
        }
    }
}

// --- Bubble text --------------------------------------------------------------------------

TEST_F(MessageRows, BubbleTextShowsMarkupAsWrittenAndKeepsPositionsOneForOne) {
    // Holds what could shift positions: tags, a line end of two characters, a link, and an emoji
    // that takes two UTF-16 units. Were one of them folded or dropped, every later link and
    // selection would be off.
    const std::u16string text = u"<img src=/etc/passwd> <b>bold</b>\r\nsee https://example.org 😀 end";
    BubbleText::Style style{QApplication::font(), Qt::black, Qt::blue, Qt::yellow, false};
    BubbleText bubble(text, style, {});
    bubble.layout(400);
    QTextDocument& document = bubble.document();
    // QTextDocument counts one final paragraph separator of its own, so that one is taken off.
    EXPECT_EQ(document.characterCount() - 1, static_cast<int>(text.size())) << "one document position per UTF-16 unit";
    // Had the text been read as HTML, the img tag would be a fragment with an image format.
    // Walking all fragments of all blocks shows there is none.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
    EXPECT_TRUE(document.toPlainText().startsWith("<img src=/etc/passwd> <b>bold</b>"));
    // The link's range in the text is its range in the document.
    const int linkStart = static_cast<int>(text.find(u"https"));
    // charFormat() describes the character before the cursor, so the cursor goes one past the
    // link's first letter.
    QTextCursor cursor(&document);
    cursor.setPosition(linkStart + 1);
    EXPECT_EQ(cursor.charFormat().anchorHref(), "https://example.org");
    bubble.select(linkStart, linkStart + 19);
    EXPECT_EQ(bubble.selectedText(), "https://example.org");
    bubble.select(0, static_cast<int>(text.size()));
    // The line end has to come back as \\r\\n, although QTextCursor itself reports a paragraph
    // break as U+2029.
    EXPECT_EQ(bubble.selectedText(), QString::fromStdU16String(text)) << "copy gives the archive's text back";
}

TEST_F(MessageRows, SearchTermsAreMarkedAndLinksKeepTheirColourInsideThem) {
    const std::u16string text = u"Tickets at https://tickets.example/x and more tickets";
    BubbleText::Style style{QApplication::font(), Qt::black, Qt::blue, Qt::yellow, false};
    // The term is lower case while the text begins with "Tickets", so the first expectation below
    // also shows that case does not matter.
    const std::vector<search::FTSQuerySanitizer::HighlightTerm> terms{{u"tickets", false}};
    BubbleText bubble(text, style, terms);
    EXPECT_TRUE(bubble.isStyled());
    // Gives the format of the character at position; the + 1 is needed because a cursor reports
    // the one before it.
    const auto formatAt = [&](int position) {
        QTextCursor cursor(&bubble.document());
        cursor.setPosition(position + 1);
        return cursor.charFormat();
    };
    EXPECT_EQ(formatAt(0).background().color(), QColor(Qt::yellow));
    EXPECT_EQ(formatAt(7).background().style(), Qt::NoBrush) << "the space after a match is not marked";
    const int last = static_cast<int>(text.rfind(u"tickets"));
    EXPECT_EQ(formatAt(last).background().color(), QColor(Qt::yellow));
    // The link starts at 11, so position 12 is in "https", outside the marked host name, and must
    // have the plain link colour.
    EXPECT_EQ(formatAt(12).foreground().color(), QColor(Qt::blue));
    EXPECT_TRUE(formatAt(12).fontUnderline());
    // With neither links nor search terms there is nothing to format, and isStyled() says so.
    BubbleText plain(u"nothing to see", style, {});
    EXPECT_FALSE(plain.isStyled());
}

// On the mark, words and links take the colour that reads on it (white on the pale mark over a
// sent bubble did not); outside it, the text keeps its own colours.
TEST_F(MessageRows, OnASearchMarkWordsAndLinksTakeTheMarksTextColour) {
    const std::u16string text = u"Tickets at https://tickets.example/x";
    // Text and links are both white here and the mark's text is dark grey, so a white letter on
    // the mark would show that the mark's colour was not applied.
    BubbleText::Style style{QApplication::font(), Qt::white, Qt::white, Qt::yellow, Qt::darkGray, false};
    const std::vector<search::FTSQuerySanitizer::HighlightTerm> terms{{u"tickets", false}};
    BubbleText bubble(text, style, terms);
    const auto formatAt = [&](int position) {
        QTextCursor cursor(&bubble.document());
        cursor.setPosition(position + 1);
        return cursor.charFormat();
    };
    // rfind() is case-sensitive and so skips the leading "Tickets". It finds position 19, the host
    // name inside the link, where mark and link overlap.
    const int inLink = static_cast<int>(text.rfind(u"tickets"));
    EXPECT_EQ(formatAt(0).foreground().color(), QColor(Qt::darkGray));
    EXPECT_EQ(formatAt(inLink).foreground().color(), QColor(Qt::darkGray));
    EXPECT_TRUE(formatAt(inLink).fontUnderline()) << "a link on the mark is still underlined";
    // The mark changes just the colour of the link: its address has to stay, or a click on a
    // highlighted link would open nothing.
    EXPECT_EQ(formatAt(inLink).anchorHref(), "https://tickets.example/x");
    // Position 8 is in the plain word "at" and 12 in "https"; both lie off the mark and keep
    // white.
    EXPECT_EQ(formatAt(8).foreground().color(), QColor(Qt::white));
    EXPECT_EQ(formatAt(12).foreground().color(), QColor(Qt::white));

    // Pictures of a hit in each kind of bubble, light and dark.
    RowGallery gallery;
    // A sent message, a sent text message and a received one, since each has its own bubble colour
    // behind the mark.
    for (const auto& [id, fromMe, sms] : {std::tuple{1, true, false}, std::tuple{2, true, true}, std::tuple{3, false, false}}) {
        auto message = textMessage(id, kMondayTen + id, 7, fromMe, u"Tickets for Friday at https://tickets.example/x");
        if (sms) message.service = "SMS";
        MessageRowView* row = gallery.add(message, runAt(RunPosition::alone, false));
        MessageRowInputs inputs = row->inputs();
        inputs.highlightTerms = terms;
        row->setInputs(std::move(inputs));
    }
    gallery.finish();
    // Written for a person to look at; no pixels are checked here.
    testing::writeSnapshots(gallery, QSize(420, 220), "message-rows-search-hits");
}

TEST_F(MessageRows, ASenderNameThatLooksLikeMarkupIsSpokenAndDrawnAsText) {
    RowGallery gallery;
    // The layout asks for a group row with name and avatar, because the name has to be drawn for
    // its room to be measured.
    MessageRowView* row = gallery.add(named(textMessage(1, kMondayTen, 7, false, u"hi"), "<img src=/etc/passwd>"),
                                      runAt(RunPosition::alone, true, true, true));
    EXPECT_TRUE(row->accessibleLabel().contains("<img src=/etc/passwd>"));
    const testing::Snapshots pictures = testing::writeSnapshots(gallery, QSize(400, 80), "message-rows-markup-name");
    // The name is drawn as text: its run of glyphs spans more width than an image tag would leave.
    EXPECT_GT(row->senderNameRect().width(), 60);
    // Ink from one end of the name's room to the other: the whole text is drawn, not an image.
    const QRect name = row->senderNameRect().translated(testing::areaIn(*row, gallery).topLeft()).toAlignedRect();
    const int quarter = name.width() / 4;
    const QColor background = systemColors(false).controlBackground;
    // Counts every pixel that is not close to the background. That way the name's colour and its
    // antialiasing need not be known. The light background is used, so it goes with the light
    // picture.
    const auto ink = [&](QRect area) { return area.width() * area.height() - pixelsNear(pictures.light, area, background, 16); };
    // The first and the last quarter are checked separately: an image or a cut-off name could put
    // ink in one of them but hardly in both.
    EXPECT_GT(ink(QRect(name.left(), name.top(), quarter, name.height())), 5);
    EXPECT_GT(ink(QRect(name.right() - quarter, name.top(), quarter, name.height())), 5);
}

TEST_F(MessageRows, DeletedPartsAreFoundByIndexOrByTheEndOfAnAttachmentName) {
    auto message = textMessage(1, kMondayTen, 7, false, u"hello");
    auto photo = attachment(5, "image");
    // The GUID has a prefix and the alias a path in front, while a deleted part names just the
    // end: "ABCDEF" or "XYZ". Both are set before the segment is made from this attachment.
    photo.guid = "at_0_ABCDEF";
    photo.aliases = {"p:/XYZ"};
    const MessageSegment text(MessageSegment::Text{u"hello", 0});
    const MessageSegment image(photo);
    struct Case {
        std::vector<archive::DeletedPartInfo> parts;
        const MessageSegment* segment;
        // The position in parts that must be found, or nothing when no part belongs to the
        // segment.
        std::optional<std::size_t> expected;
    };
    const auto part = [](std::int64_t index, std::optional<std::string> guid) {
        archive::DeletedPartInfo info;
        info.index = index;
        info.attachmentGUID = std::move(guid);
        return info;
    };
    // A text segment takes the part with its own index, here 0, and no attachment name; an empty
    // name counts as none, and a named part is passed over. An image goes by name alone: "XYZ"
    // matches in spite of index 3, while an unnamed part with index 0 does not.
    const Case cases[] = {
        {{part(0, "ABCDEF"), part(0, std::nullopt)}, &text, 1},
        {{part(0, "")}, &text, 0},
        {{part(1, std::nullopt)}, &text, std::nullopt},
        {{part(0, "ABCDEF")}, &image, 0},
        {{part(3, "XYZ")}, &image, 0},
        {{part(0, std::nullopt), part(0, "NOPE")}, &image, std::nullopt},
    };
    for (const Case& testCase : cases) {
        message.deletedParts = testCase.parts;
        const archive::DeletedPartInfo* found = deletedPartFor(message, *testCase.segment);
        if (!testCase.expected) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            // The result points into message.deletedParts, so subtracting data() gives its index.
            // Comparing the index tells apart two parts that share index 0, as in the first case.
            EXPECT_EQ(found - message.deletedParts.data(), static_cast<std::ptrdiff_t>(*testCase.expected));
        }
    }
}

TEST_F(MessageRows, OnlyTheLastTextBubbleOfARunsLastMessageHasATail) {
    RowGallery gallery;
    // U+FFFC stands between two texts, at position 3. The second part therefore starts at 4 in
    // rawText, while text is the same without that character, "onetwo".
    auto message = textMessage(1, kMondayTen, 0, true, u"one\uFFFCtwo");
    message.parts = {archive::MessagePartInfo{.index = 0, .kind = "text", .location = 0, .length = 3, .attachmentGUID = {}},
                     archive::MessagePartInfo{.index = 1, .kind = "text", .location = 4, .length = 3, .attachmentGUID = {}}};
    message.rawText = u"one\uFFFCtwo";
    message.text = u"onetwo";
    // The same message at the end of a run and inside one. With two bubbles the tails must be
    // false, true at the end, and false, false in the middle.
    for (const RunPosition position : {RunPosition::last, RunPosition::middle}) {
        MessageRowView* row = gallery.add(message, runAt(position, false));
        std::vector<bool> tails;
        for (const auto& piece : row->bubble().pieces())
            if (auto* bubble = dynamic_cast<TextBubble*>(piece.get())) tails.push_back(bubble->hasTail());
        // Without this, a row with no text bubbles would pass, as the loop below would have
        // nothing to check.
        ASSERT_FALSE(tails.empty());
        for (std::size_t index = 0; index < tails.size(); ++index)
            EXPECT_EQ(tails[index], position == RunPosition::last && index + 1 == tails.size());
    }
}

TEST_F(MessageRows, AOneLetterBubbleIsFiftyPointsWide) {
    RowGallery gallery;
    MessageRowView* row = gallery.add(textMessage(1, kMondayTen, 7, false, u"k"), runAt(RunPosition::alone, false));
    // The row is not shown, so it is given a width and the height it asks for by hand; its
    // rectangles are laid out from that size.
    row->resize(500, row->heightForWidth(500));
    EXPECT_DOUBLE_EQ(row->bubbleRect().width(), 50);
}

TEST_F(MessageRows, KindsPickTheirChipTitlesAndCaptions) {
    RowGallery gallery;
    StandInAttachmentViews factory;
    auto system = textMessage(1, kMondayTen, 7, false);
    // A system message without event details must fall back to the bare title. With details of an
    // unfamiliar type, the next check expects the number to be named.
    system.kind = "system";
    auto pieces = MessageKindView::pieces(system, RunPosition::alone, false, factory, &gallery);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0]->toolTipAt({}), "Group event");
    system.system = archive::SystemEventInfo{.itemType = 7, .groupActionType = 0, .groupTitle = {}, .other = {}};
    pieces = MessageKindView::pieces(system, RunPosition::alone, false, factory, &gallery);
    EXPECT_EQ(pieces[0]->toolTipAt({}), "Group event, item type 7");

    struct Case {
        std::string kind;
        std::optional<std::string> appName;
        std::optional<std::u16string> text;
        QString title;
        QString detail;
    };
    // For an app, no name gives "App" but an empty name stays empty. For a location, empty text
    // gives the standard sentence but three spaces are shown as they are. The fallbacks test for
    // no name and for empty text, not for blanks.
    const Case cases[] = {
        {"app", std::nullopt, std::nullopt, "App", "Content not available in backups"},
        {"app", "", std::nullopt, "", "Content not available in backups"},
        {"location", std::nullopt, u"", "Location", "Shared a location"},
        {"location", std::nullopt, u"   ", "Location", "   "},
        {"sticker", std::nullopt, std::nullopt, "Sticker", "Not in the archive"},
    };
    for (const Case& testCase : cases) {
        auto message = textMessage(2, kMondayTen, 7, false);
        message.kind = testCase.kind;
        message.appName = testCase.appName;
        message.text = testCase.text;
        pieces = MessageKindView::pieces(message, RunPosition::alone, false, factory, &gallery);
        ASSERT_EQ(pieces.size(), 1u) << testCase.kind;
        auto* chip = dynamic_cast<ChipBubble*>(pieces[0].get());
        ASSERT_NE(chip, nullptr) << testCase.kind;
        EXPECT_EQ(chip->title(), testCase.title);
        EXPECT_EQ(chip->detail(), testCase.detail);
    }
}

TEST_F(MessageRows, ALinkCardNamesItsHostOrTheWholeAddress) {
    // Path and query are dropped. "http:plain" has no host, so the whole address is used rather
    // than an empty label.
    EXPECT_EQ(LinkCard::hostText("https://example.org/a%20b?q=1"), "example.org");
    EXPECT_EQ(LinkCard("http:plain", "t", false, false).accessibleLabel(), "Link, http:plain");
}

TEST_F(MessageRows, ReplyQuotesLeadOnlyToOriginalsInTheArchive) {
    const ReplyQuote own(archive::ReplyPreview{.guid = "g", .messageID = 9, .senderName = {}, .isFromMe = true,
                                               .snippet = u"the original"});
    EXPECT_EQ(own.header(), "Replying to you");
    EXPECT_EQ(own.toolTip(), "Show the original message");
    EXPECT_EQ(own.accessibleLabel(), "Replying to you: the original");
    // Without a message ID there is nothing to jump to: the quote is disabled, says why in its
    // tooltip, and its spoken label ends after the colon because the snippet is empty.
    const ReplyQuote missing(archive::ReplyPreview{.guid = "g", .messageID = {}, .senderName = {}, .isFromMe = false,
                                                   .snippet = {}});
    EXPECT_FALSE(missing.isEnabled());
    EXPECT_EQ(missing.toolTip(), "The original is not in the archive");
    EXPECT_EQ(missing.accessibleLabel(), "Reply to a message not in the archive: ");

    RowGallery gallery;
    std::vector<std::int64_t> jumps;
    MessageRowActions actions;
    actions.onJumpToMessage = [&](std::int64_t id) { jumps.push_back(id); };
    auto reply = textMessage(1, kMondayTen, 7, false, u"yes");
    // Four hundred letters without a space, so the quote asks for all the width it can get.
    reply.replyTo = archive::ReplyPreview{.guid = "g", .messageID = 9, .senderName = {}, .isFromMe = true,
                                          .snippet = std::u16string(400, u'x')};
    MessageRowView* row = gallery.add(reply, runAt(RunPosition::alone, false), actions);
    // A copy that differs just in having no message ID, so a difference between the two clicks can
    // come from nothing else.
    auto orphan = reply;
    orphan.replyTo->messageID.reset();
    MessageRowView* orphanRow = gallery.add(orphan, runAt(RunPosition::alone, false), actions);
    gallery.resize(500, 400);
    gallery.setAttribute(Qt::WA_DontShowOnScreen, true);
    gallery.show();
    // The rows have the gallery's cap of 300, so the quote may take 270; the half point allows for
    // rounding.
    EXPECT_LE(row->replyQuoteRect().width(), 300 * 0.9 + 0.5) << "never wider than 0.9 of the cap";
    QTest::mouseClick(row, Qt::LeftButton, {}, row->replyQuoteRect().center().toPoint());
    QTest::mouseClick(orphanRow, Qt::LeftButton, {}, orphanRow->replyQuoteRect().center().toPoint());
    // Both quotes were clicked, and just the one with an ID has led anywhere.
    EXPECT_EQ(jumps, std::vector<std::int64_t>{9});
}

// --- Interaction --------------------------------------------------------------------------

class RowInteraction : public MessageRows {
protected:
    // Puts a single row in the gallery, shows it and lets the layout settle, so rectangles can be
    // used at once. The callbacks write into the fixture. It ends the gallery with a stretch, so a
    // test calls it once.
    MessageRowView* show(archive::TranscriptMessage message, MessageLayout layout, bool selected = false) {
        MessageRowActions actions;
        actions.onSelect = [this] { ++selects; };
        actions.openURL = [this](const QString& url) { opened.push_back(url); };
        // Reads the fixture's member at each call, so a test can replace details later and the
        // row's next read goes to the new source.
        actions.details = [this] { return details; };
        actions.executor = &executor;
        MessageRowView* row = gallery.add(std::move(message), layout, std::move(actions), selected);
        gallery.finish();
        gallery.resize(600, 400);
        gallery.setAttribute(Qt::WA_DontShowOnScreen, true);
        gallery.show();
        QCoreApplication::processEvents();
        return row;
    }
    // Turns a position in the text into a point in the row, for mouse events. It uses the first
    // text bubble, so the row must have one.
    QPoint textPoint(MessageRowView* row, int position) {
        TextBubble* bubble = nullptr;
        for (const auto& piece : row->bubble().pieces())
            if ((bubble = dynamic_cast<TextBubble*>(piece.get()))) break;
        QTextCursor cursor(&bubble->selectableText()->document());
        cursor.setPosition(position);
        // A block's layout counts from the start of the block, while position counts from the
        // start of the document, so the block's start is taken off.
        const QRectF line = cursor.block().layout()->lineForTextPosition(position - cursor.block().position()).rect();
        const qreal x = cursor.block().layout()->lineForTextPosition(position - cursor.block().position()).cursorToX(
            position - cursor.block().position());
        // Adds up the offsets from the outside in: bubble in the row, piece in the bubble, text in
        // the piece, then the character. One pixel to the right puts the point inside the
        // character instead of on its edge.
        return (row->bubbleOrigin() + row->bubble().rectOf(bubble).topLeft() + bubble->textOrigin() +
                QPointF(x + 1, line.center().y()))
            .toPoint();
    }

    RowGallery gallery;
    ManualReadExecutor executor;
    std::shared_ptr<FakeDetails> details = std::make_shared<FakeDetails>();
    std::vector<QString> opened;
    int selects = 0;
};

TEST_F(RowInteraction, ALinkClickOpensItsAddressAndSelectsTheMessage) {
    MessageRowView* row = show(textMessage(1, kMondayTen, 7, false, u"go to https://example.org/page now"),
                               runAt(RunPosition::alone, false));
    // The link begins at position 6, so 10 is inside it. Position 1, clicked further down, is in
    // the word "go".
    QTest::mouseClick(row, Qt::LeftButton, {}, textPoint(row, 10));
    EXPECT_EQ(opened, std::vector<QString>{"https://example.org/page"});
    EXPECT_EQ(selects, 1);
    QTest::mouseClick(row, Qt::LeftButton, {}, textPoint(row, 1));
    EXPECT_EQ(opened.size(), 1u) << "plain text opens nothing";
    // Both clicks select the message, whether or not they also open a link.
    EXPECT_EQ(selects, 2);
}

TEST_F(RowInteraction, TextIsSelectableOnlyInTheSelectedRowAndCopyGivesItBack) {
    MessageRowView* row = show(textMessage(1, kMondayTen, 7, false, u"alpha beta gamma"), runAt(RunPosition::alone, false));
    // The same kind of drag as below, but on a row that is not selected, so it must leave no text
    // selected.
    QTest::mousePress(row, Qt::LeftButton, {}, textPoint(row, 0));
    QTest::mouseMove(row, textPoint(row, 10));
    QTest::mouseRelease(row, Qt::LeftButton, {}, textPoint(row, 10));
    EXPECT_EQ(row->selectedText(), "") << "an unselected row selects no text";

    MessageRowInputs inputs = row->inputs();
    inputs.isSelected = true;
    row->setInputs(inputs);
    // Emptied first, so that "beta" can have come just from the key press below.
    QApplication::clipboard()->clear();
    // Position 6 is the b of "beta" and 10 the space after it, so a drag from one to the other
    // covers exactly that word.
    QTest::mousePress(row, Qt::LeftButton, {}, textPoint(row, 6));
    // Built by hand to state that the left button is held: the row has to see a drag and not a
    // bare move.
    QMouseEvent move(QEvent::MouseMove, QPointF(textPoint(row, 10)), row->mapToGlobal(QPointF(textPoint(row, 10))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &move);
    QTest::mouseRelease(row, Qt::LeftButton, {}, textPoint(row, 10));
    EXPECT_EQ(row->selectedText(), "beta");
    QTest::keyClick(row, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "beta");

    inputs.isSelected = false;
    row->setInputs(inputs);
    EXPECT_EQ(row->selectedText(), "") << "leaving the selection drops the text selection";
}

TEST_F(RowInteraction, TheHoverTimeAppearsAtOnceWithoutMovingTheLayout) {
    MessageRowView* row = show(textMessage(1, kMondayTen, 0, true, u"hello there"), runAt(RunPosition::alone, false));
    // Geometry and picture are taken before the pointer enters, as the reference for both later
    // comparisons.
    const QRectF bubbleBefore = row->bubbleRect();
    const int heightBefore = row->height();
    const QImage before = row->grab().toImage();
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->isHovered());
    // Grabbed straight after the event, with no turn of the event loop between, so a time that
    // came by timer or animation would not be in the picture.
    const QImage after = row->grab().toImage();
    EXPECT_EQ(row->bubbleRect(), bubbleBefore);
    EXPECT_EQ(row->height(), heightBefore);
    // A sent bubble stands on the right, so its time goes to the left with a gap of about 6; 5.5
    // leaves half a point for rounding.
    EXPECT_LE(row->hoverTimeRect().right(), row->bubbleRect().left() - 5.5) << "outside the bubble on its inner side";
    const QRect time = row->hoverTimeRect().toAlignedRect();
    EXPECT_NE(before.copy(time), after.copy(time)) << "the time is drawn on the first paint after entering";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->isHovered());
}

TEST_F(RowInteraction, AChangeOfSelectionKeepsTheRowsAttachmentViews) {
    auto photo = textMessage(1, kMondayTen, 0, true, u"look");
    photo.attachments = {attachment(3, "image")};
    MessageRowView* row = show(photo, runAt(RunPosition::alone, false));
    // Searches anew at each call, so it shows which views exist at that moment.
    const auto views = [&] { return row->findChildren<AttachmentPiece*>(); };
    ASSERT_EQ(views().size(), 1);
    AttachmentPiece* before = views().front();
    MessageRowInputs inputs = row->inputs();
    inputs.isSelected = true;
    row->setInputs(inputs);
    // Delivers pending deleteLater() calls. Without this, a discarded view would still be found
    // next to its replacement.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(views().size(), 1);
    // The same object, not just the same number: a view built anew would lose whatever it had
    // already loaded.
    EXPECT_EQ(views().front(), before);
    inputs.message.attachments.clear();
    row->setInputs(inputs);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(views().isEmpty()) << "a view no longer asked for goes";
}

TEST_F(RowInteraction, AHoverTimeWithoutRoomBesideTheBubbleStaysInsideTheRow) {
    auto message = textMessage(1, kMondayTen, 7, false, u"A long received message that fills the whole bubble width");
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    // The row's cap is still 300, so in a column of 326 there is little room left beside the
    // bubble.
    gallery.resize(326, 300);
    QCoreApplication::processEvents();
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(row, &enter);
    EXPECT_LE(row->hoverTimeRect().right(), row->width());
    EXPECT_GE(row->hoverTimeRect().left(), row->bubbleRect().right()) << "beside the bubble, not over its text";
    // The short form with the time alone. At 700, below, the full timestamp is expected again, so
    // the text follows the room there is.
    EXPECT_EQ(row->hoverTimeText(), "10:00\u202FAM");
    testing::writeSnapshots(*row, row->size(), "message-rows-hover-narrow");
    gallery.resize(700, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(row->hoverTimeText(), TranscriptFormat::hoverTimestamp(row->inputs().message));
}

TEST_F(RowInteraction, RawBytesAreReadOnceAndAFailedReadSaysSoAndCanBeRetried) {
    auto message = textMessage(1, kMondayTen, 7, false);
    message.bodyState = "undecodable";
    message.text.reset();
    details->failRaw = true;
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    WarningBubble* warning = row->bubble().warning();
    ASSERT_NE(warning, nullptr);
    // Clicks the row at the centre of a rectangle given in the warning bubble's coordinates, by
    // adding the bubble's place in the row and the warning's place in the bubble.
    const auto clickAt = [&](QRectF rect) {
        QTest::mouseClick(row, Qt::LeftButton, {},
                          (row->bubbleOrigin() + row->bubble().rectOf(warning).topLeft() + rect.center()).toPoint());
    };
    clickAt(warning->disclosureRect());
    // The click has queued the read, but the executor holds it, so the state in between can be
    // seen.
    EXPECT_EQ(warning->shownRawText(), "Reading");
    executor.runAll();
    waitFor([&] { return warning->rawState() == WarningBubble::RawState::failed; });
    EXPECT_EQ(warning->shownRawText(), "The raw bytes could not be read.");
    ASSERT_TRUE(warning->retryRect().isValid());

    // The retry reads through the source that is current now, not the one the row began with.
    auto replacement = std::make_shared<FakeDetails>();
    replacement->raw = std::vector<std::uint8_t>{1, 2, 3};
    // Works because the row's details action reads this member when it is called. The failed read
    // was counted by the first object, so the new one must show exactly 1.
    details = replacement;
    clickAt(warning->retryRect());
    executor.runAll();
    waitFor([&] { return warning->rawState() == WarningBubble::RawState::shown; });
    EXPECT_EQ(replacement->rawReads, 1);
    EXPECT_TRUE(warning->shownRawText().startsWith("3 bytes")) << warning->shownRawText().toStdString();

    // Closing and opening again shows what was read without a second read.
    clickAt(warning->disclosureRect());
    clickAt(warning->disclosureRect());
    // Nothing queued after the second opening means the bytes came from what the bubble had kept.
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(replacement->rawReads, 1);
    EXPECT_TRUE(warning->isShowingRaw());
}


// A hundred bytes: the count, then rows of bytes, each on one line inside the bubble whatever its
// width; sixteen a row down to a readable size, eight a row below it.
TEST_F(RowInteraction, RawByteRowsAreNeverWrapped) {
    auto message = textMessage(1, kMondayTen, 7, false);
    message.bodyState = "undecodable";
    message.text.reset();
    // More bytes than are shown at once: the heading must say 100 while the rows hold 64.
    details->raw = std::vector<std::uint8_t>(100, 0xAB);
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    WarningBubble* warning = row->bubble().warning();
    ASSERT_NE(warning, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {},
                      (row->bubbleOrigin() + row->bubble().rectOf(warning).topLeft() + warning->disclosureRect().center())
                          .toPoint());
    executor.runAll();
    waitFor([&] { return warning->rawState() == WarningBubble::RawState::shown; });
    QStringList sixteenBytes;
    for (int i = 0; i < 16; ++i) sixteenBytes << QStringLiteral("ab");
    const QString sixteen = sixteenBytes.join(' ');
    // The same row is narrowed step by step with its bytes open, so each step also checks that a
    // change of width does not close them.
    for (const double cap : {480.0, 300.0, 200.0}) {
        MessageRowInputs inputs = row->inputs();
        inputs.maxBubbleWidth = cap;
        row->setInputs(std::move(inputs));
        QCoreApplication::processEvents();
        // Asked for again after each change, because new inputs may have built the bubble anew and
        // left the old pointer dangling.
        warning = row->bubble().warning();
        ASSERT_NE(warning, nullptr);
        ASSERT_TRUE(warning->isShowingRaw());
        // Measured with the font the bubble has at this width, as its size depends on the room.
        const QFontMetricsF metrics(warning->rawFont());
        const QStringList lines = warning->rawLines().split('\n');
        ASSERT_GE(lines.size(), 2) << "cap " << cap;
        EXPECT_EQ(lines[0], QStringLiteral("100 bytes"));
        // Every byte shown (64 of them), each row whole: sixteen, or eight where sixteen is too small.
        const qsizetype perRow = lines[1].split(' ').size();
        EXPECT_TRUE(perRow == 16 || perRow == 8) << perRow;
        // One line for the count and then 64 bytes: 1 + 4 lines at sixteen a row, 1 + 8 at eight.
        EXPECT_EQ(lines.size(), 1 + 64 / perRow) << "cap " << cap;
        if (perRow == 16) {
            EXPECT_EQ(lines[1], sixteen);
        }
        EXPECT_GE(warning->rawFont().pixelSize(), 8) << "cap " << cap;
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), warning->rawRect().width() + 0.5) << cap;
        // One wrapped line would add a full line of height. The limit is half a line above the
        // expected number, so a single wrap is enough to fail.
        EXPECT_LT(warning->rawRect().height(), lines.size() * metrics.lineSpacing() + metrics.height() / 2) << "cap " << cap;
        EXPECT_LE(row->bubble().rectOf(warning).width(), cap) << "the bubble keeps its cap";
    }
    // After the loop, warning belongs to the last cap, 200.
    EXPECT_EQ(warning->rawLines().split('\n')[1].split(' ').size(), 8) << "the narrowest bubble shows rows of eight";
    testing::writeSnapshots(gallery, QSize(320, 260), "message-rows-raw-bytes-narrow");
}

TEST_F(RowInteraction, AMessageWithNoBodyOffersNoRawView) {
    auto message = textMessage(1, kMondayTen, 7, false);
    message.bodyState = "no_body";
    message.text.reset();
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    // The warning itself is still there. Just the control that opens the bytes is left out, since
    // there are none to read.
    ASSERT_NE(row->bubble().warning(), nullptr);
    EXPECT_FALSE(row->bubble().warning()->disclosureRect().isValid());
}

TEST_F(RowInteraction, VersionsLoadOnceAndAFailedLoadSaysSoInsteadOfClaimingNone) {
    auto message = textMessage(1, kMondayTen, 0, true, u"edited");
    message.isEdited = true;
    details->failVersions = true;
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    // Asserted first because the click below needs a point inside a real rectangle.
    ASSERT_TRUE(row->versionsButtonRect().isValid());
    EXPECT_EQ(row->footerTexts(), QStringList{"Edited"});
    QTest::mouseClick(row, Qt::LeftButton, {}, row->versionsButtonRect().center().toPoint());
    ASSERT_TRUE(row->isShowingVersions());
    VersionHistoryView* panel = row->versionHistory();
    ASSERT_NE(panel, nullptr);
    executor.runAll();
    waitFor([&] { return panel->state() == VersionHistoryView::State::failed; });
    // A failed read must not look like an empty history: the panel shows the failure text and not
    // the sentence for no versions.
    EXPECT_TRUE(panel->shownTexts().contains(VersionHistoryView::failureText()));
    EXPECT_FALSE(panel->shownTexts().contains(VersionHistoryView::emptyText()));

    details->failVersions = false;
    // The version has an import ID and no capture time, so the expected heading ends at "by an
    // import" with no date after it.
    details->versionsAnswer.captured = {archive::MessageVersionInfo{
        .id = 4, .seq = 1, .text = u"first", .bodyState = "ok", .importID = 1, .maintenanceID = {}, .capturedAt = {}}};
    // In the failed state the retry button is the push button that the panel holds, so it can be
    // found by its type.
    QPushButton* retry = panel->findChild<QPushButton*>();
    ASSERT_NE(retry, nullptr);
    retry->click();
    executor.runAll();
    waitFor([&] { return panel->state() == VersionHistoryView::State::loaded; });
    EXPECT_TRUE(panel->shownTexts().contains("Latest, captured by an import"));

    // Closing and opening again shows what was read.
    row->setShowingVersions(false);
    row->setShowingVersions(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(executor.pendingCount(), 0u);
    // One failed read and one retry. Closing and opening the panel has added none.
    EXPECT_EQ(details->versionReads, 2);
}

TEST_F(RowInteraction, AReImportThatChangedTheMessageShowsItsEditAndReadsItsDetailsAgain) {
    auto message = textMessage(1, kMondayTen, 0, true, u"see you at six");
    message.isEdited = true;
    // The count goes to 3 with the later import. That and the new text are what tell the row that
    // its message has changed.
    message.versionCount = 2;
    details->versionsAnswer.captured = {archive::MessageVersionInfo{
        .id = 4, .seq = 1, .text = u"see you at five", .bodyState = "ok", .importID = 1, .maintenanceID = {}, .capturedAt = {}}};
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    row->setShowingVersions(true);
    executor.runAll();
    waitFor([&] { return row->versionHistory()->state() == VersionHistoryView::State::loaded; });
    ASSERT_TRUE(row->versionHistory()->shownTexts().contains("see you at five"));

    // The phone's next edit arrives with a re-import while the history is open.
    auto edited = message;
    edited.text = u"see you at seven";
    edited.versionCount = 3;
    details->versionsAnswer.captured.push_back(archive::MessageVersionInfo{
        .id = 5, .seq = 2, .text = u"see you at six", .bodyState = "ok", .importID = 2, .maintenanceID = {}, .capturedAt = {}});
    MessageRowInputs inputs = row->inputs();
    inputs.message = edited;
    // No click follows: the open history has to start reading again by itself when the changed
    // message comes in.
    row->setInputs(std::move(inputs));
    EXPECT_TRUE(row->accessibleLabel().contains("see you at seven")) << row->accessibleLabel().toStdString();
    ASSERT_TRUE(row->isShowingVersions());
    executor.runAll();
    waitFor([&] { return row->versionHistory()->state() == VersionHistoryView::State::loaded; });
    EXPECT_TRUE(row->versionHistory()->shownTexts().contains("see you at six"));
    // One read when it was first opened and one after the change.
    EXPECT_EQ(details->versionReads, 2);
}

TEST_F(RowInteraction, RawBytesAreReadAgainForAMessageAReImportChanged) {
    auto message = textMessage(1, kMondayTen, 7, false);
    message.bodyState = "undecodable";
    message.text.reset();
    details->raw = std::vector<std::uint8_t>{1, 2, 3};
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    // Opens the raw view and returns the bubble that was clicked. It looks the bubble up each
    // time, since a changed message may have given the row a new one.
    const auto open = [&] {
        WarningBubble* warning = row->bubble().warning();
        QTest::mouseClick(row, Qt::LeftButton, {},
                          (row->bubbleOrigin() + row->bubble().rectOf(warning).topLeft() +
                           warning->disclosureRect().center())
                              .toPoint());
        return warning;
    };
    // Changes nothing but the version count, which alone must be enough to make the bytes read
    // earlier out of date.
    const auto changeTo = [&](std::int64_t versions) {
        auto changed = message;
        changed.versionCount = versions;
        MessageRowInputs inputs = row->inputs();
        inputs.message = changed;
        row->setInputs(std::move(inputs));
    };
    WarningBubble* warning = open();
    executor.runAll();
    waitFor([&] { return warning->rawState() == WarningBubble::RawState::shown; });
    ASSERT_TRUE(warning->shownRawText().startsWith("3 bytes"));

    changeTo(2);
    details->raw = std::vector<std::uint8_t>{1, 2, 3, 4};
    // The three bytes shown before belong to the old message, so they must be gone before any new
    // read has run.
    EXPECT_NE(row->bubble().warning()->rawState(), WarningBubble::RawState::shown);
    warning = open();
    // A read begun before another change is of no use once it ends.
    changeTo(3);
    // Runs the read that was queued before the count went to 3. Its answer must be dropped and not
    // shown as the bytes of the current message.
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_NE(row->bubble().warning()->rawState(), WarningBubble::RawState::shown);
    warning = open();
    executor.runAll();
    waitFor([&] { return warning->rawState() == WarningBubble::RawState::shown; });
    // Four and not three: the bytes come from the read begun after the last change.
    EXPECT_TRUE(warning->shownRawText().startsWith("4 bytes")) << warning->shownRawText().toStdString();
}

TEST_F(RowInteraction, AnEmptyVersionListSaysNoneWereCaptured) {
    auto message = textMessage(1, kMondayTen, 0, true, u"edited");
    message.isEdited = true;
    // The source's answer is empty by default, so this load succeeds with no versions, which is a
    // different result from a failed one.
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    row->setShowingVersions(true);
    executor.runAll();
    waitFor([&] { return row->versionHistory()->state() == VersionHistoryView::State::loaded; });
    EXPECT_EQ(row->versionHistory()->shownTexts(), QStringList{VersionHistoryView::emptyText()});
}

TEST_F(RowInteraction, AFlashPlaysOncePerTokenAndIsHeldForItsTime) {
    EXPECT_EQ(MessageRowView::flashHoldMilliseconds(false), 400);
    EXPECT_EQ(MessageRowView::flashHoldMilliseconds(true), 900);
    auto message = textMessage(1, kMondayTen, 7, false, u"found it");
    MessageRowView* row = show(message, runAt(RunPosition::alone, false));
    EXPECT_EQ(row->flashOpacity(), 0);
    MessageRowInputs inputs = row->inputs();
    // The row starts with no flash; a token it has not played yet is what starts one.
    inputs.flashToken = 5;
    // The probe reads at 350 of the 400 ms. A fade that began too early would give a value below 1
    // here.
    const double held = shortlyBeforeItEnds(
        MessageRowView::flashHoldMilliseconds(false),
        [&] {
            row->setInputs(inputs);
            EXPECT_EQ(row->flashOpacity(), 1);
            EXPECT_EQ(row->shownFlashToken(), std::optional<std::uint64_t>(5));
        },
        [&] { return row->flashOpacity(); });
    EXPECT_EQ(held, 1) << "held at full strength";
    // Full strength is followed by a fade, so the test waits for its end before it tries the same
    // token again.
    waitFor([&] { return row->flashOpacity() == 0; });

    // The same token again, as when the row is rebuilt or comes back on screen, plays nothing.
    row->setInputs(inputs);
    row->hide();
    row->show();
    EXPECT_EQ(row->flashOpacity(), 0);
    // A new number plays again, so the row compares tokens and does not merely remember that it
    // has flashed.
    inputs.flashToken = 6;
    row->setInputs(inputs);
    EXPECT_EQ(row->flashOpacity(), 1);
}

TEST_F(RowInteraction, UnderReduceMotionTheFlashVanishesWithoutAFade) {
    FixedDesktopAppearance desktop(DesktopPreferences{.prefersDark = {}, .reduceMotion = true, .reduceTransparency = false});
    // Installed before the row exists, and desktop lives to the end of the test, so the setting
    // holds for the whole flash.
    installDesktopAppearance(&desktop);
    MessageRowView* row = show(textMessage(1, kMondayTen, 7, false, u"found it"), runAt(RunPosition::alone, false));
    MessageRowInputs inputs = row->inputs();
    inputs.flashToken = 1;
    const double held = shortlyBeforeItEnds(MessageRowView::flashHoldMilliseconds(true), [&] { row->setInputs(inputs); },
                                            [&] { return row->flashOpacity(); });
    EXPECT_EQ(held, 1) << "held longer under Reduce Motion";
    // Stops at the first value that is not 1. A fade would be caught part-way, say at 0.9, so
    // finding 0 shows there was none.
    waitFor([&] { return row->flashOpacity() != 1; });
    EXPECT_EQ(row->flashOpacity(), 0) << "gone at once, no fade";
}

TEST_F(RowInteraction, TheRowIsOneSpokenElementWithItsSelectedState) {
    auto message = textMessage(1, kMondayTen, 7, false, u"hello");
    MessageRowView* row = show(named(message, "Ann"), runAt(RunPosition::alone, false));
    MessageRowInputs inputs = row->inputs();
    inputs.removedFromPhone = at(kMondayTen);
    inputs.isSelected = true;
    row->setInputs(inputs);
    // Taken once and used again after the inputs change, so the selected state has to be worked
    // out at each question and not stored when the element was made.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(element, nullptr);
    // The removal date is not part of the message, so the row adds it after the label built from
    // the message.
    EXPECT_EQ(element->text(QAccessible::Name),
              TranscriptFormat::accessibilityLabel(row->inputs().message, false) + ", Removed from the phone on Mar 4, 2024");
    EXPECT_TRUE(element->state().selected);
    inputs.isSelected = false;
    row->setInputs(inputs);
    EXPECT_FALSE(element->state().selected);

    // Going back 366 days from Mar 4, 2024 lands on Mar 4, 2023, because Feb 29, 2024 lies
    // between. In another year the spoken heading has to name the year.
    DateSeparatorView separator(at(kMondayTen - 86400 * 366));
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(&separator);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), "Mar 4, 2023 at 10:00\u202FAM");
}

TEST_F(RowInteraction, TheFooterShowsVersionsOnlyWhenThereIsAnEarlierOne) {
    struct Case {
        bool edited;
        bool unsent;
        std::int64_t versions;
        bool fromMe;
        std::int64_t error;
        QStringList footer;
    };
    // An unsent message needs a second version before its footer says anything, while an edited
    // one says "Edited" even with one. An error shows just on the owner's own messages: the same
    // error on a received one leaves the footer empty.
    const Case cases[] = {
        {false, true, 1, true, 0, {}},
        {false, true, 2, true, 0, {"Captured versions"}},
        {true, false, 1, true, 0, {"Edited"}},
        {false, false, 0, false, 5, {}},
        {false, false, 0, true, 5, {"Not delivered"}},
    };
    for (const Case& testCase : cases) {
        auto message = textMessage(1, kMondayTen, 7, testCase.fromMe, u"text");
        message.isEdited = testCase.edited;
        message.isUnsent = testCase.unsent;
        message.versionCount = testCase.versions;
        message.error = testCase.error;
        // With a details action the row is able to read versions; the rows further down are added
        // without one for contrast.
        MessageRowActions actions;
        actions.details = [this] { return details; };
        MessageRowView* row = gallery.add(message, runAt(RunPosition::middle, false), actions);
        // Laid out by hand, as the gallery is not shown in this test.
        row->resize(500, row->heightForWidth(500));
        EXPECT_EQ(row->footerTexts(), testCase.footer);
        EXPECT_EQ(row->footerRect().isValid(), !testCase.footer.isEmpty()) << "no empty footer line";
    }
    // Without a way to read versions the mark is a plain label, and an unsent message's is still
    // not "Edited".
    auto unsent = textMessage(2, kMondayTen, 0, true, u"text");
    unsent.isUnsent = true;
    unsent.versionCount = 2;
    // No actions are passed, so there is nothing a click could read from: the label stays but has
    // no button rectangle.
    MessageRowView* row = gallery.add(unsent, runAt(RunPosition::middle, false));
    row->resize(500, row->heightForWidth(500));
    EXPECT_EQ(row->footerTexts(), QStringList{"Captured versions"});
    EXPECT_FALSE(row->versionsButtonRect().isValid());
    auto edited = textMessage(3, kMondayTen, 0, true, u"text");
    edited.isEdited = true;
    edited.versionCount = 2;
    row = gallery.add(edited, runAt(RunPosition::middle, false));
    row->resize(500, row->heightForWidth(500));
    EXPECT_EQ(row->footerTexts(), QStringList{"Edited"});
}

TEST_F(RowInteraction, ACaptionRowHasNoHoverFooterOrClicks) {
    auto event = textMessage(1, kMondayTen, 7, false);
    event.kind = "system";
    // Time and selection are both asked for in the layout and inputs, so their absence below is
    // due to the message kind.
    MessageRowView* row = show(event, runAt(RunPosition::alone, true, false, false, true), true);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(row, &enter);
    EXPECT_FALSE(row->isHovered());
    EXPECT_TRUE(row->footerTexts().isEmpty());
    // The middle of the row is where the caption stands, so the click does meet it and still
    // selects nothing.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
    EXPECT_EQ(selects, 0);
    EXPECT_EQ(row->topPadding(), 6);
}

}  // namespace
}  // namespace cobaltmere::app
