#include "App/ArchiveFigures.h"

#include "Archive/Reader/ArchiveReader.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>



namespace cobaltmere::app {

ArchiveFigures::ArchiveFigures(ArchiveHost& host, QObject* parent)
    : ArchiveFigures(
          host,
          [](archive::ArchiveReader& reader) { return Figures{reader.stats(), reader.sectionCounts()}; },
          parent) {}

ArchiveFigures::ArchiveFigures(ArchiveHost& host, Read read, QObject* parent)
    : QObject(parent), host_(host), read_(std::move(read)), latest_(std::make_shared<std::uint64_t>(0)) {
    connect(&host_, &ArchiveHost::stateChanged, this, &ArchiveFigures::reload);
    connect(&host_, &ArchiveHost::readerChanged, this, &ArchiveFigures::reload);
    connect(&host_, &ArchiveHost::generationChanged, this, &ArchiveFigures::reload);
    // The host's own summary decides the first-run window; its watchers listen here too.
    connect(&host_, &ArchiveHost::summaryChanged, this, &ArchiveFigures::changed);
    reload();
}

ArchiveFigures::~ArchiveFigures() = default;

void ArchiveFigures::reload() {
    const std::uint64_t request = ++*latest_;
    const ArchiveHost::ReaderPointer reader = host_.reader();
    if (host_.state().kind() != ArchiveHost::State::Kind::open || !reader) {
        set(std::nullopt);
        return;
    }
    // The reader runs one operation at a time on its own connection, so the GUI thread never
    // waits for these reads; an answer overtaken by a newer request is dropped. The answer goes
    // through the application object, and this object is looked at only on the GUI thread.
    QPointer<ArchiveFigures> self(this);
    // The global pool waits for its tasks when the application ends, so no read outlives it.
    QThreadPool::globalInstance()->start([self, reader, read = read_, request] {
        std::optional<Figures> figures;
        try {
            figures = read(*reader);
        } catch (...) {
            figures.reset();
        }
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) return;
        QMetaObject::invokeMethod(
            application,
            [self, figures, request] {
                if (self && *self->latest_ == request) self->set(figures);
            },
            Qt::QueuedConnection);
    });
}

void ArchiveFigures::set(std::optional<Figures> figures) {
    std::optional<archive::ArchiveStats> stats;
    std::optional<archive::SectionCounts> counts;
    if (figures) {
        stats = figures->stats;
        counts = figures->counts;
    }
    if (stats == stats_ && counts == counts_) return;
    stats_ = std::move(stats);
    counts_ = std::move(counts);
    emit changed();
}

}  // namespace cobaltmere::app
