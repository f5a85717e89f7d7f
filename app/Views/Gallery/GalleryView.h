#pragma once

#include "Archive/Reader/GalleryModels.h"
#include "Views/Gallery/GallerySelection.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace cobaltmere::app {

class ArchiveHost;
class ContentStatePlaceholder;
class FileRevealer;
class GalleryFilterBar;
class GalleryGrid;
class GalleryInspector;
class GalleryModel;
class NavigationModel;
class ReadExecutor;
class ToastCenter;

// What the Attachments screen reaches besides its model. Every object must outlive the screen.
struct GalleryServices {
    ArchiveHost& host;
    NavigationModel& navigation;
    ToastCenter& toasts;
    ReadExecutor& executor;
    FileRevealer& revealer;
    // Opens files in their default programs (the Quick Look of this desktop).
    std::function<void(const std::vector<std::filesystem::path>&)> openFiles;
    // Asks for an export folder with this message; absent when cancelled.
    std::function<std::optional<std::filesystem::path>(const QString& message)> chooseFolder;
    // "Import Backup…" of the empty archive.
    std::function<void()> importBackup = [] {};
    // The launch-time position to select after the first load, when any.
    std::function<std::optional<std::int64_t>()> launchSelection = [] { return std::optional<std::int64_t>(); };
    // The desktop's own file opener and folder chooser.
    static std::function<void(const std::vector<std::filesystem::path>&)> desktopOpener();
    static std::function<std::optional<std::filesystem::path>(const QString&)> desktopFolderChooser(QWidget* parent);
};

// The Attachments section: the filter bar, the grid (or its loading, empty and failed faces),
// the status bar with Export…, and the inspector. It reloads whenever the archive's generation
// changes; the selection lives in the navigation model and is pruned after each load.
class GalleryView final : public QWidget {
    Q_OBJECT
public:
    GalleryView(GalleryServices services, QWidget* parent = nullptr);
    ~GalleryView() override;

    GalleryModel& model() { return *model_; }
    GalleryGrid& grid() { return *grid_; }
    GalleryFilterBar& filterBar() { return *bar_; }
    GalleryInspector& inspector() { return *inspector_; }
    QString statusText() const;
    bool isExportEnabled() const;
    // What the content area shows: "grid", "loading", "failed", "empty", "nothingMissing", "noMatches".
    QString contentFace() const;
    // Still loading the list, or pictures for the tiles in view or for the inspector's preview.
    bool isBusy() const;

    // The actions, on the items given (the selection unless said otherwise).
    std::vector<archive::GalleryItem> selection() const;
    void quickLook(const std::vector<archive::GalleryItem>& items);
    void reveal(const std::vector<archive::GalleryItem>& items);
    void exportItems(const std::vector<archive::GalleryItem>& items);
    void playLive(const archive::AttachmentInfo& attachment);
    void showInConversation(const archive::GalleryItem& item);
    void reload();

signals:
    // After an export's toast was posted.
    void exportFinished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void applySelectionToNavigation();
    void installAttachmentEnvironment();
    void refresh();
    void refreshContent();
    void showContextMenu(std::int64_t attachmentID, const QPoint& position);

    GalleryServices services_;
    GalleryModel* model_ = nullptr;
    GallerySelection selection_;
    GalleryFilterBar* bar_ = nullptr;
    QStackedWidget* content_ = nullptr;
    GalleryGrid* grid_ = nullptr;
    ContentStatePlaceholder* placeholder_ = nullptr;
    QString face_;
    QLabel* status_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    GalleryInspector* inspector_ = nullptr;
    QWidget* inspectorColumn_ = nullptr;
    bool isExporting_ = false;
    // The root the inspector's preview was last given (outer absent: none given yet).
    std::optional<std::optional<std::filesystem::path>> environmentRoot_;
    bool firstLoadDone_ = false;
};

}  // namespace cobaltmere::app
