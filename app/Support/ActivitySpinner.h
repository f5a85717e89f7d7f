#pragma once

#include <QTimer>
#include <QWidget>

namespace cobaltmere::app {

// An indeterminate progress spinner: twelve spokes fading round, turning only while visible.
// Its accessible name is "Loading"; it shows no text.
class ActivitySpinner final : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(int diameter = 32, QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(diameter_, diameter_); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const int diameter_;
    int phase_ = 0;
    QTimer timer_;
};

}  // namespace cobaltmere::app
