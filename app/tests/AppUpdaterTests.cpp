// Updates: when a build's channel counts as configured, the signed feed found over HTTPS, a
// changed byte in the feed or the download refused, and when checks start on their own.
#include "AppTestEnvironment.h"
#include "Support/SettingsStore.h"
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"
#include "Updates/AppUpdater.h"
#include "Updates/UpdateFeed.h"

#include <QLabel>
#include <QMessageBox>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

// Ties the constant to the 39 characters spelled out in the "placeholder key" case below: a
// placeholder of another length stops the build here, so that the literal in the test is changed
// along with it.
static_assert(std::string_view(UpdateChannel::kPlaceholderKey).size() == 39);

// The first case is complete and each later one spoils a single entry of it, so an unexpected
// answer points at one rule. The placeholder case has spaces around it and the blank one a line
// break, so padding must not make either count as a key. The last case holds the text "true",
// which must not pass for the boolean.
TEST(UpdateChannel, ConfiguredOnlyWithARealKeyAnHTTPSFeedAndAutomaticChecks) {
    const QString key = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    const QString feed = QStringLiteral("https://cobaltmere.app/feed.json");
    struct Case {
        const char* name;
        QVariantMap info;
        bool expected;
    };
    const Case cases[] = {
        {"complete", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", true}}, true},
        {"placeholder key", {{"CobaltmereUpdatePublicKey", QStringLiteral("  REPLACE_WITH_UPDATER_ED25519_PUBLIC_KEY ")}, {"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", true}}, false},
        {"blank key", {{"CobaltmereUpdatePublicKey", QStringLiteral(" \n ")}, {"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", true}}, false},
        {"no key", {{"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", true}}, false},
        {"http feed", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", QStringLiteral("http://cobaltmere.app/feed.json")}, {"CobaltmereUpdateAutomaticChecks", true}}, false},
        {"no host", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", QStringLiteral("https:///feed.json")}, {"CobaltmereUpdateAutomaticChecks", true}}, false},
        {"checks off", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", false}}, false},
        {"checks absent", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", feed}}, false},
        {"checks as text", {{"CobaltmereUpdatePublicKey", key}, {"CobaltmereUpdateFeedURL", feed}, {"CobaltmereUpdateAutomaticChecks", QStringLiteral("true")}}, false},
    };
    // The case's name goes into the failure, since every round of the loop fails at the same line.
    for (const Case& c : cases) EXPECT_EQ(UpdateChannel::isConfigured(c.info), c.expected) << c.name;
}

TEST(UpdateChannel, LastCheckText) {
    // The key here is just the word "key", yet the texts below expect this channel to be treated
    // as configured: lastCheckText is not where a malformed key shows.
    const QVariantMap configured = {{"CobaltmereUpdatePublicKey", QStringLiteral("key")},
                                    {"CobaltmereUpdateFeedURL", QStringLiteral("https://cobaltmere.app/feed.json")},
                                    {"CobaltmereUpdateAutomaticChecks", true}};
    SettingsStore store{fs::path()};
    EXPECT_EQ(UpdaterSettings::lastCheckText({}, store), QStringLiteral("Not available yet"));
    EXPECT_EQ(UpdaterSettings::lastCheckText(configured, store), QStringLiteral("Never"));
    // Text that is no date and, further down, a number of the wrong type must both read as
    // "Never", so a damaged settings entry neither throws nor shows up in the window.
    store.set(UpdaterSettings::kLastCheckTimeKey, "yesterday");
    EXPECT_EQ(UpdaterSettings::lastCheckText(configured, store), QStringLiteral("Never"));
    store.set(UpdaterSettings::kLastCheckTimeKey, 12);
    EXPECT_EQ(UpdaterSettings::lastCheckText(configured, store), QStringLiteral("Never"));
    store.set(UpdaterSettings::kLastCheckTimeKey, "2026-06-12T21:05:00Z");
    EXPECT_EQ(UpdaterSettings::lastCheckText(configured, store), QStringLiteral("Jun 12, 2026 at 9:05\u202FPM"));
    // A valid time is in the store, and the unconfigured channel must still win over it: the
    // channel is judged before the stored time.
    store.set(UpdaterSettings::kLastCheckTimeKey, "2026-06-12T21:05:00Z");
    EXPECT_EQ(UpdaterSettings::lastCheckText({}, store), QStringLiteral("Not available yet"));
}

TEST(UpdateChannel, AProbeLaunchKeepsTheUpdatersSettingsBesideItsOwnSuite) {
    // The suite's name becomes the file's name, so a probe launch never shares the settings file
    // of a normal launch, while both files stay in the same folder.
    EXPECT_EQ(UpdaterSettings::fileFor(std::string("probe-7")).filename(), "probe-7.updater.json");
    EXPECT_EQ(UpdaterSettings::fileFor(std::nullopt).filename(), "app.cobaltmere.Cobaltmere.updater.json");
    EXPECT_EQ(UpdaterSettings::fileFor(std::string("probe-7")).parent_path(),
              UpdaterSettings::fileFor(std::nullopt).parent_path());
}

// An Ed25519 key pair made for the test.
class SigningKey {
public:
    // The key is generated anew for each object, so no private key is kept in the tests. The
    // unique_ptr releases it through EVP_PKEY_free.
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    std::string publicKey() const {
        unsigned char bytes[32];
        // In and out: the call reads it as the buffer's capacity and sets it to the bytes written,
        // 32 for Ed25519, which become 44 characters of base64.
        std::size_t size = sizeof bytes;
        EVP_PKEY_get_raw_public_key(key_.get(), bytes, &size);
        return base64(bytes, size);
    }
    // Gives the signature as the feed's ".sig" file holds it: 64 raw bytes as 88 characters of
    // base64 and a line break, so the updater has to cope with the trailing newline.
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        // The digest argument stays null because Ed25519 does its own hashing; naming one makes
        // the call fail. For the same reason the data goes through the one-shot EVP_DigestSign,
        // not through update calls.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return base64(signature, size) + "\n";
    }

private:
    static std::string base64(const unsigned char* bytes, std::size_t size) {
        // Every three bytes, or part of three, become four characters: 32 bytes give 4 * 11 = 44.
        // The one extra place is for the NUL that EVP_EncodeBlock writes after the text; its
        // return value leaves that out, so the resize drops it again.
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
        text.resize(static_cast<std::size_t>(written));
        return text;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The digest as 64 lowercase hex digits, the high half of each byte first: the byte 0xaf becomes
// "af". feedFor puts this into the feed as the package's checksum.
std::string sha256(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += "0123456789abcdef"[digest[i] >> 4];
        text += "0123456789abcdef"[digest[i] & 15];
    }
    return text;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an exception, so a comparison with the package then fails on the content.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(UpdateFeedTests, ParsesOnlyTheFeedsShapeAndComparesVersionsByNumber) {
    const std::string good = R"({"version":"0.2.0","build":"020","notes":"New.","url":"https://cobaltmere.app/d/cobaltmere_0.2.0_amd64.deb","length":10,"sha256":")" +
                             std::string(64, 'a') + R"("})";
    const UpdateFeed::Item item = UpdateFeed::parse(good);
    EXPECT_EQ(item.version, "0.2.0");
    EXPECT_EQ(item.length, 10u);
    EXPECT_EQ(UpdateFeed::fileNameFor(item), "cobaltmere_0.2.0_amd64.deb");
    // The first three are not a feed at all. Each of the other four spoils one field: an http
    // address, a letter in the version, a negative length, a checksum of three digits.
    for (const std::string& bad : std::vector<std::string>{std::string("[]"), std::string("{}"), std::string("not json"),
                                  R"({"version":"0.2.0","url":"http://x/y","length":10,"sha256":")" + std::string(64, 'a') + R"("})",
                                  R"({"version":"0.2.x","url":"https://x/y","length":10,"sha256":")" + std::string(64, 'a') + R"("})",
                                  R"({"version":"0.2.0","url":"https://x/y","length":-1,"sha256":")" + std::string(64, 'a') + R"("})",
                                  std::string(R"({"version":"0.2.0","url":"https://x/y","length":10,"sha256":"ABC"})")}) {
        EXPECT_THROW(UpdateFeed::parse(bad), UpdateFeed::Refused) << bad;
    }
    // The parts compare as numbers, so 10 is above 9, although as text "0.10" would sort before
    // "0.9". A part that one side lacks counts as zero, which makes 1.0 equal to 1.0.0.
    EXPECT_GT(UpdateFeed::compareVersions("0.10", "0.9"), 0);
    EXPECT_EQ(UpdateFeed::compareVersions("1.0", "1.0.0"), 0);
    EXPECT_LT(UpdateFeed::compareVersions("0.1.0", "0.2.0"), 0);
    UpdateFeed::Item odd = item;
    // The address's last part would name the parent folder if it were used as a file name. The
    // name must then be built from the version instead.
    odd.url = "https://cobaltmere.app/d/..";
    EXPECT_EQ(UpdateFeed::fileNameFor(odd), "Cobaltmere-0.2.0.deb");
}

// What the loopback server hands out at the moment. The three parts are set separately so a test
// can serve a signature or a package that does not fit the feed.
struct Published {
    std::string feed;
    std::string signature;
    std::string package;
};

// Runs the updater's real curl transfers against an HTTPS server on this machine. info() gives the
// updater the server's feed address and the public half of `key`, while publish() signs with the
// private half, so a feed passes only when its signature covers the bytes served. Tests change
// what is served through publish() and read results from the updater's signals and the Downloads
// folder.
class UpdaterOverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        package = std::string(200'000, 'p') + "end";
        server = std::make_unique<testsupport::LoopbackHTTPServer>(certificate);
        // Makes a handler for one part of `published`. It reads the part when a request comes, not
        // when it is registered, so a later publish() takes effect without new handlers. The lock
        // keeps a request from seeing a half-replaced set.
        const auto serve = [this](std::string Published::*part) {
            return [this, part](const testsupport::LoopbackRequest&) {
                std::lock_guard lock(mutex);
                return testsupport::LoopbackAnswer{.body = published.*part};
            };
        };
        server->answerWith("GET", "/feed.json", serve(&Published::feed));
        server->answerWith("GET", "/feed.json.sig", serve(&Published::signature));
        server->answerWith("GET", "/d/cobaltmere_9.0.0_amd64.deb", serve(&Published::package));
        // Comes after the server is made, because feedFor() writes the server's base address into
        // the feed.
        publish(feedFor(package), package);
    }

    // Describes `bytes` without publishing anything: length and checksum are worked out from them,
    // so feedFor("0123456789") says length 10. A test makes a mismatch by publishing other bytes
    // beside this feed.
    std::string feedFor(const std::string& bytes) const {
        return R"({"version":"9.0.0","notes":"Faster imports.","url":")" + server->baseURL() +
               R"(/d/cobaltmere_9.0.0_amd64.deb","length":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
               sha256(bytes) + R"("})";
    }

    // `signedBytes` is what gets signed when that should differ from the feed served; left out,
    // the signature fits the feed.
    void publish(std::string feed, std::string bytes, std::optional<std::string> signedBytes = std::nullopt) {
        std::lock_guard lock(mutex);
        // Signs before the next line moves `feed` away; the other way round, an emptied string
        // could be signed.
        published.signature = key.sign(signedBytes.value_or(feed));
        published.feed = std::move(feed);
        published.package = std::move(bytes);
    }

    QVariantMap info() const {
        return {{"CobaltmereUpdatePublicKey", QString::fromStdString(key.publicKey())},
                {"CobaltmereUpdateFeedURL", QString::fromStdString(server->baseURL() + "/feed.json")},
                {"CobaltmereUpdateAutomaticChecks", true}};
    }

    AppUpdater::Environment environment() {
        AppUpdater::Environment made;
        made.info = info();
        // Every updater of one test shares this store, so a later one sees the check time and the
        // owner's choices an earlier one left.
        made.store = &store;
        made.downloads = folder.path() / "Downloads";
        // Below the 9.0.0 that feedFor() offers, so the feed counts as an update.
        made.currentVersion = "0.1.0";
        made.fetch = AppUpdater::curlFetch(certificate.certificate);
        made.download = AppUpdater::curlDownload(certificate.certificate);
        return made;
    }

    // Declared before `certificate`, whose initializer already uses the folder's path: members are
    // initialized in the order they stand here.
    testsupport::TempDirectory folder;
    SigningKey key;
    SettingsStore store{fs::path()};
    std::mutex mutex;
    Published published;
    std::string package;
    testsupport::LoopbackCertificate certificate = testsupport::makeLoopbackCertificate(folder.path());
    // Declared last, so it is destroyed first, while the mutex and the published bytes its
    // handlers use still exist.
    std::unique_ptr<testsupport::LoopbackHTTPServer> server;
};

TEST_F(UpdaterOverLoopback, FindsASignedFeedAndDownloadsTheCheckedPackage) {
    AppUpdater updater(environment());
    std::optional<UpdateFeed::Item> found;
    QString saved;
    QObject::connect(&updater, &AppUpdater::updateFound, [&](const UpdateFeed::Item& item, bool userInitiated) {
        EXPECT_TRUE(userInitiated);
        found = item;
    });
    // Puts the updater's own sentence into the failure; the wait below could only say that it gave
    // up.
    QObject::connect(&updater, &AppUpdater::checkFailed, [](const QString& sentence, bool) { ADD_FAILURE() << sentence.toStdString(); });
    QObject::connect(&updater, &AppUpdater::downloaded, [&](const QString& file) { saved = file; });
    QObject::connect(&updater, &AppUpdater::downloadFailed, [](const QString& sentence) { ADD_FAILURE() << sentence.toStdString(); });
    updater.checkForUpdates();
    testing::waitFor([&] { return found.has_value(); });
    EXPECT_EQ(found->version, "9.0.0");
    EXPECT_EQ(found->notes, "Faster imports.");
    // A check that succeeded leaves its time in the store, which the daily schedule and
    // lastCheckText go by.
    EXPECT_TRUE(store.string(UpdaterSettings::kLastCheckTimeKey).has_value());

    updater.download(*found);
    testing::waitFor([&] { return !saved.isEmpty(); });
    EXPECT_EQ(fs::path(saved.toStdString()), folder.path() / "Downloads" / "cobaltmere_9.0.0_amd64.deb");
    EXPECT_EQ(readAll(saved.toStdString()), package);
}

TEST_F(UpdaterOverLoopback, AChangedByteInTheFeedOrTheDownloadIsRefused) {
    // The feed changed after it was signed.
    std::string changed = feedFor(package);
    // The feed ends in the checksum's last digit, a quote and a brace. Cutting these three and
    // adding X, quote and brace changes that one digit and keeps the length, while the signature
    // is still made over the unchanged text.
    publish(changed.substr(0, changed.size() - 3) + "X\"}", package, changed);
    AppUpdater updater(environment());
    QString failure;
    bool found = false;
    QObject::connect(&updater, &AppUpdater::checkFailed, [&](const QString& sentence, bool) { failure = sentence; });
    QObject::connect(&updater, &AppUpdater::updateFound, [&](const UpdateFeed::Item&, bool) { found = true; });
    updater.checkForUpdates();
    testing::waitFor([&] { return !failure.isEmpty(); });
    EXPECT_EQ(failure, QStringLiteral("The update feed's signature does not match it."));
    EXPECT_FALSE(found);
    // A refused check must not count as the day's check, so no time is stored.
    EXPECT_FALSE(store.hasOwnValue(UpdaterSettings::kLastCheckTimeKey));

    // The package changed after the feed named its checksum.
    std::string flipped = package;
    // One 'p' among 200,003 bytes becomes 'q'. The length still fits the feed, so only the
    // checksum can tell the difference.
    flipped[1000] = 'q';
    publish(feedFor(package), flipped);
    QString downloadFailure;
    bool downloaded = false;
    QObject::connect(&updater, &AppUpdater::downloadFailed, [&](const QString& sentence) { downloadFailure = sentence; });
    QObject::connect(&updater, &AppUpdater::downloaded, [&](const QString&) { downloaded = true; });
    // The item is handed over directly, without a check first, so this part rests on the
    // download's own comparison alone.
    updater.download(UpdateFeed::parse(feedFor(package)));
    testing::waitFor([&] { return !downloadFailure.isEmpty(); });
    EXPECT_EQ(downloadFailure, QStringLiteral("The download does not match the feed's checksum, so it was deleted."));
    EXPECT_FALSE(downloaded);
    // Neither the finished file nor a partial one may stay. is_empty throws when the folder does
    // not exist, so this also needs the download to have got as far as making it.
    EXPECT_TRUE(fs::is_empty(folder.path() / "Downloads"));
}

TEST_F(UpdaterOverLoopback, ALongerDownloadSaysSoAndAStalePartialFileGoes) {
    AppUpdater updater(environment());
    const fs::path downloads = folder.path() / "Downloads";
    // A download killed part-way, the last time.
    const fs::path stale = downloads / ".cobaltmere_9.0.0_amd64.deb.part";
    fs::create_directories(downloads);
    // The temporary stream closes at the end of the statement, so the half file is complete on
    // disk before the updater looks for it.
    std::ofstream(stale) << "half";
    // The stored path is how a later launch learns of a download that was cut short; the entry
    // must go together with the file.
    store.set(AppUpdater::kPartialDownloadKey, stale.string());
    updater.removeStalePartialDownload();
    testing::waitFor([&] { return !fs::exists(stale); });
    EXPECT_FALSE(store.hasOwnValue(AppUpdater::kPartialDownloadKey));

    // The server sends more than the feed says the package holds.
    publish(feedFor(package), package + std::string(5000, 'x'));
    // The feed names 200,003 bytes and the server sends 205,003. The sentence expected below is
    // the one about length, not the one about the checksum.
    QString failure;
    QObject::connect(&updater, &AppUpdater::downloadFailed, [&](const QString& sentence) { failure = sentence; });
    updater.download(UpdateFeed::parse(feedFor(package)));
    testing::waitFor([&] { return !failure.isEmpty(); });
    EXPECT_EQ(failure, QStringLiteral("The download is longer than the feed says."));
    EXPECT_TRUE(fs::is_empty(downloads));
}

TEST_F(UpdaterOverLoopback, ADownloadCanBeCancelledAndEndsWithoutAWordOrAFile) {
    AppUpdater::Environment made = environment();
    // Declared before the updater, so it outlives it: the transfer writes it through a reference.
    // It is atomic because the transfer must not hold up the test's thread, which reads it
    // meanwhile.
    std::atomic<bool> started{false};
    // A transfer that goes on until it is told to stop.
    made.download = [&](const std::string&, const fs::path& file, const std::function<void(std::string_view)>& piece,
                        const std::atomic<bool>& stop) {
        std::ofstream out(file);
        while (true) {
            started = true;
            piece("x");
            out << 'x';
            // Cancelling reaches the transfer as a flag it has to look at itself, and it leaves by
            // throwing this particular refusal. The updater must tell it from a real failure,
            // since no downloadFailed may follow.
            if (stop.load()) throw UpdateFeed::Refused(UpdateFeed::kDownloadCancelled);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    AppUpdater updater(std::move(made));
    bool said = false;
    QObject::connect(&updater, &AppUpdater::downloadFailed, [&](const QString&) { said = true; });
    QObject::connect(&updater, &AppUpdater::downloaded, [&](const QString&) { said = true; });
    UpdateFeed::Item item = UpdateFeed::parse(feedFor("0123456789"));
    // With the real length of 10 the endless transfer would exceed the feed's length at its
    // eleventh byte and fail for that reason. At one byte a millisecond, a billion is never
    // reached here.
    item.length = 1'000'000'000;
    updater.download(item);
    testing::waitFor([&] { return started.load(); });
    EXPECT_TRUE(updater.isDownloading());
    updater.cancelDownload();
    // The end of the download is the only thing to wait for, as a cancelled one sends neither
    // signal. The checks below then look at a finished state.
    testing::waitFor([&] { return !updater.isDownloading(); });
    EXPECT_FALSE(said);
    EXPECT_TRUE(fs::is_empty(folder.path() / "Downloads"));
}

TEST_F(UpdaterOverLoopback, TheDailyCheckStartsAtLaunchWhenConfiguredAndNeverInATestOrProbeLaunch) {
    {
        AppUpdater::Environment testRun = environment();
        testRun.isTesting = true;
        AppUpdater updater(testRun);
        EXPECT_FALSE(updater.startAutomaticChecks());
        // Even a check asked for by hand does nothing in a test launch: no controller is made.
        updater.checkForUpdates();
        EXPECT_FALSE(updater.hasController());
        // Gives a check that was scheduled by mistake its turn, so the empty request list below
        // means something. The second wait does the same for the probe and the unconfigured
        // updater.
        testing::letTimersRun(std::chrono::milliseconds(200));
        AppUpdater::Environment probe = environment();
        probe.isProbeLaunch = true;
        AppUpdater probeUpdater(probe);
        EXPECT_FALSE(probeUpdater.startAutomaticChecks());
        AppUpdater::Environment unconfigured = environment();
        unconfigured.info.remove(QStringLiteral("CobaltmereUpdateFeedURL"));
        AppUpdater plain(unconfigured);
        EXPECT_FALSE(plain.startAutomaticChecks());
        testing::letTimersRun(std::chrono::milliseconds(200));
        EXPECT_TRUE(server->requests().empty());
    }
    AppUpdater updater(environment());
    bool found = false;
    QObject::connect(&updater, &AppUpdater::updateFound, [&](const UpdateFeed::Item&, bool userInitiated) {
        EXPECT_FALSE(userInitiated);
        found = true;
    });
    EXPECT_TRUE(updater.startAutomaticChecks());
    testing::waitFor([&] { return found; });
    // Nothing was requested before this updater, so the first entry shows that a check begins with
    // the feed itself.
    EXPECT_EQ(server->requests().front().path, "/feed.json");
    EXPECT_TRUE(updater.automaticChecksScheduled());

    // Checked within the day: the next check waits for the day to end.
    AppUpdater again(environment());
    // True means scheduled, not started: the first updater's check time is in the shared store, so
    // the count of checks stays at zero.
    EXPECT_TRUE(again.startAutomaticChecks());
    testing::letTimersRun(std::chrono::milliseconds(200));
    EXPECT_EQ(again.checksStarted(), 0);

    // Turned off by the owner: nothing is scheduled.
    store.set(UpdaterSettings::kAutomaticChecksKey, false);
    AppUpdater off(environment());
    EXPECT_FALSE(off.startAutomaticChecks());
}

TEST(AppUpdaterTests, TwoCheckRequestsMakeOneControllerAndTwoChecks) {
    SettingsStore store{fs::path()};
    AppUpdater::Environment environment;
    environment.info = {{"CobaltmereUpdatePublicKey", QStringLiteral("key")},
                        {"CobaltmereUpdateFeedURL", QStringLiteral("https://cobaltmere.app/feed.json")},
                        {"CobaltmereUpdateAutomaticChecks", true}};
    environment.store = &store;
    std::atomic<int> fetched{0};
    // Stands in for the network and refuses at once, so the test needs no server and every check
    // ends in checkFailed.
    environment.fetch = [&](const std::string&, std::size_t) -> std::string {
        ++fetched;
        throw UpdateFeed::Refused("offline");
    };
    int failures = 0;
    AppUpdater updater(environment);
    QObject::connect(&updater, &AppUpdater::checkFailed, [&](const QString&, bool) { ++failures; });
    updater.checkForUpdates();
    updater.checkForUpdates();
    EXPECT_TRUE(updater.hasController());
    // Read before the event loop has run again, so both calls count at once and the second is not
    // folded into the first.
    EXPECT_EQ(updater.checksStarted(), 2);
    testing::waitFor([&] { return failures == 2; });
    // One fetch for each check: after the feed's fetch is refused, the signature is not asked for.
    EXPECT_EQ(fetched, 2);
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

TEST(UpdateFeedTests, TheSignatureAddressPutsSigAfterThePathNotAfterTheQuery) {
    // The second case also needs the escaped slash %2F to come through undecoded; the third keeps
    // a port and a fragment, and has a path without an extension.
    const struct {
        const char* feed;
        const char* signature;
    } cases[] = {
        {"https://updates.example/feed.json", "https://updates.example/feed.json.sig"},
        {"https://updates.example/feed.json?channel=beta&token=a%2Fb", "https://updates.example/feed.json.sig?channel=beta&token=a%2Fb"},
        {"https://updates.example:8443/a/feed?x=1#part", "https://updates.example:8443/a/feed.sig?x=1#part"},
    };
    for (const auto& each : cases) EXPECT_EQ(UpdateFeed::signatureURL(each.feed), each.signature) << each.feed;
}

TEST(UpdateNotes, TheFeedsNotesAreShownAsTextNeverAsMarkup) {
    QMessageBox box;
    box.setText(QStringLiteral("Software Update"));
    showPlainInformativeText(box, QStringLiteral("<b>Faster</b> imports <a href='https://x.example'>here</a>"));
    // Qt's own object name for this label. Qt makes the label only once an informative text is
    // set, so the search has to follow the call above.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(label, nullptr);
    // This is the check that matters: under QLabel's default, AutoText, the same string would be
    // drawn as rich text with a link, while text() would still return the tags unchanged.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QStringLiteral("<b>Faster</b> imports <a href='https://x.example'>here</a>"));
}

}  // namespace
}  // namespace cobaltmere::app
