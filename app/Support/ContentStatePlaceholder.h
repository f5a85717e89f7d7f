#pragma once

#include "Support/ContentDisplayState.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace cobaltmere::app {

class ActivitySpinner;
class CobaltmereMark;

// What a placeholder shows besides its state. Most screens give only `onRetry`.
struct PlaceholderOptions {
    QString emptyTitle = QStringLiteral("Nothing here yet");
    QString emptyMessage = QStringLiteral("Try a different filter.");
    QString emptySymbol = QStringLiteral("tray");
    // The brand mark instead of `emptySymbol`.
    bool emptyBrandMark = false;
    // The empty face has a button only when both of these are given (an empty label is none).
    QString emptyActionLabel;
    std::function<void()> emptyAction;
    // The failed face has a "Try Again" button only when this is given.
    std::function<void()> onRetry;
    // A second choice of the failed face, beside Try Again, when both of these are given.
    QString failedOtherLabel;
    std::function<void()> failedOther;
};

// The one view that draws the loading, empty and failed states the same way on every screen:
// a large spinner; a panel with a symbol (or the brand mark), a title, a description and an
// optional button; a failure panel "Couldn't load this" with the message and "Try Again".
// For `content` it draws nothing and takes no space (it hides itself). GUI thread only;
// callbacks run on the GUI thread.
class ContentStatePlaceholder final : public QWidget {
    Q_OBJECT
public:
    explicit ContentStatePlaceholder(ContentDisplayState state, PlaceholderOptions options = {},
                                     QWidget* parent = nullptr);

    const ContentDisplayState& state() const { return state_; }
    // Switches the face at once, with no transition.
    void setState(const ContentDisplayState& state);

    // What is shown, for tests and assistive descriptions: the symbol's name (empty when the
    // brand mark or no symbol is shown), the title, the description and the button's label
    // (empty when there is no button).
    QString shownSymbol() const;
    QString shownTitle() const;
    QString shownMessage() const;
    QString shownButtonLabel() const;
    bool showsBrandMark() const;
    bool showsSpinner() const;

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void paintSymbol();
    // Gives the panel, `column` wide, the height its texts and buttons need.
    void fitPanel(int column);

    ContentDisplayState state_;
    const PlaceholderOptions options_;
    QString symbol_;
    ActivitySpinner* spinner_;
    QWidget* panel_;
    QLabel* symbolLabel_;
    CobaltmereMark* mark_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* button_;
    QPushButton* otherButton_;
    bool buttonStyled_ = false;
    std::function<void()> buttonAction_;
    bool hiddenForContent_ = false;
};

// Lays a placeholder over a list: the list keeps its place in the layout (hidden, its size
// kept, and so out of the way of assistive technology) while the placeholder covers it on the
// window background; in `content` the list is shown and the placeholder is not.
class ContentStateOverlay final : public QWidget {
    Q_OBJECT
public:
    // Takes `view` into this widget.
    ContentStateOverlay(QWidget* view, ContentDisplayState state, PlaceholderOptions options = {},
                        QWidget* parent = nullptr);

    void setState(const ContentDisplayState& state);
    const ContentDisplayState& state() const { return placeholder_->state(); }
    ContentStatePlaceholder* placeholder() const { return placeholder_; }
    QWidget* view() const { return view_; }

private:
    void apply();

    QWidget* view_;
    ContentStatePlaceholder* placeholder_;
};

}  // namespace cobaltmere::app
