#pragma once

#include "App/ArchiveHost.h"
#include "Archive/Reader/FigureModels.h"

#include <QObject>

#include <optional>

namespace cobaltmere::app {

// The figures the sidebar shows (archive-wide statistics and the sections' counts), as the
// archive host last read them, with one signal for any change of either: the views of the
// main window follow this one object. Absent while no archive is open and until the host's
// first reading ends. GUI thread only; `host` must outlive this object.
class ArchiveFigures final : public QObject {
    Q_OBJECT
public:
    explicit ArchiveFigures(ArchiveHost& host, QObject* parent = nullptr);

    const std::optional<archive::ArchiveStats>& stats() const { return host_.stats(); }
    const std::optional<archive::SectionCounts>& counts() const { return host_.counts(); }

signals:
    // The statistics or the counts changed (the statistics also decide the first-run window).
    void changed();

private:
    ArchiveHost& host_;
};

}  // namespace cobaltmere::app
