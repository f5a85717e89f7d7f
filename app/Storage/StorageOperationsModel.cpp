#include "Storage/StorageOperationsModel.h"

#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveMover.h"
#include "Archive/Compaction.h"
#include "Archive/FailureWords.h"
#include "Archive/FileBlobIO.h"
#include "Import/LiveCaptureModel.h"
#include "Importer/ArchiveMaintenance.h"
#include "Importer/ImportError.h"
#include "Importer/ImportLock.h"
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "Logging/Log.h"
#include "Support/CobaltmereStorage.h"
#include "Support/BackgroundRead.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Support/WorkerPools.h"
#include "Views/Counted.h"
#include "Views/Imports/ImportFlow.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>

#include <algorithm>
#include <climits>
#include <chrono>
#include <mutex>
#include <string>

namespace cobaltmere::app {

namespace {

QString bytes(std::int64_t count) { return QString::fromStdString(archive::formatByteCount(count)); }

constexpr double kToastSeconds = 3;
// A refusal's reason is longer to read.
constexpr double kFailureToastSeconds = 6;

// Settings key of the old copies moves left behind (an object of FolderBookmark objects under
// "0000", "0001", …, oldest first: settings hold no arrays), and the key of the one old copy
// that settings written before kept (still read).
constexpr const char* kOldCopiesKey = "storage.oldCopyBookmarks";
constexpr const char* kOldCopyKey = "storage.oldCopyBookmark";
// Settings key of a stopped move's copy left behind, to be removed (a path).
constexpr const char* kLeftCopyKey = "storage.leftCopy";

const logging::Logger& moveLog() {
    static const logging::Logger log("storage");
    return log;
}

// The remembered old copies as stored, oldest first: each folder once.
std::vector<std::pair<std::filesystem::path, nlohmann::json>> storedOldCopies(const SettingsStore& defaults) {
    std::vector<std::pair<std::filesystem::path, nlohmann::json>> copies;
    const auto add = [&copies](const nlohmann::json& value) {
        const auto bookmark = FolderBookmark::fromJSON(value);
        if (!bookmark) return;
        for (const auto& [path, stored] : copies) {
            if (path == bookmark->path) return;
        }
        copies.emplace_back(bookmark->path, value);
    };
    if (const auto single = defaults.object(kOldCopyKey)) add(*single);
    if (const auto list = defaults.object(kOldCopiesKey)) {
        for (const auto& each : list->items()) add(each.value());
    }
    return copies;
}

}  // namespace

StorageVerificationError::StorageVerificationError(archive::ArchiveVerifier::Report report)
    : std::runtime_error("the archive did not verify"), report_(std::move(report)) {}

// ---- StorageText

QString StorageText::tildePath(const std::filesystem::path& path, const std::filesystem::path& home) {
    const std::string text = path.lexically_normal().string();
    std::string base = home.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || base == "/") return QString::fromStdString(text);
    if (text == base) return QStringLiteral("~");
    if (text.size() > base.size() && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/') {
        return QStringLiteral("~") + QString::fromStdString(text.substr(base.size()));
    }
    return QString::fromStdString(text);
}

QString StorageText::tildePaths(const QString& text, const std::filesystem::path& home) {
    std::string base = home.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || base == "/") return text;
    const QString from = QString::fromStdString(base);
    // Characters a path's own name may hold around `home`: a match inside a longer name (a
    // "/home/al" of "/home/alice", or of "/media/al/home/al") is not the home folder.
    const auto inName = [](QChar character) {
        return character.isLetterOrNumber() || character == QLatin1Char('_') || character == QLatin1Char('-') ||
               character == QLatin1Char('/') || character == QLatin1Char('.') || character == QLatin1Char('~');
    };
    QString result;
    qsizetype copied = 0;
    for (qsizetype at = text.indexOf(from); at >= 0; at = text.indexOf(from, at + 1)) {
        const qsizetype end = at + from.size();
        const bool startsPath = at == 0 || !inName(text[at - 1]);
        const QChar next = end < text.size() ? text[end] : QChar();
        // A full stop after the home folder ends the sentence when nothing of a name follows.
        const bool endsHome = end == text.size() || next == QLatin1Char('/') || !inName(next) ||
                              (next == QLatin1Char('.') && (end + 1 == text.size() || !inName(text[end + 1])));
        if (!startsPath || !endsHome || at < copied) continue;
        result += text.mid(copied, at - copied) + QLatin1Char('~');
        copied = end;
    }
    return result + text.mid(copied);
}

QString StorageText::describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const StorageVerificationError& failure) {
        const auto& report = failure.report();
        QStringList parts;
        if (!report.mismatched.empty()) {
            parts << QStringLiteral("attachment files not matching their fingerprints: ") +
                         QString::number(report.mismatched.size());
        }
        if (!report.missing.empty()) {
            parts << QStringLiteral("attachment files missing: ") + QString::number(report.missing.size());
        }
        if (report.integrity != std::vector<std::string>{"ok"}) {
            QStringList lines;
            for (std::size_t index = 0; index < report.integrity.size() && index < 3; ++index) {
                lines << QString::fromStdString(report.integrity[index]);
            }
            parts << QStringLiteral("the database check reported ") + lines.join(QStringLiteral("; "));
        }
        return QStringLiteral("The archive did not verify: ") + parts.join(QStringLiteral(", ")) +
               QStringLiteral(". Nothing was changed. Keep your backups, and see Help, Troubleshooting.");
    } catch (const importer::ImportError& failure) {
        if (failure.errorCase() == importer::ImportError::Case::importAlreadyRunning) {
            return QStringLiteral("an import is writing to the archive; try again when it finishes");
        }
        return QString::fromStdString(failure.description());
    } catch (const archive::ArchiveMover::MoveError& failure) {
        // Its sentence is the owner's; what the library said is kept for whoever reads the log.
        if (!failure.cause().empty()) {
            moveLog().error("a storage operation failed: {}", {logging::privateArgument(failure.cause())});
        }
        return QString::fromStdString(failure.what());
    } catch (const std::exception& failure) {
        // A file system's or SQLite's own text names its call and errno, not what the owner can do.
        if (const auto words = archive::FailureWords::of(failure)) {
            moveLog().error("a storage operation failed: {}", {logging::privateArgument(failure.what())});
            return QString::fromStdString(*words);
        }
        return QString::fromStdString(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString StorageText::verified(const archive::ArchiveVerifier::Report& report) {
    return QStringLiteral("Archive verified: ") +
           counted(report.blobsOK, QStringLiteral("attachment file"), QStringLiteral("attachment files")) +
           QStringLiteral(" match their fingerprints (") + bytes(report.bytesChecked) +
           QStringLiteral("), and the database is intact.");
}

QString StorageText::bodyRebuildSummary(const archive::BodyRebuild& rebuild) {
    if (rebuild.examined == 0) {
        return QStringLiteral("No message needed rebuilding: every archived message body can be read.");
    }
    const QString examined =
        counted(rebuild.examined, QStringLiteral("unreadable message"), QStringLiteral("unreadable messages"));
    if (rebuild.appended == 0) {
        return QStringLiteral("None of the ") + examined +
               QStringLiteral(" can be read yet. Their original bytes stay in the archive for a later version of "
                              "Cobaltmere.");
    }
    QString text = QStringLiteral("Bodies rebuilt: ") + QString::number(rebuild.appended) + QStringLiteral(" of ") +
                   examined + QStringLiteral(" can be read now and were added as new versions.");
    if (rebuild.stillUndecodable >= 1) {
        text += QStringLiteral(" ") +
                counted(rebuild.stillUndecodable, QStringLiteral("message still cannot"),
                        QStringLiteral("messages still cannot")) +
                QStringLiteral(" be read and ") +
                (rebuild.stillUndecodable == 1 ? QStringLiteral("keeps its") : QStringLiteral("keep their")) +
                QStringLiteral(" original bytes.");
    }
    return text;
}

QString StorageText::indexRebuilt(std::int64_t versions) {
    return QStringLiteral("Search index rebuilt: ") +
           counted(versions, QStringLiteral("message version"), QStringLiteral("message versions")) +
           QStringLiteral(" indexed.");
}

QString StorageText::compacted(std::int64_t bytesBefore, std::int64_t bytesAfter) {
    return QStringLiteral("Database compacted from ") + bytes(bytesBefore) + QStringLiteral(" to ") +
           bytes(bytesAfter) + QStringLiteral(", and it checks out.");
}

QString StorageText::moved(const std::filesystem::path& destination, int blobsOK, const std::filesystem::path& home) {
    return QStringLiteral("Archive moved to ") + tildePath(destination, home) + QStringLiteral(": ") +
           counted(blobsOK, QStringLiteral("attachment file"), QStringLiteral("attachment files")) +
           QStringLiteral(" copied and verified.");
}

QString StorageText::notMoved(const std::exception_ptr& error, const std::filesystem::path& home) {
    return tildePaths(QStringLiteral("The archive was not moved: ") + describe(error) +
                          QStringLiteral(". It is still where it was, unchanged."),
                      home);
}

QString StorageText::notRemembered(const std::filesystem::path& destination, const QString& reason,
                                   const std::filesystem::path& home) {
    return QStringLiteral("The copy is complete and verified at ") + tildePath(destination, home) +
           QStringLiteral(", but Cobaltmere could not remember the new place (") + tildePaths(reason, home) +
           QStringLiteral("). The archive stays where it was.");
}

QString StorageText::oldCopyDeleted(const std::filesystem::path& oldCopy, const std::filesystem::path& home) {
    return QStringLiteral("The old copy at ") + tildePath(oldCopy, home) + QStringLiteral(" was deleted.");
}

QString StorageText::copyLeft(const std::filesystem::path& copy, const std::filesystem::path& home) {
    return QStringLiteral("The unfinished copy at ") + tildePath(copy, home) +
           QStringLiteral(" could not be removed. Cobaltmere tries again at its next launch.");
}

// ---- Host

StorageOperationsModel::Host StorageOperationsModel::Host::of(ArchiveHost& archiveHost, SettingsStore& defaults) {
    QPointer<ArchiveHost> host(&archiveHost);
    Host made;
    made.root = [host]() -> std::optional<std::filesystem::path> {
        return host ? host->root() : std::nullopt;
    };
    made.isOpen = [host] { return host && host->state().kind() == ArchiveHost::State::Kind::open; };
    made.importRunning = [host] { return host && host->imports().isRunning(); };
    made.captureRunning = [host] {
        const auto* live = host ? dynamic_cast<const LiveCaptureModel*>(&host->live()) : nullptr;
        return live != nullptr && live->isCapturing();
    };
    made.reopen = [host](std::function<void()> then) {
        if (host) {
            host->open(std::move(then));
        } else if (then) {
            then();
        }
    };
    made.writeRefusal = [](const std::filesystem::path& root) {
        return ArchiveHost::writeRefusal(root, [](const std::filesystem::path& folder) {
            return ArchiveLocation::refusal(folder);
        });
    };
    made.placeRefusal = [](const std::filesystem::path& folder) { return ArchiveLocation::refusal(folder); };
    made.remember = [&defaults](const FolderBookmark& root) { ArchiveLocation::storeChosenRoot(defaults, root); };
    made.switchTo = [host](const FolderBookmark& root) {
        if (!host) return;
        // The program's own move: the changes that wait for it go with the archive. The root is
        // the bookmark's (links resolved), as the settings remember it and later launches open it.
        host->carryDecisionsTo(root);
        host->configure(root.path, host->isProbe(), CobaltmereStorage::processArguments());
    };
    made.home = CobaltmereStorage::homeFolder();
    made.copyLine = [host] { return host ? host->copyLine() : std::string(); };
    made.useThisFolder = [host](std::function<void(std::exception_ptr)> done) {
        if (host) host->useThisFolderAsTheArchive(std::move(done));
    };
    made.keptChanges = [host] { return host ? host->keptChanges() : std::vector<KeptChange>(); };
    made.saveKeptChange = [host](std::uint64_t id, std::function<void(std::exception_ptr)> done) {
        if (host) host->saveKeptChange(id, std::move(done));
    };
    made.discardKeptChange = [host](std::uint64_t id) {
        if (host) host->discardKeptChange(id);
    };
    made.holdWrites = [](const std::filesystem::path& root) { return ArchiveWriteGate::shared().hold(root); };
    made.writesResumed = [host] {
        if (host) host->heldWritesGo();
    };
    made.rememberedOldCopies = [&defaults] {
        std::vector<std::filesystem::path> copies;
        for (auto& [path, stored] : storedOldCopies(defaults)) copies.push_back(std::move(path));
        return copies;
    };
    made.rememberedLeftCopy = [&defaults]() -> std::optional<std::filesystem::path> {
        const auto stored = defaults.value(kLeftCopyKey);
        if (!stored || !stored->is_string() || stored->get<std::string>().empty()) return std::nullopt;
        return std::filesystem::path(stored->get<std::string>());
    };
    made.rememberLeftCopy = [&defaults](const std::optional<std::filesystem::path>& folder) {
        if (folder) {
            defaults.set(kLeftCopyKey, folder->string());
        } else {
            defaults.remove(kLeftCopyKey);
        }
        // Said as the process ends: written now, not in a moment that may not come.
        defaults.flush();
    };
    made.rememberOldCopies = [&defaults](const std::vector<std::filesystem::path>& folders,
                                         const std::map<std::filesystem::path, FolderBookmark>& taken) {
        // A copy remembered before keeps its bookmark as it was written; a new one is bookmarked now.
        const auto before = storedOldCopies(defaults);
        nlohmann::json list = nlohmann::json::object();
        const auto keep = [&list](nlohmann::json bookmark) {
            // Keys in the order of the list, which is the order an object's keys are read back in.
            list[QStringLiteral("%1").arg(list.size(), 4, 10, QLatin1Char('0')).toStdString()] = std::move(bookmark);
        };
        for (const auto& folder : folders) {
            const auto kept = std::find_if(before.begin(), before.end(),
                                           [&folder](const auto& entry) { return entry.first == folder; });
            if (kept != before.end()) {
                keep(kept->second);
            } else if (const auto bookmark = taken.find(folder); bookmark != taken.end()) {
                keep(bookmark->second.toJSON());
            }
        }
        if (list.empty()) {
            defaults.remove(kOldCopiesKey);
        } else {
            defaults.set(kOldCopiesKey, list);
        }
        defaults.remove(kOldCopyKey);
    };
    return made;
}

// ---- the runner

// What a worker and the GUI thread share about one run. Reports are thinned on the worker: a
// bar needs no more than a few updates a frame, and every post wakes the GUI thread. Each
// delivery carries its own figures, and deliveries and the outcome are posted by the same worker
// to the same queue, so reports arrive in order and none after its outcome.
struct StorageOperationsModel::Run {
    std::uint64_t id = 0;
    QString title;
    std::mutex lock;
    Running latest;             // the newest figures
    bool latestPosted = true;   // and whether they went out
    std::int64_t lastPosted = 0;  // steady clock, nanoseconds

    // Keeps the figures and posts them unless one went out within the last few milliseconds;
    // a new label, a phase's end (done reaching total), and the last figures of the phase before
    // a new label always go out, so a bar shows where each phase ended.
    template <typename Deliver>
    void note(const QString& label, int done, int total, const Deliver& deliver) {
        // An amount without a total draws the same indeterminate bar whatever it is.
        const Running now{label.isEmpty() ? title : label, total > 0 ? done : 0, total > 0 ? total : 0};
        std::vector<Running> posts;
        {
            std::lock_guard guard(lock);
            if (now == latest && latestPosted) return;
            const bool newPhase = now.title != latest.title;
            if (newPhase && !latestPosted) posts.push_back(latest);
            latest = now;
            const std::int64_t clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count();
            if (newPhase || (total > 0 && done >= total) || clock - lastPosted >= 8'000'000) {
                posts.push_back(now);
                latestPosted = true;
                lastPosted = clock;
            } else {
                latestPosted = false;
            }
        }
        for (Running& figures : posts) deliver(std::move(figures));
    }
};

StorageOperationsModel::StorageOperationsModel(Host host, ToastCenter& toasts, QThreadPool* workers, QObject* parent)
    : QObject(parent), host_(std::move(host)), toasts_(toasts), workers_(workers != nullptr ? *workers : longWorkPool()) {
    // The old copies of moves made before this launch are still offered until they are deleted.
    lookAtRememberedOldCopies(true);
}

StorageOperationsModel::~StorageOperationsModel() = default;

QString StorageOperationsModel::copyOfTheArchiveText() const {
    return host_.copyLine ? QString::fromStdString(host_.copyLine()) : QString();
}

bool StorageOperationsModel::offersUseThisFolder() const {
    return host_.useThisFolder && !copyOfTheArchiveText().isEmpty();
}

void StorageOperationsModel::useThisFolderAsTheArchive() {
    if (!host_.useThisFolder) return;
    QPointer<StorageOperationsModel> self(this);
    host_.useThisFolder([self](std::exception_ptr error) {
        if (!self) return;
        if (error) {
            self->toasts_.post(QStringLiteral("The folder could not be made the archive (%1).")
                                   .arg(QString::fromStdString(readErrorText(error))),
                               Toast::Kind::failure, kFailureToastSeconds);
        }
        emit self->keptChangesChanged();
    });
}

std::vector<KeptChange> StorageOperationsModel::keptChanges() const {
    return host_.keptChanges ? host_.keptChanges() : std::vector<KeptChange>();
}

void StorageOperationsModel::saveKeptChange(std::uint64_t id) {
    if (!host_.saveKeptChange) return;
    QPointer<StorageOperationsModel> self(this);
    host_.saveKeptChange(id, [self](std::exception_ptr error) {
        if (!self) return;
        if (error && !ArchiveHost::waits(error)) {
            self->toasts_.post(QStringLiteral("The change could not be saved (%1).")
                                   .arg(QString::fromStdString(readErrorText(error))),
                               Toast::Kind::failure, kFailureToastSeconds);
        } else if (!error) {
            self->toasts_.post(QStringLiteral("Saved in this archive."), Toast::Kind::success, kToastSeconds);
        }
        emit self->keptChangesChanged();
    });
    emit keptChangesChanged();
}

void StorageOperationsModel::discardKeptChange(std::uint64_t id) {
    if (host_.discardKeptChange) host_.discardKeptChange(id);
    emit keptChangesChanged();
}

bool StorageOperationsModel::isBusy() const {
    return running_.has_value() || checkingPlace_ || (host_.importRunning && host_.importRunning());
}

bool StorageOperationsModel::canOperate() const { return !isBusy() && host_.isOpen && host_.isOpen(); }

bool StorageOperationsModel::canMove() const {
    return canOperate() && !(host_.captureRunning && host_.captureRunning());
}

std::optional<StorageOperationsModel::Running> StorageOperationsModel::progress() const {
    if (running_) return running_;
    if (checkingPlace_) return Running{checkingPlaceLabel(), 0, 0};
    return std::nullopt;
}

const QString& StorageOperationsModel::checkingPlaceLabel() {
    static const QString label = QStringLiteral("Looking at the chosen folder…");
    return label;
}

const QString& StorageOperationsModel::moveTitle() {
    static const QString title = QStringLiteral("Move Archive");
    return title;
}

void StorageOperationsModel::start(const QString& title, std::function<void(const std::shared_ptr<Run>&)> body) {
    auto run = std::make_shared<Run>();
    run->id = ++runs_;
    run->title = title;
    run->latest = Running{title, 0, 0};
    running_ = Running{title, 0, 0};
    outcome_.reset();
    emit changed();
    workers_.start([run, body = std::move(body)] { body(run); });
}

void StorageOperationsModel::report(const std::shared_ptr<Run>& run, Running figures) {
    // A report for a run that has ended, or with nothing shown running, is dropped; while a move
    // stops, its progress says so and nothing else.
    if (!running_ || run->id != runs_ || isStopping()) return;
    if (figures == *running_) return;
    running_ = std::move(figures);
    emit changed();
}

namespace {

// Posts `call` to the GUI thread's queue; dropped when the model has gone meanwhile.
template <typename Call>
void postToModel(QPointer<StorageOperationsModel> model, Call call) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [model, call = std::move(call)]() mutable {
            if (model) call(*model);
        },
        Qt::QueuedConnection);
}

}  // namespace

void StorageOperationsModel::perform(const QString& title, bool writes, Work work) {
    if (running_) return;
    QPointer<StorageOperationsModel> self(this);
    start(title, [self, writes, work = std::move(work)](const std::shared_ptr<Run>& run) {
        Reporter reporter;
        reporter.toPhase = [self, run](const QString& label, int done, int total) {
            run->note(label, done, total, [&](Running figures) {
                postToModel(self, [run, figures = std::move(figures)](StorageOperationsModel& model) mutable {
                    model.report(run, std::move(figures));
                });
            });
        };
        Outcome outcome;
        try {
            outcome = Outcome{true, work(reporter)};
        } catch (...) {
            outcome = Outcome{false, StorageText::describe(std::current_exception())};
        }
        postToModel(self, [run, writes, outcome = std::move(outcome)](StorageOperationsModel& model) mutable {
            model.finish(run, std::move(outcome), writes);
        });
    });
}

void StorageOperationsModel::finish(const std::shared_ptr<Run>& run, Outcome outcome, bool writes,
                                    std::function<void()> after) {
    if (run->id != runs_) return;
    running_.reset();
    indexStop_.reset();
    // A failure's sentence may name a folder (a file the deletion could not remove).
    outcome.text = StorageText::tildePaths(outcome.text, host_.home);
    const bool succeeded = outcome.succeeded;
    const QString text = outcome.text;
    outcome_ = std::move(outcome);
    emit changed();
    if (succeeded) toasts_.post(text, Toast::Kind::success, kToastSeconds);
    if (after) after();
    end(writes);
}

void StorageOperationsModel::end(bool writes) {
    QPointer<StorageOperationsModel> self(this);
    const auto changeCall = [self] {
        if (!self) return;
        emit self->ended();
        if (self->onChange) self->onChange();
    };
    if (writes && host_.reopen) {
        host_.reopen(changeCall);
    } else {
        changeCall();
    }
}

// ---- the operations

namespace {

std::unique_ptr<archive::Archive> openForWriting(const std::filesystem::path& root,
                                                 const StorageOperationsModel::Host& host) {
    // A read-write open creates an archive where there is none: on an unplugged disk's empty
    // mount point the rebuild would "succeed" over a new, empty archive.
    if (host.writeRefusal) {
        if (const std::exception_ptr refusal = host.writeRefusal(root)) std::rethrow_exception(refusal);
    }
    return archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
}

}  // namespace

void StorageOperationsModel::verify() {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root) return;
    perform(QStringLiteral("Verifying every attachment…"), false, [root = *root](const Reporter& reporter) {
        const auto archive =
            archive::Archive::open(root, archive::Archive::Mode::readOnly, archive::Archive::currentAppVersion());
        archive::FileBlobIO io;
        const auto report = archive::ArchiveVerifier::verify(*archive, io, reporter, [&reporter] {
            reporter(QStringLiteral("Checking the database…"), 0, 0);
        });
        archive->close();
        if (!report.isClean()) throw StorageVerificationError(report);
        return StorageText::verified(report);
    });
}

void StorageOperationsModel::rebuildIndex() {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root || running_) return;
    indexStop_ = std::make_shared<std::stop_source>();
    perform(QStringLiteral("Rebuilding the search index…"), true,
            [root = *root, host = host_, stop = indexStop_->get_token()](const Reporter& reporter) {
                const auto archive = openForWriting(root, host);
                const auto progress = [&reporter](std::int64_t done, std::int64_t total) {
                    reporter(static_cast<int>(std::min<std::int64_t>(done, INT_MAX)),
                             static_cast<int>(std::min<std::int64_t>(total, INT_MAX)));
                };
                const std::int64_t versions = importer::ArchiveMaintenance::rebuildSearchIndex(*archive, progress, stop);
                archive->close();
                return StorageText::indexRebuilt(versions);
            });
}

void StorageOperationsModel::rebuildIndexIfOld() {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root || indexLookedAt_.contains(*root)) return;
    indexLookedAt_.insert(*root);
    QPointer<StorageOperationsModel> self(this);
    workers_.start([self, root = *root] {
        bool old = false;
        try {
            const auto archive =
                archive::Archive::open(root, archive::Archive::Mode::readOnly, archive::Archive::currentAppVersion());
            old = importer::ArchiveMaintenance::searchIndexIsOld(*archive);
        } catch (...) {
            // An archive that cannot be read now is looked at by the next launch.
        }
        if (!old) return;
        postToModel(self, [root](StorageOperationsModel& model) {
            const auto now = model.host_.root ? model.host_.root() : std::nullopt;
            if (now != root) return;
            if (model.isBusy()) {
                // An import or another operation holds the archive: the next open tries again.
                model.indexLookedAt_.erase(root);
                return;
            }
            moveLog().notice("the search index was split by another version: rebuilding it");
            model.rebuildIndex();
        });
    });
}

bool StorageOperationsModel::isRebuildingIndex() const {
    return running_ && indexStop_ && !indexStop_->stop_requested();
}

void StorageOperationsModel::stopIndexRebuild() {
    if (running_ && indexStop_) indexStop_->request_stop();
}

void StorageOperationsModel::rebuildBodies() {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root) return;
    perform(QStringLiteral("Reading unreadable messages again…"), true, [root = *root, host = host_](const Reporter& reporter) {
        const auto archive = openForWriting(root, host);
        const auto rebuild = importer::ArchiveMaintenance::rebuildBodies(
            *archive, &messagesource::TypedstreamDecoder::decode, reporter);
        archive->close();
        return StorageText::bodyRebuildSummary(rebuild);
    });
}

void StorageOperationsModel::compact() {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root) return;
    perform(QStringLiteral("Compacting the database…"), true, [root = *root, host = host_](const Reporter&) {
        const auto archive = openForWriting(root, host);
        const auto compaction = importer::ArchiveMaintenance::compact(*archive);
        archive->close();
        return StorageText::compacted(compaction.bytesBefore, compaction.bytesAfter);
    });
}

void StorageOperationsModel::move(FolderChooser& chooser, QWidget* parent) {
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!root || running_ || checkingPlace_) return;
    FolderChooser::Request request;
    request.title = moveTitle();
    request.prompt = QStringLiteral("Move Here");
    request.message = linuxWording(QStringLiteral("Cobaltmere copies the archive into a \u201C") +
                                   QString::fromUtf8(ArchiveLocation::kArchiveFolderName) +
                                   QStringLiteral("\u201D folder here, on this Mac or an external drive. Not iCloud Drive."));
    // Where the archive lies now: the owner moves it from there.
    const std::filesystem::path archiveFolder = root->filename().empty() ? root->parent_path() : *root;
    request.startFolder = archiveFolder.parent_path();
    QPointer<StorageOperationsModel> guard(this);
    const auto picked = chooser.chooseFolder(parent, request);
    // The chooser ran its own loop: this model may have gone (one a pane owned), the archive
    // may have changed or an operation begun meanwhile.
    if (!guard || !picked || running_ || checkingPlace_) return;
    const std::filesystem::path source = host_.root ? host_.root().value_or(*root) : *root;
    const std::filesystem::path target = *picked / ArchiveLocation::kArchiveFolderName;
    if (!host_.placeRefusal) {
        startMove(source, target);
        return;
    }
    // The folder is looked at on a worker, within a limit: on a disk that hangs, a look sleeps in
    // the kernel for as long as the disk does, and this thread must not.
    checkingPlace_ = true;
    const std::uint64_t check = ++placeChecks_;
    // Until it answers the buttons are off and the section says what it waits for.
    emit changed();
    QPointer<StorageOperationsModel> self(this);
    workers_.start([self, source, target, check, refusal = host_.placeRefusal, limit = host_.probeLimit] {
        const auto refused = ArchiveLocation::refusalWithin(target, limit, refusal);
        postToModel(self, [source, target, check, refused](StorageOperationsModel& model) {
            // A move stopped while its folder was looked at never begins.
            if (check != model.placeChecks_ || !model.checkingPlace_) return;
            model.checkingPlace_ = false;
            if (refused) {
                model.outcome_ = Outcome{false, linuxWording(QString::fromStdString(refused->description()))};
                emit model.changed();
                return;
            }
            if (model.running_) {
                emit model.changed();
                return;
            }
            model.startMove(source, target);
        });
    });
}

void StorageOperationsModel::startMove(const std::filesystem::path& source, const std::filesystem::path& target) {
    QPointer<StorageOperationsModel> self(this);
    auto copy = host_.copy ? host_.copy
                           : [](const std::filesystem::path& from, const std::filesystem::path& to,
                                const archive::ArchiveMover::Options& options) {
                                 return archive::ArchiveMover::copy(from, to, options);
                             };
    moveStop_.emplace();
    stopAskedAt_.reset();
    copyPlace_ = std::make_shared<CopyPlace>();
    auto bookmark = host_.bookmark ? host_.bookmark
                                   : [](const std::filesystem::path& folder) { return FolderBookmark::of(folder); };
    start(QStringLiteral("Copying the archive…"),
          [self, source, target, copy, bookmark, stop = moveStop_->get_token(), freeSpace = host_.freeSpace,
           holdWrites = host_.holdWrites, place = copyPlace_](const std::shared_ptr<Run>& run) {
        archive::ArchiveMover::Options options;
        options.stop = stop;
        options.freeSpace = freeSpace;
        // Only the copy knows when it writes into the folder: a folder it refused, or never
        // reached, is no copy of ours.
        options.beginning = [place](const std::filesystem::path& at) {
            const std::lock_guard lock(place->mutex);
            if (place->leftBehind) throw archive::ArchiveMover::MoveError::cancelled();
            place->at = at;
        };
        options.progress = [self, run](std::string_view phase, int done, int total) {
            run->note(movePhaseLabel(phase), done, total, [&](Running figures) {
                postToModel(self, [run, figures = std::move(figures)](StorageOperationsModel& model) mutable {
                    model.report(run, std::move(figures));
                });
            });
        };
        std::optional<archive::ArchiveMover::Result> result;
        std::exception_ptr error;
        // The owner's decisions (names, renames, hiding, checklists) wait while the copy is made,
        // and are made in the new place once the move has switched to it: one written to the old
        // copy now would be missing from the archive in use afterwards.
        std::shared_ptr<ArchiveWriteGate::Hold> held;
        try {
            if (holdWrites) held = holdWrites(source);
            // A capture pass or an automatic import writing to the old copy mid-copy would leave
            // its rows there only: the copy holds the archive's import lock throughout. On a
            // read-only disk, where nothing can write, the copy only reads and goes ahead.
            importer::ImportLock lock(source, importer::ImportLock::ForReading{});
            result = copy(source, target, options);
        } catch (...) {
            error = std::current_exception();
        }
        // The folders are remembered by their bookmarks, taken here: either disk may hang.
        MoveBookmarks bookmarks;
        if (result) {
            bookmarks.destination = bookmark(result->destination);
            bookmarks.source = bookmark(source);
        }
        postToModel(self, [run, source, result = std::move(result), error, held,
                           bookmarks = std::move(bookmarks)](StorageOperationsModel& model) mutable {
            model.endMove(run, source, std::move(result), error, std::move(held), std::move(bookmarks));
        });
    });
}

void StorageOperationsModel::endMove(const std::shared_ptr<Run>& run, const std::filesystem::path& source,
                                     std::optional<archive::ArchiveMover::Result> result, std::exception_ptr error,
                                     std::shared_ptr<ArchiveWriteGate::Hold> held, MoveBookmarks bookmarks) {
    if (run->id != runs_) return;
    // A stop asked after the copy returned and before this ending: the copy is made but must not
    // be used. It is removed on a worker, and the move ends cancelled once it is gone.
    if (!error && isStopping()) {
        QPointer<StorageOperationsModel> self(this);
        workers_.start([self, run, source, result = std::move(result), held]() mutable {
            archive::ArchiveMover::MoveError cancelled = archive::ArchiveMover::MoveError::cancelled();
            try {
                archive::ArchiveMover::discardCopy(*result);
            } catch (const std::exception&) {
                cancelled = cancelled.withCopyLeftAt(result->destination);
            }
            postToModel(self, [run, source, held, cancelled](StorageOperationsModel& model) mutable {
                model.endMove(run, source, std::nullopt, std::make_exception_ptr(cancelled), std::move(held));
            });
        });
        return;
    }
    moveStop_.reset();
    copyPlace_.reset();
    // Writes go again, to the new place after a switch, else to the old one.
    const auto letWritesGo = [this, held](std::optional<std::filesystem::path> movedTo) {
        if (held) held->release(std::move(movedTo));
        if (host_.writesResumed) host_.writesResumed();
    };
    if (error) {
        running_.reset();
        outcome_ = Outcome{false, StorageText::notMoved(error, host_.home)};
        // A copy that could not be removed is said, and removed at the next launch.
        try {
            std::rethrow_exception(error);
        } catch (const archive::ArchiveMover::MoveError& failure) {
            if (failure.copyLeftAt()) {
                outcome_->text += QStringLiteral(" ") + StorageText::copyLeft(*failure.copyLeftAt(), host_.home);
                rememberLeftCopy(*failure.copyLeftAt());
            }
        } catch (...) {
        }
        emit changed();
        letWritesGo(std::nullopt);
        emit ended();
        return;
    }
    try {
        if (host_.remember) {
            if (!bookmarks.destination) throw std::invalid_argument("the chosen archive folder does not exist");
            host_.remember(*bookmarks.destination);
        }
    } catch (const std::exception&) {
        running_.reset();
        outcome_ = Outcome{false, StorageText::notRemembered(result->destination,
                                                            StorageText::describe(std::current_exception()), host_.home)};
        emit changed();
        letWritesGo(std::nullopt);
        emit ended();
        return;
    }
    running_.reset();
    // A folder used again (an old copy the owner emptied by hand, or one whose unfinished copy
    // was left there) is no longer an old copy, nor a copy to remove.
    forgetOldCopy(result->destination);
    forgetLeftCopyAt(result->destination);
    rememberOldCopy(source, bookmarks.source);
    if (host_.switchTo) {
        host_.switchTo(bookmarks.destination.value_or(FolderBookmark{result->destination, 0, 0, std::nullopt}));
    }
    letWritesGo(result->destination);
    // The archive lives there now: the copy is no longer unfinished.
    workers_.start([destination = result->destination] {
        try {
            archive::ArchiveMover::finishCopy(destination);
        } catch (const std::filesystem::filesystem_error& failure) {
            moveLog().error("the moved archive's copy could not be marked finished: {}",
                            {logging::publicArgument(failure.code().message())});
        }
    });
    outcome_ = Outcome{true, StorageText::moved(result->destination, result->verification.blobsOK, host_.home)};
    emit changed();
    toasts_.post(QStringLiteral("Archive moved and verified."), Toast::Kind::success, kToastSeconds);
    end(false);
}

void StorageOperationsModel::leaveCopyBehind() {
    if (!copyPlace_) return;
    std::optional<std::filesystem::path> at;
    {
        const std::lock_guard lock(copyPlace_->mutex);
        copyPlace_->leftBehind = true;
        at = copyPlace_->at;
    }
    if (at) rememberLeftCopy(*at);
}

namespace {

// Whether one of the two folders is the other or lies in it, by their paths.
bool overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::filesystem::path first = a.lexically_normal();
    const std::filesystem::path second = b.lexically_normal();
    const auto components = [](const std::filesystem::path& path) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : path) {
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    const auto left = components(first);
    const auto right = components(second);
    const std::size_t shared = std::min(left.size(), right.size());
    return std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(shared), right.begin());
}

}  // namespace

void StorageOperationsModel::forgetLeftCopyAt(const std::filesystem::path& folder) {
    const auto left = host_.rememberedLeftCopy ? host_.rememberedLeftCopy() : std::nullopt;
    if (!left || !overlap(*left, folder)) return;
    moveLog().notice("the copy left at {} is where an archive is kept now: it is no longer removed",
                     {logging::privateArgument(left->string())});
    if (host_.rememberLeftCopy) host_.rememberLeftCopy(std::nullopt);
}

void StorageOperationsModel::archiveChosen(const std::filesystem::path& root) {
    forgetLeftCopyAt(root);
    if (leftCopyLookedAt_) return;
    leftCopyLookedAt_ = true;
    removeLeftCopy(root);
}

void StorageOperationsModel::rememberLeftCopy(const std::filesystem::path& copy) {
    moveLog().error("a copy of the archive was left at {}; it is removed at the next launch",
                       {logging::privateArgument(copy.string())});
    if (host_.rememberLeftCopy) host_.rememberLeftCopy(copy);
}

void StorageOperationsModel::removeLeftCopy(const std::filesystem::path& root) {
    const auto left = host_.rememberedLeftCopy ? host_.rememberedLeftCopy() : std::nullopt;
    if (!left) return;
    QPointer<StorageOperationsModel> self(this);
    workers_.start([self, left = *left, root] {
        bool removed = false;
        std::error_code error;
        const std::filesystem::path copy = std::filesystem::weakly_canonical(left, error);
        const std::filesystem::path archive = std::filesystem::weakly_canonical(root, error);
        // Never the archive in use, nor a folder that holds it: the owner may have chosen it since.
        const auto [copyEnd, archiveEnd] = std::mismatch(copy.begin(), copy.end(), archive.begin(), archive.end());
        if (copyEnd == copy.end()) {
            moveLog().notice("the copy left at {} holds the archive in use now: it stays",
                                {logging::privateArgument(left.string())});
            removed = true;
        } else {
            try {
                if (archive::ArchiveMover::removeLeftCopy(left)) {
                    moveLog().notice("the copy left at {} by an earlier launch was removed",
                                     {logging::privateArgument(left.string())});
                } else {
                    // A complete archive, a folder the owner emptied and used again, or one gone.
                    moveLog().notice("the folder {} holds no unfinished copy: nothing there was removed",
                                     {logging::privateArgument(left.string())});
                }
                removed = true;
            } catch (const std::filesystem::filesystem_error& failure) {
                // Its place is private; why it failed is not.
                moveLog().error("the copy left at {} could not be removed: {}",
                                   {logging::privateArgument(left.string()),
                                    logging::publicArgument(failure.code().message())});
            }
        }
        postToModel(self, [left, removed](StorageOperationsModel& model) {
            if (!removed || !model.host_.rememberedLeftCopy || model.host_.rememberedLeftCopy() != left) return;
            if (model.host_.rememberLeftCopy) model.host_.rememberLeftCopy(std::nullopt);
        });
    });
}

void StorageOperationsModel::cancelMove() {
    if (checkingPlace_) {
        // Nothing was copied yet: the look at the folder is left to end on its own.
        checkingPlace_ = false;
        outcome_ = Outcome{false, StorageText::notMoved(std::make_exception_ptr(archive::ArchiveMover::MoveError::cancelled()),
                                                        host_.home)};
        emit changed();
        return;
    }
    if (!moveStop_ || moveStop_->stop_requested()) return;
    moveStop_->request_stop();
    stopAskedAt_ = std::chrono::steady_clock::now();
    running_ = Running{stoppingLabel(), 0, 0};
    emit changed();
}

void StorageOperationsModel::deleteOldCopy(std::optional<std::filesystem::path> which) {
    const auto old = which ? which : oldCopy();
    const auto root = host_.root ? host_.root() : std::nullopt;
    if (!old || !root || running_) return;
    if (std::find(oldCopies_.begin(), oldCopies_.end(), *old) == oldCopies_.end()) return;
    QPointer<StorageOperationsModel> self(this);
    perform(QStringLiteral("Checking the new copy, then deleting the old one…"), false,
            [self, old = *old, root = *root, home = host_.home](const Reporter&) {
                // Whatever the outcome, a folder that is gone is not remembered any longer; one
                // that stays (nothing was deleted) is offered again at the next launch.
                struct Afterwards {
                    QPointer<StorageOperationsModel> model;
                    ~Afterwards() {
                        postToModel(model, [](StorageOperationsModel& model) { model.lookAtRememberedOldCopies(false); });
                    }
                } afterwards{self};
                archive::ArchiveMover::removeOldCopy(old, root);
                return StorageText::oldCopyDeleted(old, home);
            });
    // The row goes at once and is not offered again, whatever the outcome.
    std::erase(oldCopies_, *old);
    emit changed();
}

void StorageOperationsModel::rememberOldCopy(const std::filesystem::path& folder,
                                             const std::optional<FolderBookmark>& bookmark) {
    // A whole archive, offered for a checked deletion: not a copy to remove unchecked.
    forgetLeftCopyAt(folder);
    if (std::find(oldCopies_.begin(), oldCopies_.end(), folder) == oldCopies_.end()) oldCopies_.push_back(folder);
    if (!host_.rememberOldCopies) return;
    auto remembered = host_.rememberedOldCopies ? host_.rememberedOldCopies() : std::vector<std::filesystem::path>();
    if (std::find(remembered.begin(), remembered.end(), folder) != remembered.end()) return;
    remembered.push_back(folder);
    std::map<std::filesystem::path, FolderBookmark> taken;
    if (bookmark) taken.emplace(folder, *bookmark);
    host_.rememberOldCopies(remembered, taken);
}

void StorageOperationsModel::forgetOldCopy(const std::filesystem::path& folder) {
    std::erase(oldCopies_, folder);
    if (!host_.rememberOldCopies || !host_.rememberedOldCopies) return;
    auto remembered = host_.rememberedOldCopies();
    if (std::erase(remembered, folder) > 0) host_.rememberOldCopies(remembered, {});
}

void StorageOperationsModel::lookAtRememberedOldCopies(bool offer) {
    const auto remembered = host_.rememberedOldCopies ? host_.rememberedOldCopies() : std::vector<std::filesystem::path>();
    if (remembered.empty()) return;
    QPointer<StorageOperationsModel> self(this);
    workers_.start([self, remembered, offer] {
        std::vector<std::filesystem::path> gone;
        std::vector<std::filesystem::path> there;
        for (const auto& folder : remembered) {
            std::error_code error;
            (std::filesystem::is_directory(folder, error) ? there : gone).push_back(folder);
        }
        postToModel(self, [gone = std::move(gone), there = std::move(there), offer](StorageOperationsModel& model) {
            const auto before = model.oldCopies_;
            for (const auto& folder : gone) model.forgetOldCopy(folder);
            // One a move meanwhile used as its new place, or forgot, is not offered.
            const auto now = model.host_.rememberedOldCopies ? model.host_.rememberedOldCopies()
                                                             : std::vector<std::filesystem::path>();
            const auto root = model.host_.root ? model.host_.root() : std::nullopt;
            const auto has = [](const std::vector<std::filesystem::path>& list, const std::filesystem::path& folder) {
                return std::find(list.begin(), list.end(), folder) != list.end();
            };
            // In the order they were left, oldest first.
            std::vector<std::filesystem::path> shown;
            for (const auto& folder : now) {
                if (folder != root && (has(model.oldCopies_, folder) || (offer && has(there, folder)))) {
                    shown.push_back(folder);
                }
            }
            for (const auto& folder : model.oldCopies_) {
                if (!has(shown, folder)) shown.push_back(folder);
            }
            for (const auto& folder : shown) model.forgetLeftCopyAt(folder);
            model.oldCopies_ = std::move(shown);
            if (model.oldCopies_ != before) emit model.changed();
        });
    });
}

QString StorageOperationsModel::movePhaseLabel(std::string_view phase) {
    if (phase == "database") return QStringLiteral("Copying the database…");
    if (phase == "copy") return QStringLiteral("Copying the attachment files…");
    if (phase == "sync") return QStringLiteral("Writing the copy to the disk…");
    if (phase == "verify") return QStringLiteral("Checking every attachment in the copy…");
    if (phase == "databaseCheck") return QStringLiteral("Checking the database in the copy…");
    return QStringLiteral("Copying the archive…");
}

const QString& StorageOperationsModel::stoppingLabel() {
    static const QString label = QStringLiteral("Stopping the move and removing the copy…");
    return label;
}

}  // namespace cobaltmere::app
