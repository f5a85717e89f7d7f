#pragma once

#include "Storage/ArchiveSizes.h"
#include "Storage/StorageOperationsModel.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Settings/SettingsForm.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace cobaltmere::app {

class ArchiveHost;
class FileRevealer;
class FolderChooser;
class LatestReadGate;
class ReadExecutor;
class ToastCenter;

// The Storage pane's "Maintenance" section: the five operation rows, the running operation's
// progress, the outcome line, the old copy a move left behind, and the three confirmations.
// Shows the model and hands it every press.
class StorageOperationsSection final : public QObject {
    Q_OBJECT
public:
    enum class Confirmation { compact, rebuildBodies, deleteOldCopy };

    StorageOperationsSection(StorageOperationsModel& model, FolderChooser& chooser, QWidget* owner);
    // A confirmation still open goes with the section: its action would reach a section gone.
    ~StorageOperationsSection() override;

    QWidget* widget() const { return section_.widget; }
    QPushButton* button(int row) const { return buttons_[static_cast<std::size_t>(row)]; }
    // The Delete Old Copy… button and the path of each old copy, oldest first; the newest's alone
    // (null when there is none).
    const std::vector<QPushButton*>& deleteOldCopyButtons() const { return deleteOld_; }
    const std::vector<QLabel*>& oldCopyPaths() const { return oldCopyPaths_; }
    QPushButton* deleteOldCopyButton() const { return deleteOld_.empty() ? nullptr : deleteOld_.back(); }
    QWidget* progressBlock() const { return progress_; }
    QProgressBar* progressBar() const { return bar_; }
    QLabel* progressTitle() const { return progressTitle_; }
    QWidget* outcomeRow() const { return outcomeRow_; }
    QLabel* outcomeText() const { return outcomeText_; }
    QWidget* oldCopyRow() const { return oldCopyRow_; }
    QLabel* oldCopyPath() const { return oldCopyPaths_.empty() ? nullptr : oldCopyPaths_.back(); }
    QMessageBox* confirmation() const { return confirmation_; }

    // Shows a confirmation, window-modal; its action runs the operation (on `oldCopy`, for the
    // deletion of one old copy; the newest when none is named).
    void confirm(Confirmation which, std::optional<std::filesystem::path> oldCopy = std::nullopt);
    // A confirmation's dialog, not shown: for the pane and for pictures. `folder`, the old copy's
    // place as shown (with "~"), is named by the deletion's.
    static QMessageBox* makeConfirmation(Confirmation which, QWidget* parent, const QString& folder = {});
    // Brings what is shown in line with the model and the host.
    void refresh();

private:
    // One row for each old copy, made anew when the list changes.
    void showOldCopies();

    StorageOperationsModel& model_;
    FolderChooser& chooser_;
    QWidget* owner_;
    SettingsForm::Section section_;
    std::array<QPushButton*, 5> buttons_{};
    QWidget* progress_ = nullptr;
    QLabel* progressTitle_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QWidget* outcomeRow_ = nullptr;
    SettingsForm::SymbolLabel* outcomeSymbol_ = nullptr;
    QLabel* outcomeText_ = nullptr;
    QWidget* oldCopyRow_ = nullptr;
    QVBoxLayout* oldCopyList_ = nullptr;
    std::vector<std::filesystem::path> shownOldCopies_;
    std::vector<QLabel*> oldCopyPaths_;
    std::vector<QPushButton*> deleteOld_;
    QPointer<QMessageBox> confirmation_;
};

// The Storage pane of Settings: where the archive lives, its maintenance, how much room each
// part takes, and a note on backing it up. Sizes are measured on a worker when the pane is
// made, whenever the host's generation grows and after every operation; only the newest
// measuring applies.
class StorageSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // Shows the application's operations, which outlive the pane: a pane made while one runs
    // shows its progress and disabled buttons at once. `archiveHost` may be null (tests): then
    // only the operations' host tells the root.
    StorageSettingsPane(StorageOperationsModel& model, ArchiveHost* archiveHost, FolderChooser& chooser,
                        ReadExecutor* sizesExecutor = nullptr, FileRevealer* revealer = nullptr,
                        QWidget* parent = nullptr);
    // With operations of its own, which go with the pane (tests and pictures).
    StorageSettingsPane(StorageOperationsModel::Host host, ToastCenter& toasts, ArchiveHost* archiveHost,
                        FolderChooser& chooser, ReadExecutor* sizesExecutor = nullptr,
                        FileRevealer* revealer = nullptr, QWidget* parent = nullptr);
    ~StorageSettingsPane() override;

    StorageOperationsModel& model() { return *model_; }
    StorageOperationsSection& operations() { return *section_; }
    const std::optional<ArchiveSizes>& sizes() const { return sizes_; }
    // The value shown on a size row: 0 "Messages database" … 4 "Total".
    QString sizeText(int row) const;
    MiddleElidedLabel* folderLabel() const { return folder_; }
    QPushButton* showInFolderButton() const { return reveal_; }
    QWidget* sizesSpinner() const { return spinner_; }
    // The line under the folder while the folder open is a copy of the archive, or cannot be told
    // from one (the model's text), with the button that takes it for the archive; hidden
    // otherwise.
    QWidget* copyOfTheArchiveRow() const { return copyRow_; }
    QLabel* copyOfTheArchiveLabel() const { return copyText_; }
    QPushButton* useThisFolderButton() const { return useThisFolder_; }
    // The changes earlier launches kept that wait for the owner: the section (hidden without
    // any) and each row with its Save in This Archive and Discard buttons, in the order made.
    struct KeptRow {
        QWidget* row;
        QPushButton* save;
        QPushButton* discard;
    };
    QWidget* keptChangesSection() const { return keptSection_.widget; }
    const std::vector<KeptRow>& keptChangeRows() const { return keptRows_; }
    // Starts a measuring of the current root (none without a root).
    void measure();

    // "None" for 0, else the byte count.
    static QString sizeValue(std::int64_t bytes);

private:
    StorageSettingsPane(std::unique_ptr<StorageOperationsModel> owned, StorageOperationsModel* model,
                        ArchiveHost* archiveHost, FolderChooser& chooser, ReadExecutor* sizesExecutor,
                        FileRevealer* revealer, QWidget* parent);
    void refreshLocation();
    void showCopyOfTheArchive();
    void showKeptChanges();
    void showSizes();

    std::unique_ptr<StorageOperationsModel> ownedModel_;
    StorageOperationsModel* model_;
    std::unique_ptr<StorageOperationsSection> section_;
    std::unique_ptr<LatestReadGate> sizesGate_;
    QPointer<ArchiveHost> archiveHost_;
    FileRevealer& revealer_;
    MiddleElidedLabel* folder_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QWidget* copyRow_ = nullptr;
    QLabel* copyText_ = nullptr;
    QPushButton* useThisFolder_ = nullptr;
    SettingsForm::Section keptSection_;
    std::vector<KeptChange> shownKeptChanges_;
    std::vector<KeptRow> keptRows_;
    SettingsForm::Section sizesSection_;
    QWidget* spinner_ = nullptr;
    std::array<QLabel*, 5> sizeValues_{};
    std::array<QWidget*, 5> sizeRows_{};
    std::optional<ArchiveSizes> sizes_;
    std::uint64_t locationReading_ = 0;
};

}  // namespace cobaltmere::app
