#pragma once

#include "Views/Settings/NamesSettingsModel.h"
#include "Views/Settings/SettingsForm.h"

#include <QLabel>
#include <QWidget>

#include <map>

class QComboBox;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace cobaltmere::app {

class FolderChooser;

// A wrapping caption in the hue of a tint (the error colour, say) that follows the appearance.
class TintedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TintedLabel(ColorToken tint, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTint();
    const ColorToken tint_;
    bool applying_ = false;
};

// The settings row of one place: its switch, symbol, title and description, and under them a
// status line (a coloured symbol and a sentence) with an optional set-up control at its end.
// Holds nothing of its own; the pane sets what it shows.
class SourceRowView final : public QWidget {
    Q_OBJECT
public:
    // The type size of the setup control at the end of the status line.
    static constexpr int kSetupPixelSize = 11;
    // `title` and `description` as this desktop words them.
    SourceRowView(enrichment::ContactSourceID source, QWidget* setup = nullptr, QWidget* parent = nullptr);

    // Shows the switch (`on`), whether the row can be operated, and the status.
    void display(bool on, bool operable, const SourceRowStatus& status);

    enrichment::ContactSourceID source() const { return source_; }
    SettingsForm::Switch* toggle() const { return toggle_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QLabel* statusLabel() const { return statusText_; }
    SettingsForm::SymbolLabel* statusSymbol() const { return statusSymbol_; }
    QWidget* setup() const { return setup_; }

    // The place's title and description as shown here.
    static QString title(enrichment::ContactSourceID source);
    static QString description(enrichment::ContactSourceID source);
    static QString symbol(enrichment::ContactSourceID source);

signals:
    void toggled(bool on);

private:
    const enrichment::ContactSourceID source_;
    SettingsForm::Switch* toggle_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    SettingsForm::SymbolLabel* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* setup_ = nullptr;
};

// Settings › Names: name finding on or off, its places with their statuses, the Microsoft 365
// account, the language model, matching options, the suggestions waiting and rejected, and what
// is sent where. Every value and rule is the model's; the pane only shows it and passes the
// owner's operations on.
class NamesSettingsPane final : public QWidget {
    Q_OBJECT
public:
    NamesSettingsPane(SettingsStore& settings, ArchiveHost& host, NavigationModel* navigation, ToastCenter& toasts,
                      FolderChooser& chooser, NamesSettingsModel::Environment environment = {},
                      QWidget* parent = nullptr);

    NamesSettingsModel& model() const { return *model_; }

    SettingsForm::Switch* enabledSwitch() const { return enabled_; }
    SettingsForm::Switch* runAfterImportSwitch() const { return runAfterImport_; }
    QPushButton* findNamesNowButton() const { return findNow_; }
    QPushButton* reviewButton() const { return review_; }
    QPushButton* forgetButton() const { return forget_; }
    QPushButton* chooseFolderButton() const { return chooseFolder_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* signOutButton() const { return signOut_; }
    QLabel* accountNameLabel() const { return accountName_; }
    QLabel* accountErrorLabel() const { return accountError_; }
    QWidget* mailboxRow() const { return mailboxRow_; }
    QLineEdit* addressField() const { return address_; }
    QLineEdit* modelNameField() const { return modelName_; }
    QLineEdit* keyField() const { return keyField_; }
    QPushButton* saveKeyButton() const { return saveKey_; }
    QPushButton* testConnectionButton() const { return test_; }
    QLabel* connectionResultLabel() const { return connectionText_; }
    QLabel* keyErrorLabel() const { return keyError_; }
    QLabel* noteLabel() const { return noteText_; }
    QComboBox* regionPicker() const { return region_; }
    QComboBox* confidencePicker() const { return confidence_; }
    QLabel* waitingLabel() const { return waiting_; }
    QLabel* rejectedLabel() const { return rejected_; }
    // The language model's row of "What is sent where": its destination and what is sent.
    QLabel* modelDestinationLabel() const { return modelDestination_; }
    QLabel* modelSentLabel() const { return modelSent_; }
    QWidget* placesGroup() const { return places_; }
    SourceRowView* row(enrichment::ContactSourceID source) const { return rows_.at(source); }

    // The confirmation of Forget Rejected Names…, window-modal over the pane; its action forgets.
    QMessageBox* makeForgetDialog();

    // The region codes of the country picker, by their names in the current locale; computed
    // once and kept for the process.
    static const std::vector<std::string>& regions();

protected:
    void changeEvent(QEvent* event) override;

private:
    void update();
    void chooseContactsFolder();
    QWidget* buildMatching();
    QWidget* buildThisComputer();
    QWidget* buildMicrosoft365();
    QWidget* buildModel();
    QWidget* buildOptions();
    QWidget* buildSuggestions();
    QWidget* buildDisclosure();
    SourceRowView* addSourceRow(SettingsForm::Section& section, enrichment::ContactSourceID source,
                                QWidget* setup = nullptr);

    NamesSettingsModel* model_ = nullptr;
    FolderChooser& chooser_;
    std::map<enrichment::ContactSourceID, SourceRowView*> rows_;
    SettingsForm::Switch* enabled_ = nullptr;
    SettingsForm::Switch* runAfterImport_ = nullptr;
    QPushButton* findNow_ = nullptr;
    QWidget* places_ = nullptr;
    QPushButton* chooseFolder_ = nullptr;
    QStackedWidget* account_ = nullptr;
    QLabel* accountName_ = nullptr;
    QLabel* accountEmail_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QLabel* accountError_ = nullptr;
    QWidget* mailboxRow_ = nullptr;
    QLabel* mailbox_ = nullptr;
    QWidget* permissionsRow_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* modelName_ = nullptr;
    QStackedWidget* keyRow_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    QPushButton* saveKey_ = nullptr;
    QLabel* revealed_ = nullptr;
    QPushButton* showKey_ = nullptr;
    QPushButton* hideKey_ = nullptr;
    QLabel* keyError_ = nullptr;
    QWidget* connectionBusy_ = nullptr;
    SettingsForm::SymbolLabel* connectionSymbol_ = nullptr;
    QLabel* connectionText_ = nullptr;
    QPushButton* test_ = nullptr;
    QWidget* note_ = nullptr;
    QLabel* noteText_ = nullptr;
    QComboBox* region_ = nullptr;
    QComboBox* confidence_ = nullptr;
    SettingsForm::Switch* applyExact_ = nullptr;
    QLabel* waiting_ = nullptr;
    QPushButton* review_ = nullptr;
    QLabel* rejected_ = nullptr;
    QPushButton* forget_ = nullptr;
    QLabel* modelDestination_ = nullptr;
    QLabel* modelSent_ = nullptr;
};

}  // namespace cobaltmere::app
