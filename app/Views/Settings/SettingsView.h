#pragma once

#include <QWidget>

namespace cobaltmere::app {

// The Settings window's content until its panes exist: a placeholder that says so.
class SettingsView final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(QWidget* parent = nullptr);
};

}  // namespace cobaltmere::app
