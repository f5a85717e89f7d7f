// Peak memory of the application after scrolling the Attachments screen of an archive of 50,000
// attachments from end to end, every tile's thumbnail made on the way. The archive holds real
// small media files (JPEG photos, some turned by their orientation, HEIC photos with embedded
// thumbnails, PNGs with alpha, PDFs and a few videos), each a content of its own, one in twenty
// missing. The screen is the real GalleryView over the real ArchiveHost, drawn offscreen at
// 1240 x 800, with the thumbnail cache and its four media helpers; a page is scrolled once every
// tile in view has its picture (or has failed), so every thumbnail is made and delivered.
//
// Each measurement runs in a child process of its own (this program again, with "--child"), so
// nothing the parent did to generate the archive counts; the child reads its peak resident size
// (VmHWM of /proc/self/status) at the end. Baseline, in the same run: a child that opens the
// same archive, loads the same screen and shows its first page of thumbnails, then stops. The
// ratio says what scrolling through everything adds to that. Then a second scroll, with every
// thumbnail already on disk.
// Target: under 900 MB after the scroll. A one-off measurement, run by hand:
//   build/<dir>/app/bench_GalleryMemoryBench [number of attachments, 50000 by default]
#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "MediaFixtures.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GalleryView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace cobaltmere;

constexpr double kTargetMegabytes = 900;

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in KiB; nothing when it cannot be read.
std::optional<long> statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return std::nullopt;
}

// The JPEG with a comment segment after its start marker: a content of its own, the same picture.
std::string withComment(const std::string& jpeg, int index) {
    const std::string text = "copy " + std::to_string(index);
    const auto length = static_cast<unsigned>(text.size() + 2);
    return jpeg.substr(0, 2) + "\xFF\xFE" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + text +
           jpeg.substr(2);
}

// An ISO box the readers skip, after the HEIC's own boxes.
std::string withFreeBox(const std::string& heic, int index) {
    const std::string payload = "copy " + std::to_string(index);
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    const std::string box{static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xFF),
                          static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    return heic + box + "free" + payload;
}

struct Kind {
    std::string kind, name, uti, mime;
};

// The attachments, two to a message, in 300 conversations, written through the fixture builder;
// the stored files straight into the store (no read-back of each).
void generate(testsupport::FixtureArchive& fixture, int attachments) {
    std::printf("generating %d attachments with their media files...\n", attachments);
    const std::string jpegUpright = app::testing::jpegWithOrientation(640, 480, 1, 70);
    const std::string jpegTurned = app::testing::jpegWithOrientation(640, 480, 6, 70);
    const std::string heic = app::testing::heic(1024, 768, 6, 320);
    const std::string png = app::testing::png(480, 360, true);
    const std::string pdf = app::testing::pdfDocument();
    const std::filesystem::path scratch = fixture.root() / ".bench-video.mp4";

    auto& connection = fixture.connection();
    // Generated, not kept: no need to wait for the disk after each row.
    connection.execute("PRAGMA synchronous=OFF");
    std::vector<std::int64_t> chats;
    for (int chat = 0; chat < 300; ++chat) {
        const auto handle = fixture.addHandle({.address = "+1555" + std::to_string(1'000'000 + chat)});
        chats.push_back(fixture.addChat({.guid = "iMessage;-;chat" + std::to_string(chat),
                                         .chatIdentifier = "chat" + std::to_string(chat),
                                         .handleIDs = {handle}}));
    }
    int videos = 0;
    std::int64_t message = 0;
    for (int index = 0; index < attachments; ++index) {
        // Two attachments to a message.
        if (index % 2 == 0) {
            message = fixture.addMessage({.guid = "m" + std::to_string(index),
                                          .chatID = chats[static_cast<std::size_t>((index / 2) % chats.size())],
                                          .date = 1'600'000'000.0 + index * 30,
                                          .text = u"look"});
        }
        Kind kind{"image", "IMG_" + std::to_string(index) + ".JPG", "public.jpeg", "image/jpeg"};
        std::string bytes;
        if (index % 1000 == 0) {
            kind = {"video", "IMG_" + std::to_string(index) + ".MOV", "public.mpeg-4", "video/mp4"};
            app::testing::writeRotatedMP4(scratch, 160 + 2 * videos++, 96, -90);
            std::ifstream file(scratch, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), {});
        } else if (index % 100 == 1) {
            kind = {"pdf", "Document " + std::to_string(index) + ".pdf", "com.adobe.pdf", "application/pdf"};
            bytes = pdf + "\n%copy " + std::to_string(index) + "\n";
        } else if (index % 10 == 2) {
            kind = {"image", "Screenshot " + std::to_string(index) + ".png", "public.png", "image/png"};
            bytes = png + "copy " + std::to_string(index);
        } else if (index % 10 == 3) {
            kind = {"image", "IMG_" + std::to_string(index) + ".HEIC", "public.heic", "image/heic"};
            bytes = withFreeBox(heic, index);
        } else {
            bytes = withComment(index % 3 == 0 ? jpegTurned : jpegUpright, index);
        }
        const auto attachment = fixture.addAttachment({.guid = "a" + std::to_string(index),
                                                       .messageID = message,
                                                       .transferName = kind.name,
                                                       .uti = kind.uti,
                                                       .mimeType = kind.mime,
                                                       .totalBytes = static_cast<std::int64_t>(bytes.size())});
        if (index % 20 == 19) {
            fixture.addAttachmentState(attachment, "missing");
            continue;
        }
        const std::string digest = app::testing::storeBlob(fixture.root(), bytes);
        fixture.addBlob(digest, static_cast<std::int64_t>(bytes.size()), kind.kind);
        fixture.linkBlob(attachment, digest);
        fixture.addAttachmentState(attachment, "verified");
        if (index % 5000 == 4999) std::printf("  %d\n", index + 1);
    }
    std::filesystem::remove(scratch);
    fixture.rebuildStats();
}

class NoRevealer final : public app::FileRevealer {
public:
    void reveal(const std::vector<std::filesystem::path>&) override {}
};

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// The measured program: opens the archive at `root`, shows its Attachments screen and, with
// `scroll`, scrolls it from the first page to the last. Prints "peak <KiB> <pages> <ms>".
int child(int argc, char** argv, const std::filesystem::path& root, bool scroll) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    app::ArchiveHost host;
    host.configure(root, false, {});
    if (!waitFor([&] { return host.state().kind() == app::ArchiveHost::State::Kind::open; }, std::chrono::minutes(5))) {
        std::fprintf(stderr, "the archive did not open\n");
        return 1;
    }
    app::ToastCenter toasts;
    app::SettingsStore settings{std::filesystem::path()};
    app::NavigationModel navigation{settings};
    NoRevealer revealer;
    app::GalleryServices services{host,
                                  navigation,
                                  toasts,
                                  app::ReadExecutor::pool(),
                                  revealer,
                                  [](const std::vector<std::filesystem::path>&) {},
                                  [](const QString&) { return std::optional<std::filesystem::path>(); }};
    app::GalleryView view(std::move(services));
    view.resize(1240, 800);
    view.show();
    if (!waitFor([&] { return view.contentFace() == "grid" && view.model().itemCount() > 0; }, std::chrono::minutes(5))) {
        std::fprintf(stderr, "the gallery did not load\n");
        return 1;
    }
    app::GalleryGrid& grid = view.grid();
    QScrollBar& bar = *grid.verticalScrollBar();
    QElapsedTimer clock;
    clock.start();
    int pages = 0;
    // One page: painted, then every tile in view has its picture or has failed.
    const auto settle = [&] {
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        if (!waitFor([&] { return grid.pendingRequests() == 0; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "a page's thumbnails did not come\n");
        }
        QCoreApplication::processEvents();
        ++pages;
    };
    settle();
    if (scroll) {
        while (bar.value() < bar.maximum()) {
            bar.setValue(std::min(bar.maximum(), bar.value() + bar.pageStep()));
            settle();
            if (pages % 200 == 0) {
                std::fprintf(stderr, "  page %d of about %d, %.0f MB\n", pages, bar.maximum() / std::max(1, bar.pageStep()) + 1,
                             statusKiB("VmRSS:").value_or(0) / 1024.0);
            }
        }
    }
    // The files written behind the pictures are all in place before the next run reads them.
    app::ThumbnailCache::shared(root).waitForWrites();
    std::printf("peak %ld %d %lld\n", statusKiB("VmHWM:").value_or(-1), pages, static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
    // The helpers and the worker threads go with the process.
    std::_Exit(0);
}

struct Measured {
    double megabytes = 0;
    int pages = 0;
    double seconds = 0;
};

std::optional<Measured> runChild(const char* self, const std::filesystem::path& root, const char* mode) {
    int output[2];
    if (::pipe(output) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execl(self, self, "--child", mode, root.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long kib = 0;
    int pages = 0;
    long long milliseconds = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "peak %ld %d %lld", &kib, &pages, &milliseconds) != 3 || kib <= 0) {
        std::fprintf(stderr, "the %s child failed: %s\n", mode, text.c_str());
        return std::nullopt;
    }
    return Measured{kib / 1024.0, pages, milliseconds / 1000.0};
}

std::size_t thumbnailFiles(const std::filesystem::path& root) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "thumbnails", error)) {
        const auto extension = entry.path().extension();
        if (extension == ".jpg" || extension == ".png") ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("COBALTMERE_MEDIA_HELPER", COBALTMERE_MEDIA_HELPER_PROGRAM, 0);
    ::setenv("LANG", "en_US.UTF-8", 0);
    ::setenv("TZ", "UTC", 0);
    if (argc == 4 && std::string(argv[1]) == "--child") {
        return child(1, argv, argv[3], std::string(argv[2]) == "scroll");
    }
    const int attachments = argc > 1 ? std::max(100, std::atoi(argv[1])) : 50'000;
    // The children's settings, state and caches stay inside the run's folder.
    testsupport::FixtureArchive fixture;
    const std::filesystem::path home = fixture.root().parent_path() / (fixture.root().filename().string() + "-home");
    std::filesystem::create_directories(home);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
        ::setenv(variable, (home / variable).c_str(), 1);
    }
    generate(fixture, attachments);
    std::filesystem::remove_all(fixture.root() / "thumbnails");

    const auto baseline = runChild(argv[0], fixture.root(), "first-page");
    std::filesystem::remove_all(fixture.root() / "thumbnails");
    std::printf("scrolling %d attachments from end to end, thumbnails made by the helpers...\n", attachments);
    const auto cold = runChild(argv[0], fixture.root(), "scroll");
    const std::size_t made = thumbnailFiles(fixture.root());
    std::printf("scrolling again, thumbnails read from disk...\n");
    const auto warm = runChild(argv[0], fixture.root(), "scroll");
    std::filesystem::remove_all(home);
    if (!baseline || !cold || !warm) return 1;
    std::printf("baseline (archive opened, gallery loaded, first page of thumbnails): peak %.0f MB\n", baseline->megabytes);
    std::printf("scrolled end to end, %d pages, %zu thumbnails made, in %.0f s: peak %.0f MB, %.2fx the baseline; "
                "target under %.0f MB\n",
                cold->pages, made, cold->seconds, cold->megabytes, cold->megabytes / baseline->megabytes, kTargetMegabytes);
    std::printf("scrolled again from the thumbnails on disk, in %.0f s: peak %.0f MB, %.2fx the baseline\n", warm->seconds,
                warm->megabytes, warm->megabytes / baseline->megabytes);
    return cold->megabytes < kTargetMegabytes && warm->megabytes < kTargetMegabytes ? 0 : 2;
}
