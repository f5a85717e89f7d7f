#pragma once

#include "Support/ContentDisplayState.h"
#include "Support/ContentStatePlaceholder.h"

#include <QMainWindow>

namespace cobaltmere::app {

class ArchiveHost;

// The main window's shell: for now it shows where the archive stands, with Try Again after a
// failure. GUI thread only.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(ArchiveHost& host, QWidget* parent = nullptr);

    ContentStatePlaceholder& placeholder() { return *placeholder_; }

    // What the window shows for the host as it stands.
    static ContentDisplayState displayState(const ArchiveHost& host);

private:
    void follow();

    ArchiveHost& host_;
    ContentStatePlaceholder* placeholder_;
};

}  // namespace cobaltmere::app
