#include "App/MainWindow.h"

#include "App/ArchiveHost.h"

namespace cobaltmere::app {

namespace {

PlaceholderOptions options(ArchiveHost& host) {
    PlaceholderOptions options;
    options.emptyBrandMark = true;
    options.onRetry = [&host] { host.open(); };
    return options;
}

}  // namespace

MainWindow::MainWindow(ArchiveHost& host, QWidget* parent)
    : QMainWindow(parent),
      host_(host),
      placeholder_(new ContentStatePlaceholder(displayState(host), options(host), this)) {
    setWindowTitle(QStringLiteral("Cobaltmere"));
    resize(1240, 800);
    setCentralWidget(placeholder_);
    connect(&host_, &ArchiveHost::stateChanged, this, &MainWindow::follow);
    connect(&host_, &ArchiveHost::summaryChanged, this, &MainWindow::follow);
    follow();
}

ContentDisplayState MainWindow::displayState(const ArchiveHost& host) {
    switch (host.state().kind()) {
    case ArchiveHost::State::Kind::unconfigured:
    case ArchiveHost::State::Kind::opening:
        return ContentDisplayState::loading();
    case ArchiveHost::State::Kind::failed:
        return ContentDisplayState::failed(QString::fromStdString(host.state().message()));
    case ArchiveHost::State::Kind::needsSetup:
    case ArchiveHost::State::Kind::open:
        return ContentDisplayState::empty();
    }
    return ContentDisplayState::loading();
}

void MainWindow::follow() {
    // The empty face's words are fixed at construction, so the window rebuilds its placeholder.
    const ContentDisplayState state = displayState(host_);
    PlaceholderOptions shown = options(host_);
    const QString root = host_.root() ? QString::fromStdString(host_.root()->string()) : QString();
    if (host_.state().kind() == ArchiveHost::State::Kind::needsSetup) {
        shown.emptyTitle = QStringLiteral("No archive here yet");
        shown.emptyMessage = QStringLiteral("%1 holds no Cobaltmere archive.").arg(root);
    } else if (host_.state().kind() == ArchiveHost::State::Kind::open) {
        shown.emptyTitle = QStringLiteral("Archive open");
        shown.emptyMessage = host_.stats()
                                 ? QStringLiteral("%1 messages in %2").arg(host_.stats()->messages).arg(root)
                                 : root;
    }
    auto* next = new ContentStatePlaceholder(state, std::move(shown), this);
    setCentralWidget(next);  // deletes the previous placeholder
    placeholder_ = next;
}

}  // namespace cobaltmere::app
