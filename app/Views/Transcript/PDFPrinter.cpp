/*
 * Loads an exported page into an unseen web engine page, prints it to a staged PDF, and has a
 * worker stamp that PDF and rename it into place. Control runs through signals on the GUI thread:
 * start, load finished, a settle pause, the engine's print, the stamping, then one call to finish,
 * which reports the outcome and disposes of the job. An atomic state shared with the worker
 * decides whether the time limit or the placing of the file wins. The job is a child of the
 * caller's context, so destroying that context ends it without a callback.
 */
#include "Views/Transcript/PDFPrinter.h"

#include "Support/BackgroundRead.h"
#include "Views/Transcript/PDFStamp.h"
#include "Archive/Export/StagingFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <algorithm>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <memory>
#include <optional>

namespace cobaltmere::app {

namespace fs = std::filesystem;

PDFPrinter::Failure PDFPrinter::Failure::load(const std::string& reason) {
    return Failure(Kind::load, "the page could not be laid out (" + reason + ")");
}

PDFPrinter::Failure PDFPrinter::Failure::print() { return Failure(Kind::print, "the PDF could not be written"); }

PDFPrinter::Failure PDFPrinter::Failure::timedOut(std::chrono::seconds limit) {
    return Failure(Kind::timedOut,
                   "the page could not be printed within " + std::to_string(limit.count()) + " seconds");
}

namespace {

// Points, in the same unit as the page layout below. The stamps are drawn 30 points from the top
// edge, so a top margin of 54 keeps the page's text clear of them. On A4, 595 by 842 points, the
// text area is 515 by 748.
constexpr double topMargin = 54;
constexpr double bottomMargin = 40;
constexpr double sideMargin = 40;

// Every request of the page outside the export's folders is refused: no network, no other files.
class ConfinedRequests final : public QWebEngineUrlRequestInterceptor {
public:
    ConfinedRequests(std::vector<fs::path> folders, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), folders_(std::move(folders)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        // One matching folder is enough, and an empty list would block everything. The page itself
        // is requested through here too, so the HTML must lie in one of the folders along with its
        // images.
        if (std::none_of(folders_.begin(), folders_.end(),
                         [&](const fs::path& folder) { return PDFPrinter::mayRead(url, folder); })) {
            info.block(true);
        }
    }

private:
    const std::vector<fs::path> folders_;
};

// The page may only go to local files.
class LocalOnlyPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // This only rules out other schemes; which local files may actually be read is decided by the
    // request interceptor.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return url.isLocalFile(); }
};

QPageSize paperOfTheLocale() {
    const QLocale::Territory territory = QLocale().territory();
    const bool letter = territory == QLocale::UnitedStates || territory == QLocale::Canada ||
                        territory == QLocale::Mexico || territory == QLocale::Philippines;
    return QPageSize(letter ? QPageSize::Letter : QPageSize::A4);
}

// Where a print stands, shared with the stamping on its worker: only a print still running may
// place its file, and once placing has begun a time limit no longer stops it.
enum PrintState : int { running, abandoned, placing };

class PrintJob final : public QObject {
public:
    // The job parents itself to the context, and creating the private file can throw. The base
    // object is then already built and is unwound again, so no half-made job stays attached to the
    // context.
    PrintJob(fs::path html, fs::path readAccess, fs::path destination, QString header,
             std::function<void(PDFPrinter::Outcome)> done, QObject* context, ReadExecutor& executor,
             PDFPrinter::Options options, std::shared_ptr<archive::StagingFolder> staging)
        : QObject(context),
          html_(std::move(html)),
          destination_(std::move(destination)),
          header_(std::move(header)),
          done_(std::move(done)),
          executor_(executor),
          options_(options),
          staging_(std::move(staging)),
          // Made 0600 before the engine opens it again by name, which keeps its mode.
          temporary_(staging_->privateFile("print.pdf")) {
        // A profile without a storage name keeps everything in memory and forgets it with the job.
        profile_ = new QWebEngineProfile(this);
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        std::vector<fs::path> readable = options_.alsoReadable;
        readable.push_back(std::move(readAccess));
        profile_->setUrlRequestInterceptor(new ConfinedRequests(std::move(readable), profile_));
        page_ = new LocalOnlyPage(profile_, this);
        QWebEngineSettings* settings = page_->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);

        connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
                // A success reported a second time must not schedule a second print into the same
                // temporary file. The start of a load matches neither branch and is ignored.
                if (!loaded_) {
                    loaded_ = true;
                    QTimer::singleShot(options_.settle, this, [this] { printPage(); });
                }
            } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus ||
                       info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) {
                const QString reason = info.errorString().isEmpty() ? QStringLiteral("the load was stopped")
                                                                    : info.errorString();
                finish(PDFPrinter::Failure::load(reason.toStdString()));
            }
        });
        connect(page_, &QWebEnginePage::pdfPrintingFinished, this, [this](const QString&, bool success) {
            if (!success) return finish(PDFPrinter::Failure::print());
            stampOffThread();
        });
        // A renderer that dies (out of memory, refused by the system) ends the print at once.
        connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this] {
            finish(PDFPrinter::Failure::load("the page's renderer stopped"));
        });
        limit_.setSingleShot(true);
        connect(&limit_, &QTimer::timeout, this, [this] {
            // Rounded up to whole seconds, so a limit of 1500 ms reads as 2 seconds and never as a
            // shorter time than was allowed. The default of five minutes reads as 300.
            finish(PDFPrinter::Failure::timedOut(std::chrono::ceil<std::chrono::seconds>(options_.timeLimit)));
        });
    }

    ~PrintJob() override {
        // Tells a worker that has not begun placing to give up. If the state is already placing,
        // the exchange fails and the rename goes ahead, though nobody is told of it.
        int expected = running;
        state_->compare_exchange_strong(expected, abandoned);
        // The page must go before its profile.
        delete page_;
        removeTemporary();
    }

    void start() {
        // Started before the load, so the one limit covers loading, settling, printing and
        // stamping together.
        limit_.start(options_.timeLimit);
        page_->load(QUrl::fromLocalFile(QString::fromStdString(html_.string())));
    }

private:
    void printPage() {
        // The time limit or a dead renderer may have ended the job during the settle pause, while
        // the deferred deletion is still pending.
        if (finished_) return;
        const QPageLayout layout(paperOfTheLocale(), QPageLayout::Portrait,
                                 QMarginsF(sideMargin, topMargin, sideMargin, bottomMargin), QPageLayout::Point);
        page_->printToPdf(QString::fromStdString(temporary_.string()), layout);
    }

    void stampOffThread() {
        if (finished_) return;
        QPointer<PrintJob> guard(this);
        // The staging folder lives until the stamping is done with the printed file.
        executor_.run([guard, staging = staging_, state = state_, input = temporary_, output = destination_,
                       header = header_] {
            std::optional<int> pages;
            try {
                pages = stampPDF(input, output, header, [state] {
                    // Succeeds only from running, so it answers yes at most once and no after an
                    // abandonment. A failed exchange overwrites its expected value, hence a fresh
                    // local for each call.
                    int expected = running;
                    return state->compare_exchange_strong(expected, placing);
                });
            } catch (const std::exception&) {
            }
            // Posted to the application rather than to the job, because the job may be gone by
            // now.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, pages] {
                    if (!guard) return;
                    // Must come before finish: with the state at placing and this still false,
                    // finish would take the call for a late time limit and return, and the
                    // callback would never run.
                    guard->placed_ = true;
                    if (pages) guard->finish(*pages);
                    else guard->finish(PDFPrinter::Failure::print());
                },
                Qt::QueuedConnection);
        });
    }

    void finish(PDFPrinter::Outcome outcome) {
        if (finished_) return;
        // A print that ends otherwise than by its stamping's own outcome (its time ran out, its
        // page failed) is abandoned first, so the stamping never places a file after it. Once
        // the stamping has begun placing, its outcome is the one that counts.
        int expected = running;
        // Three cases pass: the state was running and is now abandoned; it was already abandoned;
        // or it is placing and the stamping has reported. A time limit that fires between the
        // start of placing and that report returns here, and the report ends the job instead.
        if (!state_->compare_exchange_strong(expected, abandoned) && expected == placing && !placed_) return;
        // Set before the page is stopped, since stopping can raise a load-stopped signal that
        // leads back into finish.
        finished_ = true;
        limit_.stop();
        page_->triggerAction(QWebEnginePage::Stop);
        removeTemporary();
        auto done = std::move(done_);
        // Deferred because finish can run inside one of the page's own signals. The callback comes
        // last and is held in a local, so it may destroy the context, and the job with it.
        deleteLater();
        if (done) done(std::move(outcome));
    }

    // Called from both finish and the destructor; the second call finds no file, and its error is
    // ignored.
    void removeTemporary() { ::unlink(temporary_.c_str()); }

    const fs::path html_;
    const fs::path destination_;
    const QString header_;
    std::function<void(PDFPrinter::Outcome)> done_;
    ReadExecutor& executor_;
    const PDFPrinter::Options options_;
    const std::shared_ptr<archive::StagingFolder> staging_;
    const std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(running);
    // Must stay declared after the staging folder: members are initialised in declaration order,
    // and this one asks that folder for its file.
    const fs::path temporary_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QTimer limit_;
    bool loaded_ = false;
    bool finished_ = false;
    // The stamping's outcome has arrived.
    bool placed_ = false;
};

}  // namespace

bool PDFPrinter::needsSandboxOff(unsigned userID, const char* sandboxSetting) {
    // For user 0, an unset variable or a value such as "0" gives true, while "1" gives false
    // because nothing is left to change. For user 1000 the answer is false whatever the variable
    // holds.
    return userID == 0 && (sandboxSetting == nullptr || std::string_view(sandboxSetting) != "1");
}

void PDFPrinter::prepareProcess() {
    if (needsSandboxOff(::geteuid(), std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
}

bool PDFPrinter::mayRead(const QUrl& url, const fs::path& folder) {
    if (!url.isLocalFile()) return false;
    // Compared as text, so the file need not exist. With the folder /a/b, /a/b/c.png gives c.png
    // and is allowed; /a/b/../x.png gives ../x.png and is refused; the folder itself gives "." and
    // is refused. A relative path set against an absolute one gives an empty result, also refused.
    const fs::path relative =
        fs::path(url.toLocalFile().toStdString()).lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

void PDFPrinter::print(const fs::path& html, const fs::path& readAccess, const fs::path& destination,
                       const QString& header, std::function<void(Outcome)> done, QObject* context,
                       ReadExecutor& executor, Options options) {
    PrintJob* job = nullptr;
    try {
        // The callback is copied, not moved, because the handler below still needs it if the
        // constructor throws. That handler reports through a zero timer, so the caller gets
        // control back before its callback runs.
        job = new PrintJob(html, readAccess, destination, header, done, context, executor, options,
                           std::make_shared<archive::StagingFolder>());
    } catch (const std::exception&) {
        // No private place for the printed file: the print fails rather than use a shared one.
        QTimer::singleShot(0, context, [done = std::move(done)] { done(Failure::print()); });
        return;
    }
    job->start();
}

void PDFPrinter::print(const fs::path& html, const fs::path& readAccess, const fs::path& destination,
                       const QString& header, std::function<void(Outcome)> done, QObject* context) {
    print(html, readAccess, destination, header, std::move(done), context, ReadExecutor::pool(), Options{});
}

}  // namespace cobaltmere::app
