/*
 * Builds a scrolling form over the import settings and keeps it in step with the settings store.
 * The controls write to the store, and followSettings() puts the stored values back into them, so
 * the form shows what is stored rather than what was clicked. Finding the backup folder and
 * calling the keyring run through runRead, which hands the results back to the pane. A folder
 * result counts only while its number is the newest, and keyring work under way is counted in
 * loading_. Removing passwords leads from the button through a confirmation to
 * removeSavedPasswords(), which ends by reading the list again.
 */
#include "Views/Settings/ImportSettingsPane.h"

#include "Import/BackupLocation.h"
#include "Import/BackupWatcher.h"
#include "Import/ImportCoordinator.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/CobaltmereStorage.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// The "import." prefix matters: the constructor listens to the store for keys that begin with it,
// and a key without it would leave the switch and its warning showing the old value.
constexpr const char* kKeepStagingKey = "import.keepStaging";

// The switch is made without a text of its own, so the title is given twice: as the visible label
// beside it and as the name a screen reader speaks.
QWidget* importSwitchRow(const QString& title, SettingsForm::Switch* control) {
    control->setAccessibleName(title);
    return SettingsForm::labelledRow(SettingsForm::plain(title), control);
}

}  // namespace

// Whether the pane makes its own executor depends on `keyring` being null. The header declares
// ownKeyring_ before keyring_, and members are initialised in that order, so the reference can
// bind to the executor just made. Swapping the two declarations would dereference a pointer not
// yet set.
ImportSettingsPane::ImportSettingsPane(ImportCoordinator& imports, BackupWatcher* watcher, ToastCenter& toasts,
                                       FolderChooser& chooser, ReadExecutor* keyring, QWidget* parent)
    : QWidget(parent),
      imports_(imports),
      watcher_(watcher),
      toasts_(toasts),
      chooser_(chooser),
      ownKeyring_(keyring == nullptr ? std::make_unique<SerialExecutor>() : nullptr),
      keyring_(keyring != nullptr ? *keyring : *ownKeyring_) {
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    SettingsForm::Section source = SettingsForm::section(QStringLiteral("Backup source"));
    {
        auto* choices = new QWidget;
        auto* column = new QVBoxLayout(choices);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        source_ = new QButtonGroup(this);
        const QString labels[] = {linuxWording(QStringLiteral("Finder's backups folder")),
                                  QStringLiteral("A folder I choose")};
        // The index becomes the button's id: 0 for the Finder folder, 1 for a chosen one. The
        // click handler, followSettings() and sourceButton() rely on these numbers, so the order
        // of the labels must not change alone.
        for (int index = 0; index < 2; ++index) {
            auto* button = new QRadioButton(labels[index]);
            source_->addButton(button, index);
            column->addWidget(button);
        }
        // idClicked is raised by a click and not by setChecked(), so followSettings() can move the
        // selection without starting this handler again.
        connect(source_, &QButtonGroup::idClicked, this, [this](int id) {
            const QString value = id == 1 ? QStringLiteral("custom") : QStringLiteral("finder");
            // The picker never moves by itself: it shows what is stored once the choice is made.
            followSettings();
            // Queued so that the click is fully handled before setSource() runs, since that may
            // open the folder chooser and its own event loop. With the pane as context, the call
            // is dropped if the pane is destroyed first.
            QMetaObject::invokeMethod(this, [this, value] { setSource(value); }, Qt::QueuedConnection);
        });
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(SettingsForm::plain(QStringLiteral("Read backups from")), 0, Qt::AlignTop);
        line->addStretch(1);
        line->addWidget(choices);
        SettingsForm::addRow(source, row);
    }
    {
        auto* value = new QWidget;
        auto* line = new QHBoxLayout(value);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        folder_ = new MiddleElidedLabel;
        folder_->setObjectName(QStringLiteral("backupFolder"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The size follows the pane's own font: at 10 points the path is set in 9.2.
        mono.setPointSizeF(font().pointSizeF() * 0.92);
        folder_->setFont(mono);
        folder_->setForegroundRole(QPalette::PlaceholderText);
        folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        folder_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* change = new QPushButton(QStringLiteral("Change\u2026"));
        // Queued for the same reason as the picker's choice: the chooser must not run its loop
        // inside the button's click.
        connect(change, &QPushButton::clicked, this, [this] {
            QMetaObject::invokeMethod(this, [this] { changeFolder(); }, Qt::QueuedConnection);
        });
        line->addWidget(folder_, 1);
        line->addWidget(change);
        auto* row = new QWidget;
        auto* rowLine = new QHBoxLayout(row);
        rowLine->setContentsMargins(0, 0, 0, 0);
        rowLine->setSpacing(12);
        rowLine->addWidget(SettingsForm::plain(QStringLiteral("Folder")));
        rowLine->addWidget(value, 1);
        SettingsForm::addRow(source, row);
    }
    layout->addWidget(source.widget);

    SettingsForm::Section newer = SettingsForm::section(QStringLiteral("New backups"));
    watch_ = new SettingsForm::Switch;
    autoImport_ = new SettingsForm::Switch;
    SettingsForm::addRow(newer, importSwitchRow(QStringLiteral("Watch for new backups"), watch_));
    SettingsForm::addRow(newer, importSwitchRow(QStringLiteral("Import automatically when a backup finishes"), autoImport_));
    newer.rows->addWidget(SettingsForm::caption(
        linuxWording(QStringLiteral("An encrypted backup still asks for its password, unless the password is saved in the Keychain."))));
    // Connected to clicked rather than toggled, so only the owner's action writes to the store.
    // The value is written first because switchesChanged() reads it back.
    connect(watch_, &QCheckBox::clicked, this, [this](bool on) {
        imports_.defaults().set(BackupWatcher::kWatchKey, on);
        switchesChanged();
    });
    // The watcher is restarted for this switch too, not just for the one that turns watching on.
    connect(autoImport_, &QCheckBox::clicked, this, [this](bool on) {
        imports_.defaults().set(BackupWatcher::kAutoImportKey, on);
        switchesChanged();
    });
    layout->addWidget(newer.widget);

    // Kept as a member, unlike the other sections, because followSaved() rebuilds its rows each
    // time a list of saved passwords arrives.
    passwords_ = SettingsForm::section(QStringLiteral("Saved backup passwords"));
    layout->addWidget(passwords_.widget);

    SettingsForm::Section trouble = SettingsForm::section(QStringLiteral("Troubleshooting"));
    keepStaging_ = new SettingsForm::Switch;
    SettingsForm::addRow(trouble, importSwitchRow(QStringLiteral("Keep decrypted staging files after import"), keepStaging_));
    {
        warning_ = new QWidget;
        auto* line = new QHBoxLayout(warning_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                                      ColorToken::warningTint, 14),
                        0, Qt::AlignTop);
        QLabel* text = SettingsForm::caption(QStringLiteral(
            "For debugging only. The decrypted message database stays in the archive's staging folder until the next "
            "import."));
        // The tint goes into this label's own copy of the palette, so other captions keep their
        // colour.
        QPalette palette = text->palette();
        palette.setColor(QPalette::PlaceholderText, tokenColor(ColorToken::warningTint, palette));
        text->setPalette(palette);
        line->addWidget(text, 1);
        trouble.rows->addWidget(warning_);
    }
    // Only the store is written here. The warning appears or goes when the store's change signal
    // reaches followSettings().
    connect(keepStaging_, &QCheckBox::clicked, this, [this](bool on) { imports_.defaults().set(kKeepStagingKey, on); });
    layout->addWidget(trouble.widget);
    layout->addStretch(1);

    // Changes made elsewhere in the program arrive here as well. Other keys are filtered out
    // because each followSettings() also starts a new folder reading.
    connect(&imports_.defaults(), &SettingsStore::changed, this, [this](const QString& key) {
        if (key.startsWith(QLatin1String("import."))) followSettings();
    });
    followSettings();
    // saved_ is still empty here, so the section first shows the sentence for no passwords;
    // loadSaved() replaces it once the keyring has answered.
    followSaved();
    loadSaved();
}

// Defined here because the header only declares ReadExecutor, and the unique_ptr needs the
// complete type to delete it.
ImportSettingsPane::~ImportSettingsPane() = default;

// Null for any index other than 0 or 1.
QRadioButton* ImportSettingsPane::sourceButton(int index) const {
    return qobject_cast<QRadioButton*>(source_->button(index));
}

void ImportSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The readings begun when the pane was made are still under way at its first showing.
    if (loading_ == 0) loadSaved();
    readFolder();
}

void ImportSettingsPane::readFolder() {
    // Numbers each reading so that a late one can be told apart. If reading 4 is still out when
    // reading 5 starts, 4 no longer equals folderReading_ and its path is dropped, whichever
    // finishes first.
    const std::uint64_t reading = ++folderReading_;
    // The settings are read here, where they live; only the folder's check goes to the worker.
    const SettingsStore& defaults = imports_.defaults();
    // An unset source does not equal "custom", so it counts as the Finder folder, as it does in
    // followSettings().
    const bool custom = defaults.string(BackupLocation::kSourceKey) == "custom";
    std::optional<nlohmann::json> bookmark = defaults.object(BackupLocation::kBookmarkKey);
    runRead<std::filesystem::path>(
        this,
        [custom, bookmark = std::move(bookmark), finderRoot = imports_.finderRoot()] {
            // A custom source with no bookmark, or with one that does not resolve, falls through
            // to the Finder folder. The lambda holds copies only and never touches the pane from
            // the worker.
            if (custom && bookmark) {
                if (auto folder = BookmarkAccess::resolve(bookmark)) return BackupLocation::custom(*folder).folder();
            }
            return BackupLocation::finder(finderRoot).folder();
        },
        [this, reading](ReadResult<std::filesystem::path> result) {
            // A reading that failed leaves the path shown before in place.
            if (reading != folderReading_ || !result.value) return;
            folder_->setFullText(StorageText::tildePath(*result.value, CobaltmereStorage::homeFolder()));
        });
}

// The one place where stored values reach the controls. Unset keys read as the Finder folder,
// watching on, automatic import off and staging files not kept.
void ImportSettingsPane::followSettings() {
    SettingsStore& defaults = imports_.defaults();
    const bool custom = defaults.string(BackupLocation::kSourceKey).value_or("finder") == "custom";
    source_->button(custom ? 1 : 0)->setChecked(true);
    readFolder();
    const bool watching = defaults.boolean(BackupWatcher::kWatchKey).value_or(true);
    // The blockers last until the method returns and keep setChecked() from signalling a change
    // that nobody made.
    const QSignalBlocker blockWatch(watch_);
    watch_->setChecked(watching);
    const QSignalBlocker blockAuto(autoImport_);
    autoImport_->setChecked(defaults.boolean(BackupWatcher::kAutoImportKey).value_or(false));
    // With watching off, the automatic import switch is greyed but keeps its stored value, so
    // turning watching on again brings the earlier choice back.
    autoImport_->setEnabled(watching);
    const bool keep = defaults.boolean(kKeepStagingKey).value_or(false);
    const QSignalBlocker blockKeep(keepStaging_);
    keepStaging_->setChecked(keep);
    warning_->setVisible(keep);
}

// Any value other than "custom" selects the Finder folder. Choosing "custom" with a bookmark
// already stored just switches the source; without one there is no folder to name, so the chooser
// is opened and the source key is not written here.
void ImportSettingsPane::setSource(const QString& value) {
    SettingsStore& defaults = imports_.defaults();
    if (value == QLatin1String("custom")) {
        if (defaults.value(BackupLocation::kBookmarkKey)) {
            defaults.set(BackupLocation::kSourceKey, "custom");
        } else {
            // The chooser's loop may outlive this pane (another pane chosen meanwhile).
            QPointer<ImportSettingsPane> self(this);
            ImportFlow::chooseBackupFolder(imports_, toasts_, false, chooser_, window());
            if (!self) return;
        }
    } else {
        defaults.set(BackupLocation::kSourceKey, "finder");
    }
    // Moves the picker to whatever is stored by now, whether or not a folder was chosen.
    followSettings();
    if (watcher_) watcher_->check();
}

// Opens the chooser whichever source is selected. The pane may be destroyed while the chooser is
// open, so nothing of it may be used before the `self` check.
void ImportSettingsPane::changeFolder() {
    QPointer<ImportSettingsPane> self(this);
    ImportFlow::chooseBackupFolder(imports_, toasts_, false, chooser_, window());
    if (!self) return;
    followSettings();
    if (watcher_) watcher_->check();
}

// The caller must have stored the new value already, since followSettings() would otherwise put
// the switch back.
void ImportSettingsPane::switchesChanged() {
    followSettings();
    // Watching on: the watcher starts, or checks when it runs; off: it stops and withdraws its
    // offer of a newer backup.
    if (watcher_) watcher_->restart();
}

void ImportSettingsPane::loadSaved() {
    // A count rather than a flag, because a load and a removal can overlap: with both out it is 2,
    // and isLoadingSaved() stays true until the last one reports.
    ++loading_;
    runRead<std::vector<BackupPasswordKeychain::SavedItem>>(
        this, [keychain = imports_.keychain()] { return keychain->savedItems(); },
        [this](ReadResult<std::vector<BackupPasswordKeychain::SavedItem>> result) {
            --loading_;
            // A failed reading gives an empty list, which followSaved() shows as no saved
            // passwords.
            saved_ = result.value.value_or(std::vector<BackupPasswordKeychain::SavedItem>{});
            followSaved();
        },
        keyring_);
}

void ImportSettingsPane::followSaved() {
    // The old remove button sat in the rows cleared here, so remove_ is reset with them and stays
    // null while the list is empty.
    SettingsForm::clearRows(passwords_);
    remove_ = nullptr;
    if (saved_.empty()) {
        passwords_.rows->addWidget(SettingsForm::secondary(linuxWording(QStringLiteral(
            "No backup passwords are saved. Tick Remember in Keychain in the password sheet to save one."))));
        return;
    }
    for (const auto& item : saved_) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("key"), std::nullopt));
        // A missing name and an empty one are treated alike.
        const QString name = item.deviceName && !item.deviceName->empty() ? QString::fromStdString(*item.deviceName)
                                                                          : QStringLiteral("iPhone");
        line->addWidget(SettingsForm::plain(name), 1);
        SettingsForm::addRow(passwords_, row);
    }
    remove_ = new QPushButton(QStringLiteral("Remove Saved Passwords\u2026"));
    remove_->setObjectName(QStringLiteral("removeSavedPasswords"));
    QPalette palette = remove_->palette();
    palette.setColor(QPalette::ButtonText, tokenColor(ColorToken::errorTint, palette));
    remove_->setPalette(palette);
    connect(remove_, &QPushButton::clicked, this, [this] {
        // Allows one confirmation at a time. The box deletes itself on closing, which turns this
        // QPointer null and lets the button work again.
        if (confirmation_) return;
        QMessageBox* box = makeConfirmation(window());
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        confirmation_ = box;
        // The button is recognised by the object name makeConfirmation() gives it, so the two must
        // agree; Cancel has no such name and does nothing here.
        connect(box, &QMessageBox::buttonClicked, this, [this](QAbstractButton* clicked) {
            if (clicked->objectName() == QStringLiteral("confirmAction")) removeSavedPasswords();
        });
        // open() returns at once, so the answer arrives through the signal connected above.
        box->open();
    });
    auto* buttonRow = new QWidget;
    auto* line = new QHBoxLayout(buttonRow);
    line->setContentsMargins(0, 0, 0, 0);
    line->addStretch(1);
    line->addWidget(remove_);
    SettingsForm::addRow(passwords_, buttonRow);
}

// Cancel is both the default and the escape button, so Enter or Escape leaves the passwords alone.
// The box is not shown here; the caller sets its modality and lifetime.
QMessageBox* ImportSettingsPane::makeConfirmation(QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Remove the saved backup passwords?"));
    box->setText(QStringLiteral("Remove the saved backup passwords?"));
    box->setInformativeText(QStringLiteral("The next import of an encrypted backup will ask for its password again."));
    QPushButton* remove = box->addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirmAction"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

// Does not ask again: the confirmation has to come before the call.
void ImportSettingsPane::removeSavedPasswords() {
    ++loading_;
    QPointer<ToastCenter> toasts(&toasts_);
    runRead<bool>(
        this,
        [keychain = imports_.keychain()] {
            keychain->removeAll();
            // The value only marks success. A removal that throws arrives as a result without a
            // value, with the exception in result.error.
            return true;
        },
        [this, toasts](ReadResult<bool> result) {
            --loading_;
            if (toasts) {
                if (result.value) {
                    toasts->post(QStringLiteral("Saved backup passwords removed."), Toast::Kind::success, 3);
                } else {
                    QString reason;
                    try {
                        // Rethrowing is the way to get at the message inside an exception_ptr.
                        std::rethrow_exception(result.error);
                    } catch (const std::exception& error) {
                        reason = QString::fromStdString(error.what());
                    } catch (...) {
                        reason = QStringLiteral("unknown error");
                    }
                    toasts->post(linuxWording(QStringLiteral("The Keychain did not remove them (")) + reason + QStringLiteral(")."),
                                 Toast::Kind::failure, 6);
                }
            }
            // Read again after success and failure alike, so the rows show what the keyring still
            // holds.
            loadSaved();
        },
        keyring_);
}

}  // namespace cobaltmere::app
