// The main window's shell follows the host: a spinner while opening, the failure with Try Again.
#include "App/ArchiveHost.h"
#include "App/MainWindow.h"

#include <QCoreApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace cobaltmere::app {
namespace {

TEST(MainWindowShell, ShowsTheFailureAndTryAgainOpensOnceMore) {
    int attempts = 0;
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    environment.openReader = [&](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
        ++attempts;
        throw std::runtime_error("disk I/O error");
    };
    ArchiveHost host(environment, {});
    MainWindow window(host);
    EXPECT_TRUE(window.placeholder().showsSpinner());
    host.configure("/nonexistent/Archive", false, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host.state().kind() != ArchiveHost::State::Kind::failed && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(window.placeholder().shownMessage(), "The archive could not be opened: disk I/O error");
    EXPECT_EQ(window.placeholder().shownButtonLabel(), "Try Again");
    EXPECT_EQ(attempts, 1);
    auto* button = window.placeholder().findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_TRUE(window.placeholder().showsSpinner());
    while (attempts < 2 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace cobaltmere::app
