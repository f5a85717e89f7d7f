#pragma once

#include <QVariantMap>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace cobaltmere::app {

class AppUpdater;
class SettingsStore;

// The Updates pane: automatic checks, Check Now and the last check, or, in a build without an
// update channel, all of it disabled with "Not available yet". The switch writes the updater's
// own store, never the application's settings.
class UpdatesSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // `updater` and `store` must outlive the pane; `info` is the build's information table.
    UpdatesSettingsPane(AppUpdater& updater, SettingsStore& store, const QVariantMap& info, QWidget* parent = nullptr);

    bool isConfigured() const { return configured_; }
    QCheckBox* automaticSwitch() const { return switch_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QLabel* lastCheckLabel() const { return lastCheck_; }
    QLabel* explanation() const { return explanation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshLastCheck();

    AppUpdater& updater_;
    SettingsStore& store_;
    const QVariantMap info_;
    const bool configured_;
    QCheckBox* switch_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QLabel* lastCheck_ = nullptr;
    QLabel* explanation_ = nullptr;
};

// The pane over this process's updater and its store.
QWidget* makeUpdatesPane();

}  // namespace cobaltmere::app
