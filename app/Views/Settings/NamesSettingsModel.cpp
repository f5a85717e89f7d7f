/*
 * Turns the stored settings for finding names, the archive's state, the account and the model key
 * into the texts, switches and actions of a settings view, and emits changed() when the view
 * should read them again. Setters write to the store, and settingChanged() then carries out what
 * follows from the key that changed. Folder checks, connection tests and key calls run through
 * runRead and report back to the model. Since they can finish late, sequence numbers, keyEpoch_
 * and keyCalls_ decide whether a result still counts.
 */
#include "Views/Settings/NamesSettingsModel.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Names/EnrichmentSettings.h"
#include "Names/M365Account.h"
#include "Names/ModelKeyStore.h"
#include "Names/NamesModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/BackgroundRead.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Support/WorkerPools.h"
#include "Views/Counted.h"

#include <QDir>
#include <QThreadPool>
#include <QUrl>

#include <unistd.h>

namespace cobaltmere::app {

using enrichment::ContactSourceID;
namespace Settings = EnrichmentSettings;

namespace {

// Hands each piece of work to the shared waiting pool and keeps no order between them, which is
// why the folder check and the connection test number their runs.
class SettingsWaitingExecutor final : public ReadExecutor {
public:
    void run(std::function<void()> work) override { waitingPool().start(std::move(work)); }
};

QString wording(const char* text) { return linuxWording(QString::fromUtf8(text)); }

// llmNote() uses this to tell a blank field from a filled one; the stored text stays as it was
// typed.
QString trimmedDraft(const QString& text) {
    return QString::fromStdString(search::trimmingSpacesAndTabs(text.toStdString()));
}

// The host of an address as the owner typed it; empty when it has none.
QString hostOf(const std::string& address) { return QUrl(QString::fromStdString(address)).host(); }

// A null pointer is tested first because rethrowing one is undefined. Null and exceptions not
// derived from std::exception both end at the last line.
QString errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return QString::fromUtf8(thrown.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

}  // namespace

// What a connection test brings back from the worker. The tested configuration, key included,
// travels with the result so that testConnection() can compare it with the settings of that
// moment. Both fields are empty until the test has run.
struct NamesSettingsModel::TestOutcome {
    std::optional<enrichment::LLMConfiguration> tested;
    std::optional<enrichment::LLMConnectionCheck::Result> result;
};

NamesSettingsModel::NamesSettingsModel(SettingsStore& settings, ArchiveHost& host, NavigationModel* navigation,
                                       ToastCenter& toasts, Environment environment, QObject* parent)
    : QObject(parent),
      settings_(settings),
      host_(host),
      navigation_(navigation),
      toasts_(toasts),
      environment_(std::move(environment)) {
    // Taken before settingChanged() is connected: it is the starting point for noticing that an
    // edit has taken a complete endpoint away.
    hadConfiguration_ = llmConfiguration().has_value();
    connect(&settings_, &SettingsStore::changed, this, &NamesSettingsModel::settingChanged);
    // These signals carry nothing the model keeps. The view is told to read again, and the getters
    // fetch the current values from the host.
    const auto notify = [this] { emit changed(); };
    connect(&host_, &ArchiveHost::stateChanged, this, notify);
    NamesModel& names = host_.names();
    connect(&names, &NamesModel::groupsChanged, this, notify);
    connect(&names, &NamesModel::rejectedCountChanged, this, notify);
    connect(&names, &NamesModel::runChanged, this, notify);
    M365Account& account = host_.m365();
    connect(&account, &M365Account::isSignedInChanged, this, notify);
    connect(&account, &M365Account::accountChanged, this, notify);
    connect(&account, &M365Account::isWorkingChanged, this, notify);
    connect(&account, &M365Account::lastErrorChanged, this, notify);
    // The review counts follow the archive: loaded now and after every change of names.
    connect(&host_, &ArchiveHost::generationChanged, this, [this] { host_.names().load(host_, false); });
    host_.names().load(host_, false);
    // Starts the first readings of the key, the account and the contacts folder; until the
    // folder's check reports, status() says that it is being looked at.
    refresh();
}

NamesSettingsModel::~NamesSettingsModel() = default;

// Saving, clearing, revealing and looking for the key share this one executor, so with the serial
// one made here they run in the order they were asked for. It is made at the first call and lives
// as long as the model.
ReadExecutor& NamesSettingsModel::keyringExecutor() {
    if (environment_.keyring != nullptr) return *environment_.keyring;
    if (!ownKeyring_) ownKeyring_ = std::make_unique<SerialExecutor>();
    return *ownKeyring_;
}

// The static executor has no state, so all models can share it.
ReadExecutor& NamesSettingsModel::workExecutor() {
    static SettingsWaitingExecutor waiting;
    return environment_.work != nullptr ? *environment_.work : waiting;
}

// These pairs keep no copy: getters read the store each time and setters only write to it. What
// follows from a change, such as passing a new minimum confidence to the names model, happens in
// settingChanged().
bool NamesSettingsModel::isEnabled() const { return Settings::isEnabled(settings_); }
void NamesSettingsModel::setEnabled(bool on) { settings_.set(Settings::kEnabledKey, on); }
bool NamesSettingsModel::runsAfterImport() const { return Settings::runsAfterImport(settings_); }
void NamesSettingsModel::setRunAfterImport(bool on) { settings_.set(Settings::kRunAfterImportKey, on); }
bool NamesSettingsModel::appliesExact() const { return Settings::appliesExact(settings_); }
void NamesSettingsModel::setApplyExact(bool on) { settings_.set(Settings::kApplyExactKey, on); }
double NamesSettingsModel::minimumConfidence() const { return Settings::minimumConfidence(settings_); }
void NamesSettingsModel::setMinimumConfidence(double minimum) { settings_.set(Settings::kMinimumConfidenceKey, minimum); }

// Trimmed on reading, not on writing; an unset region reads as empty text.
std::string NamesSettingsModel::region() const {
    return search::trimmingSpacesAndTabs(settings_.string(Settings::kRegionKey).value_or(""));
}

void NamesSettingsModel::setRegion(const std::string& code) { settings_.set(Settings::kRegionKey, code); }

bool NamesSettingsModel::isSourceOn(ContactSourceID source) const { return Settings::isSourceOn(settings_, source); }

// Tells whether a source can work at all, apart from its switch. The contacts folder falls under
// the default, so that source can be switched on before a folder is chosen, and status() then asks
// for one.
bool NamesSettingsModel::isSourceOperable(ContactSourceID source) const {
    switch (source) {
    case ContactSourceID::m365Contacts:
    case ContactSourceID::m365Mail: return host_.m365().isConfigured();
    case ContactSourceID::llm: return llmConfiguration().has_value();
    default: return true;
    }
}

// A source stored as on still shows as off while it cannot work: with the model source on and its
// address blank, the switch is off though the stored value is untouched.
bool NamesSettingsModel::showsSourceOn(ContactSourceID source) const {
    return isSourceOperable(source) && isSourceOn(source);
}

// Ignored in both directions for a source that cannot work. That is why settingChanged() writes
// the model source's key directly: by then the endpoint is gone and this method would refuse.
void NamesSettingsModel::setSourceOn(ContactSourceID source, bool on) {
    if (!isSourceOperable(source)) return;
    settings_.set(Settings::sourceKey(source), on);
}

QString NamesSettingsModel::llmURL() const {
    return QString::fromStdString(settings_.string(Settings::kLLMURLKey).value_or(""));
}
void NamesSettingsModel::setLLMURL(const QString& text) { settings_.set(Settings::kLLMURLKey, text.toStdString()); }
QString NamesSettingsModel::llmModel() const {
    return QString::fromStdString(settings_.string(Settings::kLLMModelKey).value_or(""));
}
void NamesSettingsModel::setLLMModel(const QString& text) { settings_.set(Settings::kLLMModelKey, text.toStdString()); }

// Works in two stages. Sources that need setting up come first and report missing setup ahead of
// their switch, because the switch means nothing without it. The others leave the first switch
// statement at its default and are judged by their own switch first.
SourceRowStatus NamesSettingsModel::status(ContactSourceID source) const {
    switch (source) {
    case ContactSourceID::m365Contacts:
    case ContactSourceID::m365Mail: {
        const M365Account& account = host_.m365();
        if (!account.isConfigured()) return SourceRowStatus::unavailable(QStringLiteral("Sign-in is not set up in this build."));
        if (!isSourceOn(source)) return SourceRowStatus::off();
        if (account.isSignedIn()) return SourceRowStatus::ready(QStringLiteral("Ready. Uses the account above."));
        return SourceRowStatus::attention(QStringLiteral("Sign in above to use it."));
    }
    case ContactSourceID::llm: {
        const auto configuration = llmConfiguration();
        if (!configuration) {
            return SourceRowStatus::unavailable(QStringLiteral("Fill in the address and model name to use it."));
        }
        if (!isSourceOn(source)) return SourceRowStatus::off();
        // Only a finished test that failed counts as a problem; untested, testing and passed all
        // read as ready. result() is looked at only once the kind is done. An edit of the address
        // or model resets the state, so an old failure does not stick to a new endpoint.
        if (connection_.kind() == ConnectionState::Kind::done && !connection_.result()->isReady()) {
            return SourceRowStatus::problem(QString::fromStdString(connection_.result()->message()));
        }
        QString host = hostOf(configuration->baseURL);
        if (host.isEmpty()) host = QStringLiteral("the endpoint");
        return SourceRowStatus::ready(QStringLiteral("Ready. Asks ") + host + QLatin1Char('.'));
    }
    default: break;
    }
    // From here on the sources need no setup before they can be switched on, so off is the first
    // answer.
    if (!isSourceOn(source)) return SourceRowStatus::off();
    switch (source) {
    case ContactSourceID::addressBook:
        return SourceRowStatus::ready(QStringLiteral("Ready. Reads the contacts from your last import."));
    case ContactSourceID::vCard: return SourceRowStatus::ready(QStringLiteral("Ready. Reads the cards stored in the archive."));
    case ContactSourceID::messageText: return SourceRowStatus::ready(wording("Ready. Reads the messages on this Mac."));
    case ContactSourceID::macContacts: {
        // Here the owner's own address book is a folder of vCard files.
        const auto folder = contactsFolder();
        if (!folder) return SourceRowStatus::attention(QStringLiteral("Choose the folder that holds your vCard files."));
        // folderReadable_ has three states: unset while the check is out, then true or false.
        if (!folderReadable_) return SourceRowStatus::attention(QStringLiteral("Looking at ") + shownPath(*folder) + QStringLiteral("…"));
        if (*folderReadable_) {
            return SourceRowStatus::ready(QStringLiteral("Ready. Reads the cards in ") + shownPath(*folder) + QLatin1Char('.'));
        }
        return SourceRowStatus::problem(shownPath(*folder) + QStringLiteral(" cannot be read, so the folder is skipped."));
    }
    default: break;
    }
    return SourceRowStatus::off();
}

std::optional<std::filesystem::path> NamesSettingsModel::contactsFolder() const { return Settings::contactsFolder(settings_); }

// Shortens the home folder to "~". With a home of /home/me, /home/me/Cards becomes ~/Cards, while
// /home/melon stays whole because the slash after the home path has to match. A home of "/" is not
// shortened.
QString NamesSettingsModel::shownPath(const std::filesystem::path& path) {
    const QString text = QString::fromStdString(path.string());
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QStringLiteral("/")) {
        if (text == home) return QStringLiteral("~");
        if (text.startsWith(home + QLatin1Char('/'))) return QStringLiteral("~") + text.mid(home.size());
    }
    return text;
}

// The bookmark is made on a worker and stored on return; settingChanged() then starts the check of
// the new folder. If no bookmark can be made, the folder stored before stays.
void NamesSettingsModel::chooseContactsFolder(std::filesystem::path folder) {
    runRead<std::optional<nlohmann::json>>(
        this,
        [folder] {
            const auto bookmark = FolderBookmark::of(folder);
            return bookmark ? std::optional<nlohmann::json>(bookmark->toJSON()) : std::nullopt;
        },
        [this](ReadResult<std::optional<nlohmann::json>> result) {
            if (result.value && *result.value) settings_.set(Settings::kContactsFolderKey, **result.value);
        },
        workExecutor());
}

void NamesSettingsModel::checkContactsFolder() {
    const auto folder = contactsFolder();
    // Raised before the early return, so that a check still out for a folder since removed from
    // the settings is dropped too.
    const std::uint64_t sequence = ++folderSequence_;
    // Puts status() back to looking at the folder. The change is not announced here, because
    // refresh() and settingChanged() both emit changed() after calling this.
    folderReadable_.reset();
    if (!folder) return;
    // Listing a directory needs read permission and opening files in it needs search permission,
    // hence both flags. The error_code overload makes a missing path answer false instead of
    // throwing.
    runRead<bool>(
        this,
        [folder] {
            std::error_code error;
            return std::filesystem::is_directory(*folder, error) && ::access(folder->c_str(), R_OK | X_OK) == 0;
        },
        [this, sequence](ReadResult<bool> result) {
            if (sequence != folderSequence_) return;
            // A check that failed outright counts as not readable.
            folderReadable_ = result.value.value_or(false);
            emit changed();
        },
        workExecutor());
}

bool NamesSettingsModel::canFindNamesNow() const {
    return isEnabled() && host_.state().kind() == ArchiveHost::State::Kind::open && !host_.names().run().isRunning();
}

// Needs only an open archive: suggestions found earlier can be reviewed with finding names
// switched off or while a run is under way.
bool NamesSettingsModel::canReviewSuggestions() const { return host_.state().kind() == ArchiveHost::State::Kind::open; }

bool NamesSettingsModel::canForgetRejected() const { return host_.names().rejectedCount() > 0; }

QString NamesSettingsModel::numbersText(std::int64_t count) {
    if (count == 0) return QStringLiteral("None");
    return counted(count, QStringLiteral("number"), QStringLiteral("numbers"));
}

QString NamesSettingsModel::waitingText() const {
    return numbersText(static_cast<std::int64_t>(host_.names().groups().size()));
}

QString NamesSettingsModel::rejectedText() const { return numbersText(host_.names().rejectedCount()); }

// The focus and the finding flag are set before the sheet is shown, so that it opens with both in
// place. The main window is brought up even when there is no navigation model.
void NamesSettingsModel::openNamesSheet(bool findingNames) {
    if (navigation_ != nullptr) {
        navigation_->setNamesSheetFocusKey(std::nullopt);
        navigation_->setNamesSheetOpensFinding(findingNames);
        navigation_->setNamesSheetShown(true);
    }
    if (environment_.showMainWindow) environment_.showMainWindow();
}

void NamesSettingsModel::forgetRejected() {
    // The toast is posted even when the pane has gone meanwhile.
    ToastCenter* toasts = &toasts_;
    // The callback holds these two objects and not the model, which may be gone by then. Both must
    // therefore outlive the call.
    NamesModel* names = &host_.names();
    names->forgetRejectedNames(host_, [toasts, names](bool succeeded) {
        if (succeeded) {
            toasts->post(QStringLiteral("Rejected names forgotten. Find Names may suggest them again."), Toast::Kind::success, 3);
            return;
        }
        const auto error = names->writeError();
        toasts->post(error ? QString::fromStdString(*error) : QStringLiteral("The rejected names could not be forgotten."),
                     Toast::Kind::failure, 6);
    });
}

// The address is added only when one is known; an account signed in without an email reads as
// plain "Your own".
QString NamesSettingsModel::mailboxText() const {
    const M365Account& account = host_.m365();
    if (!account.isSignedIn()) return QStringLiteral("Your own, once you sign in");
    const auto& who = account.account();
    if (who && who->email && !who->email->empty()) {
        return QStringLiteral("Your own (") + QString::fromStdString(*who->email) + QLatin1Char(')');
    }
    return QStringLiteral("Your own");
}

// Built without a key, because the key is read on a worker. A value here means that the address
// and model name make up an endpoint, not that a key is saved.
std::optional<enrichment::LLMConfiguration> NamesSettingsModel::llmConfiguration() const {
    return Settings::llmConfiguration(settings_, std::nullopt);
}

// Works by elimination. A blank address needs no note; without a configuration the model name is
// asked for if it is blank, and otherwise the address is taken as the cause. An endpoint on the
// local network gets no note either.
std::optional<QString> NamesSettingsModel::llmNote() const {
    if (trimmedDraft(llmURL()).isEmpty()) return std::nullopt;
    const auto configuration = llmConfiguration();
    if (!configuration) {
        if (trimmedDraft(llmModel()).isEmpty()) return QStringLiteral("Add the model name to use this endpoint.");
        return QStringLiteral("The address must start with http:// or https://.");
    }
    if (configuration->isLocalNetwork()) return std::nullopt;
    QString host = hostOf(configuration->baseURL);
    if (host.isEmpty()) host = QStringLiteral("This address");
    // A name is resolved by DNS and may lead anywhere, this computer included: not asserted.
    if (configuration->place() == enrichment::ModelPlace::maybeOutside) {
        return host + QStringLiteral(" may be outside this computer and your local network. Messages sent to it may "
                                     "leave your network.");
    }
    return host + wording(" is not on this Mac or your local network. Messages sent to it leave your network.");
}

NamesSettingsModel::ModelDestination NamesSettingsModel::modelDestination() const {
    QString sent = QString::fromStdString(EnrichmentPlan::modelSent(Settings::kLLMLines));
    sent[0] = sent[0].toUpper();
    const auto configuration = llmConfiguration();
    // The last return dereferences the configuration, so it relies on staysOnThisComputer() being
    // false when there is none.
    if (!EnrichmentPlan::staysOnThisComputer(ContactSourceID::llm, configuration))
        return {QStringLiteral("Your model's address"), sent};
    return {QStringLiteral("This computer"), sent + QStringLiteral(", to the model at ") + hostOf(configuration->baseURL)};
}

bool NamesSettingsModel::canTestConnection() const {
    return llmConfiguration().has_value() && connection_.kind() != ConnectionState::Kind::testing;
}

// Tests the endpoint on a worker with the stored key. The state becomes testing before the work
// starts, which makes canTestConnection() refuse a second press until a result or an edit changes
// it.
void NamesSettingsModel::testConnection() {
    if (!canTestConnection()) return;
    // An edit during test 1 resets the state to idle, so test 2 can start while 1 is still out; 1
    // then no longer equals testSequence_ and is dropped. The epoch does the same for the key,
    // which the settings do not show.
    const std::uint64_t sequence = ++testSequence_;
    const std::uint64_t epoch = keyEpoch_;
    setConnection(ConnectionState::testing());
    // Shared ownership keeps the key store, transport and log alive on the worker for as long as
    // the test takes.
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    std::shared_ptr<enrichment::HTTPTransport> transport =
        environment_.transport ? environment_.transport() : std::make_shared<enrichment::CurlTransport>(10.0);
    std::shared_ptr<enrichment::EnrichmentLog> log =
        environment_.log ? environment_.log : std::make_shared<enrichment::OSEnrichmentLog>();
    // The endpoint is the one set at the press; only the key is read off the GUI thread.
    enrichment::LLMConfiguration configuration = *llmConfiguration();
    runRead<TestOutcome>(
        this,
        [keys, transport, log, configuration]() mutable {
            TestOutcome outcome;
            configuration.apiKey = keys ? keys->load() : std::nullopt;
            outcome.result = enrichment::LLMConnectionCheck::run(configuration, *transport, *log);
            // Moved only after the run, which still needs the configuration.
            outcome.tested = std::move(configuration);
            return outcome;
        },
        [this, sequence, epoch](ReadResult<TestOutcome> outcome) {
            if (sequence != testSequence_) return;
            // The check below rebuilds the configuration from the present settings with the key
            // that was tested, so a difference can come only from the endpoint; a changed key is
            // caught by the epoch.
            const bool tested = outcome.value && outcome.value->tested && outcome.value->result;
            // An edit or a key saved meanwhile made this the result of an endpoint no longer set.
            const bool stillCurrent =
                tested && epoch == keyEpoch_ &&
                Settings::llmConfiguration(settings_, outcome.value->tested->apiKey) == outcome.value->tested;
            if (stillCurrent) {
                setConnection(ConnectionState::done(*outcome.value->result));
            } else if (connection_.kind() == ConnectionState::Kind::testing) {
                // A test that failed to run or has gone stale leaves no verdict. The state is
                // touched only if it still says testing, since an edit or key change will have
                // reset it already.
                setConnection(ConnectionState::idle());
            }
        },
        workExecutor());
}

bool NamesSettingsModel::canSaveKey(const QString& draft) { return !draft.trimmed().isEmpty(); }

// The shared path of saveKey() and clearKey(): runs the call on the keyring executor, reads back
// whether a key exists, then passes the error, null on success, to `then`. keyCalls_ stays raised
// from here until the result is back.
void NamesSettingsModel::keyCall(std::function<void()> call, std::function<void(std::exception_ptr)> then) {
    struct Outcome {
        std::exception_ptr error;
        bool hasKey = false;
    };
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    ++keyCalls_;
    emit changed();
    runRead<Outcome>(
        this,
        [keys, call = std::move(call)] {
            Outcome outcome;
            // Caught inside the worker so that the reading after it still happens: when a save
            // fails, an older key may still be there, and hasKey has to say so.
            try {
                call();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            outcome.hasKey = keys && keys->load().has_value();
            return outcome;
        },
        [this, then = std::move(then)](ReadResult<Outcome> result) {
            --keyCalls_;
            // If the reading back itself threw, there is no outcome; its error is passed on and
            // hasKey_ keeps its last value.
            const Outcome outcome = result.value.value_or(Outcome{result.error, hasKey_});
            hasKey_ = outcome.hasKey;
            // Runs before changed(), so that the view finds the error text and the connection
            // state already updated.
            then(outcome.error);
            emit changed();
        },
        keyringExecutor());
}

void NamesSettingsModel::saveKey(const QString& draft) {
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    if (!keys) return;
    const std::string key = draft.toStdString();
    keyCall([keys, key] { keys->save(key); },
            [this](std::exception_ptr error) {
                if (error) {
                    keyError_ = wording("The Keychain did not save the key (") + errorText(error) + QStringLiteral(").");
                    // A failed save leaves the epoch and connection alone, so an earlier test
                    // result still stands.
                    return;
                }
                keyError_.reset();
                // A new key makes test results obtained with the old one obsolete: the epoch stops
                // a test still out, and the idle state clears one already shown.
                ++keyEpoch_;
                setConnection(ConnectionState::idle());
                emit keySaved();
            });
}

void NamesSettingsModel::clearKey() {
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    if (!keys) return;
    keyCall([keys] { keys->clear(); },
            [this](std::exception_ptr error) {
                if (error) {
                    keyError_ = wording("The Keychain did not remove the key (") + errorText(error) + QStringLiteral(").");
                } else {
                    keyError_.reset();
                }
                // Done after a failed removal as well, unlike in saveKey(): any revealed text is
                // hidden and the test state is cleared in both cases.
                ++keyEpoch_;
                revealedKey_.reset();
                setConnection(ConnectionState::idle());
            });
}

// Fetches the key's text for display. Once it has arrived it stays in revealedKey_ until hideKey()
// or a finished clearKey(); when there is none, or the reading fails, revealedKey_ is left as it
// was.
void NamesSettingsModel::showKey() {
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    if (!keys) return;
    ++keyCalls_;
    emit changed();
    runRead<std::optional<std::string>>(
        this, [keys] { return keys->reveal(); },
        [this](ReadResult<std::optional<std::string>> result) {
            --keyCalls_;
            if (result.value && *result.value) revealedKey_ = QString::fromStdString(**result.value);
            emit changed();
        },
        keyringExecutor());
}

void NamesSettingsModel::hideKey() {
    revealedKey_.reset();
    emit changed();
}

// Looks for a key without raising keyCalls_, so it does not count as a key call under way. A
// reading that fails leaves hasKey_ as it was.
void NamesSettingsModel::readKeyPresence() {
    std::shared_ptr<ModelKeyStore> keys = host_.modelKeys();
    if (!keys) return;
    runRead<bool>(
        this, [keys] { return keys->load().has_value(); },
        [this](ReadResult<bool> result) {
            // A save or clear under way reports its own reading.
            if (keyCalls_ > 0 || !result.value) return;
            hasKey_ = *result.value;
            emit changed();
        },
        keyringExecutor());
}

// Reads again what can change outside the settings store: the key, the account and the contacts
// folder. The readings report later; changed() at the end already shows the folder as being
// checked.
void NamesSettingsModel::refresh() {
    readKeyPresence();
    host_.m365().refresh();
    checkContactsFolder();
    emit changed();
}

// Setting the state it already has announces nothing.
void NamesSettingsModel::setConnection(ConnectionState state) {
    if (connection_ == state) return;
    connection_ = std::move(state);
    emit changed();
}

// Everything that follows from a changed setting passes through here, whether this model or
// another part of the program wrote it.
void NamesSettingsModel::settingChanged(const QString& key) {
    const std::string name = key.toStdString();
    if (name == Settings::kLLMURLKey || name == Settings::kLLMModelKey) {
        // A test result belongs to the address and model it was made with, so an edit of either
        // clears it.
        setConnection(ConnectionState::idle());
        const bool hasConfiguration = llmConfiguration().has_value();
        // A place without an endpoint is switched off; the owner switches it on again.
        if (hadConfiguration_ && !hasConfiguration) settings_.set(Settings::sourceKey(ContactSourceID::llm), false);
        // Remembered so that the source is switched off once, at the step from complete to
        // incomplete. Clearing the address goes from true to false and writes off; later edits
        // start from false and write nothing until the endpoint has been complete again.
        hadConfiguration_ = hasConfiguration;
    } else if (name == Settings::kMinimumConfidenceKey) {
        host_.names().setMinimumConfidence(minimumConfidence());
    } else if (name == Settings::kContactsFolderKey) {
        // Also the way a folder picked in chooseContactsFolder() gets its first check.
        checkContactsFolder();
    } else if (name.rfind("enrichment.", 0) != 0) {
        // rfind() from position 0 can match only at the start, so keys outside "enrichment." that
        // no branch above handles end here without a changed().
        return;
    }
    emit changed();
}

}  // namespace cobaltmere::app
