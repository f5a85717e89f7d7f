#pragma once

#include "Help/HelpGuide.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QTreeWidget;
class QVBoxLayout;

namespace cobaltmere::app {

class HelpWindowModel;
class SettingsStore;

// The help window's content: a sidebar with the search field over the release notes and the
// topics (or the ranked results while a search is typed), and the selected topic as a page,
// the release notes, or a placeholder. Requests under "cobaltmere.help.requestedTopic" are
// applied when it comes on screen and whenever they change. GUI thread only; `settings` must
// outlive the view.
class HelpView final : public QWidget {
    Q_OBJECT
public:
    HelpView(std::vector<HelpTopic> topics, SettingsStore& settings, QWidget* parent = nullptr);
    ~HelpView() override;

    HelpWindowModel& model() const { return *model_; }
    QLineEdit* searchField() const { return search_; }
    QTreeWidget* list() const { return list_; }
    // The page, release notes or placeholder now shown.
    QWidget* currentDetail() const;

    // Where external links go; the desktop's handler by default.
    void setExternalOpener(std::function<void(const QUrl&)> opener);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuildList();
    void followSelection();
    void showDetail();
    QWidget* makeTopicPage(const HelpTopic& topic, bool dark);
    QWidget* makeEmptyState(bool dark);

    HelpWindowModel* model_;
    std::function<void(const QUrl&)> openExternally_;
    QLineEdit* search_;
    QTreeWidget* list_;
    QStackedWidget* detail_;
    void applyColors();

    QWidget* sidebar_;
    QObject* resultRows_ = nullptr;
    QAction* searchIcon_;
    bool updatingList_ = false;
};

}  // namespace cobaltmere::app
