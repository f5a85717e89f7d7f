#pragma once

#include "Names/NamesModel.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;

namespace cobaltmere::app {

class NamesModel;
class NamesSheetModel;

// The Names sheet's list over the names model's visible groups, one row per group in the
// model's order; rows are found by handle key. Display is the name, the accessible text the
// row's spoken summary. GUI thread only; the names model must outlive it.
class NameSuggestionListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kHandleKeyRole = Qt::UserRole + 1;

    explicit NameSuggestionListModel(NamesModel& names, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const enrichment::NameSuggestionGroup& group(int row) const;
    // The row of the group with `handleKey`; none when no row bears it.
    std::optional<int> row(const std::string& handleKey) const;

private:
    NamesModel& names_;
};

// Where the parts of one row fall, for painting, sizing, hit tests and help texts. The row is
// laid out in `rect` (its width decides the wrapping); `editing` leaves room for the name field
// and the editor's buttons.
struct NameSuggestionRowLayout {
    enum class Button { accept, edit, reject };
    QRect row;
    QRect avatar;
    QRect name;
    QRect badge;
    QRect exactMark;  // empty without an exact match
    QRect address;
    std::vector<QRect> chips;
    std::vector<QRect> evidence;                    // the text of each line
    std::vector<std::vector<QString>> evidenceLines;  // its wrapped lines, at most 2
    QRect conflict;                                 // empty without a conflict
    std::vector<QString> conflictLines;
    QRect actions;
    QRect accept, edit, reject;
    int height = 0;

    static NameSuggestionRowLayout make(const enrichment::NameSuggestionGroup& group, const QRect& rect,
                                        const QFont& base, bool editing);
    std::optional<Button> buttonAt(const QPoint& point) const;
    // The text a button is drawn with, and its help.
    static QString title(Button button);
    static QString help(Button button, const enrichment::NameSuggestionGroup& group);
};

// Paints the rows of the Names sheet and answers their painted buttons. Two rows get real
// widgets: the edited row its editor (the name field, Cancel and Save Name), and the current row,
// when it is another, its Accept, Edit… and Reject as buttons that the keyboard and assistive
// technology reach. GUI thread only; the sheet model must outlive it.
class NameSuggestionDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    NameSuggestionDelegate(NameSuggestionListModel& list, NamesSheetModel& sheet, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget*, const QModelIndex&) const override {}
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The row's size changed (editing began or ended there).
    void rowChanged(const QModelIndex& index) { emit sizeHintChanged(index); }

private:
    bool isEditing(const enrichment::NameSuggestionGroup& group) const;
    bool holds(const QModelIndex& index) const;

    NameSuggestionListModel& list_;
    NamesSheetModel& sheet_;
};

// The current row's buttons, real ones over the painted ones, so Tab reaches them and Space or
// Return presses them; the rest of it is see-through. Before a button acts the keyboard focus
// goes to `home` (the list), since the row's widgets go when the names model's rows are replaced.
class NameSuggestionActions final : public QWidget {
    Q_OBJECT
public:
    NameSuggestionActions(NamesSheetModel& sheet, enrichment::NameSuggestionGroup group, QWidget* home,
                          QWidget* parent = nullptr);
    QPushButton* button(NameSuggestionRowLayout::Button which) const;
    const enrichment::NameSuggestionGroup& group() const { return group_; }
    void place(const NameSuggestionRowLayout& layout);

private:
    void act(NameSuggestionRowLayout::Button which);
    void follow();

    NamesSheetModel& sheet_;
    const enrichment::NameSuggestionGroup group_;
    QPointer<QWidget> home_;
    QPushButton* accept_;
    QPushButton* edit_;
    QPushButton* reject_;
};

// The edited row's editor: the name field and Cancel and Save Name, placed where the row lays
// them out; the rest of it is see-through, so the painted row shows. Return saves, Escape
// cancels.
class NameSuggestionEditor final : public QWidget {
    Q_OBJECT
public:
    NameSuggestionEditor(NamesSheetModel& sheet, enrichment::NameSuggestionGroup group, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }
    void place(const NameSuggestionRowLayout& layout);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    NamesSheetModel& sheet_;
    const enrichment::NameSuggestionGroup group_;
    QLineEdit* field_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace cobaltmere::app
