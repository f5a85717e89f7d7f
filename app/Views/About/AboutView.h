#pragma once

#include <QWidget>

namespace cobaltmere::app {

// The About window's content until its own screen exists: the brand mark, the name and the
// version of this build. GUI thread only.
class AboutView final : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(QWidget* parent = nullptr);
    // "Version 1.2.3 (123)", with " · development build" when the build names no source commit.
    static QString versionLine();
};

}  // namespace cobaltmere::app
