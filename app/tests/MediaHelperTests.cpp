// The media helper program through its pool: upright sizes and pictures from the formats the
// phone sends, durations, and a helper that crashes or hangs being replaced.
#include "Media/MediaHelperPool.h"
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <QBuffer>
#include <QColorSpace>
#include <QStringDecoder>
#include <QStringEncoder>

#include <nlohmann/json.hpp>

#include <unicode/ucnv.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace cobaltmere::app::media {
namespace {

using namespace std::chrono_literals;
namespace fixtures = cobaltmere::app::testing;

// The time limit is tested with a helper that hangs on purpose, never with real work racing the
// clock: a hang meets a short limit, and everything else (a start, a decode) gets all the time a
// busy machine needs.
constexpr std::chrono::milliseconds kHangLimit = 3s;
const TimeLimit onlyAHangMeetsTheLimit = [](const MediaRequest& request) {
    return request.operation == Operation::hangForTesting ? kHangLimit : fixtures::patience;
};

// A PNG of one orange, tagged Display P3 as a phone's photos are.
std::string displayP3Png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 100, 50));
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return encoded.toStdString();
}

class MediaHelperTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = folder / name;
        testsupport::writeFile(path, bytes);
        return path.string();
    }

    MediaRequest request(Operation operation, const std::string& path, std::string kind = "image", int maxPixel = 0) {
        return MediaRequest{.operation = operation, .path = path, .kind = std::move(kind), .maxPixel = maxPixel};
    }

    testsupport::TempDirectory folder{"cobaltmere-media"};
    MediaHelperPool pool{COBALTMERE_MEDIA_HELPER_HOOKED, 1, onlyAHangMeetsTheLimit};
};

// Red was drawn on top: after a quarter turn clockwise it is on the right.
void expectTurnedClockwise(const QImage& image) {
    ASSERT_FALSE(image.isNull());
    const QColor left = image.pixelColor(1, image.height() / 2);
    const QColor right = image.pixelColor(image.width() - 2, image.height() / 2);
    EXPECT_GT(right.red(), 200) << "right " << right.name().toStdString();
    EXPECT_LT(right.blue(), 60);
    EXPECT_GT(left.blue(), 200) << "left " << left.name().toStdString();
    EXPECT_LT(left.red(), 60);
}

TEST_F(MediaHelperTest, SizesAreUpright) {
    const std::string video = (folder / "portrait.mp4").string();
    fixtures::writeRotatedMP4(video, 320, 176, -90);
    struct Case {
        std::string name;
        std::string path;
        std::string kind;
        std::optional<QSize> expected;
    };
    const Case cases[] = {
        {"JPEG, orientation 6", write("six.jpg", fixtures::jpegWithOrientation(4032, 3024, 6, 40)), "image", QSize(3024, 4032)},
        {"JPEG, orientation 3", write("three.jpg", fixtures::jpegWithOrientation(4032, 3024, 3, 40)), "image", QSize(4032, 3024)},
        {"JPEG, orientation 8", write("eight.jpg", fixtures::jpegWithOrientation(64, 48, 8)), "image", QSize(48, 64)},
        {"HEIC with irot", write("turned.heic", fixtures::heic(640, 480, 6, 0)), "image", QSize(480, 640)},
        {"HEIC upright", write("upright.heic", fixtures::heic(640, 480, 1, 0)), "image", QSize(640, 480)},
        {"PNG", write("plain.png", fixtures::png(50, 40, true)), "image", QSize(50, 40)},
        {"MP4, display matrix -90", video, "video", QSize(176, 320)},
        {"corrupt photo", write("corrupt", "\xFF\xD8\xFF\xE0 not really a JPEG"), "image", std::nullopt},
        {"text called a photo", write("text", "hello"), "image", std::nullopt},
    };
    for (const Case& test : cases) {
        const std::optional<MediaReply> reply = pool.call(request(Operation::size, test.path, test.kind));
        ASSERT_TRUE(reply.has_value()) << test.name;
        EXPECT_EQ(reply->ok, test.expected.has_value()) << test.name;
        if (test.expected) {
            EXPECT_EQ(reply->size, *test.expected) << test.name;
        }
    }
    EXPECT_EQ(pool.starts(), 1) << "an unreadable file is an answer, not a failure of the helper";
}

TEST_F(MediaHelperTest, PicturesAreTurnedUprightAndFitTheAskedSide) {
    const std::string video = (folder / "portrait.mp4").string();
    fixtures::writeRotatedMP4(video, 320, 176, -90);
    struct Case {
        std::string name;
        std::string path;
        std::string kind;
        Operation operation;
        QSize expected;
    };
    const Case cases[] = {
        {"JPEG decode", write("six.jpg", fixtures::jpegWithOrientation(800, 400, 6)), "image", Operation::decode, QSize(160, 320)},
        {"JPEG never enlarged", write("small.jpg", fixtures::jpegWithOrientation(80, 40, 6)), "image", Operation::decode, QSize(40, 80)},
        {"HEIC decode", write("turned.heic", fixtures::heic(800, 400, 6, 0)), "image", Operation::decode, QSize(160, 320)},
        {"HEIC embedded thumbnail", write("thumb.heic", fixtures::heic(1600, 800, 6, 400)), "image", Operation::thumbnail, QSize(160, 320)},
        {"video frame", video, "video", Operation::thumbnail, QSize(176, 320)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::optional<MediaReply> reply = pool.call(request(test.operation, test.path, test.kind, 320));
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->image.size(), test.expected);
        EXPECT_EQ(reply->image.format(), QImage::Format_RGB32);
        expectTurnedClockwise(reply->image);
    }
}

// The scaler writes whole vectors: a row of an odd width must not spill past the picture's end.
TEST_F(MediaHelperTest, VideoFramesOfAnyWidthLeaveTheHelperWhole) {
    for (int width = 162; width <= 200; width += 2) {
        SCOPED_TRACE(width);
        const std::string video = (folder / ("clip-" + std::to_string(width) + ".mp4")).string();
        fixtures::writeRotatedMP4(video, width, 96, -90);
        const std::optional<MediaReply> reply = pool.call(request(Operation::thumbnail, video, "video", 320));
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->image.size(), QSize(96, width));
    }
    // One helper served them all: none of them broke it.
    EXPECT_EQ(pool.starts(), 1);
}

TEST_F(MediaHelperTest, HEICEmbeddedThumbnailIsUsedOnlyWhenLargeEnough) {
    struct Case {
        int thumbnailSide;
        bool expectEmbedded;
    };
    for (const Case test : {Case{400, true}, Case{320, true}, Case{200, false}}) {
        SCOPED_TRACE(test.thumbnailSide);
        const std::string photo =
            write("thumb" + std::to_string(test.thumbnailSide), fixtures::heic(1600, 1200, 1, test.thumbnailSide, 50, true));
        const std::optional<MediaReply> reply = pool.call(request(Operation::thumbnail, photo, "image", 320));
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->image.size(), QSize(320, 240));
        const QColor middle = reply->image.pixelColor(160, 60);
        if (test.expectEmbedded) {
            EXPECT_GT(middle.green(), 200) << middle.name().toStdString();
        } else {
            EXPECT_GT(middle.red(), 200) << middle.name().toStdString();
        }
    }
}

TEST_F(MediaHelperTest, PDFThumbnailIsItsFirstPageOnWhite) {
    const std::string pdf = write("page", fixtures::pdfDocument());
    const std::optional<MediaReply> reply = pool.call(request(Operation::thumbnail, pdf, "pdf", 320));
    ASSERT_TRUE(reply && reply->ok);
    const QImage& page = reply->image;
    EXPECT_EQ(std::max(page.width(), page.height()), 320);
    EXPECT_GT(page.height(), page.width());
    EXPECT_EQ(page.format(), QImage::Format_RGB32);
    EXPECT_EQ(page.pixelColor(page.width() / 2, 5), QColor(Qt::black));
    EXPECT_EQ(page.pixelColor(page.width() / 2, page.height() - 5), QColor(Qt::white));
    // A PDF is not a photo to decode.
    EXPECT_FALSE(pool.call(request(Operation::decode, pdf, "pdf", 320))->ok);
}

TEST_F(MediaHelperTest, AlphaSurvivesAndDisplayP3BecomesSRGB) {
    const std::optional<MediaReply> withAlpha =
        pool.call(request(Operation::thumbnail, write("alpha.png", fixtures::png(40, 40, true)), "image", 320));
    ASSERT_TRUE(withAlpha && withAlpha->ok);
    EXPECT_EQ(withAlpha->image.format(), QImage::Format_ARGB32_Premultiplied);

    // An orange tagged Display P3: in sRGB the same colour has more red and less blue.
    const std::optional<MediaReply> converted =
        pool.call(request(Operation::decode, write("p3.png", displayP3Png(8, 8)), "image", 320));
    ASSERT_TRUE(converted && converted->ok);
    const QColor pixel = converted->image.pixelColor(4, 4);
    EXPECT_GE(pixel.red(), 210);
    EXPECT_LE(pixel.blue(), 40);
}

TEST_F(MediaHelperTest, AudioDurationIsRight) {
    const auto path = folder / "voice.m4a";
    fixtures::writeM4AAudio(path, 1.5);
    const std::optional<MediaReply> reply = pool.call(request(Operation::duration, path.string(), "audio"));
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_NEAR(reply->seconds, 1.5, 0.05);
    EXPECT_FALSE(pool.call(request(Operation::duration, write("card", fixtures::vCard("A", "")), "contact"))->ok);
}

TEST_F(MediaHelperTest, HelperRunsInItsShareOfAddressSpace) {
    ASSERT_TRUE(pool.call(request(Operation::size, write("a.png", fixtures::png(4, 4, false))))->ok);
    MediaHelperProcess process(COBALTMERE_MEDIA_HELPER_HOOKED, fixtures::patience);
    ASSERT_TRUE(process.call(request(Operation::size, write("b.png", fixtures::png(4, 4, false))))->ok);
    std::ifstream limits("/proc/" + std::to_string(process.pid()) + "/limits");
    std::stringstream text;
    text << limits.rdbuf();
    const std::string limit = std::to_string(MediaHelperProcess::addressSpaceLimit());
    EXPECT_LE(MediaHelperProcess::addressSpaceLimit(), std::uint64_t{2} << 30);
    EXPECT_NE(text.str().find("Max address space         " + limit + std::string(21 - limit.size(), ' ') + limit),
              std::string::npos)
        << text.str();
}

TEST_F(MediaHelperTest, CrashedOrHungHelperGivesNothingAndIsReplaced) {
    const std::string photo = write("a.png", fixtures::png(4, 4, false));
    ASSERT_TRUE(pool.call(request(Operation::size, photo))->ok);

    EXPECT_EQ(pool.call(request(Operation::crashForTesting, photo)), std::nullopt);
    const std::optional<MediaReply> afterCrash = pool.call(request(Operation::size, photo));
    ASSERT_TRUE(afterCrash && afterCrash->ok);
    EXPECT_EQ(pool.starts(), 2);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.call(request(Operation::hangForTesting, photo)), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, kHangLimit);
    // Its own limit ended it, not the one of real work, however slow the machine.
    EXPECT_LT(waited, fixtures::patience);
    const std::optional<MediaReply> afterHang = pool.call(request(Operation::size, photo));
    ASSERT_TRUE(afterHang && afterHang->ok);
    EXPECT_EQ(afterHang->size, QSize(4, 4));
    EXPECT_EQ(pool.starts(), 3);
}

// The state of each thread of a process, one letter each ('T' stopped, 'Z' ended).
std::string threadStates(pid_t process) {
    std::string states;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
        std::ifstream stat(entry.path() / "stat");
        const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
        const std::size_t name = text.rfind(')');
        if (name != std::string::npos && name + 2 < text.size()) states += text[name + 2];
    }
    return states;
}

// As Ctrl+Z and fg in a terminal stop and continue the program and its helpers, which share its
// process group. A helper that ended is seen at once.
void stopAndContinue(pid_t helper) {
    std::string states;
    const auto ended = [&] { return states.empty() || states.find('Z') != std::string::npos; };
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    fixtures::waitFor([&] {
        states = threadStates(helper);
        return ended() || states.find_first_not_of('T') == std::string::npos;
    });
    ASSERT_FALSE(ended()) << "the helper ended before its stop";
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    fixtures::waitFor([&] {
        states = threadStates(helper);
        return states.find('T') == std::string::npos;
    });
}

// A stop interrupts every wait of the helper's threads; after the continue each goes on where it
// was, idle or in the middle of a request.
TEST_F(MediaHelperTest, AHelperStoppedAndContinuedGoesOnServing) {
    // A phone's photo in Display P3, large enough that its conversion to sRGB is shared among
    // Qt's threads, which then wait for more work with a time limit.
    const MediaRequest decode = request(Operation::decode, write("p3.png", displayP3Png(3000, 2000)), "image", 2048);
    MediaHelperProcess helper(COBALTMERE_MEDIA_HELPER_HOOKED, onlyAHangMeetsTheLimit);
    const std::optional<MediaReply> first = helper.call(decode);
    ASSERT_TRUE(first && first->ok);
    const pid_t pid = helper.pid();

    for (int round = 0; round < 3; ++round) stopAndContinue(pid);
    const std::optional<MediaReply> afterIdle = helper.call(decode);
    EXPECT_TRUE(afterIdle && afterIdle->ok) << "stopped while idle";

    std::optional<MediaReply> inFlight;
    {
        const std::jthread asking([&] { inFlight = helper.call(decode); });
        for (int round = 0; round < 3; ++round) stopAndContinue(pid);
    }
    EXPECT_TRUE(inFlight && inFlight->ok) << "stopped with a request in flight";
    EXPECT_EQ(helper.pid(), pid);
    EXPECT_EQ(helper.starts(), 1);
}

// What a failure says about the file decides whether it is remembered by digest: a refusal and
// a crash are the file's own and cost a helper once; running out of time is the machine's, so a
// file that timed out on a busy machine is tried again the next time it is shown.
TEST_F(MediaHelperTest, OnlyATimeOutIsTriedAgain) {
    const std::string corrupt = write("corrupt.png", "not a picture at all");
    const struct Case {
        const char* name;
        Operation operation;
        bool remembered;
    } cases[] = {
        {"refused", Operation::decode, true},
        {"crashed", Operation::crashForTesting, true},
        {"timed out", Operation::hangForTesting, false},
    };
    int digest = 0;
    for (const Case& test : cases) {
        MediaHelperPool fresh{COBALTMERE_MEDIA_HELPER_HOOKED, 1, onlyAHangMeetsTheLimit};
        MediaRequest asked = request(test.operation, corrupt, "image", 64);
        asked.digest = std::string(64, static_cast<char>('a' + digest++));
        bool timedOut = true;
        const std::optional<MediaReply> first = fresh.call(asked, timedOut);
        EXPECT_FALSE(first && first->ok) << test.name;
        EXPECT_EQ(timedOut, !test.remembered) << test.name;
        EXPECT_EQ(fresh.requestsTaken(), 1) << test.name;

        const std::optional<MediaReply> second = fresh.call(asked, timedOut);
        EXPECT_FALSE(second && second->ok) << test.name;
        EXPECT_EQ(fresh.requestsTaken(), test.remembered ? 1 : 2) << test.name << ": asked a helper again";
        EXPECT_EQ(fresh.remembered(), test.remembered ? 1 : 0) << test.name;
    }
}

// A child given its next request ahead: the request queued behind one that crashes or hangs
// the child is not lost with it, but answered by the replacement.
TEST_F(MediaHelperTest, RequestQueuedBehindACrashOrHangIsAnsweredByTheReplacement) {
    const std::string photo = write("wide.png", fixtures::png(6, 2, false));
    for (const Operation failing : {Operation::crashForTesting, Operation::hangForTesting}) {
        MediaHelperPool pipelined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, onlyAHangMeetsTheLimit, 2};
        pipelined.warm();
        std::optional<MediaReply> failed = MediaReply{};
        std::jthread first([&] { failed = pipelined.call(request(failing, photo)); });
        // The first request is in line before the second is queued behind it.
        fixtures::waitFor([&] { return pipelined.requestsTaken() == 1; });
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<MediaReply> behind = pipelined.call(request(Operation::size, photo));
        const auto waited = std::chrono::steady_clock::now() - asked;
        first.join();
        const std::string name(toText(failing));
        EXPECT_EQ(failed, std::nullopt) << name;
        ASSERT_TRUE(behind && behind->ok) << name;
        EXPECT_EQ(behind->size, QSize(6, 2)) << name;
        EXPECT_EQ(pipelined.starts(), 2) << name;
        // Behind a hang it waits out the hang's limit once, not the one of real work.
        EXPECT_LT(waited, fixtures::patience) << name;
    }
}

// Many callers at once, two requests in each child's pipe: every caller gets the answer to its
// own request, never its neighbour's.
TEST_F(MediaHelperTest, PipelinedRepliesGoToTheirOwnCallers) {
    MediaHelperPool pipelined{COBALTMERE_MEDIA_HELPER_HOOKED, 2, fixtures::patience, 2};
    // Each photo its own size and colour, so that a picture handed to the wrong caller shows.
    const auto colourOf = [](int index) { return QColor(index * 20, 255 - index * 20, 90); };
    std::vector<std::string> photos;
    for (int index = 0; index < 12; ++index) {
        QImage photo(index + 1, 3, QImage::Format_RGB32);
        photo.fill(colourOf(index));
        QByteArray encoded;
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(photo.save(&buffer, "PNG"));
        photos.push_back(write("p" + std::to_string(index) + ".png", encoded.toStdString()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int index = 0; index < 12; ++index) {
        callers.emplace_back([&, index] {
            for (int round = 0; round < 5; ++round) {
                const auto operation = round % 2 == 0 ? Operation::thumbnail : Operation::size;
                const std::optional<MediaReply> reply =
                    pipelined.call(request(operation, photos[static_cast<std::size_t>(index)], "image", 64));
                const QSize expected(index + 1, 3);
                if (!reply || !reply->ok || reply->size != expected ||
                    (operation == Operation::thumbnail && (reply->image.size() != expected ||
                                                           reply->image.pixelColor(index, 2) != colourOf(index)))) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pipelined.starts(), 2) << "no child was replaced";
}

// `text` in one of the encodings a byte-order mark names, the mark first.
std::string encodedWithMark(const QString& text, QStringConverter::Encoding encoding) {
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return QByteArray(encoder.encode(text)).toStdString();
}

// The start of `text` a text reply holds: its whole characters within the bound, once UTF-8.
std::string startWithinTheBound(const QString& text) {
    std::string utf8 = text.toStdString();
    if (utf8.size() <= kMaximumTextBytes) return utf8;
    std::size_t length = kMaximumTextBytes;
    while ((static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
    return utf8.substr(0, length);
}

// Texts written in UTF-16 and UTF-32, each encoding after its mark, in scripts of one to four
// bytes a character in UTF-8: each is read as written, a long one up to the character the bound
// falls in (a few ASCII letters first put the bound at each byte of one), never past the bound.
TEST_F(MediaHelperTest, TextsAfterAByteOrderMarkAreReadInTheEncodingItNames) {
    const struct Encoding {
        const char* name;
        QStringConverter::Encoding encoding;
    } encodings[] = {{"UTF-16 LE", QStringConverter::Utf16LE},
                     {"UTF-16 BE", QStringConverter::Utf16BE},
                     {"UTF-32 LE", QStringConverter::Utf32LE},
                     {"UTF-32 BE", QStringConverter::Utf32BE}};
    const struct Script {
        const char* name;
        QString line;
        // The bytes of its characters in UTF-8.
        int width;
    } scripts[] = {{"Latin", QStringLiteral("Bring the tent, and the map.\n"), 1},
                   {"Cyrillic", QStringLiteral("\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416"), 2},
                   {"CJK", QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u3002\u8A9E\u8A9E"), 3},
                   {"Gothic", QString::fromUcs4(U"\U00010330\U00010331\U00010332\U00010333"), 4}};
    for (const Encoding& encoding : encodings) {
        for (const Script& script : scripts) {
            for (int letters = -1; letters < script.width; ++letters) {
                // A short text, and long ones whose bound falls at each byte of a character.
                const bool whole = letters < 0;
                const QString text = whole ? script.line + script.line
                                           : QString(letters, QLatin1Char('a')) + QString(script.line).repeated(320'000 / script.line.size());
                const std::string name = std::string(encoding.name) + " " + script.name + (whole ? "" : " after " + std::to_string(letters));
                SCOPED_TRACE(name);
                const std::optional<MediaReply> reply =
                    pool.call(request(Operation::text, write(name + ".txt", encodedWithMark(text, encoding.encoding)), ""));
                ASSERT_TRUE(reply.has_value());
                ASSERT_TRUE(reply->ok) << reply->text;
                EXPECT_LE(reply->text.size(), kMaximumTextBytes);
                const std::string expected = whole ? text.toStdString() : startWithinTheBound(text);
                EXPECT_EQ(reply->text.size(), expected.size());
                EXPECT_TRUE(reply->text == expected) << "begins " << reply->text.substr(0, 24) << ", ends "
                                                     << reply->text.substr(reply->text.size() - std::min<std::size_t>(reply->text.size(), 8));
            }
        }
    }
    // A surrogate without its other half is replaced, as a byte that is not UTF-8 is.
    const std::optional<MediaReply> lone =
        pool.call(request(Operation::text, write("lone.txt", std::string("\xFF\xFE" "a\0" "\x72\xDD" "b\0", 8)), ""));
    ASSERT_TRUE(lone && lone->ok);
    EXPECT_EQ(lone->text, "a\uFFFDb");
    EXPECT_EQ(pool.starts(), 1);
}

// Bytes that are no text in a file named as one: said so, in words the window can choose from.
TEST_F(MediaHelperTest, AFileNamedAsTextThatHoldsNoneIsSaidNotToBeText) {
    const struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a zip archive", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "contents"},
        {"UTF-16 holding a NUL", encodedWithMark(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), QStringConverter::Utf16LE)},
        {"UTF-32 holding a NUL", encodedWithMark(QStringLiteral("ab") + QChar(u'\0'), QStringConverter::Utf32BE)},
    };
    for (const Case& c : cases) {
        const std::optional<MediaReply> reply = pool.call(request(Operation::text, write(std::string(c.name) + ".txt", c.bytes), ""));
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_FALSE(reply->ok) << c.name;
        EXPECT_EQ(reply->text, kNotText) << c.name;
    }
    EXPECT_EQ(pool.starts(), 1);
}

// `text` in the encoding ICU names `encoding`, each character as that encoding has it.
std::string encodedIn(const QString& text, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::string bytes(static_cast<std::size_t>(text.size()) * 4 + 16, '\0');
    const int32_t length = ucnv_fromUChars(converter, bytes.data(), static_cast<int32_t>(bytes.size()),
                                           reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()), &status);
    ucnv_close(converter);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding << " " << u_errorName(status);
    bytes.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

// `bytes` read by ICU in `encoding`, or nothing where they are not of it.
std::optional<std::string> readIn(const std::string& bytes, const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding.c_str(), &status);
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string text(bytes.size() * 2 + 16, u'\0');
    const int32_t length = ucnv_toUChars(converter, text.data(), static_cast<int32_t>(text.size()), bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    return QString::fromUtf16(text.data(), length).toStdString();
}

// Texts without a byte-order mark that are not UTF-8: each is read in the encoding it was
// written in, named, and with another named only where the bytes make a text in both; bytes of
// another kind are said not to be text; UTF-8, UTF-16 after its mark and ASCII stay as written.
TEST_F(MediaHelperTest, TextsAreReadInTheEncodingThatMakesTheirTextAndOtherBytesAreNotText) {
    const auto repeated = [](const QString& line, int times) {
        QString text;
        for (int index = 0; index < times; ++index) text += line;
        return text;
    };
    std::mt19937 random(130);
    std::string noise(60 * 1024, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    std::string noiseWithoutNuls = noise;
    std::replace(noiseWithoutNuls.begin(), noiseWithoutNuls.end(), '\0', '\x01');
    // A program's data: controls between bits of ASCII, all of it UTF-8.
    std::string controls;
    for (int index = 0; index < 4096; ++index) {
        controls += static_cast<char>(1 + index % 8);
        controls += "id";
        controls += static_cast<char>(0x10 + index % 15);
    }
    const char* kNone = "";
    const struct Case {
        const char* name;
        std::string bytes;
        // The text shown, as written; empty for bytes that are no text.
        QString text;
        const char* encoding;
        // Two encodings that both make a text of the bytes: the reply names one and may name the other.
        std::pair<const char*, const char*> either{nullptr, nullptr};
    } cases[] = {
        {"Shift_JIS", encodedIn(QStringLiteral("了解です"), "Shift_JIS"), QStringLiteral("了解です"), "Shift_JIS"},
        {"EUC-JP", encodedIn(QStringLiteral("明日の会議は十時からです。\n"), "EUC-JP"),
         QStringLiteral("明日の会議は十時からです。\n"), "EUC-JP"},
        {"GB18030", encodedIn(QStringLiteral("好的，明天见"), "GB18030"), QStringLiteral("好的，明天见"), "GB18030"},
        {"Big5", encodedIn(QStringLiteral("好的，明天見！我們在台北見面。\n"), "Big5"),
         QStringLiteral("好的，明天見！我們在台北見面。\n"), "Big5"},
        {"EUC-KR", encodedIn(QStringLiteral("안녕하세요. 내일 봐요!\n"), "EUC-KR"),
         QStringLiteral("안녕하세요. 내일 봐요!\n"), "EUC-KR"},
        {"French in Latin-1", encodedIn(repeated(QStringLiteral("François naïve Ångström straße café. "), 1000), "ISO-8859-1"),
         repeated(QStringLiteral("François naïve Ångström straße café. "), 1000), "ISO-8859-1"},
        {"windows-1252", encodedIn(QStringLiteral("She said “it costs 5 €” and left – didn’t she?\n"), "windows-1252"),
         QStringLiteral("She said “it costs 5 €” and left – didn’t she?\n"), "windows-1252"},
        {"Russian in windows-1251", encodedIn(QStringLiteral("Привет, как дела? Сегодня хорошая погода.\n"), "windows-1251"),
         QStringLiteral("Привет, как дела? Сегодня хорошая погода.\n"), "windows-1251"},
        {"UTF-8", QStringLiteral("Grüße, 日本語, 😀\n").toStdString(), QStringLiteral("Grüße, 日本語, 😀\n"), kNone},
        {"UTF-16 after its mark", encodedWithMark(QStringLiteral("好的，明天见"), QStringConverter::Utf16LE),
         QStringLiteral("好的，明天见"), kNone},
        {"ASCII", "Bring the tent.\n", QStringLiteral("Bring the tent.\n"), kNone},
        {"random bytes", noise, QString(), kNone},
        {"random bytes without NULs", noiseWithoutNuls, QString(), kNone},
        {"a program's data of controls", controls, QString(), kNone},
        // 好都安 in GB18030 is 疑飲假 in Big5.
        {"GB18030 or Big5", encodedIn(QStringLiteral("好都安"), "GB18030"), QString(), kNone, {"GB18030", "Big5"}},
        // 理本 in EUC-JP is 果居 in EUC-KR.
        {"EUC-JP or EUC-KR", encodedIn(QStringLiteral("理本"), "EUC-JP"), QString(), kNone, {"EUC-JP", "EUC-KR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const std::optional<MediaReply> reply = pool.call(request(Operation::text, write(std::string(c.name) + ".txt", c.bytes), ""));
        ASSERT_TRUE(reply.has_value());
        if (c.either.first) {
            ASSERT_TRUE(reply->ok) << reply->text;
            const bool first = reply->encoding == c.either.first;
            ASSERT_TRUE(first || reply->encoding == c.either.second) << reply->encoding;
            EXPECT_EQ(reply->otherEncoding, first ? c.either.second : c.either.first);
            EXPECT_EQ(std::optional<std::string>(reply->text), readIn(c.bytes, reply->encoding));
            continue;
        }
        if (c.text.isEmpty()) {
            EXPECT_FALSE(reply->ok);
            EXPECT_EQ(reply->text, kNotText) << reply->text.substr(0, 40);
            continue;
        }
        ASSERT_TRUE(reply->ok) << reply->text;
        EXPECT_TRUE(reply->text == c.text.toStdString()) << reply->text.substr(0, 60);
        EXPECT_EQ(reply->encoding, c.encoding);
        EXPECT_EQ(reply->otherEncoding, "");
    }
    EXPECT_EQ(pool.starts(), 1);
}

TEST_F(MediaHelperTest, WarmedPoolStartsEveryChildOnceAndServesWithThem) {
    MediaHelperPool warmed{COBALTMERE_MEDIA_HELPER_HOOKED, 3, fixtures::patience};
    EXPECT_EQ(warmed.starts(), 0);
    warmed.warm();
    EXPECT_EQ(warmed.starts(), 3);
    warmed.warm();
    EXPECT_EQ(warmed.starts(), 3);
    const std::string photo = write("wide.png", fixtures::png(64, 32, false));
    for (int round = 0; round < 4; ++round) {
        const std::optional<MediaReply> reply = warmed.call(request(Operation::thumbnail, photo, "image", 16));
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->image.size(), QSize(16, 8));
    }
    EXPECT_EQ(warmed.starts(), 3);
}

TEST_F(MediaHelperTest, ReleaseHelperHasNoTestHooks) {
    MediaHelperPool release(std::filesystem::path(COBALTMERE_MEDIA_HELPER_HOOKED).parent_path() / "cobaltmere-media", 1,
                            fixtures::patience);
    const std::string photo = write("a.png", fixtures::png(4, 4, false));
    const std::optional<MediaReply> crash = release.call(request(Operation::crashForTesting, photo));
    ASSERT_TRUE(crash.has_value());
    EXPECT_FALSE(crash->ok);
    EXPECT_EQ(release.starts(), 1);
}

// The sizes of the pixel buffers this process shares with its helpers, found among its own
// descriptors.
std::vector<std::int64_t> sharedPixelBufferSizes() {
    std::vector<std::int64_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        struct stat status {};
        if (error || target.string().find("memfd:cobaltmere-media-pixels") == std::string::npos ||
            ::stat(entry.path().c_str(), &status) != 0) {
            continue;
        }
        sizes.push_back(status.st_size);
    }
    return sizes;
}

TEST_F(MediaHelperTest, AHelperCannotGrowThePixelBufferItShares) {
    MediaHelperPool pipelined{COBALTMERE_MEDIA_HELPER_HOOKED, 1, fixtures::patience, 2};
    const std::optional<MediaReply> reply = pipelined.call(request(Operation::probeForTesting, ""));
    ASSERT_TRUE(reply && reply->ok);
    const nlohmann::json inside = nlohmann::json::parse(reply->text);
    // Refused as growing a sealed buffer is, not for want of one.
    for (const char* attempt : {"pixelsTruncate", "pixelsWrite", "pixelsSeekWrite"}) {
        EXPECT_EQ(inside.value(attempt, 0), EPERM) << attempt << " " << inside.dump();
    }
    const std::vector<std::int64_t> sizes = sharedPixelBufferSizes();
    ASSERT_FALSE(sizes.empty());
    for (const std::int64_t size : sizes) EXPECT_EQ(size, std::int64_t{kPixelSlots * kPixelSlotBytes});
    // Its own slots are still the helper's to write.
    const std::optional<MediaReply> thumbnail =
        pipelined.call(request(Operation::thumbnail, write("wide.png", fixtures::png(64, 32, false)), "image", 16));
    ASSERT_TRUE(thumbnail && thumbnail->ok);
    EXPECT_EQ(thumbnail->image.size(), QSize(16, 8));
}

// A helper taken over by the file it decoded, played by a stand-in program.
class TakenOverHelperTest : public MediaHelperTest {
protected:
    static TimeLimit patiently() {
        return [](const MediaRequest&) { return std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::patience); };
    }
    MediaRequest anyRequest() { return request(Operation::size, write("a.png", fixtures::png(4, 4, false))); }
};

// A field of /proc/self/status, in bytes.
std::uint64_t statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    ADD_FAILURE() << "no " << field;
    return 0;
}

TEST_F(TakenOverHelperTest, AHugeReplyHeaderIsRefusedUnreadAndTheHelperReplaced) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, patiently(), 1, {"--header-bytes=" + std::to_string(64 * mebibyte)}};
    const MediaRequest asked = anyRequest();
    pool.warm();
    // The peak of this process's memory starts again from what it holds now.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const std::uint64_t before = statusBytes("VmRSS");
    EXPECT_EQ(pool.call(asked), std::nullopt);
    const std::uint64_t peak = statusBytes("VmHWM");
    EXPECT_LT(peak, before + 8 * mebibyte) << "the header cost " << (peak - before) / mebibyte << " MiB";
    EXPECT_EQ(pool.call(asked), std::nullopt);
    EXPECT_EQ(pool.starts(), 2) << "the helper was replaced";
}

// In a program of its own, whose memory no earlier test has left freed but resident: its
// status is how many MiB the header raised its peak.
TEST(TakenOverHelperDeathTest, ANestedReplyHeaderIsRefusedBeforeAnythingOfItIsBuilt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    const auto nestedHeader = [] {
        const TimeLimit patiently = [](const MediaRequest&) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::patience);
        };
        MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, patiently, 1,
                             {"--nested-header-bytes=" + std::to_string(3 * mebibyte / 2)}};
        const MediaRequest asked{.operation = Operation::size};
        pool.warm();
        const fixtures::PeakMemory peak;
        if (pool.call(asked)) std::_Exit(100);
        const std::uint64_t growth = peak.growth();
        if (pool.call(asked) || pool.starts() < 2) std::_Exit(101);
        std::_Exit(static_cast<int>(std::min<std::uint64_t>(growth / mebibyte, 99)));
    };
    EXPECT_EXIT(nestedHeader(), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) < 8; }, "");
}

// Stand-ins whose header is as long as a header may be, filled by the text of one member, by a
// number or by spaces before one: each is refused, and costs this program no more than reading a header that long.
// In a program of its own, whose freed memory is given back before each reply is read.
TEST(TakenOverHelperDeathTest, AHeaderFilledByOneMemberCostsNoMoreThanItsLength) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    const auto filledHeaders = [] {
        const TimeLimit patiently = [](const MediaRequest&) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::patience);
        };
        std::vector<std::string> fillings;
        for (const char* member : {"ok", "width", "height", "seconds", "pages", "text", "missingLayers", "image",
                                   "image.width", "image.height", "image.alpha", "image.bytesPerLine", "image.inSlot"}) {
            fillings.push_back(std::string("--long-string=") + member);
        }
        fillings.push_back("--long-number");
        fillings.push_back("--long-space");
        const testsupport::TempDirectory folder{"cobaltmere-media"};
        const std::filesystem::path picture = folder / "a.png";
        testsupport::writeFile(picture, fixtures::png(4, 4, false));
        const MediaRequest asked{.operation = Operation::thumbnail, .path = picture.string(), .maxPixel = 320};
        bool costly = false;
        for (const std::string& filling : fillings) {
            MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, patiently, 1, {filling}};
            pool.warm();
            ::malloc_trim(0);
            const fixtures::PeakMemory peak;
            const bool refused = !pool.call(asked);
            const std::uint64_t growth = peak.growth();
            const bool replaced = !pool.call(asked) && pool.starts() == 2;
            std::fprintf(stderr, "%s: %s, %s, peak +%.2f MiB\n", filling.c_str(), refused ? "refused" : "ACCEPTED",
                         replaced ? "replaced" : "NOT REPLACED", static_cast<double>(growth) / mebibyte);
            if (!refused || !replaced || growth >= 2 * mebibyte) costly = true;
        }
        std::_Exit(costly ? 1 : 0);
    };
    EXPECT_EXIT(filledHeaders(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TakenOverHelperTest, OnlyAHelpersFirstReplySaysItsMissingWalls) {
    const fixtures::CapturedLog log;
    MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, patiently(), 1, {"--missing-layers"}};
    const MediaRequest asked = anyRequest();
    for (int index = 0; index < 20; ++index) {
        const std::optional<MediaReply> reply = pool.call(asked);
        ASSERT_TRUE(reply && reply->ok);
        if (index > 0) {
            EXPECT_EQ(reply->missingLayers, "") << index;
        }
    }
    EXPECT_EQ(pool.starts(), 1);
    const std::string text = log.text();
    const std::string line = "the media helper runs without its";
    const std::size_t first = text.find(line);
    EXPECT_TRUE(first == std::string::npos || first == text.rfind(line)) << text;
}

// Every helper says its own missing walls: the log hears only a few of them in the life of the
// program. In a program of its own, so that none has been heard yet.
TEST(TakenOverHelperDeathTest, AProgramHearsOnlyAFewDifferentMissingWallsInItsLife) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Ends the program with the count of lines about missing walls as its status.
    const auto twentyHelpers = [] {
        const fixtures::CapturedLog log;
        const TimeLimit patiently = [](const MediaRequest&) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(fixtures::patience);
        };
        for (int helper = 0; helper < 20; ++helper) {
            MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, patiently, 1, {"--missing-layers"}};
            if (!pool.call({.operation = Operation::size})) std::_Exit(100);
        }
        const std::string text = log.text();
        int lines = 0;
        for (std::size_t at = 0; (at = text.find("the media helper runs without its", at)) != std::string::npos; ++at) {
            ++lines;
        }
        std::_Exit(lines);
    };
    const auto aFewLines = [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 8;
    };
    EXPECT_EXIT(twentyHelpers(), aFewLines, "");
}

TEST_F(TakenOverHelperTest, WhatAHelperWritesToItsStderrIsLoggedPrivatelyAndCapped) {
    const fixtures::CapturedLog log;
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    MediaHelperProcess process(COBALTMERE_MEDIA_STAND_IN, patiently(), {"--stderr-bytes=262144"});
    const std::optional<MediaReply> reply = process.call(anyRequest());
    process.stop();
    const int after = ::fcntl(STDERR_FILENO, F_GETFL);
    if (after != flags) ::fcntl(STDERR_FILENO, F_SETFL, flags);
    EXPECT_EQ(after, flags) << "the helper changed this process's stderr";
    EXPECT_TRUE(reply && reply->ok) << "a helper that writes much to its stderr still answers";

    const std::string said = "info [media] the media helper wrote ";
    std::istringstream lines(log.text());
    std::size_t logged = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(said)) logged += line.size() - said.size();
    }
    EXPECT_NE(log.text().find(said + "stand-in line 0 xxx"), std::string::npos) << log.text();
    EXPECT_LE(logged, MediaHelperProcess::kHelperErrorBytes);
    const std::string exported = log.publicText();
    EXPECT_EQ(exported.find("stand-in line"), std::string::npos) << exported;
    EXPECT_NE(exported.find("the media helper wrote <private>"), std::string::npos) << exported;
}

}  // namespace
}  // namespace cobaltmere::app::media
