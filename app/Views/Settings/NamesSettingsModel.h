#pragma once

#include "Enrichment/ContactSourceID.h"
#include "Enrichment/Sources/LLMSource.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
class EnrichmentLog;
class HTTPTransport;
}  // namespace cobaltmere::enrichment

namespace cobaltmere::app {

class ArchiveHost;
class NavigationModel;
class ReadExecutor;
class SettingsStore;
class ToastCenter;

// What the status line of one place says: whether it will be used and, if not, why.
class SourceRowStatus {
public:
    enum class Kind { ready, attention, problem, unavailable, off };

    static SourceRowStatus ready(QString text) { return {Kind::ready, std::move(text)}; }
    static SourceRowStatus attention(QString text) { return {Kind::attention, std::move(text)}; }
    static SourceRowStatus problem(QString text) { return {Kind::problem, std::move(text)}; }
    static SourceRowStatus unavailable(QString text) { return {Kind::unavailable, std::move(text)}; }
    static SourceRowStatus off() { return {Kind::off, {}}; }

    Kind kind() const { return kind_; }
    // The sentence; empty for off.
    const QString& text() const { return text_; }
    // What the row shows: the sentence, or "Off".
    QString shown() const { return kind_ == Kind::off ? QStringLiteral("Off") : text_; }

    friend bool operator==(const SourceRowStatus&, const SourceRowStatus&) = default;

private:
    SourceRowStatus(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    QString text_;
};

// The state of the language model's connection test.
class ConnectionState {
public:
    enum class Kind { idle, testing, done };
    static ConnectionState idle() { return {Kind::idle, std::nullopt}; }
    static ConnectionState testing() { return {Kind::testing, std::nullopt}; }
    static ConnectionState done(enrichment::LLMConnectionCheck::Result result) { return {Kind::done, std::move(result)}; }

    Kind kind() const { return kind_; }
    // Of done.
    const std::optional<enrichment::LLMConnectionCheck::Result>& result() const { return result_; }

    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;

private:
    ConnectionState(Kind kind, std::optional<enrichment::LLMConnectionCheck::Result> result)
        : kind_(kind), result_(std::move(result)) {}
    Kind kind_;
    std::optional<enrichment::LLMConnectionCheck::Result> result_;
};

// Everything the Settings › Names pane shows and does, without a widget: the name-finding
// settings it edits (each written only when the owner operates its control), the status of each
// place, the enabling of its buttons, the language model's key, connection test and warnings,
// the contacts folder, and the Microsoft 365 account's row. Lives on the GUI thread with the
// pane; keyring calls, folder checks and the connection test run on workers and only their
// results are applied here. Texts are in this desktop's wording.
class NamesSettingsModel final : public QObject {
    Q_OBJECT
public:
    struct Environment {
        // Keyring calls of the key store, in the order made; a serial worker when null.
        ReadExecutor* keyring = nullptr;
        // The connection test and folder checks; the pool of waiting work when null.
        ReadExecutor* work = nullptr;
        // The connection test's transport; a 10-second libcurl transport when empty.
        std::function<std::shared_ptr<enrichment::HTTPTransport>()> transport;
        // Where the test's log line goes; the program's log when null.
        std::shared_ptr<enrichment::EnrichmentLog> log;
        // Opens the main window, or brings it in front of Settings.
        std::function<void()> showMainWindow;
    };

    // Everything given must outlive the model; `navigation` may be null (nothing to open).
    NamesSettingsModel(SettingsStore& settings, ArchiveHost& host, NavigationModel* navigation, ToastCenter& toasts,
                       Environment environment, QObject* parent = nullptr);
    ~NamesSettingsModel() override;

    SettingsStore& settings() const { return settings_; }
    ArchiveHost& host() const { return host_; }

    // The stored switches and choices, by the readers' defaults when absent.
    bool isEnabled() const;
    void setEnabled(bool on);
    bool runsAfterImport() const;
    void setRunAfterImport(bool on);
    bool appliesExact() const;
    void setApplyExact(bool on);
    double minimumConfidence() const;
    void setMinimumConfidence(double minimum);
    // "" for this computer's region.
    std::string region() const;
    void setRegion(const std::string& code);
    // The stored switch of a place.
    bool isSourceOn(enrichment::ContactSourceID source) const;
    // What the place's switch shows: off, whatever is stored, while the place cannot be used
    // at all (Microsoft 365 without a registration, a language model without a configuration).
    bool showsSourceOn(enrichment::ContactSourceID source) const;
    bool isSourceOperable(enrichment::ContactSourceID source) const;
    // Stores the switch; ignored while the place is not operable.
    void setSourceOn(enrichment::ContactSourceID source, bool on);
    QString llmURL() const;
    void setLLMURL(const QString& text);
    QString llmModel() const;
    void setLLMModel(const QString& text);

    // The status line of a place.
    SourceRowStatus status(enrichment::ContactSourceID source) const;

    // The contacts folder (the place "macos" here): the chosen folder and whether it can be
    // read (none while it is being looked at, or when none is chosen).
    std::optional<std::filesystem::path> contactsFolder() const;
    std::optional<bool> isContactsFolderReadable() const { return folderReadable_; }
    // Keeps `folder` as the contacts folder (looked at on a worker; a path that is no folder
    // is not kept).
    void chooseContactsFolder(std::filesystem::path folder);
    // A path as shown: the home folder as "~".
    static QString shownPath(const std::filesystem::path& path);

    // Find Names Now…: on, the archive open, no pass running or stopping.
    bool canFindNamesNow() const;
    // Review Suggestions…: the archive open.
    bool canReviewSuggestions() const;
    // Forget Rejected Names…: something rejected.
    bool canForgetRejected() const;
    // "None", "1 number", "1,234 numbers".
    static QString numbersText(std::int64_t count);
    QString waitingText() const;
    QString rejectedText() const;
    // Asks the main window for the Names sheet, on its start panel with `findingNames`, and
    // brings the main window forward. Starts nothing.
    void openNamesSheet(bool findingNames);
    // Forgets the rejected names through the names model and posts the outcome as a toast.
    void forgetRejected();

    // Microsoft 365: the Mailbox row's text.
    QString mailboxText() const;

    // The language model.
    // The endpoint the address and model name make, without a key; none when they make none.
    std::optional<enrichment::LLMConfiguration> llmConfiguration() const;
    // The warning under the section's rows, if any.
    std::optional<QString> llmNote() const;
    // The language model's row of "What is sent where": where its messages go and what it is
    // sent. A model whose address is this computer is shown as "This computer".
    struct ModelDestination {
        QString destination;
        QString sent;
        friend bool operator==(const ModelDestination&, const ModelDestination&) = default;
    };
    ModelDestination modelDestination() const;
    const ConnectionState& connection() const { return connection_; }
    bool canTestConnection() const;
    // Tests the endpoint with the saved key on a worker. A result is kept only when the address,
    // model name and key are still those tested; a newer test overtakes an older one.
    void testConnection();
    bool hasKey() const { return hasKey_; }
    const std::optional<QString>& revealedKey() const { return revealedKey_; }
    const std::optional<QString>& keyError() const { return keyError_; }
    // A save, clear or reveal is under way.
    bool isKeyBusy() const { return keyCalls_ > 0; }
    // Whether Save may be pressed for `draft`: something but white space.
    static bool canSaveKey(const QString& draft);
    // Stores `draft` (trimmed by the store; blank removes); keySaved() follows a success.
    void saveKey(const QString& draft);
    void clearKey();
    void showKey();
    void hideKey();

    // Reads again what may have changed elsewhere: the saved key, the Microsoft 365 sign-in, the
    // contacts folder.
    void refresh();

signals:
    // Anything shown may have changed.
    void changed();
    // A save succeeded: the key field empties.
    void keySaved();

private:
    struct TestOutcome;

    void settingChanged(const QString& key);
    void setConnection(ConnectionState state);
    void readKeyPresence();
    void checkContactsFolder();
    void keyCall(std::function<void()> call, std::function<void(std::exception_ptr)> then);
    ReadExecutor& keyringExecutor();
    ReadExecutor& workExecutor();

    SettingsStore& settings_;
    ArchiveHost& host_;
    NavigationModel* const navigation_;
    ToastCenter& toasts_;
    Environment environment_;
    std::unique_ptr<ReadExecutor> ownKeyring_;

    bool hasKey_ = false;
    std::optional<QString> revealedKey_;
    std::optional<QString> keyError_;
    int keyCalls_ = 0;
    // Grows with every save or clear: a test begun with another key is stale.
    std::uint64_t keyEpoch_ = 0;
    ConnectionState connection_ = ConnectionState::idle();
    std::uint64_t testSequence_ = 0;
    bool hadConfiguration_ = false;
    std::optional<bool> folderReadable_;
    std::uint64_t folderSequence_ = 0;
};

}  // namespace cobaltmere::app
