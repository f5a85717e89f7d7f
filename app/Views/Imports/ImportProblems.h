#pragma once

#include "Archive/ImportReport.h"

#include <QAbstractItemModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QTreeView;

namespace cobaltmere::app {

using ProblemGroups = std::vector<archive::ImportReport::ProblemGroup>;

// The problems of one run as a tree: the first 300 groups (a group of one problem is a leaf),
// then a line saying how many kinds there are; an opened group lists its first 300 problems,
// then a line saying how many it holds. Rows are made only when asked for, so a run with tens
// of thousands of problems costs what is on screen. Grouping happens before (off the GUI
// thread); the model only reads the groups.
class ProblemGroupsModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    enum class Kind { group, problem, member, limitLine };
    enum Role { kindRole = Qt::UserRole + 1, severityRole, reasonRole, locationRole, badgeRole };

    explicit ProblemGroupsModel(std::shared_ptr<const ProblemGroups> groups, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

    Kind kindOf(const QModelIndex& index) const;

private:
    std::shared_ptr<const ProblemGroups> groups_;
};

// Draws the rows of ProblemGroupsModel: severity mark, readable reason, location or stage,
// and a count badge on groups.
class ProblemRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The problems section of a report: its header, the tree (or the line that every row was
// stored) and the footer.
class ImportProblemsSection final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaximumTreeHeight = 420;

    ImportProblemsSection(std::size_t problemCount, std::shared_ptr<const ProblemGroups> groups,
                          QWidget* parent = nullptr, std::size_t noteCount = 0);

    QLabel* header() const { return header_; }
    QTreeView* tree() const { return tree_; }
    ProblemGroupsModel* model() const { return model_; }

private:
    void fitTree();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QLabel* header_;
    QTreeView* tree_ = nullptr;
    ProblemGroupsModel* model_ = nullptr;
};

}  // namespace cobaltmere::app
