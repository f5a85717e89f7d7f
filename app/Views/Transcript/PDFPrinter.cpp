#include "Views/Transcript/PDFPrinter.h"

#include "Support/BackgroundRead.h"
#include "Views/Transcript/PDFStamp.h"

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

#include <unistd.h>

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

constexpr double topMargin = 54;
constexpr double bottomMargin = 40;
constexpr double sideMargin = 40;

// Every request of the page outside the export's folder is refused: no network, no other files.
class ConfinedRequests final : public QWebEngineUrlRequestInterceptor {
public:
    ConfinedRequests(fs::path folder, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), folder_(std::move(folder)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!PDFPrinter::mayRead(info.requestUrl(), folder_)) info.block(true);
    }

private:
    const fs::path folder_;
};

// The page may only go to local files.
class LocalOnlyPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return url.isLocalFile(); }
};

QPageSize paperOfTheLocale() {
    const QLocale::Territory territory = QLocale().territory();
    const bool letter = territory == QLocale::UnitedStates || territory == QLocale::Canada ||
                        territory == QLocale::Mexico || territory == QLocale::Philippines;
    return QPageSize(letter ? QPageSize::Letter : QPageSize::A4);
}

class PrintJob final : public QObject {
public:
    PrintJob(fs::path html, fs::path readAccess, fs::path destination, QString header,
             std::function<void(PDFPrinter::Outcome)> done, QObject* context, ReadExecutor& executor,
             PDFPrinter::Options options)
        : QObject(context),
          html_(std::move(html)),
          destination_(std::move(destination)),
          header_(std::move(header)),
          done_(std::move(done)),
          executor_(executor),
          options_(options),
          temporary_(fs::path(QDir::tempPath().toStdString()) /
                     ("cobaltmere-print-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() +
                      ".pdf")) {
        // A profile without a storage name keeps everything in memory and forgets it with the job.
        profile_ = new QWebEngineProfile(this);
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile_->setUrlRequestInterceptor(new ConfinedRequests(std::move(readAccess), profile_));
        page_ = new LocalOnlyPage(profile_, this);
        QWebEngineSettings* settings = page_->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);

        connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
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
        limit_.setSingleShot(true);
        connect(&limit_, &QTimer::timeout, this, [this] {
            finish(PDFPrinter::Failure::timedOut(std::chrono::ceil<std::chrono::seconds>(options_.timeLimit)));
        });
    }

    ~PrintJob() override {
        // The page must go before its profile.
        delete page_;
        removeTemporary();
    }

    void start() {
        limit_.start(options_.timeLimit);
        page_->load(QUrl::fromLocalFile(QString::fromStdString(html_.string())));
    }

private:
    void printPage() {
        if (finished_) return;
        const QPageLayout layout(paperOfTheLocale(), QPageLayout::Portrait,
                                 QMarginsF(sideMargin, topMargin, sideMargin, bottomMargin), QPageLayout::Point);
        page_->printToPdf(QString::fromStdString(temporary_.string()), layout);
    }

    void stampOffThread() {
        if (finished_) return;
        QPointer<PrintJob> guard(this);
        executor_.run([guard, input = temporary_, output = destination_, header = header_] {
            std::optional<int> pages;
            try {
                pages = stampPDF(input, output, header);
            } catch (const std::exception&) {
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, pages] {
                    if (!guard) return;
                    if (pages) guard->finish(*pages);
                    else guard->finish(PDFPrinter::Failure::print());
                },
                Qt::QueuedConnection);
        });
    }

    void finish(PDFPrinter::Outcome outcome) {
        if (finished_) return;
        finished_ = true;
        limit_.stop();
        page_->triggerAction(QWebEnginePage::Stop);
        removeTemporary();
        auto done = std::move(done_);
        deleteLater();
        if (done) done(std::move(outcome));
    }

    void removeTemporary() { ::unlink(temporary_.c_str()); }

    const fs::path html_;
    const fs::path destination_;
    const QString header_;
    std::function<void(PDFPrinter::Outcome)> done_;
    ReadExecutor& executor_;
    const PDFPrinter::Options options_;
    const fs::path temporary_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QTimer limit_;
    bool loaded_ = false;
    bool finished_ = false;
};

}  // namespace

bool PDFPrinter::mayRead(const QUrl& url, const fs::path& folder) {
    if (!url.isLocalFile()) return false;
    const fs::path relative =
        fs::path(url.toLocalFile().toStdString()).lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

void PDFPrinter::print(const fs::path& html, const fs::path& readAccess, const fs::path& destination,
                       const QString& header, std::function<void(Outcome)> done, QObject* context,
                       ReadExecutor& executor, Options options) {
    auto* job = new PrintJob(html, readAccess, destination, header, std::move(done), context, executor, options);
    job->start();
}

void PDFPrinter::print(const fs::path& html, const fs::path& readAccess, const fs::path& destination,
                       const QString& header, std::function<void(Outcome)> done, QObject* context) {
    print(html, readAccess, destination, header, std::move(done), context, ReadExecutor::pool(), Options{});
}

}  // namespace cobaltmere::app
