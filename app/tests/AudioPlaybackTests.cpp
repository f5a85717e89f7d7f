// Playing audio messages: the one player's states over a recording player, the bars that show
// them, and the real FFmpeg decoder and sound output.
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/AudioPlayback.h"
#include "Views/Attachments/FFmpegAudioPlayer.h"
#include "AttachmentViewFixture.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using testing::AttachmentViewTest;
using testing::FakePlayerLog;
using testing::settle;

// Drives the playback through toggle() with a factory that makes fake players, so an index into
// players.players is the order in which players were made, not a message's ID. A test presses or
// toggles, plays the part of the device by calling a player's ended callback, and then runs the
// event loop before it looks at the state. The bar tests add a queue of background lookups that
// run when the test says so, which lets them choose the order in which lookups finish. The tests
// at the end decode generated files and start the FFmpeg player itself.
class AudioPlaybackTest : public ::testing::Test {
protected:
    // Plays out a player's end in two steps, the callback and then a turn of the event loop, so
    // that a queued notice has arrived before the caller checks. The at() throws when fewer
    // players were made than the test assumes.
    void endOf(std::size_t player) {
        players.players.at(player).ended();
        QCoreApplication::processEvents();
    }
    // The order of these members matters. The playback holds a factory over players and its signal
    // writes to changes, so both are declared before it and are destroyed after it.
    int changes = 0;
    FakePlayerLog players;
    AudioPlayback playback{testing::fakePlayers(players)};
    // Counts notifications, so a test can tell one change from two that end in the same state.
    // Destroying this handle does not disconnect; the connection ends with the playback.
    QMetaObject::Connection counting = QObject::connect(&playback, &AudioPlayback::playingIDChanged, [this] { ++changes; });
};

TEST_F(AudioPlaybackTest, PlayingAnotherMessageStopsTheFirst) {
    playback.toggle("/a.m4a", 1);
    EXPECT_EQ(playback.playingID(), 1);
    playback.toggle("/b.m4a", 2);
    EXPECT_EQ(playback.playingID(), 2);
    ASSERT_EQ(players.players.size(), 2u);
    EXPECT_TRUE(players.players[0].stopped);
    EXPECT_TRUE(players.players[1].started);
    EXPECT_FALSE(players.players[1].stopped);
    EXPECT_EQ(players.players[1].file, "/b.m4a");
    // One notice per toggle, from nothing to 1 and from 1 to 2. Announcing the first message's
    // stop separately would make it three.
    EXPECT_EQ(changes, 2);
}

TEST_F(AudioPlaybackTest, TheSameMessageAgainStopsAndThenStartsFromTheBeginning) {
    playback.toggle("/a.m4a", 1);
    playback.toggle("/a.m4a", 1);
    EXPECT_EQ(playback.playingID(), std::nullopt);
    EXPECT_TRUE(players.players[0].stopped);
    playback.toggle("/a.m4a", 1);
    EXPECT_EQ(playback.playingID(), 1);
    // A new player, so playing begins at the start of the file.
    ASSERT_EQ(players.players.size(), 2u);
    EXPECT_TRUE(players.players[1].started);
}

TEST_F(AudioPlaybackTest, TheEndOfPlayingClearsThePlayingMessage) {
    playback.toggle("/a.m4a", 1);
    endOf(0);
    EXPECT_EQ(playback.playingID(), std::nullopt);
    // One change for the start and one for the end.
    EXPECT_EQ(changes, 2);
}

TEST_F(AudioPlaybackTest, AFailedStartLeavesNothingPlaying) {
    playback.toggle("/a.m4a", 1);
    // Two ways to fail follow: here no player can be made at all, and further down a player is
    // made but does not start. In the first case the old message must already be stopped, although
    // nothing replaces it.
    players.refuseToMake = true;
    playback.toggle("/unplayable.m4a", 2);
    EXPECT_EQ(playback.playingID(), std::nullopt);
    EXPECT_TRUE(players.players[0].stopped) << "the message that was playing goes on";
    players.refuseToMake = false;
    players.refuseToStart = true;
    playback.toggle("/b.m4a", 3);
    EXPECT_EQ(playback.playingID(), std::nullopt);
}

TEST_F(AudioPlaybackTest, ALateEndFromAStoppedPlayerLeavesTheNextOnePlaying) {
    playback.toggle("/a.m4a", 1);
    playback.toggle("/b.m4a", 2);
    // A's end was on its way when B started.
    endOf(0);
    EXPECT_EQ(playback.playingID(), 2);
    // The same when A is started again: the old A player's notice is not the new one's.
    playback.toggle("/a.m4a", 1);
    endOf(0);
    endOf(1);
    EXPECT_EQ(playback.playingID(), 1);
    endOf(2);
    EXPECT_EQ(playback.playingID(), std::nullopt);
}

// The bars of a test are all built with the fixture's shared(), so they follow one playback and a
// press on one can change what another shows.
class AudioBarTest : public AttachmentViewTest {};

TEST_F(AudioBarTest, TwoBarsShowWhichMessagePlays) {
    const AttachmentInfo first = stored(1, "audio", "Audio Message.caf");
    const AttachmentInfo second = stored(2, "audio", "Other.caf");
    AudioMessageBar a(first, false, "iMessage", true, false, shared());
    AudioMessageBar b(second, true, "iMessage", false, false, shared());
    EXPECT_EQ(a.playButton()->accessibleName(), QStringLiteral("Play audio message"));
    EXPECT_EQ(accessibleRole(a.playButton()), AccessibleRole::button);
    a.playButton()->click();
    // A click only queues the file lookup. Playing, and with it the symbol, changes once the
    // lookup has run and its result is delivered.
    settle(executor);
    EXPECT_EQ(a.buttonSymbol(), QStringLiteral("pause.circle.fill"));
    EXPECT_EQ(a.playButton()->accessibleName(), QStringLiteral("Pause audio message"));
    b.playButton()->click();
    settle(executor);
    EXPECT_EQ(a.buttonSymbol(), QStringLiteral("play.circle.fill"));
    EXPECT_EQ(a.playButton()->accessibleName(), QStringLiteral("Play audio message"));
    EXPECT_EQ(b.buttonSymbol(), QStringLiteral("pause.circle.fill"));
    EXPECT_EQ(b.playButton()->accessibleName(), QStringLiteral("Pause audio message"));
    ASSERT_EQ(players.players.size(), 2u);
    // The stored file itself is played.
    EXPECT_EQ(players.players[1].file, root / "attachments" / "sha256" / second.sha256->substr(0, 2) /
                                           second.sha256->substr(2, 2) / *second.sha256);
    // It plays to its end without a press.
    players.players[1].ended();
    QCoreApplication::processEvents();
    EXPECT_EQ(b.buttonSymbol(), QStringLiteral("play.circle.fill"));
}

TEST_F(AudioBarTest, PressesCountInTheOrderTheyWereMadeWhateverOrderTheirLookupsEnd) {
    const AttachmentInfo first = stored(1, "audio", "Audio Message.caf");
    const AttachmentInfo second = stored(2, "audio", "Other.caf");
    AudioMessageBar a(first, false, "iMessage", true, false, shared());
    AudioMessageBar b(second, true, "iMessage", false, false, shared());

    // A double press before the file was found plays the message once.
    a.playButton()->click();
    // If each finished lookup simply toggled the playback, the second would stop what the first
    // had started.
    a.playButton()->click();
    settle(executor);
    EXPECT_TRUE(a.isPlaying());
    EXPECT_EQ(players.players.size(), 1u);

    // A stop, then A's play and B's play whose lookups end in the opposite order: B plays.
    a.playButton()->click();
    EXPECT_FALSE(a.isPlaying());
    a.playButton()->click();
    b.playButton()->click();
    // Both lookups must be waiting before they are run by index: A's is at 0 and B's at 1. Once
    // B's has run, A's is the one left at 0.
    ASSERT_EQ(executor.pendingCount(), 2u);
    executor.runAt(1);
    QCoreApplication::processEvents();
    executor.runAt(0);
    settle(executor);
    EXPECT_TRUE(b.isPlaying());
    EXPECT_FALSE(a.isPlaying());
    // One player from A's first play and one for B. A's overtaken lookup made none, not even one
    // that was stopped at once.
    EXPECT_EQ(players.players.size(), 2u);

    // B stopped while A's file is still being found: A plays, as the presses were made.
    a.playButton()->click();
    // This stop concerns B alone. It must not cancel A's waiting lookup, which was the latest
    // request to play.
    b.playButton()->click();
    EXPECT_FALSE(b.isPlaying());
    settle(executor);
    EXPECT_TRUE(a.isPlaying());
    EXPECT_FALSE(b.isPlaying());
}

TEST_F(AudioBarTest, TheDurationIsReadOnceAndShownWhenItMakesSense) {
    // Half a second goes up: 754.5 becomes 755, which is 12 times 60 plus 35.
    duration = 754.5;
    const AttachmentInfo memo = stored(1, "audio", "memo.m4a");
    AudioMessageBar bar(memo, true, "SMS", false, false, shared());
    EXPECT_EQ(bar.durationText(), QStringLiteral("Audio"));
    // Lets show() go through its usual events without putting a window on the screen.
    bar.setAttribute(Qt::WA_DontShowOnScreen, true);
    bar.show();
    settle(executor);
    EXPECT_EQ(bar.durationText(), QStringLiteral("12:35"));
    // A second bar for the same attachment has the text as soon as it is built, without being
    // shown or settled, and the count of reads stays at 1.
    AudioMessageBar again(memo, true, "SMS", false, false, shared());
    EXPECT_EQ(again.durationText(), QStringLiteral("12:35"));
    EXPECT_EQ(durationReads, 1);

    // A duration that cannot be read, or makes no sense, leaves "Audio".
    for (const double nonsense : {0.0, -3.0, std::nan("")}) {
        duration = nonsense;
        // The ID grows with the number of reads, starting at 2 + 1 = 3, so each bar is a new
        // attachment and cannot reuse a duration already known.
        AudioMessageBar odd(stored(2 + static_cast<int>(durationReads), "audio", "odd.m4a"), true, "SMS", false, false, shared());
        odd.setAttribute(Qt::WA_DontShowOnScreen, true);
        odd.show();
        settle(executor);
        EXPECT_EQ(odd.durationText(), QStringLiteral("Audio"));
    }
}

TEST_F(AudioBarTest, WithoutAVerifiedCopyTheButtonIsOffAndNothingIsRead) {
    const AttachmentInfo missing = unstored(1, "audio", "Audio Message.caf", "missing");
    AudioMessageBar bar(missing, false, "iMessage", true, false, shared());
    EXPECT_FALSE(bar.playButton()->isEnabled());
    EXPECT_EQ(bar.durationText(), QStringLiteral("Not in the last backup"));
    bar.setAttribute(Qt::WA_DontShowOnScreen, true);
    bar.show();
    // Calls press() directly because click() does nothing on a disabled button. This checks that
    // the press itself refuses too.
    bar.press();
    settle(executor);
    EXPECT_EQ(durationReads, 0);
    EXPECT_TRUE(players.players.empty());

    // Verified, but its stored file is gone: the press does nothing and the text stays.
    AttachmentInfo vanished = stored(2, "audio", "gone.caf");
    // Removed after the attachment was recorded, so the record still says there is a copy. The
    // button follows the record and stays enabled; the absence shows only when the lookup runs.
    std::filesystem::remove_all(root / "attachments");
    AudioMessageBar gone(vanished, false, "iMessage", true, false, shared());
    EXPECT_TRUE(gone.playButton()->isEnabled());
    gone.playButton()->click();
    settle(executor);
    EXPECT_TRUE(players.players.empty());
    EXPECT_EQ(playback.playingID(), std::nullopt);
    EXPECT_EQ(gone.durationText(), QStringLiteral("Audio"));
}

TEST_F(AudioBarTest, TheTailSideGetsSixPointsMore) {
    const AttachmentInfo memo = stored(1, "audio", "memo.m4a");
    // Margins are left, top, right, bottom. The second argument picks the side that gets 10 + 6 =
    // 16: left for false, right for true.
    EXPECT_EQ(AudioMessageBar(memo, false, "SMS", true, false, shared()).contentMargins(), QMargins(16, 6, 10, 6));
    EXPECT_EQ(AudioMessageBar(memo, true, "SMS", true, false, shared()).contentMargins(), QMargins(10, 6, 16, 6));
}

TEST(AudioDecoderTest, DecodesAnM4AToTheSecondsItHolds) {
    testsupport::TempDirectory folder{"cobaltmere-audio"};
    const auto file = folder.path() / "tone.m4a";
    testing::writeM4AAudio(file, 1.0);
    auto decoder = AudioDecoder::open(file, {48'000, 2, AudioDecoder::Sample::int16});
    ASSERT_TRUE(decoder);
    QByteArray pcm;
    // Each call appends to pcm and returns false once the file is used up, so the buffer ends up
    // holding the whole sound.
    while (decoder->decodeMore(pcm)) {
    }
    const double seconds = static_cast<double>(decoder->framesDecoded()) / 48'000;
    // The tolerance of 0.06 seconds is 2,880 frames at this rate.
    EXPECT_NEAR(seconds, 1.0, 0.06);
    // A frame is two channels of two bytes each, hence 4.
    EXPECT_EQ(pcm.size(), decoder->framesDecoded() * 4);
    // A tone, not silence.
    int loud = 0;
    for (qsizetype at = 0; at + 1 < pcm.size(); at += 2) {
        std::int16_t sample;
        // Copied out because the byte buffer promises no alignment for a 16-bit value.
        std::memcpy(&sample, pcm.constData() + at, 2);
        if (std::abs(sample) > 1000) ++loud;
    }
    // A second holds about 96,000 samples over both channels, so a little more than a tenth of
    // them must be loud.
    EXPECT_GT(loud, 10'000);
    EXPECT_FALSE(decoder->decodeMore(pcm)) << "nothing comes after the end";
}

TEST(AudioDecoderTest, RefusesWhatIsNotSoundItMayOpen) {
    testsupport::TempDirectory folder{"cobaltmere-audio"};
    const auto picture = folder.path() / "picture";
    testsupport::writeFile(picture, testing::png(20, 20, false));
    const auto text = folder.path() / "text";
    testsupport::writeFile(text, "not a sound at all, only words");
    const auto video = folder.path() / "video.mp4";
    testing::writeRotatedMP4(video, 64, 48, 0);
    for (const auto& file : {picture, text, video, folder.path() / "absent.m4a"}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_FALSE(AudioDecoder::open(file, {48'000, 2, AudioDecoder::Sample::int16}));
    }
    EXPECT_FALSE(AudioDecoder::open(folder.path() / "absent.m4a", {48'000, 0, AudioDecoder::Sample::int16}));
}

TEST(FFmpegAudioPlayerTest, WithoutASoundDeviceItFailsToStart) {
    // With a device present the start could succeed, and the expectations below would not hold.
    if (FFmpegAudioPlayer::hasSoundOutput()) GTEST_SKIP() << "this machine has a sound output";
    testsupport::TempDirectory folder{"cobaltmere-audio"};
    const auto file = folder.path() / "tone.m4a";
    testing::writeM4AAudio(file, 0.5);
    bool ended = false;
    // Making the player succeeds without a device; the lack of one shows only in start(). The
    // event loop runs before ended is checked, so a queued notice would be caught.
    auto player = FFmpegAudioPlayer::make(file, [&] { ended = true; });
    ASSERT_TRUE(player);
    EXPECT_FALSE(player->start());
    player->stop();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ended);

    // Through the shared playback, the failed start leaves nothing playing.
    AudioPlayback playback(&FFmpegAudioPlayer::make);
    playback.toggle(file, 7);
    EXPECT_EQ(playback.playingID(), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::app
