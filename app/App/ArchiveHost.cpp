#include "App/ArchiveHost.h"

#include "App/LaunchMode.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveError.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Logging/Log.h"

#include <QMetaObject>
#include <QThreadPool>

namespace cobaltmere::app {

namespace {

const logging::Logger& archiveLog() {
    static const logging::Logger log("archive");
    return log;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an unknown error";
    }
}

void runOnWorker(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

}  // namespace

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
    environment.readSummary = [](archive::ArchiveReader& reader) {
        return reader.withConnection([](sqlitekit::Connection& connection) {
            ArchiveSummary summary;
            summary.messages = connection.scalarInt("SELECT COUNT(*) FROM message").value_or(0);
            summary.lastCompletedImport =
                connection.scalar("SELECT MAX(finished_at) FROM import_run WHERE status = 'completed'").asReal();
            return summary;
        });
    };
    return environment;
}

ArchiveHost::ArchiveHost(QObject* parent) : ArchiveHost(Environment::standard(), Services{}, parent) {}

ArchiveHost::ArchiveHost(Environment environment, Services services, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      services_(std::move(services)),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->host = this;
}

ArchiveHost::~ArchiveHost() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->host = nullptr;
    }
    closeLater(std::move(reader_));
}

bool ArchiveHost::needsOnboarding() const {
    switch (state_.kind()) {
    case State::Kind::needsSetup:
        return true;
    case State::Kind::open:
        return summary_ && summary_->messages == 0 && !summary_->lastCompletedImport;
    default:
        return false;
    }
}

void ArchiveHost::configure(std::filesystem::path root, bool isProbe, const std::vector<std::string>& arguments) {
    if (root_ != root) {
        root_ = std::move(root);
        emit rootChanged();
    }
    if (isProbe_ != isProbe) {
        isProbe_ = isProbe;
        emit isProbeChanged();
    }
    // Test runs count as probes here: they never capture the owner's Messages.
    const bool probeLike = isProbe || CobaltmereEnvironment::isTesting();
    liveAllowed_ = services_.live->allowed(probeLike, arguments);
    if (!liveAllowed_ && probeLike) {
        services_.live->stop();
        archiveLog().notice("live capture off for this launch: a probe without {} YES",
                            {logging::publicArgument("-cobaltmere.liveCapture")});
    }
    watchAfterOpening_ = true;
    open();
}

void ArchiveHost::open() {
    if (!root_) return;
    const std::filesystem::path root = *root_;
    // Every request supersedes the ones before it, including this refusal.
    const std::uint64_t request = ++latestRequest_;
    const auto refusal = environment_.refusal(root);
    if (refusal && refusal->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) {
        services_.agents->archiveClosed();
        closeLater(reader_);
        setReader(nullptr);
        setSummary(std::nullopt);
        setState(State::failed(diskNotConnectedText(root)));
        openingEnded();
        return;
    }
    setState(State::opening());
    runOnWorker([mailbox = mailbox_, environment = environment_, root, request] {
        ReaderPointer reader;
        std::exception_ptr error;
        try {
            reader = openReader(root, environment);
        } catch (...) {
            error = std::current_exception();
        }
        mailbox->post([mailbox, request, reader, error]() mutable {
            // Runs on the GUI thread while the host is alive (the mailbox says so).
            mailbox->host->opened(request, std::move(reader), std::move(error));
        });
    });
}

void ArchiveHost::opened(std::uint64_t request, ReaderPointer reader, std::exception_ptr error) {
    if (request != latestRequest_) {
        // A newer request is under way or done: this opening changes nothing.
        closeLater(std::move(reader));
        return;
    }
    ReaderPointer previous = reader_;
    if (error) {
        services_.agents->archiveClosed();
        setReader(nullptr);
        setSummary(std::nullopt);
        closeLater(std::move(previous));
        try {
            std::rethrow_exception(error);
        } catch (const archive::ArchiveError& archiveError) {
            if (archiveError.kind() == archive::ArchiveError::Kind::notAnArchive) {
                setState(State::needsSetup());
                openingEnded();
                return;
            }
        } catch (...) {
        }
        archiveLog().error("archive did not open: {}", {logging::publicArgument(describe(error))});
        setState(State::failed(diagnosis(error)));
        openingEnded();
        return;
    }
    // The new reader is published first; the old one closes once its running operation ends.
    setReader(reader);
    closeLater(std::move(previous));
    services_.agents->archiveOpened(reader);
    ++generation_;
    emit generationChanged();
    runOnWorker([mailbox = mailbox_, read = environment_.readSummary, reader, request] {
        std::optional<ArchiveSummary> summary;
        std::exception_ptr failure;
        try {
            summary = read(*reader);
        } catch (...) {
            failure = std::current_exception();
        }
        mailbox->post([mailbox, request, summary, failure] {
            mailbox->host->summaryRead(request, summary, failure);
            if (mailbox->host->latestRequest_ == request) {
                mailbox->host->setState(State::open());
                mailbox->host->openingEnded();
            }
        });
    });
}

void ArchiveHost::refreshSummary() {
    if (!reader_) return;
    runOnWorker([mailbox = mailbox_, read = environment_.readSummary, reader = reader_, request = latestRequest_] {
        std::optional<ArchiveSummary> summary;
        std::exception_ptr failure;
        try {
            summary = read(*reader);
        } catch (...) {
            failure = std::current_exception();
        }
        mailbox->post([mailbox, request, summary, failure] { mailbox->host->summaryRead(request, summary, failure); });
    });
}

void ArchiveHost::summaryRead(std::uint64_t request, std::optional<ArchiveSummary> summary, std::exception_ptr error) {
    if (request != latestRequest_) return;
    if (error) {
        // The summary of the previous reading stays.
        archiveLog().error("archive summary unreadable: {}", {logging::publicArgument(describe(error))});
        return;
    }
    setSummary(std::move(summary));
    if (services_.watcher->isRunning()) services_.watcher->check();
}

void ArchiveHost::rename(std::string address, std::optional<std::string> displayName, Completion done) {
    writeDecision(
        [address = std::move(address), displayName = std::move(displayName)](archive::Archive& archive) {
            archive::setContactOverride(archive, address, displayName);
        },
        [this] {
            // Names changed: the reader forgets the ones it holds (in its own turn, off this
            // thread), then screens reload.
            if (reader_) runOnWorker([reader = reader_] {
                try {
                    reader->refreshNames();
                } catch (const archive::ArchiveReaderClosed&) {
                }
            });
            raiseGeneration();
        },
        std::move(done));
}

void ArchiveHost::setHiddenFromAssistants(std::vector<std::int64_t> chatIDs, bool hidden, Completion done) {
    writeDecision(
        [chatIDs = std::move(chatIDs), hidden](archive::Archive& archive) {
            archive::setHiddenFromAssistants(
                archive, chatIDs, hidden,
                std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now()));
        },
        [this] { services_.agents->refreshHidden(); }, std::move(done));
}

void ArchiveHost::writeDecision(std::function<void(archive::Archive&)> write, std::function<void()> then,
                                Completion done) {
    if (!root_) {
        done(std::make_exception_ptr(RenameError::noArchive()));
        return;
    }
    const std::filesystem::path root = *root_;
    // A read-write opening makes a new archive in a missing or empty folder: a root on a disk
    // that is not connected, or one without an archive, is refused before anything is opened.
    const auto refusal = environment_.refusal(root);
    if (refusal && refusal->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) {
        done(std::make_exception_ptr(RenameError::diskNotConnected(root)));
        return;
    }
    if (!std::filesystem::exists(root / "archive.sqlite")) {
        done(std::make_exception_ptr(RenameError::noArchive()));
        return;
    }
    runOnWorker([mailbox = mailbox_, root, write = std::move(write), then = std::move(then), done]() mutable {
        std::exception_ptr error;
        try {
            // The archive's connection closes when it goes, also after a failed write.
            const auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite,
                                                        archive::Archive::currentAppVersion());
            write(*archive);
        } catch (...) {
            error = std::current_exception();
        }
        mailbox->post([then = std::move(then), done = std::move(done), error] {
            if (!error) then();
            done(error);
        });
    });
}

void ArchiveHost::raiseGeneration() {
    ++generation_;
    emit generationChanged();
}

void ArchiveHost::openingEnded() {
    if (!watchAfterOpening_) return;
    watchAfterOpening_ = false;
    startWatching();
    if (liveAllowed_) services_.live->start();
}

void ArchiveHost::startWatching() { services_.watcher->start(); }

void ArchiveHost::closeLater(ReaderPointer reader) {
    if (!reader) return;
    runOnWorker([reader = std::move(reader)] { reader->close(); });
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

void ArchiveHost::setSummary(std::optional<ArchiveSummary> summary) {
    if (summary_ == summary) return;
    summary_ = std::move(summary);
    emit summaryChanged();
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

std::string ArchiveHost::diskNotConnectedText(const std::filesystem::path& root) {
    return "The disk that holds the archive is not connected (" + root.string() +
           "). Connect it, then choose Try Again. Cobaltmere does not start a new archive in its place.";
}

}  // namespace cobaltmere::app
