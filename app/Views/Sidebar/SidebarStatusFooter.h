#pragma once

#include "App/ArchiveHost.h"
#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QPalette;
class QTimer;

namespace cobaltmere::app {

class NavigationModel;

// The status lines under the sidebar: what the archive holds, when it was last imported into,
// and how its attachments stand. The whole block is one button that shows the Imports section.
// GUI thread only; `navigation` must outlive it.
class SidebarStatusFooter final : public QAbstractButton {
    Q_OBJECT
public:
    // The colour of a line's symbol; each reads from the palette the footer draws with.
    enum class Tint { error, warning, pending, verified, secondary };

    struct Line {
        struct Glyph {
            QString symbol;
            Tint tint = Tint::secondary;
            bool operator==(const Glyph&) const = default;
        };
        QString text;
        std::optional<Glyph> glyph;
        bool operator==(const Line&) const = default;
    };

    // The lines for the host's state and figures (absent while not read) at `now`, in display
    // order. Pure: the same inputs give the same lines (in the current locale).
    static std::vector<Line> lines(const ArchiveHost::State& state, const std::optional<archive::ArchiveStats>& stats,
                                   archive::ArchiveDate now);
    // How far `date` lies from `now`, in the locale's short named form ("yesterday",
    // "3 hr. ago"), in the largest unit that fits.
    static QString relativeDate(archive::ArchiveDate date, archive::ArchiveDate now);
    static QColor color(Tint tint, const QPalette& palette);

    explicit SidebarStatusFooter(NavigationModel& navigation, QWidget* parent = nullptr);

    // The moment the relative date is worded against: the system clock unless a test sets another.
    void setClock(std::function<archive::ArchiveDate()> now);
    // What the footer shows: redrawn (with the relative date worded anew) on every change, and
    // while it shows a relative date, again as that date moves on (every second in its first
    // minute, then twice a minute).
    void setFacts(const ArchiveHost::State& state, const std::optional<archive::ArchiveStats>& stats);
    // The lines on screen now.
    std::vector<Line> shownLines() const;
    // The shown lines as drawn `width` pixels wide: each line's text in the rows it wraps into
    // (never cut short), beside its symbol.
    std::vector<QStringList> wrappedLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    // The last answer of wrappedLines() and what it was asked about.
    struct Wrapped {
        int width = 0;
        QFont font;
        std::vector<Line> lines;
        std::vector<QStringList> rows;
    };

    NavigationModel& navigation_;
    std::function<archive::ArchiveDate()> now_;
    QTimer* tick_ = nullptr;
    ArchiveHost::State state_ = ArchiveHost::State::unconfigured();
    std::optional<archive::ArchiveStats> stats_;
    mutable std::optional<Wrapped> wrapped_;
};

}  // namespace cobaltmere::app
