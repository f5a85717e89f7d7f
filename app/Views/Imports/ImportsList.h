#pragma once

#include "Archive/Reader/FigureModels.h"
#include "Support/BackgroundRead.h"
#include "Support/ContentDisplayState.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QListView;

namespace cobaltmere::app {

class ArchiveHost;
class CommandRouter;
class ContentStateOverlay;
class NavigationModel;

// Every import run of an iPhone backup, newest first, read from the host's reader when made and
// again at every new generation. Keeps the navigation's selected run when it is still listed,
// else selects the newest (or none). A run counts as importing now only while the coordinator
// shows progress for it and the run says "running"; any other "running" run was cut off. GUI thread
// only; the read runs on `executor`.
class ImportsListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { statusRole = Qt::UserRole + 1, startedRole, deviceLineRole, resultLineRole, failureRole, runIDRole };

    ImportsListModel(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor = ReadExecutor::pool(),
                     QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<archive::ImportRunSummary>& runs() const { return runs_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& error() const { return error_; }
    ContentDisplayState displayState() const;
    bool isRunningNow(const archive::ImportRunSummary& run) const;
    // The row of a run, or -1.
    int rowOf(std::int64_t runID) const;

    // Reads the runs again; nothing without a reader.
    void load();

    // The wall clock the model notes when an import was seen to begin; a seam for tests.
    std::function<archive::ArchiveDate()> now = [] {
        return std::chrono::time_point_cast<std::chrono::duration<double>>(std::chrono::system_clock::now());
    };

signals:
    void displayStateChanged();

private:
    void apply(ReadResult<std::vector<archive::ImportRunSummary>> result);

    ArchiveHost& host_;
    NavigationModel& navigation_;
    LatestReadGate gate_;
    std::vector<archive::ImportRunSummary> runs_;
    bool isLoading_ = true;
    std::optional<QString> error_;
    // When the coordinator's progress appeared while this model watched; none before that or
    // when the model was made during an import.
    std::optional<archive::ArchiveDate> importSeenSince_;
    bool importRunning_ = false;
    static constexpr std::chrono::seconds kStartSlack{2};
};

// One run: the status glyph, the start, the device line and the outcome.
class ImportRunDelegate final : public QStyledItemDelegate {
public:
    static constexpr int kRowHeight = 76;
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list pane of the Imports section: the runs with their loading, empty and failed faces
// (the empty one offers Import Backup…), kept in step with the navigation's selected run. The
// whole pane, under every edge and below the last row, has the control background.
class ImportsListView final : public QWidget {
    Q_OBJECT
public:
    ImportsListView(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                    ReadExecutor& executor = ReadExecutor::pool(), QWidget* parent = nullptr);

    ImportsListModel& model() const { return *model_; }
    QListView* list() const { return list_; }
    ContentStateOverlay* overlay() const { return overlay_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void followSelection();
    void paintColors();

    NavigationModel& navigation_;
    ImportsListModel* model_;
    QListView* list_;
    ContentStateOverlay* overlay_;
};

}  // namespace cobaltmere::app
