#pragma once

#include "App/ArchiveHost.h"
#include "Archive/Reader/FigureModels.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace cobaltmere::app {

// The figures the sidebar shows (archive-wide statistics and the sections' counts), read
// through the host's open reader on a worker thread after every opening and every rise of the
// generation, and posted back. Absent while no archive is open and until the first read ends;
// a read that fails leaves them absent. GUI thread only; `host` must outlive this object.
class ArchiveFigures final : public QObject {
    Q_OBJECT
public:
    struct Figures {
        archive::ArchiveStats stats;
        archive::SectionCounts counts;
    };
    // Reads the figures of a reader; throws what the reader throws. Runs on a worker thread.
    using Read = std::function<Figures(archive::ArchiveReader&)>;

    explicit ArchiveFigures(ArchiveHost& host, QObject* parent = nullptr);
    ArchiveFigures(ArchiveHost& host, Read read, QObject* parent = nullptr);
    ~ArchiveFigures() override;

    const std::optional<archive::ArchiveStats>& stats() const { return stats_; }
    const std::optional<archive::SectionCounts>& counts() const { return counts_; }

signals:
    // The figures changed, or the host's summary did (which decides the first-run window).
    void changed();

private:
    void reload();
    void set(std::optional<Figures> figures);

    ArchiveHost& host_;
    const Read read_;
    std::shared_ptr<std::uint64_t> latest_;
    std::optional<archive::ArchiveStats> stats_;
    std::optional<archive::SectionCounts> counts_;
};

}  // namespace cobaltmere::app
