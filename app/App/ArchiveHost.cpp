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

// How soon changes that met another program's lock on the archive are tried again.
constexpr std::chrono::seconds kBusyRetryInterval{5};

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
        absence_.reset();
        chosenPlace_.reset();
        chosenUntold_.reset();
        folderTakenForTheArchive_ = false;
        waitReason_.clear();
        // The hidings kept for this archive's id, and no longer those of the last one.
        publishPendingHides();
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
        FolderRead read;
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
                if (environment.archiveID) read.archiveID = environment.archiveID(root);
                // Where the archive opened is, beyond its path; the folder answered just now.
                read.folder = FolderBookmark::of(root);
                // Whether it is the folder the owner chose, or a copy standing in its place.
                if (expected && expected->folder.place) {
                    read.chosenPlace = read.folder && read.folder->place
                                           ? ArchiveLocation::isPlaceOf(*expected->folder.place, *read.folder->place)
                                           : ArchiveLocation::PlaceMatch::unknown;
                    if (read.folder && read.folder->place) {
                        read.untold = ArchiveLocation::untold(*expected->folder.place, *read.folder->place);
                    }
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        mailbox->post([mailbox, request, reader, error, read = std::move(read)]() mutable {
            // Runs on the GUI thread while the host is alive (the mailbox says so).
            mailbox->host->opened(request, std::move(reader), std::move(error), std::move(read));
        });
    });
}

void ArchiveHost::opened(std::uint64_t request, ReaderPointer reader, std::exception_ptr error, FolderRead read) {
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
    const std::optional<std::string>& archiveID = read.archiveID;
    const std::optional<FolderBookmark>& folder = read.folder;
    if (folder) place_ = folder->place;
    chosenPlace_ = read.chosenPlace;
    chosenUntold_ = read.untold;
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
    // The new reader is published first; the old one closes once its running operation ends.
    setReader(reader);
    closeLater(std::move(previous));
    services_.agents->archiveOpened(reader);
    publishPendingHides();
    ++generation_;
    emit generationChanged();
    readSummary(request, reader, [this, request] {
        // The archive is open also when its summary could not be read.
        if (latestRequest_ != request) return;
        setState(openState());
        // Kept changes this folder proves its own are written now, before any made since.
        proveKeptChanges();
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
    nlohmann::json record{{"kind", "rename"}, {"address", address}, {"name", nullptr}};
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
    decision->done = std::move(done);
    submit(std::move(*decision));
}

void ArchiveHost::setHiddenFromAssistants(std::vector<std::int64_t> chatIDs, bool hidden, Completion done,
                                          std::vector<std::string> shownAs) {
    nlohmann::json record{{"kind", "hideFromAssistants"}, {"chatIDs", chatIDs}, {"hidden", hidden}};
    if (!shownAs.empty()) record["shownAs"] = shownAs;
    Decision decision = *decisionFrom(record);
    decision.done = std::move(done);
    submit(std::move(decision));
}

void ArchiveHost::writeNames(std::function<void(archive::Archive&)> write, Completion done, std::string record) {
    std::optional<Decision> decision;
    if (!record.empty()) decision = decisionFrom(nlohmann::json::parse(record, nullptr, false));
    // One this version cannot make again from a record is written all the same, but cannot be
    // kept beyond this process.
    if (!decision) {
        decision.emplace();
        decision->madeAt = madeNow();
    }
    decision->write = std::move(write);
    decision->then = [this](Completion finished) {
        namesChanged([finished = std::move(finished)] { finished(nullptr); });
    };
    decision->done = std::move(done);
    submit(std::move(*decision));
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

// The place a kept change's record was made for, when it knows it.
std::optional<ArchivePlace> placeIn(const nlohmann::json& made) {
    if (!made.is_object()) return std::nullopt;
    const auto place = made.find(ArchiveLocation::kPlaceKey);
    return place == made.end() ? std::nullopt : ArchivePlace::fromJSON(*place);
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
    decision.madeAt = madeSeconds;
    if (const std::string* archiveID = stringMember(record, "archiveID")) decision.archiveID = *archiveID;
    if (const std::string* archiveRoot = stringMember(record, "archiveRoot")) decision.archiveRoot = *archiveRoot;
    decision.archivePlace = placeIn(record);
    const auto keep = [&decision](const nlohmann::json& made) {
        decision.what = made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
        nlohmann::json kept{{"kind", *kind}, {"chatIDs", chatIDs}, {"hidden", *hidden}};
        // The names it is listed by, where it has them; a name from outside is cleaned as any is.
        const auto shownAs = record.find("shownAs");
        if (shownAs != record.end() && shownAs->is_array()) {
            std::vector<std::string> names;
            for (const auto& name : *shownAs) {
                if (!name.is_string()) continue;
                std::string cleaned = messagesource::cleanedName(name.get_ref<const std::string&>());
                if (!cleaned.empty()) names.push_back(std::move(cleaned));
            }
            if (!names.empty()) kept["shownAs"] = names;
        }
        keep(kept);
        decision.chatIDs = chatIDs;
        decision.hides = hidden->get<bool>();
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

std::string ArchiveHost::Decision::record() const {
    if (what.empty()) return {};
    nlohmann::json made = nlohmann::json::parse(what, nullptr, false);
    if (!made.is_object()) return {};
    made["madeAt"] = madeAt;
    if (!archiveID.empty()) made["archiveID"] = archiveID;
    if (!archiveRoot.empty()) made["archiveRoot"] = archiveRoot;
    if (archivePlace) made[ArchiveLocation::kPlaceKey] = archivePlace->toJSON();
    return made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ArchiveHost::submit(Decision decision) {
    if (decision.origin == Origin::madeNow) {
        decision.id = ++decisionsMade_;
        // Made for the archive open now, by its id and place: kept at the program's end, it is
        // written only where a later launch proves that place to be.
        decision.archiveID = targetArchiveID();
        decision.archiveRoot = root_ ? root_->string() : std::string();
        decision.archivePlace = targetPlace();
    }
    const bool waits = writesWaitForMove();
    decisions_.push_back(std::move(decision));
    // In force for assistants from now on, whatever it still waits for.
    publishPendingHides();
    if (waits) emit decisionWaitsForMove();
    writeNextDecision();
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
            // Each is listed until an opening proves its place to be the archive's; one kept
            // without a place never can be, and waits for the owner.
            std::vector<std::pair<std::uint64_t, std::string>> kept;
            for (const nlohmann::json& record : records) {
                // (Never copied: a damaged record may be nested beyond any stack.)
                std::optional<Decision> decision = host.decisionFrom(record);
                if (!decision) {
                    archiveLog().error("a decision kept by the last launch is damaged or of a kind this version does "
                                       "not know");
                    damaged = true;
                    continue;
                }
                decision->id = ++host.decisionsMade_;
                const std::string made = decision->record();
                host.journal_->holdBack(decision->id, made);
                kept.emplace_back(decision->id, made);
            }
            if (!records.empty()) {
                archiveLog().notice("{} changes kept by the last launch are read",
                                    {logging::publicArgument(std::to_string(kept.size()))});
            }
            // The file stays until they are written or let go; a damaged one is set aside first,
            // for whoever wants to look at what it held, and the changes it still gave are kept
            // anew.
            if (!kept.empty() || !records.empty() || damaged) {
                for (const Decision& decision : host.decisions_) {
                    if (std::string made = decision.record(); !made.empty()) kept.emplace_back(decision.id, std::move(made));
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
            host.keptChangesSaid();
            if (host.reader_) host.proveKeptChanges();
            host.writeNextDecision();
        });
    });
}

void ArchiveHost::proveKeptChanges() {
    if (proving_ || readingKeptDecisions_ || !root_ || !reader_) return;
    // Only a change whose place is recorded can be proven, and only for the archive of its id.
    std::vector<std::pair<std::uint64_t, ArchivePlace>> candidates;
    for (const auto& [id, record] : journal_->heldBackDecisions()) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        const std::optional<ArchivePlace> place = placeIn(made);
        if (!place) continue;
        const std::string* archiveID = stringMember(made, "archiveID");
        if (archiveID && (!archiveID_ || *archiveID != *archiveID_)) continue;
        candidates.emplace_back(id, *place);
    }
    if (candidates.empty()) return;
    proving_ = true;
    runOnWorker([mailbox = mailbox_, root = *root_, candidates = std::move(candidates), limit = environment_.probeLimit,
                 rootChanges = rootChanges_] {
        std::set<std::uint64_t> proven;
        for (const auto& [id, place] : candidates) {
            const auto match = ArchiveLocation::askWithin<ArchiveLocation::PlaceMatch>(
                root, limit, [root, place] { return ArchiveLocation::isPlaceOf(place, root); });
            if (match == ArchiveLocation::PlaceMatch::same) proven.insert(id);
        }
        mailbox->post([mailbox, proven = std::move(proven), rootChanges] {
            ArchiveHost& host = *mailbox->host;
            host.proving_ = false;
            // Proven of a folder no longer open: the next opening looks again.
            if (host.rootChanges_ != rootChanges) return host.writeNextDecision();
            std::vector<Decision> earlier;
            for (auto& [id, record] : host.journal_->takeHeldBack(proven)) {
                std::optional<Decision> decision = host.decisionFrom(nlohmann::json::parse(record, nullptr, false));
                if (!decision) continue;
                decision->id = id;
                decision->origin = Origin::proven;
                decision->done = keptDecisionDone();
                earlier.push_back(std::move(*decision));
            }
            if (!earlier.empty()) {
                archiveLog().notice("{} kept changes are proven to be this archive's and are written",
                                    {logging::publicArgument(std::to_string(earlier.size()))});
            }
            // Made before anything asked for since: they go first, in their order.
            host.decisions_.insert(host.decisions_.begin(), std::make_move_iterator(earlier.begin()),
                                   std::make_move_iterator(earlier.end()));
            host.keptChangesSaid();
            host.writeNextDecision();
        });
    });
}

void ArchiveHost::listAgain(const Decision& decision) {
    const std::string record = decision.record();
    if (record.empty() || !journal_->holdBack(decision.id, record)) return;
    keepNow();
    keptChangesSaid();
}

void ArchiveHost::keptChangesSaid() {
    publishPendingHides();
    if (state_.kind() == State::Kind::open) setState(openState());
    emit keptChangesChanged();
}

std::vector<KeptChange> ArchiveHost::keptChanges() const {
    std::vector<KeptChange> changes;
    for (const auto& [id, record] : journal_->heldBackDecisions()) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        if (!made.is_object()) continue;
        KeptChange change;
        change.id = id;
        const auto at = made.find("madeAt");
        if (at != made.end() && at->is_number()) change.madeAt = archive::ArchiveDate(archive::ArchiveDate::duration(at->get<double>()));
        const std::string* kind = stringMember(made, "kind");
        const std::string* name = stringMember(made, "name");
        const auto group = made.find("group");
        const std::string* groupAddress = group != made.end() && group->is_object() ? stringMember(*group, "address") : nullptr;
        const std::string* groupName = group != made.end() && group->is_object() ? stringMember(*group, "name") : nullptr;
        if (!kind) continue;
        if (*kind == "rename") {
            change.what = name ? "Name" : "Chosen name removed";
            if (name) change.name = *name;
            if (const std::string* address = stringMember(made, "address")) change.whom = *address;
        } else if (*kind == "hideFromAssistants") {
            const auto hidden = made.find("hidden");
            change.what = hidden != made.end() && hidden->is_boolean() && hidden->get<bool>()
                              ? "A conversation hidden from assistants"
                              : "A conversation shown to assistants";
            // By the name the owner saw it by, where an earlier version did not leave it out.
            const auto shownAs = made.find("shownAs");
            if (shownAs != made.end() && shownAs->is_array()) {
                for (const auto& name : *shownAs) {
                    if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
                    if (!change.whom.empty()) change.whom += ", ";
                    change.whom += name.get<std::string>();
                }
            }
        } else if (*kind == "acceptSuggestion") {
            change.what = "Suggested name accepted";
        } else if (*kind == "acceptEditedName") {
            change.what = "Name accepted";
            if (name) change.name = *name;
            if (groupAddress) change.whom = *groupAddress;
        } else if (*kind == "rejectSuggestion") {
            change.what = "Suggested name rejected";
            if (groupName) change.name = *groupName;
            if (groupAddress) change.whom = *groupAddress;
        } else if (*kind == "acceptAllExact") {
            const auto groups = made.find("groups");
            const std::size_t count = groups != made.end() && groups->is_array() ? groups->size() : 0;
            change.what = "Exact matches accepted";
            change.whom = count == 1 ? std::string("1 address") : std::to_string(count) + " addresses";
        } else if (*kind == "forgetRejectedNames") {
            change.what = "Rejected names forgotten";
        } else {
            continue;
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

void ArchiveHost::saveKeptChange(std::uint64_t id, Completion done) {
    std::optional<std::string> record = journal_->unlist(id);
    std::optional<Decision> decision =
        record ? decisionFrom(nlohmann::json::parse(*record, nullptr, false)) : std::nullopt;
    if (!decision) {
        QMetaObject::invokeMethod(
            this, [done = std::move(done)] { if (done) done(std::make_exception_ptr(RenameError::noArchive())); },
            Qt::QueuedConnection);
        return;
    }
    // The owner's word makes it a change for the archive open now, written as one made now is.
    decision->id = id;
    decision->origin = Origin::savedByOwner;
    decision->done = std::move(done);
    submit(std::move(*decision));
    keptChangesSaid();
}

void ArchiveHost::discardKeptChange(std::uint64_t id) {
    if (!journal_->unlist(id)) return;
    archiveLog().notice("a kept change is let go of by the owner");
    runOnWorker([journal = journal_, id] { journal->strike(id); });
    keptChangesSaid();
}

bool ArchiveHost::keepingDecisions() const { return journal_->keeping.load() > 0; }

void ArchiveHost::keepUnwrittenDecisions(std::function<void(std::size_t, std::size_t)> then) {
    std::vector<std::pair<std::uint64_t, std::string>> unwritten;
    std::size_t notKept = 0;
    const auto add = [&](const Decision& decision) {
        std::string record = decision.record();
        if (record.empty()) {
            ++notKept;
        } else {
            unwritten.emplace_back(decision.id, std::move(record));
        }
    };
    if (writing_) add(*writing_);
    for (const Decision& decision : decisions_) add(decision);
    if (journal_->file.empty()) {
        if (then) then(0, notKept + unwritten.size());
        return;
    }
    const std::size_t kept = unwritten.size();
    std::vector<std::uint64_t> ids;
    for (const auto& decision : unwritten) ids.push_back(decision.first);
    journal_->willKeep(ids);
    // While the last launch's changes are still being read they are not listed yet: the journal
    // keeps them first. On a thread of its own: the pools' threads may all be asleep in the
    // kernel on a disk that hangs, and the journal lies on the settings' disk.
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

ArchiveWriteGate& ArchiveHost::gate() const {
    return environment_.gate != nullptr ? *environment_.gate : ArchiveWriteGate::shared();
}

bool ArchiveHost::writesWaitForMove() const { return root_ && gate().isHeld(*root_); }

void ArchiveHost::writeNextDecision() {
    if (writing_ || waitingOutLock_) return;
    // The changes an earlier process kept and this archive proves its own go before any made
    // since: nothing is written while they are read or looked at, nor while the archive opens.
    if (readingKeptDecisions_ || proving_) return;
    if (state_.kind() == State::Kind::opening && !journal_->heldBackDecisions().empty()) return;
    if (decisions_.empty()) {
        emit decisionsWritten();
        return;
    }
    // A move is copying the archive away: the changes wait here, off the workers, and are made
    // in the archive's new place once the move has ended (heldWritesGo).
    if (writesWaitForMove()) return;
    Decision decision = std::move(decisions_.front());
    decisions_.pop_front();
    if (!root_) {
        decisionEnded(std::move(decision), std::make_exception_ptr(RenameError::noArchive()), rootChanges_);
        return;
    }
    const std::filesystem::path root = *root_;
    writing_.emplace();
    writing_->id = decision.id;
    writing_->what = decision.what;
    writing_->madeAt = decision.madeAt;
    writing_->archiveID = decision.archiveID;
    writing_->archiveRoot = decision.archiveRoot;
    writing_->archivePlace = decision.archivePlace;
    writing_->chatIDs = decision.chatIDs;
    writing_->hides = decision.hides;
    const auto expected = expectation_->get();
    // Where the owner chose the archive, when the folder must be shown to be that place: not for
    // a kept change proven to be this folder's, nor once the owner took this folder for it.
    std::optional<ArchivePlace> chosen;
    if (decision.origin != Origin::proven && !folderTakenForTheArchive_ && expected) chosen = expected->folder.place;
    runOnWorker([mailbox = mailbox_, root, rootChanges = rootChanges_, decision = std::move(decision),
                 refusal = environment_.refusal, away = environment_.away, what = environment_.absence, expected,
                 chosen, limit = environment_.probeLimit, door = &gate(), journal = journal_,
                 openForWriting = environment_.openForWriting]() mutable {
        // Why the archive chosen at `folder` is away, or null when it is not.
        const auto awayAt = [expected, away, what](const std::filesystem::path& folder) -> std::exception_ptr {
            if (!away || !expected || expected->folder.inode == 0 || !away(folder, *expected)) return nullptr;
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
            const auto answer = ArchiveLocation::askWithin<std::exception_ptr>(folder, limit, [folder, refusal, awayAt] {
                const std::exception_ptr refused = writeRefusal(folder, refusal);
                try {
                    if (refused) std::rethrow_exception(refused);
                } catch (const RenameError& gone) {
                    if (gone.kind() == RenameError::Kind::diskNotConnected) return refused;
                } catch (...) {
                }
                if (std::exception_ptr gone = awayAt(folder)) return gone;
                return refused;
            });
            return answer ? *answer : std::make_exception_ptr(RenameError::diskNotAnswering(folder));
        };
        std::exception_ptr error;
        try {
            if (std::exception_ptr refused = refusedAt(root)) std::rethrow_exception(refused);
            // A copy of the archive (a `cp -a` at its mount point, an old copy a move left) never
            // takes a change the owner believes saved in the archive; nor a folder that cannot be
            // told from one.
            if (chosen) {
                using Answer = std::pair<ArchiveLocation::PlaceMatch, std::optional<ArchiveLocation::Untold>>;
                const auto answer = ArchiveLocation::askWithin<Answer>(root, limit, [root, place = *chosen]() -> Answer {
                    const auto here = ArchivePlace::of(root);
                    if (!here) return {ArchiveLocation::PlaceMatch::unknown, std::nullopt};
                    return {ArchiveLocation::isPlaceOf(place, *here), ArchiveLocation::untold(place, *here)};
                });
                if (!answer) throw RenameError::diskNotAnswering(root);
                if (answer->first == ArchiveLocation::PlaceMatch::other) throw RenameError::copyOfTheArchive();
                if (answer->first == ArchiveLocation::PlaceMatch::unknown) throw RenameError::placeUnknown(answer->second);
            }
            // A move that began after this write was sent holds it until the archive is in its
            // new place, and then the pass names that place: the change goes with its archive.
            const ArchiveWriteGate::Pass pass = door->enter(root);
            if (pass.root() != root) {
                decision.archiveRoot = pass.root().string();
                const auto moved = ArchiveLocation::askWithin<std::optional<ArchivePlace>>(
                    pass.root(), limit, [folder = pass.root()] { return ArchivePlace::of(folder); });
                decision.archivePlace = moved ? *moved : std::nullopt;
                if (std::exception_ptr refused = refusedAt(pass.root())) std::rethrow_exception(refused);
            }
            // The archive's connection closes when it goes, also after a failed write.
            const auto archive = openForWriting ? openForWriting(pass.root())
                                                : archive::Archive::open(pass.root(), archive::Archive::Mode::readWrite,
                                                                         archive::Archive::currentAppVersion());
            // The owner's word saves a kept change into whichever archive is open; any other
            // goes only into the archive it was made for.
            if (decision.origin != Origin::savedByOwner && !decision.archiveID.empty() &&
                archive->archiveID().text() != decision.archiveID) {
                throw RenameError::otherArchive();
            }
            decision.write(*archive);
        } catch (...) {
            error = std::current_exception();
        }
        // Written, or refused for a change that is no kept one: a file that kept it lets it go.
        // A kept one that could not be written stays, listed again for the owner.
        const bool kept = decision.origin != Origin::madeNow;
        if (!error || failsForGood(error) || (!kept && !isBusy(error))) journal->strike(decision.id);
        mailbox->post([mailbox, rootChanges, decision = std::move(decision), error]() mutable {
            mailbox->host->decisionEnded(std::move(decision), error, rootChanges);
        });
    });
}

void ArchiveHost::decisionEnded(Decision decision, std::exception_ptr error, std::uint64_t rootChanges) {
    writing_.reset();
    if (!error) {
        waitReason_.clear();
        decision.then(decision.done);
        publishPendingHides();
        if (state_.kind() == State::Kind::open) setState(openState());
        writeNextDecision();
        return;
    }
    if (isBusy(error)) {
        // Another program holds the archive (or this one's import does): it lets go by itself,
        // and the change is tried again then, first in line, while the program runs.
        const bool importWrites = services_.imports->isRunning();
        waitReason_ = importWrites ? importWritingText() : faultText(error);
        tellWaits(decision, waitReason_ + (importWrites ? " This change is saved when the import ends."
                                                        : " This change is saved once the archive can be written."));
        decisions_.push_front(std::move(decision));
        waitingOutLock_ = true;
        QTimer::singleShot(kBusyRetryInterval, this, [this] {
            waitingOutLock_ = false;
            writeNextDecision();
        });
        if (state_.kind() == State::Kind::open) setState(openState());
        return;
    }
    waitReason_.clear();
    // Refused: said in plain words, and what the owner sees stays as it was.
    std::exception_ptr said = error;
    if (!failsForGood(error)) {
        RenameError refusal = RenameError::notWritable(faultText(error));
        try {
            std::rethrow_exception(error);
        } catch (const RenameError& refused) {
            refusal = refused;
        } catch (...) {
        }
        if (decision.hides == true) refusal = refusal.followedBy(stillReadableText());
        said = std::make_exception_ptr(refusal);
        if (decision.origin != Origin::madeNow) listAgain(decision);
    } else if (decision.origin != Origin::madeNow) {
        archiveLog().error("a kept change could not be written and is let go of: {}",
                           {logging::publicArgument(errorText(error))});
    }
    bool gone = false;
    try {
        std::rethrow_exception(error);
    } catch (const RenameError& refused) {
        gone = refused.kind() == RenameError::Kind::diskNotConnected ||
               refused.kind() == RenameError::Kind::folderMissing || refused.kind() == RenameError::Kind::identityMissing;
    } catch (...) {
    }
    const Completion done = std::move(decision.done);
    if (done) done(said);
    publishPendingHides();
    if (gone && rootChanges == rootChanges_ && state_.kind() == State::Kind::open) {
        // The archive shown is no longer there: the window says so, not its figures.
        open();
    } else if (state_.kind() == State::Kind::open) {
        setState(openState());
    }
    writeNextDecision();
}

bool ArchiveHost::isBusy(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const sqlitekit::SQLiteError& failure) {
        return failure.code() == SQLITE_BUSY || failure.code() == SQLITE_LOCKED;
    } catch (...) {
        return false;
    }
}

bool ArchiveHost::failsForGood(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const RenameError&) {
        return false;
    } catch (const archive::ContactSuggestionError& refused) {
        // The archive will never take this one: the suggestion is gone, or the address cannot
        // be named.
        return refused.kind() != archive::ContactSuggestionError::Kind::readOnly;
    } catch (const sqlitekit::SQLiteError& failure) {
        // What the record itself breaks never changes; a disk, a lock or a full disk does.
        switch (failure.code()) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
        }
    } catch (const std::logic_error&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::string ArchiveHost::faultText(const std::exception_ptr& error) {
    int code = 0;
    try {
        std::rethrow_exception(error);
    } catch (const sqlitekit::SQLiteError& failure) {
        code = failure.code();
    } catch (const archive::ContactSuggestionError& refused) {
        if (refused.kind() == archive::ContactSuggestionError::Kind::readOnly) code = SQLITE_READONLY;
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

std::string ArchiveHost::importWritingText() { return "An import is writing to the archive."; }

std::string ArchiveHost::stillReadableText() { return "Assistants can still read this conversation."; }

std::string ArchiveHost::placeUnknownText(std::optional<ArchiveLocation::Untold> why) {
    if (!why) {
        return "Cobaltmere cannot tell whether this folder is the archive or a copy of it, so it does not save changes "
               "in it. If it is your archive, choose Use This Folder as the Archive in Settings \u203a Storage.";
    }
    return ArchiveLocation::untoldText(*why) +
           " Cobaltmere does not save changes in it until you choose Use This Folder as the Archive in Settings "
           "\u203a Storage, if it is your archive.";
}

std::string ArchiveHost::copyOfTheArchiveText() {
    return "This folder is a copy of the archive, not the archive itself, so Cobaltmere does not save changes in it. "
           "To make this copy your archive, choose Use This Folder as the Archive in Settings \u203a Storage.";
}

std::string ArchiveHost::waitingText(std::size_t waiting, bool forImport) {
    const std::string when = forImport ? "when the import ends." : "once the archive can be written.";
    return waiting == 1 ? "1 change you made waits and is saved " + when
                        : std::to_string(waiting) + " changes you made wait and are saved " + when;
}

std::string ArchiveHost::keptChangesText(std::size_t listed) {
    return listed == 1
               ? std::string("1 change an earlier launch kept waits for you in Settings \u203a Storage.")
               : std::to_string(listed) + " changes an earlier launch kept wait for you in Settings \u203a Storage.";
}

bool ArchiveHost::waits(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DecisionWaits&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<ArchivePlace> ArchiveHost::targetPlace() const {
    if (place_) return place_;
    const auto expected = expectation_->get();
    return expected ? expected->folder.place : std::nullopt;
}

std::string ArchiveHost::targetArchiveID() const {
    if (archiveID_) return *archiveID_;
    const auto expected = expectation_->get();
    return expected ? expected->archiveID : std::string();
}

void ArchiveHost::tellWaits(Decision& decision, const std::string& text) {
    if (decision.told) return;
    decision.told = true;
    const Completion done = std::exchange(decision.done, keptDecisionDone());
    if (done) done(std::make_exception_ptr(DecisionWaits(text)));
    emit decisionWaits(QString::fromStdString(text));
}

void ArchiveHost::keepNow() {
    if (journal_->file.empty()) return;
    keepUnwrittenDecisions({});
}

ArchiveHost::State ArchiveHost::openState() const {
    std::vector<std::string> lines;
    if (!waitReason_.empty() && unwrittenDecisions() > 0) {
        lines.push_back(waitReason_ + " " + waitingText(unwrittenDecisions(), waitReason_ == importWritingText()));
    }
    if (std::string copy = copyLine(); !copy.empty()) lines.push_back(std::move(copy));
    if (const std::size_t listed = journal_->heldBackDecisions().size(); listed > 0) {
        lines.push_back(keptChangesText(listed));
    }
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " ") + line;
    return State::open(std::move(text));
}

ArchiveHost::State ArchiveHost::failedState() const { return State::failed(failure_); }

std::string ArchiveHost::copyLine() const {
    if (!chosenPlace_ || folderTakenForTheArchive_) return {};
    switch (*chosenPlace_) {
    case ArchiveLocation::PlaceMatch::other: return copyOfTheArchiveText();
    case ArchiveLocation::PlaceMatch::unknown: return placeUnknownText(chosenUntold_);
    case ArchiveLocation::PlaceMatch::same: break;
    }
    return {};
}

void ArchiveHost::useThisFolderAsTheArchive(Completion done) {
    if (!root_) {
        if (done) done(std::make_exception_ptr(RenameError::noArchive()));
        return;
    }
    const std::filesystem::path root = *root_;
    runOnWorker([mailbox = mailbox_, root, limit = environment_.probeLimit, rootChanges = rootChanges_,
                 done = std::move(done)]() mutable {
        const auto bookmark = ArchiveLocation::askWithin<std::optional<FolderBookmark>>(
            root, limit, [root] { return FolderBookmark::of(root); });
        mailbox->post([mailbox, root, bookmark, rootChanges, done = std::move(done)] {
            ArchiveHost& host = *mailbox->host;
            if (!bookmark || !*bookmark || host.rootChanges_ != rootChanges) {
                if (done) done(std::make_exception_ptr(RenameError::diskNotAnswering(root)));
                return;
            }
            try {
                ArchiveLocation::storeChosenRoot(*host.services_.defaults, **bookmark);
                if (host.archiveID_) ArchiveLocation::rememberArchiveID(*host.services_.defaults, root, *host.archiveID_);
            } catch (...) {
                if (done) done(std::current_exception());
                return;
            }
            host.expectation_->set(ArchiveLocation::expectedAt(*host.services_.defaults, root));
            host.folderTakenForTheArchive_ = true;
            archiveLog().notice("the owner takes the folder open for the archive");
            if (host.state_.kind() == State::Kind::open) host.setState(host.openState());
            emit host.keptChangesChanged();
            if (done) done(nullptr);
        });
    });
}

std::optional<bool> ArchiveHost::pendingHiddenFromAssistants(const std::vector<std::int64_t>& chatIDs) const {
    std::optional<bool> hidden;
    const auto look = [&](const std::vector<std::int64_t>& ids, std::optional<bool> hides) {
        if (!hides) return;
        for (const std::int64_t id : ids) {
            if (std::find(chatIDs.begin(), chatIDs.end(), id) != chatIDs.end()) {
                hidden = *hides;
                return;
            }
        }
    };
    // In the order made: listed first, then the one on its way, then those queued.
    for (const auto& [ids, hides] : listedHides()) look(ids, hides);
    if (writing_) look(writing_->chatIDs, writing_->hides);
    for (const Decision& decision : decisions_) look(decision.chatIDs, decision.hides);
    return hidden;
}

std::vector<std::pair<std::vector<std::int64_t>, bool>> ArchiveHost::listedHides() const {
    // Those an earlier launch kept for an archive of this id (or of none it knew) hide in any
    // folder of it, proven or not: an assistant never reads what the owner hid meanwhile.
    std::vector<std::pair<std::vector<std::int64_t>, bool>> hides;
    const std::string openID = targetArchiveID();
    for (const auto& [id, record] : journal_->heldBackDecisions()) {
        const nlohmann::json made = nlohmann::json::parse(record, nullptr, false);
        const std::string* kind = made.is_object() ? stringMember(made, "kind") : nullptr;
        if (!kind || *kind != "hideFromAssistants") continue;
        const std::string* archiveID = stringMember(made, "archiveID");
        if (archiveID && !openID.empty() && *archiveID != openID) continue;
        const auto ids = made.find("chatIDs");
        const auto flag = made.find("hidden");
        if (ids == made.end() || !ids->is_array() || flag == made.end() || !flag->is_boolean()) continue;
        std::vector<std::int64_t> chats;
        for (const auto& each : *ids) {
            if (const auto chat = idIn(each)) chats.push_back(*chat);
        }
        hides.emplace_back(std::move(chats), flag->get<bool>());
    }
    return hides;
}

void ArchiveHost::publishPendingHides() {
    std::map<std::int64_t, bool> latest;
    const auto apply = [&latest](const std::vector<std::int64_t>& ids, std::optional<bool> hides) {
        if (!hides) return;
        for (const std::int64_t id : ids) latest[id] = *hides;
    };
    for (const auto& [ids, hides] : listedHides()) apply(ids, hides);
    if (writing_) apply(writing_->chatIDs, writing_->hides);
    for (const Decision& decision : decisions_) apply(decision.chatIDs, decision.hides);
    std::set<std::int64_t> hidden;
    for (const auto& [id, hides] : latest) {
        if (hides) hidden.insert(id);
    }
    services_.agents->setPendingHides(std::move(hidden));
}

void ArchiveHost::carryDecisionsTo(const FolderBookmark& root) {
    // The program's own move: the changes that waited for it are made for the archive's new
    // place.
    for (Decision& decision : decisions_) {
        if (decision.origin == Origin::savedByOwner) continue;
        decision.archiveRoot = root.path.string();
        decision.archivePlace = root.place;
    }
}

void ArchiveHost::heldWritesGo() { writeNextDecision(); }

std::string ArchiveHost::archiveMissingText(const std::filesystem::path& root) const {
    switch (absence_.value_or(ArchiveLocation::Absence::diskNotConnected)) {
    case ArchiveLocation::Absence::diskNotConnected: break;
    case ArchiveLocation::Absence::folderMissing: return folderMissingText(root);
    case ArchiveLocation::Absence::identityMissing: return identityMissingText(root);
    }
    return diskNotConnectedText(root);
}

ArchiveHost::Completion ArchiveHost::keptDecisionDone() {
    return [](std::exception_ptr error) {
        if (!error) {
            archiveLog().notice("a change that waited is written into its archive");
            return;
        }
        archiveLog().notice("a change that waited is not written: {}", {logging::publicArgument(errorText(error))});
    };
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
    writeNextDecision();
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
