#pragma once

#include <QWidget>

namespace cobaltmere::app {

// The help window's content until the guide exists: a placeholder that says so.
class HelpView final : public QWidget {
    Q_OBJECT
public:
    explicit HelpView(QWidget* parent = nullptr);
};

}  // namespace cobaltmere::app
