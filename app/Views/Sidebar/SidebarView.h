#pragma once

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/FigureModels.h"

#include <QWidget>

#include <optional>

class QListWidget;

namespace cobaltmere::app {

class SettingsStore;
class SidebarStatusFooter;

// The main window's sidebar: the five sections in their two groups, each with its symbol and,
// where it has one above 0, a count badge; below, the archive status footer while
// "general.showArchiveStatus" is on (read live). The highlighted row always follows the
// navigation model; choosing a row shows that section and ends any search. GUI thread only;
// `navigation` and `settings` must outlive the view.
class SidebarView final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kShowArchiveStatusKey = "general.showArchiveStatus";

    SidebarView(NavigationModel& navigation, SettingsStore& settings, QWidget* parent = nullptr);

    // The host's state, figures and section counts (absent while not read).
    void setFacts(const ArchiveHost::State& state, const std::optional<archive::ArchiveStats>& stats,
                  const std::optional<archive::SectionCounts>& counts);
    // Whether the owner asked not to rely on colour alone: the current row then carries a chevron.
    void setDifferentiateWithoutColor(bool on);

    // What a row shows, for tests and assistive technology.
    struct Row {
        SidebarSection section;
        QString title;
        QString symbol;
        std::optional<std::int64_t> badge;
        QString accessibleValue;
        bool selected = false;
        bool chevron = false;
    };
    Row row(SidebarSection section) const;
    // The list's visible rows, headers included ("Archive", then its sections' titles, …).
    QStringList shownTexts() const;
    QListWidget* list() const { return list_; }
    SidebarStatusFooter* footer() const { return footer_; }
    bool isFooterShown() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildRows();
    void followSection();
    void followSetting();

    NavigationModel& navigation_;
    SettingsStore& settings_;
    QListWidget* list_;
    SidebarStatusFooter* footer_;
    std::optional<archive::SectionCounts> counts_;
    bool differentiateWithoutColor_ = false;
    bool following_ = false;
};

}  // namespace cobaltmere::app
