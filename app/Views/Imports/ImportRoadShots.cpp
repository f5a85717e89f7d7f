#include "Views/Imports/ImportRoadShots.h"

#include "App/ArchiveHost.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "Support/ListDetailSplit.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/MainWindowView.h"

#include <QCoreApplication>
#include <QTimer>

namespace cobaltmere::app {

ImportRoadShots::ImportRoadShots(ArchiveHost& host, NavigationModel& navigation, MainWindow& window,
                                 std::filesystem::path folder, QObject* parent)
    : QObject(parent), host_(host), navigation_(navigation), window_(window), folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ImportCoordinator& imports = host_.imports();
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
        if (bannerTaken_ || !host_.imports().progress()) return;
        bannerTaken_ = true;
        save(window_, "banner-running.png");
    });
    connect(&imports, &ImportCoordinator::lastFinishedChanged, this, &ImportRoadShots::finished);
    QTimer::singleShot(120'000, this, [] { QCoreApplication::exit(1); });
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
