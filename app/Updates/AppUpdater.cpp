/*
 * Asks a signed feed for a newer version, and on request downloads it and checks it against the
 * length and checksum the feed gave. Network and file work runs as jobs on an executor; each job
 * carries copies of what it needs and posts its outcome back to the updater's thread, where the
 * settings are written and the signals go out. One single-shot timer, rearmed after each run,
 * drives the automatic checks. A shared stop flag stands for the download under way, and the
 * settings store remembers its partial file, so a later launch can remove what a killed process
 * left.
 */
#include "Updates/AppUpdater.h"

#include "BuildInfo.h"
#include "Logging/Log.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/DateText.h"
#include "Support/Diagnostics.h"
#include "Support/InfoDictionary.h"
#include "Support/SettingsStore.h"

#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <fstream>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

const logging::Logger& updatesLog() {
    static const logging::Logger log("updates");
    return log;
}

// Accepts one shape only, 20 characters ending in Z, such as "2024-05-06T07:08:09Z"; anything else
// gives nullopt. For that text sscanf fills seven fields, the last being the Z itself.
std::optional<std::chrono::system_clock::time_point> parseISODate(const std::string& text) {
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;
    if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour,
                                         &minute, &second, &zone) != 7 || zone != 'Z') {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, which the Z promises; mktime would shift the time by the
    // machine's zone.
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// A missing entry and one that does not parse both come back as nullopt, so callers treat a
// damaged date as no check at all.
std::optional<std::chrono::system_clock::time_point> lastCheck(const SettingsStore& store) {
    const auto text = store.string(UpdaterSettings::kLastCheckTimeKey);
    if (!text) return std::nullopt;
    return parseISODate(*text);
}

// Owns one curl handle for the length of one transfer and frees it on every way out, exceptions
// included. It must not be copied: two copies would clean up the same handle twice. The handle can
// be null, so users test it before they configure it.
struct CurlRequest {
    CURL* curl = curl_easy_init();
    ~CurlRequest() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

void configure(CURL* curl, const std::string& url, const std::optional<fs::path>& caFile, long totalSeconds) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // This bounds the whole transfer, connecting included, so a server that trickles bytes cannot
    // hold the worker longer than totalSeconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, totalSeconds);
    // Transfers run on worker threads, where curl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // Without this an HTTP error such as 404 would count as success, and its error page would be
    // handed on as the body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
}

// What curl's callbacks share with perform() during one transfer. The callbacks can only tell curl
// to stop, so the reason is left here for perform() to turn into an exception. It has to outlive
// curl_easy_perform, which holds a bare pointer to it.
struct Sink {
    std::function<void(std::string_view)> piece;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool overLimit = false;
    // Set while a transfer can be stopped; checked as pieces arrive and while none do.
    const std::atomic<bool>* stop = nullptr;
    // What a piece's check threw: its own sentence, not the transport's.
    std::exception_ptr failure = nullptr;
};

// Returning less than was offered makes curl end the transfer with a write error. The limit is
// tested before the piece is passed on: with a limit of 10 and 8 bytes received, a piece of 4
// makes 12 and is refused whole, while a total of exactly 10 is accepted.
size_t receive(char* data, size_t size, size_t count, void* opaque) {
    auto& sink = *static_cast<Sink*>(opaque);
    const std::size_t bytes = size * count;
    sink.received += bytes;
    if (sink.received > sink.limit) {
        sink.overLimit = true;
        return 0;
    }
    // The caller is curl's C code, which an exception must not unwind through; it is kept and
    // thrown again by perform().
    try {
        sink.piece(std::string_view(data, bytes));
    } catch (...) {
        sink.failure = std::current_exception();
        return 0;
    }
    return bytes;
}

// A non-zero answer makes curl abort. Curl also calls this while no data arrives, which lets a
// stalled transfer be stopped.
int checkStop(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& sink = *static_cast<Sink*>(opaque);
    return sink.stop != nullptr && sink.stop->load() ? 1 : 0;
}

// Runs the transfer and turns each way it can end badly into an exception. The causes recorded in
// the sink are examined before curl's own result, since an abort from a callback would otherwise
// be reported as an unreachable server.
void perform(CURL* curl, Sink& sink) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (sink.stop != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStop);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
        // Curl leaves progress calls off by default, and checkStop would not run without this.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode result = curl_easy_perform(curl);
    // A piece refused (too long, unsaved) says why; curl would only say its writer stopped.
    if (sink.failure) std::rethrow_exception(sink.failure);
    // The flag is read after curl returns, so a stop that comes as the last bytes arrive still
    // counts as a cancellation.
    if (sink.stop != nullptr && sink.stop->load()) throw UpdateFeed::Refused(UpdateFeed::kDownloadCancelled);
    if (sink.overLimit) throw UpdateFeed::Refused("The update server sent more than was expected.");
    if (result != CURLE_OK) {
        throw UpdateFeed::Refused(std::string("The update server could not be reached (") + curl_easy_strerror(result) +
                                  ").");
    }
}

// Two lowercase digits a byte, high half first: 0xa7 gives 10 and 7, so "a7". The result is
// compared with the feed's checksum character by character, so the case matters.
std::string hex(const unsigned char* bytes, unsigned int size) {
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

}  // namespace

// MARK: the channel

namespace UpdateChannel {

// All conditions must hold, the build's automatic checks flag among them: with that flag off, the
// owner's own check is refused as well, since checkForUpdates() asks here too. Missing texts are
// treated as empty and fail.
bool isConfigured(const std::optional<QString>& publicKey, const std::optional<QString>& feedURL,
                  bool autoChecksEnabled) {
    const QString key = publicKey.value_or(QString()).trimmed();
    if (key.isEmpty() || key == QString::fromUtf8(kPlaceholderKey)) return false;
    const QUrl feed(feedURL.value_or(QString()).trimmed(), QUrl::StrictMode);
    if (!feed.isValid() || feed.scheme() != QStringLiteral("https") || feed.host().isEmpty()) return false;
    return autoChecksEnabled;
}

// Types are matched strictly: a key or feed that is not a string counts as missing, and a flag
// stored as the text "true" or the number 1 counts as off.
bool isConfigured(const QVariantMap& info) {
    const auto text = [&](const char* key) -> std::optional<QString> {
        const QVariant value = info.value(QString::fromUtf8(key));
        if (value.typeId() != QMetaType::QString) return std::nullopt;
        return value.toString();
    };
    const QVariant checks = info.value(QStringLiteral("CobaltmereUpdateAutomaticChecks"));
    const bool automatic = checks.typeId() == QMetaType::Bool && checks.toBool();
    return isConfigured(text("CobaltmereUpdatePublicKey"), text("CobaltmereUpdateFeedURL"), automatic);
}

}  // namespace UpdateChannel

namespace UpdaterSettings {

// A suite named "demo" gets "demo.updater.json"; without a suite the bundle identifier takes its
// place.
fs::path fileFor(const std::optional<std::string>& suiteName) {
    return CobaltmereStorage::settingsFolder() /
           ((suiteName ? *suiteName : std::string(buildinfo::kBundleIdentifier)) + ".updater.json");
}

// The file is chosen once, at the first call, and the store is not deleted, so references and the
// pointer kept in the updater's environment stay valid until the process ends.
SettingsStore& store() {
    static SettingsStore* made = [] {
        // A test run writes nowhere; a probe launch writes beside its own suite, never the owner's.
        if (CobaltmereEnvironment::isTesting()) return new SettingsStore(fs::path());
        try {
            return new SettingsStore(fileFor(CobaltmereStorage::current().suiteName));
        } catch (const std::exception&) {
            updatesLog().error("the updater's settings could not be read; they are kept in memory");
            return new SettingsStore(fs::path());
        }
    }();
    return *made;
}

// The channel is looked at first, so a date recorded earlier is not shown by a build whose channel
// is not configured.
QString lastCheckText(const QVariantMap& info, const SettingsStore& store) {
    if (!UpdateChannel::isConfigured(info)) return QStringLiteral("Not available yet");
    const auto date = lastCheck(store);
    if (!date) return QStringLiteral("Never");
    return DateText::dateAndTime(archive::archiveDate(
        std::chrono::duration<double>(date->time_since_epoch()).count()));
}

}  // namespace UpdaterSettings

// MARK: the updater

AppUpdater::AppUpdater(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    // Tests can supply their own transport; an empty function would throw when called, so the
    // libcurl ones fill the gaps.
    if (!environment_.fetch) environment_.fetch = curlFetch();
    if (!environment_.download) environment_.download = curlDownload();
    // Single-shot because the first wait differs from the later ones: it may be 4 hours after
    // launch, while each rearming below uses the full interval.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        runCheck(false);
        timer_.start(environment_.interval);
    });
}

AppUpdater::~AppUpdater() = default;

// Builds the updater at the first call and wires its signals to message boxes. The object and its
// timer belong to the thread that makes that call, so it has to be the GUI thread.
AppUpdater& AppUpdater::shared() {
    static AppUpdater* updater = [] {
        Environment environment;
        environment.info = infoDictionary();
        environment.isTesting = CobaltmereEnvironment::isTesting();
        environment.isProbeLaunch = CobaltmereStorage::current().isProbeLaunch();
        environment.store = &UpdaterSettings::store();
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        environment.downloads = downloads.isEmpty() ? CobaltmereStorage::homeFolder() / "Downloads"
                                                    : fs::path(downloads.toStdString());
        environment.currentVersion = buildinfo::kShortVersion;
        auto* made = new AppUpdater(std::move(environment));
        // The owner's answers: what is new, and where the download went.
        QObject::connect(made, &AppUpdater::updateFound, made, [made](const UpdateFeed::Item& item, bool) {
            QMessageBox box(QMessageBox::Information, QStringLiteral("Software Update"),
                            QStringLiteral("Cobaltmere ") + QString::fromStdString(item.version) +
                                QStringLiteral(" is available. You have ") +
                                QString::fromUtf8(buildinfo::kShortVersion) + QStringLiteral("."));
            box.setTextFormat(Qt::PlainText);
            // The notes come from the feed, so they go through the helper that forces plain text
            // on the informative label as well; setTextFormat above governs the main text.
            showPlainInformativeText(box, QString::fromStdString(item.notes));
            QPushButton* get = box.addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
            box.addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
            box.exec();
            if (box.clickedButton() == reinterpret_cast<QAbstractButton*>(get)) made->download(item);
        });
        // Automatic checks stay silent when there is nothing new or when they fail; only a check
        // the owner asked for gets an answer. A found update is shown in both cases.
        QObject::connect(made, &AppUpdater::noUpdateFound, made, [](bool userInitiated) {
            if (!userInitiated) return;
            QMessageBox::information(nullptr, QStringLiteral("Software Update"),
                                     QStringLiteral("Cobaltmere ") + QString::fromUtf8(buildinfo::kShortVersion) +
                                         QStringLiteral(" is the newest version."));
        });
        QObject::connect(made, &AppUpdater::checkFailed, made, [](const QString& sentence, bool userInitiated) {
            if (userInitiated) QMessageBox::warning(nullptr, QStringLiteral("Software Update"), sentence);
        });
        QObject::connect(made, &AppUpdater::downloaded, made, [](const QString& file) {
            QMessageBox::information(nullptr, QStringLiteral("Software Update"),
                                     QStringLiteral("The new version was saved to ") + file +
                                         QStringLiteral(". Install it with your package manager."));
        });
        QObject::connect(made, &AppUpdater::downloadFailed, made, [](const QString& sentence) {
            QMessageBox::warning(nullptr, QStringLiteral("Software Update"), sentence);
        });
        return made;
    }();
    return *updater;
}

// The returned function holds its own copy of caFile, so it can outlive this call and run on a
// worker. The body gathers in memory, bounded by the caller's limit, and a failure throws, so a
// partial body is not returned.
AppUpdater::Fetch AppUpdater::curlFetch(std::optional<fs::path> caFile) {
    return [caFile](const std::string& url, std::size_t limit) {
        CurlRequest request;
        if (request.curl == nullptr) throw UpdateFeed::Refused("The update server could not be reached.");
        configure(request.curl, url, caFile, 120);
        std::string body;
        Sink sink{[&body](std::string_view piece) { body.append(piece); }, limit};
        perform(request.curl, sink);
        return body;
    };
}

// Streams to disk instead of memory. The outer `piece` sees the bytes before they are written, so
// a piece it refuses does not reach the file. The file is not removed here on failure;
// AppUpdater::download does that.
AppUpdater::Download AppUpdater::curlDownload(std::optional<fs::path> caFile) {
    return [caFile](const std::string& url, const fs::path& file, const std::function<void(std::string_view)>& piece,
                    const std::atomic<bool>& stop) {
        CurlRequest request;
        if (request.curl == nullptr) throw UpdateFeed::Refused("The update server could not be reached.");
        // A package may take up to an hour, against two minutes for a feed.
        configure(request.curl, url, caFile, 3600);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw UpdateFeed::Refused("The download could not be saved.");
        Sink sink{[&](std::string_view bytes) {
                      piece(bytes);
                      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                      if (!out) throw UpdateFeed::Refused("The download could not be saved.");
                  },
                  UpdateFeed::kMaximumPackageBytes};
        // The flag is the caller's and is held by address, so it must live until perform()
        // returns.
        sink.stop = &stop;
        perform(request.curl, sink);
        // Writes are buffered, so a full disk may show only when the rest is flushed here; without
        // the test after it a cut file would pass as saved.
        out.close();
        if (!out) throw UpdateFeed::Refused("The download could not be saved.");
    };
}

// Once made, the controller stays: a later call answers true even with configured false or
// isTesting true. Only the first success logs.
bool AppUpdater::startIfConfigured(bool configured, bool isTesting) {
    if (controller_ || !configured || isTesting) return controller_;
    controller_ = true;
    updatesLog().notice("updater started");
    return true;
}

// An ignored request emits no signal, so a caller waiting for one of the results must not count on
// it.
void AppUpdater::checkForUpdates() {
    const bool configured = UpdateChannel::isConfigured(environment_.info);
    if (!startIfConfigured(configured, environment_.isTesting)) {
        updatesLog().notice("check for updates ignored: the update channel is not configured");
        return;
    }
    runCheck(true);
}

// Answers false without arming the timer when any condition fails. The stale file is dealt with
// before those conditions, so it goes even with checks turned off.
bool AppUpdater::startAutomaticChecks() {
    // Whatever the checks, a partial file a killed download left goes at launch.
    removeStalePartialDownload();
    if (!UpdateChannel::isConfigured(environment_.info) || environment_.isTesting || environment_.isProbeLaunch ||
        environment_.store == nullptr) {
        return false;
    }
    // No stored value means on.
    if (!environment_.store->boolean(UpdaterSettings::kAutomaticChecksKey).value_or(true)) return false;
    startIfConfigured(true, false);
    // Zero means due now: the timer then fires as soon as the event loop runs. With an interval of
    // 24 hours, a check 20 hours ago gives a wait of 4 hours, and one 30 hours ago leaves it at
    // zero.
    auto wait = std::chrono::milliseconds(0);
    if (const auto last = lastCheck(*environment_.store)) {
        const auto due = *last + environment_.interval;
        const auto now = std::chrono::system_clock::now();
        if (due > now) wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    }
    // The cap matters when the recorded time lies in the future, as after the clock was set back:
    // a date three days ahead would be due in four days, but the wait is held to one interval.
    timer_.start(std::min(wait, environment_.interval));
    return true;
}

// Starts one check and returns at once; the outcome arrives later as one of updateFound,
// noUpdateFound or checkFailed. An automatic check with the setting off is counted but emits
// nothing.
void AppUpdater::runCheck(bool userInitiated) {
    ++checksStarted_;
    // The owner may have turned automatic checks off since the timer was set.
    if (!userInitiated && environment_.store != nullptr &&
        !environment_.store->boolean(UpdaterSettings::kAutomaticChecksKey).value_or(true)) {
        timer_.stop();
        return;
    }
    const std::string feedURL = UpdateChannel::isConfigured(environment_.info)
                                    ? environment_.info.value(QStringLiteral("CobaltmereUpdateFeedURL")).toString().trimmed().toStdString()
                                    : std::string();
    const std::string key =
        environment_.info.value(QStringLiteral("CobaltmereUpdatePublicKey")).toString().trimmed().toStdString();
    // The worker gets copies of these, so it need not read the updater's members from another
    // thread.
    const Fetch fetch = environment_.fetch;
    const std::string current = environment_.currentVersion;
    QPointer<AppUpdater> self(this);
    ReadExecutor& executor = environment_.executor != nullptr ? *environment_.executor : ReadExecutor::pool();
    executor.run([self, fetch, feedURL, key, current, userInitiated] {
        std::optional<UpdateFeed::Item> item;
        QString failure;
        try {
            const std::string feed = fetch(feedURL, UpdateFeed::kMaximumFeedBytes);
            const std::string signature = fetch(UpdateFeed::signatureURL(feedURL), UpdateFeed::kMaximumSignatureBytes);
            // The signature is verified over the exact bytes received and before they are parsed,
            // so a feed that fails the check does not reach the parser. verify() reports failure
            // by throwing, which skips parse().
            UpdateFeed::verify(feed, signature, key);
            item = UpdateFeed::parse(feed);
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Hands the outcome to the updater's own thread. An empty failure means parse() returned,
        // so item holds a value below.
        QMetaObject::invokeMethod(self, [self, item, failure, current, userInitiated] {
            if (!self) return;
            if (!failure.isEmpty()) {
                updatesLog().error("update aborted: {}", {logging::publicArgument(failure.toStdString())});
                emit self->checkFailed(failure, userInitiated);
                return;
            }
            // Only a check that got a verified, parsed feed is recorded. After a failure the old
            // time stays, so the next launch still finds the check due.
            if (self->environment_.store != nullptr) {
                self->environment_.store->set(UpdaterSettings::kLastCheckTimeKey,
                                              Diagnostics::isoDate(std::chrono::system_clock::now()));
            }
            // An equal or older version in the feed counts as no update, so a feed that falls
            // behind does not offer a step back.
            if (UpdateFeed::compareVersions(item->version, current) > 0) {
                updatesLog().notice("found update {}", {logging::publicArgument(item->version)});
                emit self->updateFound(*item, userInitiated);
            } else {
                updatesLog().notice("no update found");
                emit self->noUpdateFound(userInitiated);
            }
        }, Qt::QueuedConnection);
    });
}

// Starts a download on a worker and returns at once. The data goes to a hidden partial file and
// takes its final name only after the length and checksum match, so a file under the final name
// has passed both.
void AppUpdater::download(const UpdateFeed::Item& item) {
    const fs::path folder = environment_.downloads;
    const Download download = environment_.download;
    QPointer<AppUpdater> self(this);
    ReadExecutor& executor = environment_.executor != nullptr ? *environment_.executor : ReadExecutor::pool();
    // A new download replaces the one under way. Each has its own flag, so stopping the old one
    // does not touch the new one.
    if (downloadStop_) downloadStop_->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    downloadStop_ = stop;
    // The leading dot and the ".part" ending are what removeStalePartialDownload() looks for;
    // change both places together.
    const fs::path partial = folder / ("." + UpdateFeed::fileNameFor(item) + ".part");
    // Remembered while it is written, so that a launch after a kill removes what was left.
    if (environment_.store != nullptr) environment_.store->set(kPartialDownloadKey, partial.string());
    executor.run([self, folder, download, item, stop, partial] {
        const fs::path file = folder / UpdateFeed::fileNameFor(item);
        QString failure;
        std::error_code ignored;
        try {
            fs::create_directories(folder, ignored);
            // A download killed part-way left this behind.
            fs::remove(partial, ignored);
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
                throw UpdateFeed::Refused("The download could not be checked.");
            }
            // Counted and hashed as pieces arrive, so the file need not be read again.
            std::uint64_t length = 0;
            download(
                item.url, partial,
                [&](std::string_view piece) {
                    if (stop->load()) throw UpdateFeed::Refused(UpdateFeed::kDownloadCancelled);
                    length += piece.size();
                    // Refuses as soon as the total passes the feed's figure: for a length of 1000,
                    // pieces of 600 and 500 fail at the second, before it is hashed or written.
                    if (length > item.length) throw UpdateFeed::Refused("The download is longer than the feed says.");
                    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
                },
                *stop);
            unsigned char bytes[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_DigestFinal_ex(digest.get(), bytes, &size);
            // The check above catches only too much data; this one catches a transfer that ended
            // early.
            if (length != item.length) throw UpdateFeed::Refused("The download is not as long as the feed says.");
            if (hex(bytes, size) != item.sha256) {
                throw UpdateFeed::Refused("The download does not match the feed's checksum, so it was deleted.");
            }
            // Both names are in the same folder, so the rename is one step with no half-copied
            // file in view. It replaces an earlier download of that name, and if it fails it
            // throws and the partial file is removed.
            fs::rename(partial, file);
        } catch (const std::exception& error) {
            fs::remove(partial, ignored);
            failure = QString::fromUtf8(error.what());
        }
        QMetaObject::invokeMethod(self, [self, failure, file, stop] {
            if (!self) return;
            // A newer download may have taken over meanwhile. Then downloadStop_ holds another
            // flag, and neither it nor the remembered partial file is this job's to clear.
            if (self->downloadStop_ == stop) {
                self->downloadStop_.reset();
                if (self->environment_.store != nullptr) self->environment_.store->remove(kPartialDownloadKey);
            }
            // A cancelled download (the owner quit) says nothing.
            if (failure == QString::fromUtf8(UpdateFeed::kDownloadCancelled)) return;
            if (!failure.isEmpty()) {
                updatesLog().error("update aborted: {}", {logging::publicArgument(failure.toStdString())});
                emit self->downloadFailed(failure);
            } else {
                emit self->downloaded(QString::fromStdString(file.string()));
            }
        }, Qt::QueuedConnection);
    });
}

// Only raises the flag and does not wait. isDownloading() stays true until the job has ended and
// its outcome has been handled on the updater's thread.
void AppUpdater::cancelDownload() {
    if (downloadStop_) downloadStop_->store(true);
}

void AppUpdater::removeStalePartialDownload() {
    if (environment_.store == nullptr) return;
    const auto stale = environment_.store->string(kPartialDownloadKey);
    // While a download runs, the stored path names its live file, which must not be removed.
    if (!stale || isDownloading()) return;
    // Forgotten before the name is checked, so an entry that does not fit is dropped and not met
    // again at each launch.
    environment_.store->remove(kPartialDownloadKey);
    // Only the name this updater gave its own partial file is ever removed.
    const fs::path partial(*stale);
    // Both ends must fit: ".x.part" passes, "x.part" and ".x" do not.
    if (!partial.filename().string().starts_with(".") || !partial.filename().string().ends_with(".part")) return;
    ReadExecutor& executor = environment_.executor != nullptr ? *environment_.executor : ReadExecutor::pool();
    executor.run([partial] {
        std::error_code ignored;
        fs::remove(partial, ignored);
    });
}

void showPlainInformativeText(QMessageBox& box, const QString& text) {
    // The text has to be set first, because the message box creates the informative label only
    // when it is given such text; a search before that would find none.
    box.setInformativeText(text);
    // The feed's notes are text, never markup: a label left to guess would render tags.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
    }
}

}  // namespace cobaltmere::app
