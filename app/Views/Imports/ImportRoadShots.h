#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <memory>

namespace cobaltmere::app {

class ArchiveHost;
class MainWindow;
class NavigationModel;

// For the test of the real program on a virtual display: pictures of an import as the owner
// meets it, written into `folder`: the password sheet once it shows ("password-sheet.png"),
// the window with the banner while the import runs ("banner-running.png", the run held before
// its first batch of messages until the banner is in place), and, after the
// import, the Imports section with the run's report ("report.png"); then the program quits
// with 0, or 1 when a picture could not be written or nothing happened within two minutes.
// Only a probe launch honours it.
class ImportRoadShots final : public QObject {
    Q_OBJECT
public:
    ImportRoadShots(ArchiveHost& host, NavigationModel& navigation, MainWindow& window, std::filesystem::path folder,
                    QObject* parent = nullptr);
    // Lets a run held for the banner's picture go on.
    ~ImportRoadShots() override;

private:
    struct Gate;
    bool runningBannerInPlace() const;
    void save(QWidget& widget, const char* name);
    void finished();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    MainWindow& window_;
    const std::filesystem::path folder_;
    bool sheetTaken_ = false;
    bool bannerTaken_ = false;
    QPointer<QTimer> bannerWait_;
    bool failed_ = false;
    const std::shared_ptr<Gate> gate_;
};

}  // namespace cobaltmere::app
