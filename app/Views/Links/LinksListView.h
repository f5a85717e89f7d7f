#pragma once

#include "Archive/Reader/GalleryModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QListView;
class QStackedWidget;
class QToolButton;

namespace cobaltmere::app {

class ArchiveHost;
class ContentStatePlaceholder;
class LinkLauncher;
class LinksModel;
class NavigationModel;
class ReadExecutor;
class ToastCenter;

// What the Links panes reach besides their models. Every object must outlive the panes.
struct LinksServices {
    ArchiveHost& host;
    NavigationModel& navigation;
    ToastCenter& toasts;
    ReadExecutor& executor;
    LinkLauncher& launcher;
    std::function<void()> importBackup = [] {};
};

// One row's second-to-last line: who sent the link, and in a group or to whom.
QString linkOrigin(const archive::LinkItem& link, const archive::ConversationSummary* conversation);

// The rows of the Links list: the model's links kept by the domain filter, as positions.
class LinkRowsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LinkRowsModel(const LinksModel& links, QObject* parent = nullptr);
    void setDomain(const QString& domain);
    void refresh();
    const archive::LinkItem& link(int row) const;
    int rowOf(const std::string& id) const;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const LinksModel& links() const { return links_; }

private:
    const LinksModel& links_;
    QString domain_;
    std::vector<std::size_t> rows_;
};

// The list pane of the Links section: the domain filter and menu above every web link of the
// archive, newest first, each row painted by a delegate. Selecting a row selects the link in the
// navigation model and asks the transcript to open at its message.
class LinksListView final : public QWidget {
    Q_OBJECT
public:
    explicit LinksListView(LinksServices services, QWidget* parent = nullptr);
    ~LinksListView() override;

    LinksModel& model() { return *model_; }
    LinkRowsModel& rows() { return *rows_; }
    QListView& list() { return *list_; }
    QString domain() const;
    void setDomain(const QString& domain);
    // "12 links", "3 links on example.com", or "" when the archive holds none.
    QString subtitle() const;
    // The domain menu's entries as shown ("All Domains", "-", "example.com  (3)", …).
    QStringList domainMenuTitles() const;
    void select(std::optional<std::string> id);
    void reload();
    // The row's context menu entries (tests), and the actions on a row.
    void openLink(int row);
    void copyLink(int row);

signals:
    void subtitleChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void paintSymbols();
    void showContextMenu(const QPoint& position);

    LinksServices services_;
    LinksModel* model_ = nullptr;
    LinkRowsModel* rows_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* globe_ = nullptr;
    QToolButton* clear_ = nullptr;
    QToolButton* domains_ = nullptr;
    QWidget* header_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    ContentStatePlaceholder* placeholder_ = nullptr;
    QString placeholderKey_;
};

// The detail pane: the selected link's host and address with Copy Link and Open Link, above the
// conversation's transcript at the link's message (a placeholder keyed by that message until the
// transcript screen is joined here).
class LinkDetailView final : public QWidget {
    Q_OBJECT
public:
    // Makes the part under the bar for a conversation, opened at the link's message.
    using TranscriptFactory = std::function<QWidget*(const archive::ConversationSummary&, const archive::LinkItem&, QWidget* parent)>;

    LinkDetailView(LinksServices services, TranscriptFactory transcript = {}, QWidget* parent = nullptr);
    ~LinkDetailView() override;

    LinksModel& model() { return *model_; }
    // The shown link: the selected id among this pane's own links.
    std::optional<archive::LinkItem> shownLink() const;
    // "none", "conversation" or "noConversation".
    QString face() const { return face_; }
    bool isOpenEnabled() const;
    void copyShown();
    void openShown();
    void reload();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    // The bar's colours follow the appearance in force.
    void paintBar();

    LinksServices services_;
    TranscriptFactory transcript_;
    QPointer<QPushButton> copy_;
    QPointer<QPushButton> open_;
    LinksModel* model_ = nullptr;
    QWidget* shown_ = nullptr;
    QString face_;
    std::optional<std::string> shownID_;
    bool openEnabled_ = false;
};

}  // namespace cobaltmere::app
