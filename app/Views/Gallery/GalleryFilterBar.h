#pragma once

#include <QWidget>

#include <optional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QMenu;
class QToolButton;

namespace cobaltmere::app {

class GalleryModel;

// The strip above the attachment grid: the kind picker, the missing-only switch and the sort
// menu, each bound to the gallery model. As it narrows the kind picker turns from segments into
// a pop-up menu and the other two controls drop their text, keeping their symbols.
class GalleryFilterBar final : public QWidget {
    Q_OBJECT
public:
    enum class Layout { full, iconToggle, iconControls, kindMenu, compact };
    // The arrangement for a width; absent (not yet measured) is `full`.
    static Layout layoutFor(std::optional<double> width);

    explicit GalleryFilterBar(GalleryModel& model, QWidget* parent = nullptr);

    Layout layout() const { return layout_; }
    // For tests: what each control shows now.
    bool kindIsSegmented() const;
    bool missingShowsText() const;
    bool sortShowsText() const;
    QString sortTitle() const;
    QToolButton* missingToggle() const { return missing_; }
    QMenu* sortMenu() const { return sortMenu_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyLayout();
    void syncFromModel();
    void refreshIcons();

    GalleryModel& model_;
    Layout layout_ = Layout::full;
    QWidget* segments_ = nullptr;
    QButtonGroup* segmentGroup_ = nullptr;
    QComboBox* kindMenu_ = nullptr;
    QToolButton* missing_ = nullptr;
    QToolButton* sort_ = nullptr;
    QMenu* sortMenu_ = nullptr;
};

}  // namespace cobaltmere::app
