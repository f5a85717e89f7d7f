#pragma once

#include <QWidget>

#include <optional>

namespace cobaltmere::app {

class SettingsStore;

// A list on the left and the chosen item on the right, with a one-pixel divider between them
// that the owner drags to change the list's width. The width is kept under
// "layout.listColumnWidth" in the settings store and shared by every split, so resizing the list
// in one section resizes it in all, and it survives relaunches. The detail keeps 480 pixels
// before the list gives way, and the list never goes below 280 or above 420.
// `settings` must outlive the split. GUI thread only.
class ListDetailSplit final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWidthKey = "layout.listColumnWidth";
    static constexpr double kMinimumWidth = 280;
    static constexpr double kMaximumWidth = 420;
    static constexpr double kDefaultWidth = 320;
    static constexpr double kDetailShare = 480;
    static constexpr int kDividerWidth = 1;
    static constexpr int kGripWidth = 9;

    // Takes `list` and `detail` into the split.
    ListDetailSplit(SettingsStore& settings, QWidget* list, QWidget* detail, QWidget* parent = nullptr);

    // The list width to use for a stored width (nullopt or not a number: the default) and the
    // split's own width (nullopt: not measured yet).
    static double listWidth(std::optional<double> storedWidth, std::optional<double> available);

    // The list width in use now.
    double width() const;
    // The stored width, or the default when none is stored.
    double storedWidth() const;

    QWidget* list() const { return list_; }
    QWidget* detail() const { return detail_; }
    QWidget* grip() const { return grip_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void setStoredWidth(double width);

    SettingsStore& settings_;
    QWidget* list_;
    QWidget* detail_;
    QWidget* grip_;
    std::optional<double> available_;
    std::optional<double> dragStartWidth_;
    std::optional<double> pressX_;  // global x where the button went down
};

}  // namespace cobaltmere::app
