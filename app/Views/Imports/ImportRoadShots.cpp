#include "Views/Imports/ImportRoadShots.h"

// The engine's header comes before any Qt header: its member named emit is a macro of Qt's.
#include "Importer/ImportInterval.h"
#include "Importer/ImportOptions.h"

#include "App/ArchiveHost.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "Support/ListDetailSplit.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/MainWindowView.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cobaltmere::app {

// The run waits before its first batch of messages until the banner's picture is taken: a
// small backup would otherwise be imported before the banner has come in. It never waits for
// long, and not at all once the gate is open.
struct ImportRoadShots::Gate final : archive::IntervalSink {
    void began(std::string_view name) noexcept override {
        if (name != importer::ImportIntervalName::messageBatch) return;
        std::unique_lock lock(mutex);
        opened.wait_for(lock, std::chrono::seconds(20), [this] { return isOpen; });
    }
    void ended(std::string_view, std::chrono::nanoseconds) noexcept override {}
    void open() {
        std::lock_guard lock(mutex);
        isOpen = true;
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
};

ImportRoadShots::ImportRoadShots(ArchiveHost& host, NavigationModel& navigation, MainWindow& window,
                                 std::filesystem::path folder, QObject* parent)
    : QObject(parent),
      host_(host),
      navigation_(navigation),
      window_(window),
      folder_(std::move(folder)),
      gate_(std::make_shared<Gate>()) {
    std::filesystem::create_directories(folder_);
    ImportCoordinator& imports = host_.imports();
    imports.engineOptions = [options = imports.engineOptions, gate = gate_] {
        importer::ImportOptions chosen = options();
        chosen.intervals = gate;
        return chosen;
    };
    connect(&imports, &ImportCoordinator::sheetChanged, this, [this] {
        if (sheetTaken_) return;
        // A moment for the sheet to be mapped and painted.
        QTimer::singleShot(600, this, [this] {
            if (PasswordSheet* sheet = window_.view().importFlow()->passwordSheet(); sheet && !sheetTaken_) {
                sheetTaken_ = true;
                save(*sheet, "password-sheet.png");
            }
        });
    });
    connect(&imports, &ImportCoordinator::progressChanged, this, [this] {
        if (bannerTaken_ || bannerWait_ || !host_.imports().progress()) return;
        // The banner's row is laid out and drawn on later turns of the event loop: the picture
        // waits until the running row is in place, or is taken as it stands once the run is over.
        bannerWait_ = new QTimer(this);
        bannerWait_->setInterval(20);
        connect(bannerWait_, &QTimer::timeout, this, [this] {
            const bool running = host_.imports().progress().has_value();
            if (running && !runningBannerInPlace()) return;
            bannerWait_->stop();
            bannerTaken_ = true;
            save(window_, "banner-running.png");
            gate_->open();
        });
        bannerWait_->start();
    });
    connect(&imports, &ImportCoordinator::lastFinishedChanged, this, &ImportRoadShots::finished);
    // Only for a test that died and left the program running: the test's own patience, minutes
    // on a busy machine, ends a stuck run first.
    QTimer::singleShot(600'000, this, [] { QCoreApplication::exit(1); });
}

ImportRoadShots::~ImportRoadShots() { gate_->open(); }

bool ImportRoadShots::runningBannerInPlace() const {
    for (const ImportBanner* banner : window_.findChildren<ImportBanner*>()) {
        if (banner->isVisible() && banner->row() == ImportBanner::Row::running && !banner->isAnimating() &&
            banner->height() > 0 && banner->rowWidget() && banner->rowWidget()->y() == 0) {
            return true;
        }
    }
    return false;
}

void ImportRoadShots::save(QWidget& widget, const char* name) {
    if (!widget.grab().save(QString::fromStdString((folder_ / name).string()), "PNG")) failed_ = true;
}

void ImportRoadShots::finished() {
    navigation_.setSection(SidebarSection::imports);
    auto* poll = new QTimer(this);
    poll->setInterval(100);
    connect(poll, &QTimer::timeout, this, [this, poll] {
        auto* split = qobject_cast<ListDetailSplit*>(window_.view().detailWidget());
        auto* report = split ? qobject_cast<ImportReportView*>(split->detail()) : nullptr;
        if (!report || report->face() != QStringLiteral("report")) return;
        poll->stop();
        QTimer::singleShot(500, this, [this] {
            save(window_, "report.png");
            QCoreApplication::exit(failed_ ? 1 : 0);
        });
    });
    poll->start();
}

}  // namespace cobaltmere::app
