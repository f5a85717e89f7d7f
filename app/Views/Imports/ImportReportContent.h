#pragma once

#include "Archive/ImportReport.h"
#include "Support/ColorTokens.h"
#include "Views/Imports/ImportProblems.h"

#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPushButton;

namespace cobaltmere::app {

// One run's report drawn top to bottom: the header with the status and Export Report…, four
// summary tiles, the failure notice, the problems (here when there are any), the counts of
// messages, kinds of message and attachments, the timeline, the backup's details, and the
// problems section last when there are none. A pure view of what it is given. GUI thread only.
class ImportReportContent final : public QScrollArea {
    Q_OBJECT
public:
    // The mark a counter row can carry.
    enum class Flag { verified, warning, missing, failure };
    static QString symbolOf(Flag flag);
    static ColorToken tintOf(Flag flag);

    // A summary tile's value, label, symbol and tint (none: secondary).
    struct Tile {
        std::int64_t value;
        QString label;
        QString symbol;
        std::optional<ColorToken> tint;
    };
    static std::vector<Tile> tiles(const archive::ImportReport& report,
                                   const std::vector<archive::ImportReport::Problem>& problems);
    // The flag of the "Read" row: a completed run that read fewer messages than the backup holds.
    static std::optional<Flag> readFlag(const archive::ImportReport& report);

    // `groups` are `problems` grouped; `onExport` none draws no export button.
    ImportReportContent(archive::ImportReport report, std::size_t problemCount,
                        std::shared_ptr<const ProblemGroups> groups, const std::vector<archive::ImportReport::Problem>& problems,
                        std::function<void()> onExport, QWidget* parent = nullptr);

    const archive::ImportReport& report() const { return report_; }
    QPushButton* exportButton() const { return exportButton_; }
    ImportProblemsSection* problemsSection() const { return problemsSection_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    const archive::ImportReport report_;
    QPushButton* exportButton_ = nullptr;
    ImportProblemsSection* problemsSection_ = nullptr;
};

}  // namespace cobaltmere::app
