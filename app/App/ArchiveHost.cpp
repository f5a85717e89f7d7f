#include "App/ArchiveHost.h"

#include "App/ArchiveWriteGate.h"
#include "App/KeptDecisionJournal.h"
#include "Storage/StorageOperationsModel.h"

#include "App/LaunchMode.h"
#include "BackupKit/BackupSources.h"
#include "Import/BackupWatcher.h"
#include "Import/ImportCoordinator.h"
#include "Import/LiveCaptureModel.h"
#include "Importer/ImportEngine.h"
#include "Keychain/LibsecretSecretStore.h"
#include "Support/CobaltmereStorage.h"
#include "Support/DateText.h"
#include "Support/ErrorText.h"
#include "Support/SettingsStore.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveError.h"
#include "Archive/Compaction.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "SQLiteKit/SQLiteError.h"
#include "Agents/AgentAccessModel.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Logging/Log.h"
#include "Enrichment/Graph/DelegatedTokenProvider.h"
#include "Names/ModelKeyStore.h"
#include "Names/NamesModel.h"
#include "Support/WorkerPools.h"
#include "Enrichment/SuggestionReview.h"
#include "MessageSource/JSONInteger.h"
#include "MessageSource/UnicodeText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cobaltmere::app {

namespace {

// How soon decisions kept while another program held the archive are tried again.
constexpr std::chrono::seconds kBusyRetryInterval{5};

bool isBusyFault(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sqlitekit::SQLiteError& failure) {
        return failure.code() == SQLITE_BUSY || failure.code() == SQLITE_LOCKED;
    } catch (...) {
        return false;
    }
}

const logging::Logger& archiveLog() {
    static const logging::Logger log("archive");
    return log;
}

// Opening may migrate or verify a large archive: long work.
void runOnWorker(std::function<void()> work) { longWorkPool().start(std::move(work)); }

}  // namespace

// What the settings remember of the archive at the root, read by workers that must not start a
// new archive in place of one that is away.
struct ArchiveHost::Expectation {
    std::optional<ArchiveLocation::Expected> get() const {
        const std::lock_guard lock(mutex);
        return value;
    }
    void set(std::optional<ArchiveLocation::Expected> expected) {
        const std::lock_guard lock(mutex);
        value = std::move(expected);
    }

private:
    mutable std::mutex mutex;
    std::optional<ArchiveLocation::Expected> value;
};

// What one reading of the summary got before it ended: the values read, in order, up to the
// first failure, and that failure.
struct ArchiveHost::SummaryReading {
    std::optional<archive::ArchiveStats> stats;
    std::optional<archive::SectionCounts> counts;
    // Present once the import runs have been read: the newest run, or none for an empty list.
    std::optional<std::optional<archive::ImportRunSummary>> lastRun;
    std::exception_ptr error;
};

// Workers post their results here; once the host is gone, results are dropped (and readers they
// carry are closed by their own destructors on the worker).
struct ArchiveHost::Mailbox {
    std::mutex mutex;
    ArchiveHost* host = nullptr;

    template <typename Function>
    void post(Function&& function) {
        std::lock_guard lock(mutex);
        if (host) QMetaObject::invokeMethod(host, std::forward<Function>(function), Qt::QueuedConnection);
    }
};

ArchiveHost::Environment ArchiveHost::Environment::standard() {
    Environment environment;
    environment.openReader = [](const std::filesystem::path& root) {
        return std::make_shared<archive::ArchiveReader>(root);
    };
    environment.migrate = [](const std::filesystem::path& root) {
        // The write connection is closed when the archive object goes.
        archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    };
    environment.refusal = [](const std::filesystem::path& folder) { return ArchiveLocation::refusal(folder); };
    environment.archiveID = [](const std::filesystem::path& root) { return ArchiveLocation::archiveIDAt(root); };
    environment.away = [](const std::filesystem::path& root, const ArchiveLocation::Expected& expected) {
        return ArchiveLocation::isAway(root, expected);
    };
    environment.absence = [](const std::filesystem::path& root, const ArchiveLocation::Expected& expected) {
        return ArchiveLocation::absence(root, expected);
    };
    environment.readStats = [](archive::ArchiveReader& reader) { return reader.stats(); };
    environment.readSectionCounts = [](archive::ArchiveReader& reader) { return reader.sectionCounts(); };
    environment.readImportRuns = [](archive::ArchiveReader& reader) { return reader.importRuns(); };
    environment.refreshNames = [](archive::ArchiveReader& reader) { reader.refreshNames(); };
    environment.gate = &ArchiveWriteGate::shared();
    // A test run keeps nothing for a next launch: its hosts come and go by the hundred.
    if (!CobaltmereEnvironment::isTesting()) {
        std::filesystem::path file = CobaltmereStorage::suiteFile(CobaltmereStorage::current().suiteName);
        file.replace_extension(".unwritten-decisions.json");
        environment.unwrittenDecisionsFile = std::move(file);
    }
    return environment;
}

ArchiveHost::Services ArchiveHost::Services::standard() {
    Services services;
    const bool testing = CobaltmereEnvironment::isTesting();
    if (testing) {
        services.defaults = CobaltmereStorage::resolvedDefaults(
            CobaltmereStorage::Redirect{std::string("cobaltmere-test-host"), std::nullopt}, {});
    } else {
        // The process's own store, which lives as long as the process.
        services.defaults = std::shared_ptr<SettingsStore>(&CobaltmereStorage::defaults(), [](SettingsStore*) {});
    }
    std::shared_ptr<keychain::SecretStore> secrets;
    if (testing) {
        secrets = std::make_shared<keychain::MemorySecretStore>();
    } else {
        secrets = std::make_shared<keychain::LibsecretSecretStore>();
    }
    const std::filesystem::path finderRoot = backupkit::FinderBackupSource::defaultRoot();
    services.imports = std::make_unique<ImportCoordinator>(std::make_shared<BackupPasswordKeychain>(secrets),
                                                           *services.defaults, finderRoot);
    services.watcher = std::make_unique<BackupWatcher>(*services.defaults, finderRoot);
    services.agents = AgentAccessModel::live(services.defaults);
    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
    // Configuring decides again with what it is given.
    services.live = std::make_unique<LiveCaptureModel>(
        messagesource::MacMessagesFolder::standard(), *services.defaults, nullptr,
        LiveCaptureSettings::allowed(CobaltmereStorage::current().isProbeLaunch(), arguments));
    const M365Account::Registration registration = M365Account::Registration::current();
    // A pass reads Graph where the account signs in (a probe launch's loopback fake).
    NamesModel::Environment names = NamesModel::Environment::standard();
    names.job.endpoints = registration.endpoints;
    services.names = std::make_unique<NamesModel>(EnrichmentSettings::minimumConfidence(*services.defaults),
                                                  std::move(names));
    M365Account::Parts parts;
    parts.keyring = secrets;
    parts.endpoints = registration.endpoints;
    services.m365 = std::make_unique<M365Account>(registration.clientID, registration.tenantID,
                                                  registration.keychainAccessGroup, std::move(parts));
    if (testing) {
        services.modelKeys = std::make_shared<MemoryModelKeyStore>();
    } else {
        services.modelKeys = std::make_shared<KeychainModelKeyStore>(secrets);
    }
    return services;
}

ArchiveHost::ArchiveHost(QObject* parent) : ArchiveHost(Environment::standard(), Services::standard(), parent) {}

ArchiveHost::ArchiveHost(Environment environment, Services services, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      services_(std::move(services)),
      mailbox_(std::make_shared<Mailbox>()),
      expectation_(std::make_shared<Expectation>()),
      journal_(std::make_shared<KeptDecisionJournal>()) {
    mailbox_->host = this;
    journal_->file = environment_.unwrittenDecisionsFile;
    if (!services_.defaults) services_.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    if (!services_.imports) {
        services_.imports = std::make_unique<ImportCoordinator>(
            std::make_shared<BackupPasswordKeychain>(std::make_shared<keychain::MemorySecretStore>()),
            *services_.defaults, backupkit::FinderBackupSource::defaultRoot());
    }
    if (!services_.names) {
        services_.names = std::make_unique<NamesModel>(EnrichmentSettings::minimumConfidence(*services_.defaults),
                                                       NamesModel::Environment::standard());
    }
    if (!services_.m365) services_.m365 = std::make_unique<M365Account>(std::string(), std::string(), std::nullopt);
    if (!services_.modelKeys) services_.modelKeys = std::make_shared<MemoryModelKeyStore>();
    wireModels();
}

void ArchiveHost::wireModels() {
    const QPointer<ArchiveHost> host(this);
    ImportCoordinator& imports = *services_.imports;
    imports.archiveRoot = [host]() -> std::optional<std::filesystem::path> {
        return host ? host->root_ : std::nullopt;
    };
    // An import would only meet what made the host fail.
    imports.writeRefusal = [host]() -> std::optional<std::string> {
        if (host && host->state_.kind() == State::Kind::failed) return host->state_.message();
        return std::nullopt;
    };
    imports.archiveDidChange = [host](std::function<void()> done) {
        if (!host) return done();
        host->open([host, done = std::move(done)] {
            if (host) host->services_.live->signal();
            done();
        });
    };
    // A disk that is gone is refused before the archive is opened for the run: a read-write
    // opening would start a new archive in its place.
    // So is a chosen folder that another has taken the place of (the empty mount point of a disk
    // that is away): an import never makes a new archive there.
    imports.openArchive = [refusal = environment_.refusal, away = environment_.away,
                           expectation = expectation_](const std::filesystem::path& root) {
        const auto refused = refusal ? refusal(root) : std::nullopt;
        if (refused && refused->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) {
            throw std::runtime_error(diskNotConnectedNoticeText(root));
        }
        const auto expected = expectation->get();
        if (away && expected && expected->folder.path == root && away(root, *expected)) {
            throw std::runtime_error(diskNotConnectedNoticeText(root));
        }
        return archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    };
    imports.importDidSucceed = [host, defaults = services_.defaults](std::function<void()> done) {
        if (host) host->findNamesAfterImport(defaults);
        done();
    };
    imports.prepareForImport = [host](std::function<void()> done) {
        if (!host) return done();
        host->services_.live->whenIdle(std::move(done));
    };

    LiveCaptureService::Hooks hooks;
    hooks.archiveRoot = [host](bool automatic) -> std::optional<std::filesystem::path> {
        if (!host || !host->root_) return std::nullopt;
        // Passes that start themselves never create an archive behind the first-run window.
        if (automatic && host->state_.kind() != State::Kind::open) return std::nullopt;
        return host->root_;
    };
    hooks.archiveAway = [away = environment_.away, expectation = expectation_](const std::filesystem::path& root) {
        const auto expected = expectation->get();
        return away && expected && expected->folder.path == root && away(root, *expected);
    };
    hooks.importsBusy = [coordinator = services_.imports.get()] { return coordinator->isRunning(); };
    hooks.didCapture = [host](std::function<void()> done) {
        if (!host) return done();
        host->liveCaptured(std::move(done));
    };
    hooks.statusReader = [host](std::function<void(std::optional<archive::LiveCaptureStatus>)> deliver) {
        if (!host || !host->reader_) return deliver(std::nullopt);
        const archive::ArchiveDate since = startOfToday(
            std::chrono::time_point_cast<std::chrono::duration<double>>(std::chrono::system_clock::now()));
        runOnWorker([mailbox = host->mailbox_, reader = host->reader_, since, deliver = std::move(deliver)] {
            std::optional<archive::LiveCaptureStatus> status;
            try {
                status = reader->liveCaptureStatus(since);
            } catch (...) {
            }
            mailbox->post([deliver, status] { deliver(status); });
        });
    };
    services_.live->install(std::move(hooks));
}

archive::ArchiveDate ArchiveHost::startOfToday(archive::ArchiveDate now) { return DateText::startOfDay(now); }

ArchiveHost::~ArchiveHost() {
    // Its callbacks reach this host: it goes first.
    storage_.reset();
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->host = nullptr;
    }
    closeLater(std::move(reader_));
    // What it kept is for the next launch to take over.
    journal_->release();
}

void ArchiveHost::setStorage(std::unique_ptr<StorageOperationsModel> storage) {
    storage_ = std::move(storage);
    if (storage_ && root_) storage_->archiveChosen(*root_);
}

bool ArchiveHost::needsOnboarding() const {
    switch (state_.kind()) {
    case State::Kind::needsSetup:
        return true;
    case State::Kind::open:
        return stats_ && stats_->messages == 0 && !stats_->lastCompletedImport;
    default:
        return false;
    }
}

void ArchiveHost::configure(std::filesystem::path root, bool isProbe, const std::vector<std::string>& arguments) {
    const auto expected = ArchiveLocation::expectedAt(*services_.defaults, root);
    expectation_->set(expected);
    if (root_ != root) {
        root_ = std::move(root);
        ++rootChanges_;
        place_.reset();
        archiveID_.reset();
        if (expected && !expected->archiveID.empty()) archiveID_ = expected->archiveID;
        keptFault_.clear();
        absence_.reset();
        // A silent disk was the last archive's: decisions made for this one do not wait on it.
        waitingForDisk_ = false;
        // Decisions made for the last archive and not yet written wait, kept, for that archive.
        std::deque<Decision> stay;
        bool held = false;
        for (Decision& decision : decisions_) {
            // Made at another place, or known to be another archive's. (One made before the
            // launch knew its archive's id still knows its place.)
            // One whose place cannot be told here yet (the root not opened, not bookmarked)
            // goes on: its write looks at the folder itself.
            const bool untold = placeHere(decision.archivePlace, decision.archiveRoot) == ArchiveLocation::PlaceMatch::unknown;
            const bool foreign = !untold && !belongsHere(decision.archiveID, decision.archivePlace, decision.archiveRoot);
            if (!foreign || decision.record.empty()) {
                stay.push_back(std::move(decision));
                continue;
            }
            journal_->holdBack(decision.id, decision.record);
            tellKept(decision, keptForOtherArchiveText());
            held = true;
        }
        decisions_ = std::move(stay);
        if (held) keepNow();
        emit rootChanged();
    }
    // Only now is it known which archive this launch opens: a copy left behind is looked at.
    if (storage_) storage_->archiveChosen(*root_);
    if (isProbe_ != isProbe) {
        isProbe_ = isProbe;
        emit isProbeChanged();
    }
    // Test runs count as probes here: they never capture the owner's Messages.
    const bool probeLike = isProbe || CobaltmereEnvironment::isTesting();
    liveAllowed_ = services_.live->allowed(probeLike, arguments);
    services_.live->setAllowedThisLaunch(liveAllowed_);
    if (!liveAllowed_ && probeLike) {
        services_.live->stop();
        archiveLog().notice("live capture off for this launch: a probe without {} YES",
                            {logging::publicArgument("-cobaltmere.liveCapture")});
    }
    watchAfterOpening_ = true;
    open();
    if (!keptDecisionsRead_) {
        keptDecisionsRead_ = true;
        readKeptDecisions();
    }
}

void ArchiveHost::open(std::function<void()> then) {
    if (!root_) {
        if (then) then();
        return;
    }
    if (then) openingWaiters_.push_back(std::move(then));
    open();
}

void ArchiveHost::liveCaptured(std::function<void()> done) {
    if (!done) done = [] {};
    if (state_.kind() != State::Kind::open || !reader_) {
        open(std::move(done));
        return;
    }
    // The same reader stays: its connections see what the pass wrote; only its names go.
    runOnWorker([mailbox = mailbox_, reader = reader_, done = std::move(done)] {
        try {
            reader->refreshNames();
        } catch (const archive::ArchiveReaderClosed&) {
        }
        mailbox->post([mailbox, done] {
            mailbox->host->raiseGeneration();
            mailbox->host->refreshSummary();
            done();
        });
    });
}

void ArchiveHost::open() {
    if (!root_) return;
    const std::filesystem::path root = *root_;
    // Every request supersedes the ones before it, including this refusal.
    const std::uint64_t request = ++latestRequest_;
    setState(State::opening());
    runOnWorker([mailbox = mailbox_, environment = environment_, root, request, expected = expectation_->get()] {
        ReaderPointer reader;
        std::exception_ptr error;
        std::optional<std::string> archiveID;
        std::optional<FolderBookmark> folder;
        // The disk is looked at here, within a limit: on one that hangs, even a look at the
        // folder sleeps in the kernel for as long as the disk does. A chosen folder that is gone,
        // or that another has taken the place of without the archive in it, is a disk not
        // connected: never a place for a new archive.
        using Kind = ArchiveLocation::Refusal::Kind;
        using Absence = ArchiveLocation::Absence;
        // Which absence it is, looked at within the same limit; read once the look has answered.
        const auto absence = std::make_shared<std::atomic<Absence>>(Absence::diskNotConnected);
        const auto look = [refusal = environment.refusal, away = environment.away, what = environment.absence,
                           expected, absence](const std::filesystem::path& folder) -> std::optional<ArchiveLocation::Refusal> {
            // A removable disk's root without its disk says so itself.
            auto refused = refusal ? refusal(folder) : std::nullopt;
            if (refused && refused->kind() == Kind::volumeNotMounted) return refused;
            if (away && expected && away(folder, *expected)) {
                if (what) absence->store(what(folder, *expected));
                return ArchiveLocation::Refusal::volumeNotMounted();
            }
            return refused;
        };
        const auto refusal = ArchiveLocation::refusalWithin(root, environment.probeLimit, look);
        if (refusal && refusal->kind() == Kind::volumeNotMounted) {
            switch (absence->load()) {
            case Absence::diskNotConnected: error = std::make_exception_ptr(RenameError::diskNotConnected(root)); break;
            case Absence::folderMissing: error = std::make_exception_ptr(RenameError::folderMissing(root)); break;
            case Absence::identityMissing: error = std::make_exception_ptr(RenameError::identityMissing(root)); break;
            }
        } else if (refusal && refusal->kind() == Kind::notAnswering) {
            error = std::make_exception_ptr(RenameError::diskNotAnswering(root));
        } else {
            try {
                reader = openReader(root, environment);
                if (environment.archiveID) archiveID = environment.archiveID(root);
                // Where the archive opened is, beyond its path; the folder answered just now.
                folder = FolderBookmark::of(root);
            } catch (...) {
                error = std::current_exception();
            }
        }
        mailbox->post([mailbox, request, reader, error, archiveID, folder = std::move(folder)]() mutable {
            // Runs on the GUI thread while the host is alive (the mailbox says so).
            mailbox->host->opened(request, std::move(reader), std::move(error), std::move(archiveID), std::move(folder));
        });
    });
}

void ArchiveHost::opened(std::uint64_t request, ReaderPointer reader, std::exception_ptr error,
                         std::optional<std::string> archiveID, std::optional<FolderBookmark> folder) {
    if (request != latestRequest_) {
        // A newer request is under way or done: this opening changes nothing.
        closeLater(std::move(reader));
        return;
    }
    ReaderPointer previous = reader_;
    failure_.clear();
    absence_.reset();
    if (error) {
        services_.agents->archiveClosed();
        setReader(nullptr);
        clearFigures();
        closeLater(std::move(previous));
        try {
            std::rethrow_exception(error);
        } catch (const RenameError& refused) {
            // An archive away, or a disk that does not answer: nothing was opened.
            switch (refused.kind()) {
            case RenameError::Kind::diskNotConnected: absence_ = ArchiveLocation::Absence::diskNotConnected; break;
            case RenameError::Kind::folderMissing: absence_ = ArchiveLocation::Absence::folderMissing; break;
            case RenameError::Kind::identityMissing: absence_ = ArchiveLocation::Absence::identityMissing; break;
            default: break;
            }
            setState(State::failed(absence_ && root_ ? archiveMissingText(*root_) : std::string(refused.what())));
            openingEnded();
            return;
        } catch (const archive::ArchiveError& archiveError) {
            if (archiveError.kind() == archive::ArchiveError::Kind::notAnArchive) {
                setState(State::needsSetup());
                openingEnded();
                return;
            }
        } catch (...) {
        }
        archiveLog().error("archive did not open: {}", {logging::publicArgument(errorText(error))});
        failure_ = diagnosis(error);
        setState(failedState());
        openingEnded();
        return;
    }
    if (folder) place_ = folder->place;
    if (archiveID || place_) {
        if (archiveID) archiveID_ = archiveID;
        // Known by its id and place from now on: a folder that later takes its place is not it.
        // A bookmark of an earlier version learns its place from the folder it bookmarked.
        if (root_) {
            const auto expected = expectation_->get();
            const bool bookmarked = folder && expected && !expected->folder.place &&
                                    (expected->folder.inode == 0 || (expected->folder.device == folder->device &&
                                                                     expected->folder.inode == folder->inode));
            ArchiveLocation::rememberArchiveID(*services_.defaults, *root_, archiveID.value_or(std::string()),
                                               bookmarked ? folder->place : std::nullopt);
            expectation_->set(ArchiveLocation::expectedAt(*services_.defaults, *root_));
        }
    }
    // Kept decisions that waited for this archive are written now, before any made since.
    writeHeldBackDecisions();
    // The new reader is published first; the old one closes once its running operation ends.
    setReader(reader);
    closeLater(std::move(previous));
    services_.agents->archiveOpened(reader);
    ++generation_;
    emit generationChanged();
    readSummary(request, reader, [this, request] {
        // The archive is open also when its summary could not be read.
        if (latestRequest_ != request) return;
        setState(openState());
        openingEnded();
        // An index an earlier version wrote is rebuilt once, as Settings › Storage would.
        if (storage_) storage_->rebuildIndexIfOld();
    });
}

void ArchiveHost::refreshSummary() {
    if (!reader_) return;
    readSummary(latestRequest_, reader_, {});
}

void ArchiveHost::readSummary(std::uint64_t request, ReaderPointer reader, std::function<void()> then) {
    runOnWorker([mailbox = mailbox_, environment = environment_, reader = std::move(reader), request,
                 then = std::move(then)]() mutable {
        SummaryReading reading;
        try {
            reading.stats = environment.readStats(*reader);
            reading.counts = environment.readSectionCounts(*reader);
            auto runs = environment.readImportRuns(*reader);
            reading.lastRun.emplace();
            if (!runs.empty()) *reading.lastRun = std::move(runs.front());
        } catch (...) {
            reading.error = std::current_exception();
        }
        mailbox->post([mailbox, request, reader = std::move(reader), reading = std::move(reading),
                       then = std::move(then)]() mutable {
            mailbox->host->summaryRead(request, reader, std::move(reading));
            if (then) then();
        });
    });
}

void ArchiveHost::summaryRead(std::uint64_t request, const ReaderPointer& reader, SummaryReading reading) {
    // A newer opening is under way or done: its own reading counts, not this one. And a reading
    // of a reader no longer shown (a reopening failed meanwhile) would show an archive that is
    // not open.
    if (request != latestRequest_ || reader != reader_) return;
    // What was read before a failure is kept; the rest stays as the previous reading left it.
    bool changed = false;
    if (reading.stats) changed |= setStats(std::move(reading.stats));
    if (reading.counts) changed |= setCounts(std::move(reading.counts));
    if (reading.lastRun) changed |= setLastRun(std::move(*reading.lastRun));
    if (changed) emit summaryChanged();
    if (reading.error) {
        archiveLog().error("archive summary unreadable: {}", {logging::publicArgument(errorText(reading.error))});
        return;
    }
    if (services_.watcher->isRunning()) services_.watcher->check();
    services_.live->refreshStatus();
}

void ArchiveHost::rename(std::string address, std::optional<std::string> displayName, Completion done) {
    nlohmann::json record{{"kind", "rename"}, {"address", address}, {"name", nullptr}, {"madeAt", madeNow()}};
    if (displayName) record["name"] = *displayName;
    std::optional<Decision> decision = decisionFrom(record);
    if (!decision) {
        // A name of which nothing shows is no name: nothing is written, and the caller hears so
        // in its turn, as it would of any write.
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done)] {
                if (done) done(std::make_exception_ptr(std::invalid_argument("the name has nothing in it that shows")));
            },
            Qt::QueuedConnection);
        return;
    }
    writeDecision(std::move(decision->write), std::move(decision->then), std::move(done), std::move(decision->record));
}

void ArchiveHost::setHiddenFromAssistants(std::vector<std::int64_t> chatIDs, bool hidden, Completion done) {
    const nlohmann::json record{
        {"kind", "hideFromAssistants"}, {"chatIDs", chatIDs}, {"hidden", hidden}, {"madeAt", madeNow()}};
    Decision decision = *decisionFrom(record);
    writeDecision(std::move(decision.write), std::move(decision.then), std::move(done), std::move(decision.record));
}

namespace {

const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> idIn(const nlohmann::json& value) {
    return messagesource::integerIn<std::int64_t>(value, std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
}

archive::ArchiveDate decidedNow() {
    return std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now());
}

}  // namespace

double ArchiveHost::madeNow() { return decidedNow().time_since_epoch().count(); }

std::optional<ArchiveHost::Decision> ArchiveHost::decisionFrom(const nlohmann::json& record) {
    // What is read back was written by an earlier process, but may have been damaged since: each
    // member is looked at before it is used.
    if (!record.is_object()) return std::nullopt;
    const std::string* kind = stringMember(record, "kind");
    if (!kind) return std::nullopt;
    Decision decision;
    // Written with the time the owner made it; one kept without its time is made now.
    const auto made = record.find("madeAt");
    const double madeSeconds = made != record.end() && made->is_number() && std::isfinite(made->get<double>())
                                   ? made->get<double>()
                                   : madeNow();
    const archive::ArchiveDate madeAt{archive::ArchiveDate::duration(madeSeconds)};
    // Kept as made again from what was read, never as read: a member this version does not know
    // (nested any depth) is not carried on. A name that is not valid UTF-8 is kept with its bad
    // bytes replaced rather than not at all.
    // The archive it was made for goes with it, kept and read back.
    if (const std::string* archiveID = stringMember(record, "archiveID")) decision.archiveID = *archiveID;
    if (const std::string* archiveRoot = stringMember(record, "archiveRoot")) decision.archiveRoot = *archiveRoot;
    if (const auto place = record.find(ArchiveLocation::kPlaceKey); place != record.end()) {
        decision.archivePlace = ArchivePlace::fromJSON(*place);
    }
    const auto keep = [&decision, madeSeconds](nlohmann::json made) {
        made["madeAt"] = madeSeconds;
        if (!decision.archiveID.empty()) made["archiveID"] = decision.archiveID;
        if (!decision.archiveRoot.empty()) made["archiveRoot"] = decision.archiveRoot;
        if (decision.archivePlace) made[ArchiveLocation::kPlaceKey] = decision.archivePlace->toJSON();
        decision.record = made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const auto namesWritten = [this](Completion finished) {
        namesChanged([finished = std::move(finished)] { finished(nullptr); });
    };
    if (*kind == "rename") {
        const std::string* address = stringMember(record, "address");
        const auto name = record.find("name");
        if (!address || name == record.end() || !(name->is_null() || name->is_string())) return std::nullopt;
        // The owner's name is cleaned as a name from outside is; one of which nothing shows is
        // none, and no decision (removing the name is written as null).
        std::optional<std::string> displayName;
        if (name->is_string()) {
            displayName = messagesource::cleanedName(name->get_ref<const std::string&>());
            if (displayName->empty()) return std::nullopt;
        }
        keep({{"kind", *kind}, {"address", *address}, {"name", displayName ? nlohmann::json(*displayName) : nlohmann::json()}});
        decision.write = [address = *address, displayName, madeAt](archive::Archive& archive) {
            archive::setContactOverride(archive, address, displayName, madeAt);
        };
        decision.then = namesWritten;
        return decision;
    }
    if (*kind == "hideFromAssistants") {
        const auto ids = record.find("chatIDs");
        const auto hidden = record.find("hidden");
        if (ids == record.end() || !ids->is_array() || hidden == record.end() || !hidden->is_boolean()) {
            return std::nullopt;
        }
        std::vector<std::int64_t> chatIDs;
        for (const auto& id : *ids) {
            const std::optional<std::int64_t> chatID = idIn(id);
            if (!chatID) return std::nullopt;
            chatIDs.push_back(*chatID);
        }
        keep({{"kind", *kind}, {"chatIDs", chatIDs}, {"hidden", *hidden}});
        decision.write = [chatIDs = std::move(chatIDs), hidden = hidden->get<bool>(), madeAt](archive::Archive& archive) {
            archive::setHiddenFromAssistants(archive, chatIDs, hidden, madeAt);
        };
        decision.then = [this](Completion finished) {
            services_.agents->refreshHidden();
            finished(nullptr);
        };
        return decision;
    }
    if (*kind == "acceptSuggestion") {
        const auto id = record.find("id");
        const std::optional<std::int64_t> suggestionID = id == record.end() ? std::nullopt : idIn(*id);
        if (!suggestionID) return std::nullopt;
        keep({{"kind", *kind}, {"id", *suggestionID}});
        decision.write = [id = *suggestionID, madeAt](archive::Archive& archive) {
            archive::acceptContactSuggestion(archive, id, madeAt);
        };
        decision.then = namesWritten;
        return decision;
    }
    const auto group = record.find("group");
    if (*kind == "acceptEditedName") {
        std::optional<NamesModel::Group> accepted =
            group == record.end() ? std::nullopt : NamesModel::groupFromRecord(*group);
        const std::string* name = stringMember(record, "name");
        if (!accepted || !name) return std::nullopt;
        keep({{"kind", *kind}, {"group", NamesModel::groupRecord(*accepted)}, {"name", *name}});
        decision.write = [group = std::move(*accepted), name = *name, madeAt](archive::Archive& archive) {
            enrichment::SuggestionReview::accept(group, name, archive, madeAt);
        };
        decision.then = namesWritten;
        return decision;
    }
    if (*kind == "rejectSuggestion") {
        std::optional<NamesModel::Group> rejected =
            group == record.end() ? std::nullopt : NamesModel::groupFromRecord(*group);
        if (!rejected) return std::nullopt;
        keep({{"kind", *kind}, {"group", NamesModel::groupRecord(*rejected)}});
        decision.write = [group = std::move(*rejected), madeAt](archive::Archive& archive) {
            enrichment::SuggestionReview::reject(group, archive, madeAt);
        };
        decision.then = namesWritten;
        return decision;
    }
    if (*kind == "acceptAllExact") {
        const auto kept = record.find("groups");
        if (kept == record.end() || !kept->is_array()) return std::nullopt;
        std::vector<NamesModel::Group> groups;
        nlohmann::json made{{"kind", *kind}, {"groups", nlohmann::json::array()}};
        for (const auto& each : *kept) {
            std::optional<NamesModel::Group> group = NamesModel::groupFromRecord(each);
            if (!group) return std::nullopt;
            made["groups"].push_back(NamesModel::groupRecord(*group));
            groups.push_back(std::move(*group));
        }
        keep(made);
        decision.write = [groups = std::move(groups), madeAt](archive::Archive& archive) {
            enrichment::SuggestionReview::acceptAllExact(groups, archive, madeAt);
        };
        decision.then = namesWritten;
        return decision;
    }
    if (*kind == "forgetRejectedNames") {
        keep({{"kind", *kind}});
        decision.write = [madeAt](archive::Archive& archive) { archive::forgetRejectedNames(archive, madeAt); };
        decision.then = namesWritten;
        return decision;
    }
    return std::nullopt;
}

void ArchiveHost::readKeptDecisions() {
    if (journal_->file.empty()) return;
    readingKeptDecisions_ = true;
    runOnWorker([mailbox = mailbox_, journal = journal_] {
        KeptDecisionJournal::LastLaunch last = journal->readLastLaunch();
        mailbox->post([mailbox, all = std::move(last.records), damaged = last.damaged]() mutable {
            const std::vector<nlohmann::json>& records = *all;
            ArchiveHost& host = *mailbox->host;
            host.readingKeptDecisions_ = false;
            // They were made before anything asked for since: they go first, in their order.
            std::vector<Decision> earlier;
            std::vector<std::pair<std::uint64_t, std::string>> kept;
            for (const nlohmann::json& record : records) {
                // One kept without the archive it was made for was made for the archive the
                // launches before this one used: the one chosen at this root.
                // (Never copied: a damaged record may be nested beyond any stack.)
                std::optional<Decision> decision = host.decisionFrom(record);
                if (decision && !record.contains("archiveID") && !record.contains("archiveRoot") && host.root_) {
                    nlohmann::json placed = nlohmann::json::parse(decision->record, nullptr, false);
                    decision->archiveRoot = host.root_->string();
                    decision->archiveID = host.targetArchiveID();
                    decision->archivePlace = host.targetPlace();
                    if (placed.is_object()) {
                        placed["archiveRoot"] = decision->archiveRoot;
                        if (!decision->archiveID.empty()) placed["archiveID"] = decision->archiveID;
                        if (decision->archivePlace) placed[ArchiveLocation::kPlaceKey] = decision->archivePlace->toJSON();
                        decision->record = placed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    }
                }
                // One kept by a version that knew no places, made at the root chosen now, was made
                // for the archive the settings' bookmark knows the place of.
                if (decision && !decision->archivePlace && !decision->archiveRoot.empty() && host.root_ &&
                    placeAtPathAlone(decision->archiveRoot, *host.root_) == ArchiveLocation::PlaceMatch::same) {
                    const auto expected = host.expectation_->get();
                    if (expected && expected->folder.place) {
                        decision->archivePlace = expected->folder.place;
                        nlohmann::json placed = nlohmann::json::parse(decision->record, nullptr, false);
                        if (placed.is_object()) {
                            placed[ArchiveLocation::kPlaceKey] = decision->archivePlace->toJSON();
                            decision->record = placed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                        }
                    }
                }
                if (!decision) {
                    archiveLog().error("a decision kept by the last launch is damaged or of a kind this version does "
                                       "not know");
                    damaged = true;
                    continue;
                }
                decision->id = ++host.decisionsMade_;
                decision->done = keptDecisionDone();
                kept.emplace_back(decision->id, decision->record);
                earlier.push_back(std::move(*decision));
            }
            if (!records.empty()) {
                archiveLog().notice("{} decisions kept by the last launch are read; each is written once its "
                                    "archive takes it",
                                    {logging::publicArgument(std::to_string(earlier.size()))});
            }
            // The file stays until they are written; a damaged one is set aside first, for
            // whoever wants to look at what it held, and the decisions it still gave are kept
            // anew.
            if (!earlier.empty() || !records.empty() || damaged) {
                for (Decision& decision : host.decisions_) {
                    if (!decision.record.empty()) kept.emplace_back(decision.id, decision.record);
                }
                std::vector<std::uint64_t> ids;
                for (const auto& decision : kept) ids.push_back(decision.first);
                host.journal_->willKeep(ids);
                runOnWorker([journal = host.journal_, kept = std::move(kept), damaged,
                             generation = ++host.journal_->keepsAsked]() mutable {
                    if (damaged) journal->setAside();
                    journal->keep(std::move(kept), generation, false, true);
                });
            }
            host.decisions_.insert(host.decisions_.begin(), std::make_move_iterator(earlier.begin()),
                                   std::make_move_iterator(earlier.end()));
            host.writeNextDecision();
        });
    });
}

bool ArchiveHost::keepingDecisions() const { return journal_->keeping.load() > 0; }

void ArchiveHost::keepUnwrittenDecisions(std::function<void(std::size_t, std::size_t)> then) {
    std::vector<std::pair<std::uint64_t, std::string>> unwritten;
    std::size_t notKept = 0;
    const auto add = [&](std::uint64_t id, const std::string& record) {
        if (record.empty()) {
            ++notKept;
        } else {
            unwritten.emplace_back(id, record);
        }
    };
    if (writing_) add(writing_->first, writing_->second);
    for (const Decision& decision : decisions_) add(decision.id, decision.record);
    if (journal_->file.empty()) {
        if (then) then(0, notKept + unwritten.size());
        return;
    }
    const std::size_t kept = unwritten.size();
    std::vector<std::uint64_t> ids;
    for (const auto& decision : unwritten) ids.push_back(decision.first);
    journal_->willKeep(ids);
    // While the last launch's decisions are still being read they are not in the queue: the
    // journal keeps them first. On a thread of its own: the pools' threads may all be asleep in
    // the kernel on a disk that hangs, and the journal lies on the settings' disk.
    ++journal_->keeping;
    std::thread([mailbox = mailbox_, journal = journal_, unwritten = std::move(unwritten), kept, notKept,
                 then = std::move(then), generation = ++journal_->keepsAsked,
                 lastLaunchPending = readingKeptDecisions_]() mutable {
        journal->keep(std::move(unwritten), generation, lastLaunchPending);
        --journal->keeping;
        mailbox->post([then = std::move(then), kept, notKept] {
            if (then) then(kept, notKept);
        });
    }).detach();
}

std::exception_ptr ArchiveHost::writeRefusal(
    const std::filesystem::path& root,
    const std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)>& refusal) {
    // A read-write opening makes a new archive in a missing or empty folder: a root on a disk
    // that is not connected, or one without an archive, is refused before anything is opened.
    const auto refused = refusal ? refusal(root) : std::nullopt;
    if (refused && refused->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) {
        return std::make_exception_ptr(RenameError::diskNotConnected(root));
    }
    std::error_code error;
    if (!std::filesystem::exists(root / "archive.sqlite", error)) return std::make_exception_ptr(RenameError::noArchive());
    return nullptr;
}

void ArchiveHost::writeDecision(std::function<void(archive::Archive&)> write, std::function<void(Completion)> then,
                                Completion done, std::string record) {
    // One at a time, in the order the owner made them: an acceptance and a rename of the same
    // person must land in that order, also when the first is on a worker waiting at the gate.
    const bool waits = writesWaitForMove();
    // Kept, it is written with the time it was made, and only into the archive it was made for.
    const std::string archiveID = targetArchiveID();
    const std::string archiveRoot = root_ ? root_->string() : std::string();
    const std::optional<ArchivePlace> archivePlace = targetPlace();
    if (!record.empty()) {
        nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        if (made.is_object()) {
            if (!made.contains("madeAt")) made["madeAt"] = madeNow();
            if (!archiveID.empty()) made["archiveID"] = archiveID;
            if (!archiveRoot.empty()) made["archiveRoot"] = archiveRoot;
            if (archivePlace) made[ArchiveLocation::kPlaceKey] = archivePlace->toJSON();
            record = made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    Decision decision{std::move(write), std::move(then), std::move(done), ++decisionsMade_, std::move(record),
                      archiveID, archiveRoot, archivePlace};
    decisions_.push_back(std::move(decision));
    if (waits) emit decisionWaitsForMove();
    writeNextDecision();
}

ArchiveWriteGate& ArchiveHost::gate() const {
    return environment_.gate != nullptr ? *environment_.gate : ArchiveWriteGate::shared();
}

bool ArchiveHost::writesWaitForMove() const { return root_ && gate().isHeld(*root_); }

void ArchiveHost::writeNextDecision() {
    if (writing_) return;
    // The decisions an earlier process kept go before any made since.
    if (readingKeptDecisions_) return;
    if (decisions_.empty()) {
        emit decisionsWritten();
        return;
    }
    // A move is copying the archive away: the decisions wait here, off the workers, and are made
    // in the archive's new place once the move has ended (heldWritesGo).
    if (writesWaitForMove()) return;
    // The disk did not answer the last look: the next is asked once that one has returned. Each
    // waiting decision is kept, and its caller told so at once.
    if (waitingForDisk_) {
        bool told = false;
        for (Decision& decision : decisions_) {
            if (decision.told) continue;
            tellKept(decision, keptForDiskText());
            told = true;
        }
        if (told) {
            keepNow();
            emit decisionWaitsForDisk();
            emit decisionKept(QString::fromStdString(keptForDiskText()));
        }
        return;
    }
    Decision decision = std::move(decisions_.front());
    decisions_.pop_front();
    if (!root_) {
        heldBackFor(decision.id, decision.record);
        decision.done(std::make_exception_ptr(RenameError::noArchive()));
        return writeNextDecision();
    }
    const std::filesystem::path root = *root_;
    writing_.emplace(decision.id, decision.record);
    // Set once a look that did not answer in time has returned at last.
    const auto answeredLate = std::make_shared<std::atomic<bool>>(false);
    const auto late = [mailbox = mailbox_, answeredLate] {
        answeredLate->store(true);
        mailbox->post([mailbox] { mailbox->host->diskAnswered(); });
    };
    runOnWorker([mailbox = mailbox_, root, rootChanges = rootChanges_, decision = std::move(decision), refusal = environment_.refusal,
                 away = environment_.away, what = environment_.absence, expected = expectation_->get(),
                 limit = environment_.probeLimit, late, answeredLate, door = &gate(), journal = journal_,
                 openForWriting = environment_.openForWriting]() mutable {
        // Whether the owner chose the archive at the root (a bookmark that knows its folder); the
        // expectation is the one of this root. Copied into questions that may outlive this
        // worker's turn on a silent disk.
        const auto chosenAt = [expected](const std::filesystem::path&) {
            return expected && expected->folder.inode != 0;
        };
        // Why the archive chosen at `folder` is away, or null when it is not.
        const auto awayAt = [chosenAt, expected, away, what](const std::filesystem::path& folder) -> std::exception_ptr {
            if (!away || !chosenAt(folder) || !away(folder, *expected)) return nullptr;
            switch (what ? what(folder, *expected) : ArchiveLocation::Absence::diskNotConnected) {
            case ArchiveLocation::Absence::folderMissing: return std::make_exception_ptr(RenameError::folderMissing(folder));
            case ArchiveLocation::Absence::identityMissing:
                return std::make_exception_ptr(RenameError::identityMissing(folder));
            case ArchiveLocation::Absence::diskNotConnected: break;
            }
            return std::make_exception_ptr(RenameError::diskNotConnected(folder));
        };
        // Looked at here, within a limit, never on the GUI thread: on a disk that hangs even a
        // look at the folder sleeps in the kernel for as long as the disk does. A folder in the
        // chosen one's place without its archive is away, never a place to write: opened for
        // writing, an archive without its identity file would be given one.
        const auto refusedAt = [&](const std::filesystem::path& folder) {
            const auto answer = ArchiveLocation::askWithin<std::exception_ptr>(
                folder, limit,
                [folder, refusal, awayAt] {
                    const std::exception_ptr refused = writeRefusal(folder, refusal);
                    if (outcomeOf(refused) == WriteOutcome::away) {
                        try {
                            std::rethrow_exception(refused);
                        } catch (const RenameError& gone) {
                            if (gone.kind() == RenameError::Kind::diskNotConnected) return refused;
                        } catch (...) {
                        }
                    }
                    if (std::exception_ptr gone = awayAt(folder)) return gone;
                    return refused;
                },
                late);
            return answer ? *answer : std::make_exception_ptr(RenameError::diskNotAnswering(folder));
        };
        // Only the archive it was made for takes it: its place (a copy of it elsewhere, or one
        // standing at its path on another disk, never does), asked of the folder itself.
        const auto placeRefusedAt = [&](const std::filesystem::path& folder) -> std::exception_ptr {
            if (!decision.archivePlace) {
                if (decision.archiveRoot.empty()) return nullptr;
                const bool there = placeAtPathAlone(decision.archiveRoot, folder) == ArchiveLocation::PlaceMatch::same;
                return there ? nullptr : std::make_exception_ptr(RenameError::otherArchive());
            }
            const auto match = ArchiveLocation::askWithin<ArchiveLocation::PlaceMatch>(
                folder, limit, [folder, place = *decision.archivePlace] { return ArchiveLocation::isPlaceOf(place, folder); },
                late);
            if (!match) return std::make_exception_ptr(RenameError::diskNotAnswering(folder));
            switch (*match) {
            case ArchiveLocation::PlaceMatch::same: return nullptr;
            case ArchiveLocation::PlaceMatch::other: return std::make_exception_ptr(RenameError::otherArchive());
            case ArchiveLocation::PlaceMatch::unknown: break;
            }
            return std::make_exception_ptr(RenameError::placeUnknown());
        };
        std::exception_ptr error;
        try {
            // Made for another place than the one chosen at the root: another archive's, whatever
            // the root's disk says now.
            if (decision.archivePlace && expected && expected->folder.place &&
                ArchiveLocation::isPlaceOf(*decision.archivePlace, *expected->folder.place) ==
                    ArchiveLocation::PlaceMatch::other) {
                throw RenameError::otherArchive();
            }
            if (std::exception_ptr refused = refusedAt(root)) std::rethrow_exception(refused);
            if (std::exception_ptr refused = placeRefusedAt(root)) std::rethrow_exception(refused);
            // A move that began after this write was sent holds it until the archive is in its
            // new place, and then the pass names that place: the decision goes with its archive.
            const ArchiveWriteGate::Pass pass = door->enter(root);
            if (pass.root() != root) {
                decision.archiveRoot = pass.root().string();
                // The move made the archive's new place: the decision's place is that one.
                if (decision.archivePlace) {
                    const auto moved = ArchiveLocation::askWithin<std::optional<ArchivePlace>>(
                        pass.root(), limit, [folder = pass.root()] { return ArchivePlace::of(folder); }, late);
                    if (!moved) throw RenameError::diskNotAnswering(pass.root());
                    decision.archivePlace = *moved;
                }
                nlohmann::json made = nlohmann::json::parse(decision.record, nullptr, false);
                if (made.is_object()) {
                    made["archiveRoot"] = decision.archiveRoot;
                    if (decision.archivePlace) {
                        made[ArchiveLocation::kPlaceKey] = decision.archivePlace->toJSON();
                    } else {
                        made.erase(ArchiveLocation::kPlaceKey);
                    }
                    decision.record = made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                }
                if (std::exception_ptr refused = refusedAt(pass.root())) std::rethrow_exception(refused);
            }
            // The archive's connection closes when it goes, also after a failed write.
            const auto archive = openForWriting ? openForWriting(pass.root())
                                                : archive::Archive::open(pass.root(), archive::Archive::Mode::readWrite,
                                                                         archive::Archive::currentAppVersion());
            // One made before any archive was known there goes where the archive is now.
            if (!decision.archiveID.empty() && archive->archiveID().text() != decision.archiveID) {
                throw RenameError::otherArchive();
            }
            decision.write(*archive);
        } catch (...) {
            error = std::current_exception();
        }
        // Written, or refused for good: a file that kept it for the next launch lets it go. Any
        // other ending keeps it for its own archive.
        WriteOutcome outcome = outcomeOf(error);
        // What is said when it waits for its archive.
        std::string awayText = keptForAwayText(ArchiveLocation::Absence::diskNotConnected);
        // The archive is no longer where it was opened (not merely another archive's decision).
        bool gone = outcome == WriteOutcome::away;
        if (outcome == WriteOutcome::away) {
            try {
                std::rethrow_exception(error);
            } catch (const RenameError& refused) {
                switch (refused.kind()) {
                case RenameError::Kind::noArchive:
                    // No archive at a root where none was ever chosen (a folder the first-run
                    // window made) is no archive to wait for. Where one was chosen, with or without
                    // its id known, it is the archive away.
                    if (decision.archiveID.empty() && !chosenAt(root)) outcome = WriteOutcome::failed;
                    break;
                case RenameError::Kind::folderMissing:
                    awayText = keptForAwayText(ArchiveLocation::Absence::folderMissing);
                    break;
                case RenameError::Kind::identityMissing:
                    awayText = keptForAwayText(ArchiveLocation::Absence::identityMissing);
                    break;
                case RenameError::Kind::otherArchive:
                    awayText = keptForOtherArchiveText();
                    gone = false;
                    break;
                case RenameError::Kind::placeUnknown:
                    awayText = placeUnknownText();
                    gone = false;
                    break;
                default: break;
                }
            } catch (...) {
            }
        }
        if (outcome == WriteOutcome::written || outcome == WriteOutcome::failed) journal->strike(decision.id);
        mailbox->post([mailbox, rootChanges, decision = std::move(decision), error, outcome, answeredLate,
                       awayText = std::move(awayText), gone]() mutable {
            ArchiveHost& host = *mailbox->host;
            host.writing_.reset();
            // The archive was changed meanwhile: what did not land waits for the archive it was
            // made for, and a silent disk of that archive holds nothing up here.
            const bool sameRoot = host.root_ && host.rootChanges_ == rootChanges;
            WriteOutcome seen = outcome;
            if (seen == WriteOutcome::notAnswering && !sameRoot) seen = WriteOutcome::away;
            switch (seen) {
            case WriteOutcome::notAnswering:
                // First in line again, kept with the others should the process end first.
                host.waitingForDisk_ = !answeredLate->load();
                host.tellKept(decision, keptForDiskText());
                host.decisions_.push_front(std::move(decision));
                host.keepNow();
                emit host.decisionWaitsForDisk();
                emit host.decisionKept(QString::fromStdString(keptForDiskText()));
                host.writeNextDecision();
                return;
            case WriteOutcome::away:
            case WriteOutcome::fault: {
                const bool away = seen == WriteOutcome::away;
                // Busy because this program's own import writes: said so, not another program.
                const bool importWrites = !away && isBusyFault(error) && host.services_.imports->isRunning();
                const std::string text = away           ? awayText
                                         : importWrites ? importWritingText() + " This change is saved when the import ends."
                                                        : faultText(error) + " " + keptAfterFaultText();
                if (!away) host.keptFault_ = importWrites ? importWritingText() : faultText(error);
                // Another program holding the archive lets go by itself: what waits is tried again
                // then, not only with the next change or at the next launch.
                if (!away && isBusyFault(error)) {
                    QTimer::singleShot(kBusyRetryInterval, &host, [&host] {
                        if (host.keptFault_.empty() || host.writing_) return;
                        host.writeHeldBackDecisions();
                        if (host.state_.kind() == State::Kind::open) host.setState(host.openState());
                    });
                }
                host.heldBackFor(decision.id, decision.record);
                host.tellKept(decision, text);
                host.keepNow();
                if (gone) emit host.decisionWaitsForDisk();
                emit host.decisionKept(QString::fromStdString(text));
                if (gone && sameRoot && host.state_.kind() == State::Kind::open) {
                    // The archive shown is no longer there: the window says so, not its figures.
                    host.open();
                } else if (host.state_.kind() == State::Kind::open) {
                    host.setState(host.openState());
                } else if (host.state_.kind() == State::Kind::failed && !host.failure_.empty()) {
                    host.setState(host.failedState());
                }
                host.writeNextDecision();
                return;
            }
            case WriteOutcome::written:
            case WriteOutcome::failed:
                break;
            }
            const Completion& done = decision.done;
            const auto& then = decision.then;
            if (error) {
                done(error);
            } else {
                then(done);
                // The archive takes writes again: changes kept after a fault follow.
                if (!host.keptFault_.empty()) {
                    host.writeHeldBackDecisions();
                    if (host.state_.kind() == State::Kind::open) host.setState(host.openState());
                }
            }
            host.writeNextDecision();
        });
    });
}

ArchiveHost::WriteOutcome ArchiveHost::outcomeOf(const std::exception_ptr& error) {
    if (!error) return WriteOutcome::written;
    try {
        std::rethrow_exception(error);
    } catch (const RenameError& refused) {
        return refused.kind() == RenameError::Kind::diskNotAnswering ? WriteOutcome::notAnswering : WriteOutcome::away;
    } catch (const archive::ContactSuggestionError& refused) {
        // The archive will never take this one: the suggestion is gone, or the address cannot
        // be named.
        if (refused.kind() != archive::ContactSuggestionError::Kind::readOnly) return WriteOutcome::failed;
        return WriteOutcome::fault;
    } catch (const sqlitekit::SQLiteError& failure) {
        // What the record itself breaks never changes; a disk, a lock or a full disk does.
        switch (failure.code()) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return WriteOutcome::failed;
        default:
            return WriteOutcome::fault;
        }
    } catch (const std::logic_error&) {
        return WriteOutcome::failed;
    } catch (...) {
    }
    // Anything else (the archive could not be opened for writing, a file-system error) may pass:
    // the decision is kept rather than lost.
    return WriteOutcome::fault;
}

std::string ArchiveHost::faultText(const std::exception_ptr& error) {
    int code = 0;
    try {
        std::rethrow_exception(error);
    } catch (const sqlitekit::SQLiteError& failure) {
        code = failure.code();
    } catch (const std::system_error& failure) {
        switch (failure.code().value()) {
        case EROFS: code = SQLITE_READONLY; break;
        case ENOSPC:
        case EDQUOT: code = SQLITE_FULL; break;
        case EIO: code = SQLITE_IOERR; break;
        default: break;
        }
    } catch (...) {
    }
    switch (code) {
    case SQLITE_READONLY:
        return "The archive cannot be written: its disk is read-only.";
    case SQLITE_FULL:
        return "The archive cannot be written: its disk is full.";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "The archive is busy with other work.";
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return "The archive's disk reported an error.";
    default:
        return "The archive could not be written (" + errorText(error) + ").";
    }
}

std::string ArchiveHost::keptAfterFaultText() {
    return "This change is kept and saved once the archive can be written.";
}

std::string ArchiveHost::keptForDiskText() {
    return "The disk that holds the archive is not answering. This change is saved when it answers again.";
}

std::string ArchiveHost::keptForAwayText(ArchiveLocation::Absence absence) {
    switch (absence) {
    case ArchiveLocation::Absence::folderMissing:
        return "The archive's folder is missing. This change is saved in the archive once it is back.";
    case ArchiveLocation::Absence::identityMissing:
        return "The archive's folder holds an archive without its identity file. This change is saved in the archive "
               "once it is known again.";
    case ArchiveLocation::Absence::diskNotConnected: break;
    }
    return "The disk that holds the archive is not connected. This change is saved in the archive once it is back.";
}

std::string ArchiveHost::keptForOtherArchiveText() {
    return "The archive open now is not the one this change was made for. This change is saved in its own archive "
           "once that is open.";
}

std::string ArchiveHost::importWritingText() { return "An import is writing to the archive."; }

std::string ArchiveHost::keptUntilImportEndsText(std::size_t waiting) {
    return waiting == 1 ? std::string("1 change you made is kept and saved when the import ends.")
                        : std::to_string(waiting) + " changes you made are kept and saved when the import ends.";
}

std::string ArchiveHost::placeUnknownText() {
    return "Cobaltmere cannot read which disk this folder is on, so it cannot tell whether it holds the archive this "
           "change was made for. This change is kept and saved in its own archive once that can be told.";
}

std::string ArchiveHost::placeUnknownLineText(std::size_t waiting) {
    const std::string changes =
        waiting == 1 ? std::string("1 change you made is kept and saved in the archive once that can be told.")
                     : std::to_string(waiting) + " changes you made are kept and saved in the archive once that can be told.";
    return "Cobaltmere cannot read which disk this folder is on, so it cannot tell whether this is the archive itself "
           "or a copy of it. " + changes;
}

std::string ArchiveHost::copyOfTheArchiveText(const std::filesystem::path& original, std::size_t waiting) {
    if (original.empty()) {
        const std::string changes = waiting == 1 ? std::string("1 change you made waits for the archive and is")
                                                 : std::to_string(waiting) + " changes you made wait for the archive and are";
        return "This folder stands where the archive was, but it is a copy of the archive, not the archive itself. " +
               changes + " saved in it once it is open again.";
    }
    const std::string changes = waiting == 1 ? std::string("1 change you made waits for the archive there and is")
                                             : std::to_string(waiting) + " changes you made wait for the archive there and are";
    return "This folder is a copy of the archive at " + original.string() + ". " + changes +
           " saved in it once it is open again.";
}

bool ArchiveHost::isKept(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DecisionKept&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The place a kept decision's record was made for, when it knows it.
std::optional<ArchivePlace> placeIn(const nlohmann::json& made) {
    if (!made.is_object()) return std::nullopt;
    const auto place = made.find(ArchiveLocation::kPlaceKey);
    return place == made.end() ? std::nullopt : ArchivePlace::fromJSON(*place);
}

}  // namespace

ArchiveLocation::PlaceMatch ArchiveHost::placeAtPathAlone(const std::string& archiveRoot,
                                                          const std::filesystem::path& root) {
    const auto plain = [](const std::filesystem::path& path) {
        std::filesystem::path normal = path.lexically_normal();
        if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
        return normal;
    };
    return plain(archiveRoot) == plain(root) ? ArchiveLocation::PlaceMatch::same : ArchiveLocation::PlaceMatch::other;
}

ArchiveLocation::PlaceMatch ArchiveHost::placeHere(const std::optional<ArchivePlace>& archivePlace,
                                                   const std::string& archiveRoot) const {
    if (!root_) return ArchiveLocation::PlaceMatch::unknown;
    if (archivePlace) {
        const auto here = targetPlace();
        return here ? ArchiveLocation::isPlaceOf(*archivePlace, *here) : ArchiveLocation::PlaceMatch::unknown;
    }
    if (!archiveRoot.empty()) return placeAtPathAlone(archiveRoot, *root_);
    return ArchiveLocation::PlaceMatch::same;
}

bool ArchiveHost::belongsHere(const std::string& archiveID, const std::optional<ArchivePlace>& archivePlace,
                              const std::string& archiveRoot) const {
    // A copy of the archive elsewhere has its id: the place is asked first. A place that cannot
    // be told waits; it is never guessed.
    if (placeHere(archivePlace, archiveRoot) != ArchiveLocation::PlaceMatch::same) return false;
    if (!archiveID.empty() && archiveID_) return archiveID == *archiveID_;
    return true;
}

std::optional<ArchivePlace> ArchiveHost::targetPlace() const {
    if (place_) return place_;
    const auto expected = expectation_->get();
    return expected ? expected->folder.place : std::nullopt;
}

bool ArchiveHost::recordBelongsHere(const std::string& record) const {
    const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
    const std::string* archiveID = made.is_object() ? stringMember(made, "archiveID") : nullptr;
    const std::string* archiveRoot = made.is_object() ? stringMember(made, "archiveRoot") : nullptr;
    return belongsHere(archiveID ? *archiveID : std::string(), placeIn(made),
                       archiveRoot ? *archiveRoot : std::string());
}

std::string ArchiveHost::targetArchiveID() const {
    if (archiveID_) return *archiveID_;
    const auto expected = expectation_->get();
    return expected ? expected->archiveID : std::string();
}

void ArchiveHost::tellKept(Decision& decision, const std::string& text) {
    if (decision.told) return;
    decision.told = true;
    const Completion done = std::exchange(decision.done, keptDecisionDone());
    if (done) done(std::make_exception_ptr(DecisionKept(text)));
}

void ArchiveHost::keepNow() {
    if (journal_->file.empty()) return;
    keepUnwrittenDecisions({});
}

std::string ArchiveHost::keptUntilWrittenText(std::size_t waiting) {
    return waiting == 1 ? std::string("1 change you made is kept and saved once it can be written.")
                        : std::to_string(waiting) + " changes you made are kept and saved once it can be written.";
}

ArchiveHost::State ArchiveHost::openState() const {
    const std::string copy = copyLine();
    const std::size_t waiting = keptFault_.empty() ? 0 : decisionsWaitingForTheArchive();
    if (waiting == 0) return State::open(copy);
    const std::string line = keptFault_ + " " +
                             (keptFault_ == importWritingText() ? keptUntilImportEndsText(waiting)
                                                                : keptUntilWrittenText(waiting));
    return State::open(copy.empty() ? line : line + " " + copy);
}

ArchiveHost::State ArchiveHost::failedState() const {
    const std::size_t waiting = decisionsWaitingForTheArchive();
    std::string text = waiting == 0 ? failure_ : failure_ + " " + keptUntilWrittenText(waiting);
    if (const std::string copy = copyLine(); !copy.empty()) text += " " + copy;
    return State::failed(std::move(text));
}

std::string ArchiveHost::copyLine() const {
    if (const auto original = decisionsWaitingForTheOriginal()) return copyOfTheArchiveText(original->first, original->second);
    const std::size_t untold = decisionsWhosePlaceCannotBeTold();
    return untold == 0 ? std::string() : placeUnknownLineText(untold);
}

std::size_t ArchiveHost::decisionsWhosePlaceCannotBeTold() const {
    if (!root_ || !archiveID_) return 0;
    return journal_->heldBackCount([this](const std::string& record) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        const std::string* archiveID = made.is_object() ? stringMember(made, "archiveID") : nullptr;
        const std::string* archiveRoot = made.is_object() ? stringMember(made, "archiveRoot") : nullptr;
        return archiveID && *archiveID == *archiveID_ &&
               placeHere(placeIn(made), archiveRoot ? *archiveRoot : std::string()) == ArchiveLocation::PlaceMatch::unknown;
    });
}

std::optional<std::pair<std::filesystem::path, std::size_t>> ArchiveHost::decisionsWaitingForTheOriginal() const {
    if (!root_ || !archiveID_) return std::nullopt;
    std::optional<std::pair<std::filesystem::path, std::size_t>> original;
    for (const auto& [id, record] : journal_->heldBackDecisions()) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        const std::string* archiveID = made.is_object() ? stringMember(made, "archiveID") : nullptr;
        const std::string* archiveRoot = made.is_object() ? stringMember(made, "archiveRoot") : nullptr;
        if (!archiveID || *archiveID != *archiveID_ || !archiveRoot) continue;
        // Only a place known to be another makes this folder a copy; one that cannot be told is not.
        if (placeHere(placeIn(made), *archiveRoot) != ArchiveLocation::PlaceMatch::other) continue;
        // Where the archive was seen; none when that is this folder's own path.
        if (!original) {
            const bool atThisPath = std::filesystem::path(*archiveRoot).lexically_normal() == root_->lexically_normal();
            original.emplace(atThisPath ? std::filesystem::path() : std::filesystem::path(*archiveRoot), 0);
        }
        ++original->second;
    }
    return original;
}

std::optional<bool> ArchiveHost::keptHiddenFromAssistants(const std::vector<std::int64_t>& chatIDs) const {
    std::optional<bool> hidden;
    const auto look = [&](const std::string& record) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        const std::string* kind = made.is_object() ? stringMember(made, "kind") : nullptr;
        if (!kind || *kind != "hideFromAssistants" || !recordBelongsHere(record)) return;
        const auto ids = made.find("chatIDs");
        const auto flag = made.find("hidden");
        if (ids == made.end() || !ids->is_array() || flag == made.end() || !flag->is_boolean()) return;
        for (const auto& id : *ids) {
            const auto chatID = idIn(id);
            if (chatID && std::find(chatIDs.begin(), chatIDs.end(), *chatID) != chatIDs.end()) {
                hidden = flag->get<bool>();
                return;
            }
        }
    };
    // In the order made: held back first, then the one on its way, then those queued.
    for (const auto& [id, record] : journal_->heldBackDecisions()) look(record);
    if (writing_) look(writing_->second);
    for (const Decision& decision : decisions_) look(decision.record);
    return hidden;
}

void ArchiveHost::carryDecisionsTo(const FolderBookmark& root) {
    if (!root_) return;
    const std::string to = root.path.string();
    // The move's own archive: what belongs to it here goes with it, its place with it.
    const auto carry = [&](nlohmann::json& made) {
        made["archiveRoot"] = to;
        if (root.place) {
            made[ArchiveLocation::kPlaceKey] = root.place->toJSON();
        } else {
            made.erase(ArchiveLocation::kPlaceKey);
        }
    };
    const auto moved = [&](const std::string& record) -> std::optional<std::string> {
        if (!recordBelongsHere(record)) return std::nullopt;
        nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        if (!made.is_object()) return std::nullopt;
        carry(made);
        return made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::size_t carried = journal_->reviseHeldBack(moved);
    for (Decision& decision : decisions_) {
        if (!belongsHere(decision.archiveID, decision.archivePlace, decision.archiveRoot)) continue;
        decision.archiveRoot = to;
        decision.archivePlace = root.place;
        if (std::optional<std::string> record = moved(decision.record)) decision.record = std::move(*record);
        ++carried;
    }
    if (carried == 0) return;
    archiveLog().notice("{} decisions made for the archive go with it to its new place",
                        {logging::publicArgument(std::to_string(carried))});
    keepNow();
}

void ArchiveHost::heldWritesGo() { writeNextDecision(); }

void ArchiveHost::heldBackFor(std::uint64_t id, const std::string& record) {
    if (!journal_->holdBack(id, record)) {
        // Without a record nothing can be kept beyond this process.
        runOnWorker([journal = journal_, id] { journal->strike(id); });
        return;
    }
    // Said where the launch says the archive cannot be reached.
    if (root_ && archiveIsAway()) setState(State::failed(archiveMissingText(*root_)));
}

std::size_t ArchiveHost::decisionsWaitingForTheArchive() const {
    // A root not opened this launch, and not bookmarked with its place, has no place to compare:
    // what cannot be told waits for it too (unless its id is another archive's), and is written
    // only once its place is known to be the same.
    const bool placeUnread = !reader_ && !targetPlace();
    const std::string expectedID = placeUnread ? targetArchiveID() : std::string();
    return journal_->heldBackCount([&](const std::string& record) {
        if (recordBelongsHere(record)) return true;
        if (!placeUnread) return false;
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        if (!made.is_object() || !placeIn(made)) return false;
        const std::string* archiveID = stringMember(made, "archiveID");
        return !archiveID || expectedID.empty() || *archiveID == expectedID;
    });
}

std::string ArchiveHost::archiveMissingText(const std::filesystem::path& root) const {
    std::string text;
    switch (absence_.value_or(ArchiveLocation::Absence::diskNotConnected)) {
    case ArchiveLocation::Absence::diskNotConnected: text = diskNotConnectedText(root); break;
    case ArchiveLocation::Absence::folderMissing: text = folderMissingText(root); break;
    case ArchiveLocation::Absence::identityMissing: text = identityMissingText(root); break;
    }
    const std::size_t waiting = decisionsWaitingForTheArchive();
    if (waiting == 0) return text;
    return text + " " + keptDecisionsText(waiting);
}

std::string ArchiveHost::keptDecisionsText(std::size_t waiting) {
    if (waiting == 1) {
        return "1 change you made is kept until then and saved in the archive once it is back.";
    }
    return std::to_string(waiting) + " changes you made are kept until then and saved in the archive once it is back.";
}

void ArchiveHost::writeHeldBackDecisions() {
    // Only those made for the archive now open: the others wait for their own.
    auto held = journal_->takeHeldBack([this](const std::string& record) { return recordBelongsHere(record); });
    keptFault_.clear();
    if (held.empty()) return;
    archiveLog().notice("{} kept decisions that waited for the archive are tried again",
                        {logging::publicArgument(std::to_string(held.size()))});
    std::vector<Decision> earlier;
    for (auto& [id, record] : held) {
        std::optional<Decision> decision = decisionFrom(nlohmann::json::parse(record, nullptr, false));
        if (!decision) {
            runOnWorker([journal = journal_, id = id] { journal->strike(id); });
            continue;
        }
        decision->id = id;
        decision->done = keptDecisionDone();
        earlier.push_back(std::move(*decision));
    }
    decisions_.insert(decisions_.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
    writeNextDecision();
}

ArchiveHost::Completion ArchiveHost::keptDecisionDone() {
    return [](std::exception_ptr error) {
        if (!error) {
            archiveLog().notice("a kept decision is written into its archive");
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const RenameError&) {
            archiveLog().notice("a kept decision waits for a launch that reaches the archive");
            return;
        } catch (const DecisionKept&) {
            archiveLog().notice("a kept decision waits until its archive can be reached and written");
            return;
        } catch (...) {
        }
        archiveLog().error("a decision kept by the last launch could not be written: {}",
                           {logging::publicArgument(errorText(error))});
    };
}

void ArchiveHost::diskAnswered() {
    if (!waitingForDisk_) return;
    waitingForDisk_ = false;
    writeNextDecision();
}

void ArchiveHost::writeNames(std::function<void(archive::Archive&)> write, Completion done, std::string record) {
    writeDecision(
        std::move(write),
        [this](Completion finished) { namesChanged([finished = std::move(finished)] { finished(nullptr); }); },
        std::move(done), std::move(record));
}

ArchiveHost::NamesAccount ArchiveHost::namesAccount(bool refresh) {
    M365Account& account = m365();
    if (refresh) account.refresh();
    return {account.isConfigured(), account.isSignedIn(), account.tokenProvider()};
}

std::shared_ptr<enrichment::GraphTokenProvider> ArchiveHost::m365Provider(const EnrichmentPlan& plan) {
    const bool needsAccount = plan.uses(enrichment::ContactSourceID::m365Contacts) ||
                              plan.uses(enrichment::ContactSourceID::m365Mail);
    if (!needsAccount) return nullptr;
    return namesAccount(false).provider;
}

void ArchiveHost::findNamesAfterImport(std::shared_ptr<SettingsStore> defaults) {
    if (!EnrichmentSettings::isEnabled(*defaults) || !EnrichmentSettings::runsAfterImport(*defaults)) return;
    if (names().run().isRunning()) return;
    const NamesAccount account = namesAccount(true);
    // The keyring may prompt: the key is read on a worker, the pass started back here.
    waitingPool().start([mailbox = mailbox_, keys = services_.modelKeys, defaults, account] {
        std::optional<enrichment::Secret> key = keys->load();
        mailbox->post([mailbox, defaults, account, key = std::move(key)] {
            ArchiveHost& host = *mailbox->host;
            if (host.names().run().isRunning()) return;
            EnrichmentPlan plan = EnrichmentPlan::make(*defaults, account.configured, account.signedIn, key, false,
                                                       icu::Locale::getDefault());
            if (plan.sources.empty()) return;
            auto provider = host.m365Provider(plan);
            host.names().findNames(host, std::move(plan), std::move(provider));
        });
    });
}

void ArchiveHost::raiseGeneration() {
    ++generation_;
    emit generationChanged();
}

void ArchiveHost::namesChanged(std::function<void()> then) {
    if (!reader_) {
        raiseGeneration();
        if (then) then();
        return;
    }
    runOnWorker([mailbox = mailbox_, refresh = environment_.refreshNames, reader = reader_,
                 then = std::move(then)]() mutable {
        try {
            refresh(*reader);
        } catch (const archive::ArchiveReaderClosed&) {
            // Replaced meanwhile: the new reader has read no names yet.
        } catch (const std::exception& error) {
            archiveLog().error("the reader could not forget its names: {}", {logging::publicArgument(error.what())});
        }
        mailbox->post([mailbox, then = std::move(then)] {
            mailbox->host->raiseGeneration();
            if (then) then();
        });
    });
}

void ArchiveHost::openingEnded() {
    for (auto& waiter : std::exchange(openingWaiters_, {})) waiter();
    if (!watchAfterOpening_) return;
    watchAfterOpening_ = false;
    startWatching();
    if (liveAllowed_) services_.live->start();
}

void ArchiveHost::startWatching() {
    BackupWatcherService::ArchiveFacts facts;
    facts.lastImportedBackupDate = [host = QPointer<ArchiveHost>(this)]() -> std::optional<archive::ArchiveDate> {
        if (!host || !host->stats_) return std::nullopt;
        return host->stats_->lastBackupDate;
    };
    facts.hasArchiveContent = [host = QPointer<ArchiveHost>(this)] {
        return host && host->stats_ && host->stats_->messages > 0;
    };
    facts.location = [&defaults = services_.imports->defaults(), finderRoot = services_.imports->finderRoot()] {
        return BackupLocation::current(defaults, finderRoot);
    };
    facts.autoImport = [host = QPointer<ArchiveHost>(this)](const backupkit::BackupDescriptor& backup) {
        if (!host || host->imports().isRunning()) return;
        if (!backup.isEncrypted) {
            host->imports().start(backup);
            return;
        }
        // An encrypted backup is imported only with its password saved; the keychain is asked
        // off this thread.
        runOnWorker([mailbox = host->mailbox_, keychain = host->imports().keychain(), backup] {
            if (!keychain->hasPassword(backup.udid)) return;
            mailbox->post([mailbox, backup] { mailbox->host->imports().start(backup); });
        });
    };
    services_.watcher->start(std::move(facts));
}

void ArchiveHost::foldLogAtQuit() {
    // The reader opens read-only, and a read-only close never folds the log back: a log that a
    // long read let grow is folded as the program quits, unless another program still holds the
    // archive. Only at the quit, whose end waits for the workers: a host let go of at any other
    // time may have its folder removed while a fold would still touch its files.
    if (reader_) runOnWorker([layout = archive::ArchiveLayout(reader_->root())] { archive::foldLog(layout); });
}

void ArchiveHost::closeLater(ReaderPointer reader) {
    if (!reader) return;
    // The host lets go; the reader closes when its last user does. An assistant's tool call or a
    // screen's read still running on it ends on the reader it began with. Let go on a worker, so
    // that closing, when the host was the last user, never runs on the GUI thread.
    runOnWorker([reader = std::move(reader)]() mutable { reader.reset(); });
}

void ArchiveHost::setState(State state) {
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void ArchiveHost::setReader(ReaderPointer reader) {
    reader_ = std::move(reader);
    emit readerChanged();
}

bool ArchiveHost::setStats(std::optional<archive::ArchiveStats> stats) {
    if (stats_ == stats) return false;
    stats_ = std::move(stats);
    emit statsChanged();
    return true;
}

bool ArchiveHost::setCounts(std::optional<archive::SectionCounts> counts) {
    if (counts_ == counts) return false;
    counts_ = std::move(counts);
    emit countsChanged();
    return true;
}

bool ArchiveHost::setLastRun(std::optional<archive::ImportRunSummary> lastRun) {
    if (lastRun_ == lastRun) return false;
    lastRun_ = std::move(lastRun);
    emit lastRunChanged();
    return true;
}

void ArchiveHost::clearFigures() {
    // The last run stays: it is still the newest run the owner saw, and says when it was.
    const bool statsCleared = setStats(std::nullopt);
    const bool countsCleared = setCounts(std::nullopt);
    if (statsCleared || countsCleared) emit summaryChanged();
}

ArchiveHost::ReaderPointer ArchiveHost::openReader(const std::filesystem::path& root, const Environment& environment) {
    try {
        return environment.openReader(root);
    } catch (const archive::ArchiveError& error) {
        if (error.kind() != archive::ArchiveError::Kind::needsMigration) throw;
    }
    environment.migrate(root);
    return environment.openReader(root);
}

std::string ArchiveHost::diagnosis(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const archive::ArchiveError& archiveError) {
        return "The archive could not be opened: " + archiveError.description() + ".";
    } catch (const std::exception& other) {
        return std::string("The archive could not be opened: ") + other.what();
    } catch (...) {
        return "The archive could not be opened: an unknown error occurred";
    }
}

std::string ArchiveHost::diskNotAnsweringText(const std::filesystem::path& root) {
    return "The disk that holds the archive is not answering (" + root.string() +
           "). Check that it is connected and working, then choose Try Again.";
}

std::string ArchiveHost::diskNotConnectedNoticeText(const std::filesystem::path& root) {
    return "The disk that holds the archive is not connected (" + root.string() +
           "). Connect it, then try again. Cobaltmere does not start a new archive in its place.";
}

std::string ArchiveHost::folderMissingText(const std::filesystem::path& root) {
    return "The archive's folder is missing (" + root.string() +
           "). Put it back where it was, then choose Try Again. Cobaltmere does not start a new archive in its place.";
}

std::string ArchiveHost::folderMissingNoticeText(const std::filesystem::path& root) {
    return "The archive's folder is missing (" + root.string() +
           "). Put it back where it was, then try again. Cobaltmere does not start a new archive in its place.";
}

std::string ArchiveHost::identityMissingText(const std::filesystem::path& root) {
    return "The archive's folder (" + root.string() +
           ") holds an archive without its identity file, ARCHIVE_INFO.json, so Cobaltmere cannot tell it from a "
           "copy. Put that file back from where the folder came from, then choose Try Again. If it is your archive "
           "as it is, use Choose Another Folder\u2026 and pick this same folder.";
}

std::string ArchiveHost::diskNotConnectedText(const std::filesystem::path& root) {
    return "The disk that holds the archive is not connected (" + root.string() +
           "). Connect it, then choose Try Again. Cobaltmere does not start a new archive in its place.";
}

}  // namespace cobaltmere::app
