#pragma once

#include "Support/BackgroundRead.h"
#include "Views/Search/SearchSuggestions.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QStyledItemDelegate>

#include <string>
#include <vector>

class QLineEdit;
class QListView;

namespace cobaltmere::app {

class ArchiveHost;
class NavigationModel;

// The suggestion rows under the search field.
class SearchSuggestionListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setSuggestions(std::vector<SearchSuggestion> suggestions);
    const std::vector<SearchSuggestion>& suggestions() const { return suggestions_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<SearchSuggestion> suggestions_;
};

class SearchSuggestionDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The height of one row for the list's font: 26 pixels, more when the font needs it.
    static int rowHeight(const QFont& base);
};

// The toolbar's search field: the navigation model's tokens painted as chips, then a line edit
// ("Search messages") for the text. Finished filter words become tokens as the owner types,
// Return turns the last word into one too, Backspace at the start removes the last chip, and a
// list of suggestions that the field drives (arrows, Return, Escape) opens under it. The text
// and tokens live only in the navigation model. GUI thread only; `host` and `navigation` must
// outlive the field.
class SearchField final : public QFrame {
    Q_OBJECT
public:
    static constexpr int kChipHeight = 20;
    static constexpr int kChipSpacing = 4;

    SearchField(ArchiveHost& host, NavigationModel& navigation, ReadExecutor& executor = ReadExecutor::pool(),
                QWidget* parent = nullptr);

    QLineEdit* input() const { return input_; }
    QListView* suggestionList() const { return suggestionList_; }
    QWidget* suggestionPopup() const { return popup_; }
    const SearchSuggestionListModel& suggestionRows() const { return *suggestionRows_; }
    const std::vector<std::string>& people() const { return people_; }
    const std::vector<std::string>& conversationNames() const { return conversationNames_; }
    // Where each chip is drawn, in the field's coordinates, in token order.
    std::vector<QRect> chipRects() const;

    // Runs the tokenizer over `text` and applies what it finds to the navigation model.
    void tokenize(const std::string& text, bool includeTrailing);
    // Applies a suggestion as a click on its row does.
    void choose(const SearchSuggestion& suggestion);
    // Shows the suggestions for the text as it stands (the field must have the focus, or
    // `force` be set, as the render tests do).
    void refreshSuggestions(bool force = false);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void followText();
    void followTokens();
    void loadNames();
    void placeInput();
    void placePopup();
    void hidePopup();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    LatestReadGate namesGate_;
    QLineEdit* input_;
    QFrame* popup_ = nullptr;
    QListView* suggestionList_;
    SearchSuggestionListModel* suggestionRows_;
    std::vector<std::string> people_;
    std::vector<std::string> conversationNames_;
    bool applying_ = false;
};

}  // namespace cobaltmere::app
