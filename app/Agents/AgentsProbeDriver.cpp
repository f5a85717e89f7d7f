/*
 * Walks the settings window through a fixed sequence of clicks from a repeating timer, so the
 * event loop keeps running between steps. Each tick looks up the pane and the model afresh, does
 * at most one step, and returns to try again on the next tick while that step's condition is not
 * met. The step number, the clock and the connection's id sit in shared pointers captured by the
 * lambda, so they outlast start(). Files in the folder carry signals both ways: results are
 * written there, and `called` and `finish` are awaited.
 */
#include "Agents/AgentsProbeDriver.h"

#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "Views/Settings/AgentsSettingsPane.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <fstream>

namespace cobaltmere::app::AgentsProbeDriver {

namespace {

// Writes under a temporary name and then renames, so a process polling for the file does not meet
// it half written. The inner scope closes the stream, which flushes it, before the rename.
void writeFile(const std::filesystem::path& file, const std::string& text) {
    const auto temporary = file.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(temporary, file);
}

}  // namespace

void start(CobaltmereApp& app, AppDelegate& delegate, std::filesystem::path folder) {
    auto* timer = new QTimer(&app);
    timer->setInterval(100);
    auto step = std::make_shared<int>(0);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto connection = std::make_shared<std::optional<mcp::UUID>>();
    QObject::connect(timer, &QTimer::timeout, &app, [&app, &delegate, folder, timer, step, clock, connection] {
        // Only for a test that died and left the program running: the test's own patience,
        // minutes on a busy machine, ends a stuck run first.
        if (clock->elapsed() > 600'000) {
            timer->stop();
            QCoreApplication::exit(3);
            return;
        }
        QWidget* window = app.window(ApplicationWindow::settings);
        auto* pane = window != nullptr ? window->findChild<AgentsSettingsPane*>() : nullptr;
        auto* agents = dynamic_cast<AgentAccessModel*>(&delegate.archiveHost().agents());
        if (pane == nullptr || agents == nullptr) return;
        switch (*step) {
        case 0:
            if (!agents->hasReader()) return;
            // Clicking an already checked switch would turn it off, hence the test first.
            if (!pane->serverSwitch()->isChecked()) pane->serverSwitch()->click();
            *step = 1;
            return;
        case 1:
            if (agents->status().kind != AgentAccessModel::Status::Kind::running) return;
            pane->openAddSheet();
            pane->addSheet()->addButton()->click();
            *step = 2;
            return;
        case 2: {
            ConnectionSheet* sheet = pane->connectionSheet();
            // The id of the last listed connection is kept here, because steps 4 and 5 need it to
            // revoke and to look for that same connection.
            if (sheet == nullptr || agents->connections().empty()) return;
            *connection = agents->connections().back().id;
            sheet->setClient(ConnectionSheet::Client::claudeDesktop);
            auto* copy = sheet->findChild<QPushButton*>(QStringLiteral("copySetup"));
            if (copy == nullptr) return;
            copy->click();
            writeFile(folder / "setup.json", QApplication::clipboard()->text().toStdString());
            *step = 3;
            return;
        }
        case 3: {
            if (!std::filesystem::exists(folder / "called")) return;
            std::string rows;
            for (auto* row : pane->findChildren<ActivityRow*>()) {
                // Visibility is judged relative to the pane, so a row counts even when the window
                // itself is not showing.
                if (!row->isVisibleTo(pane)) continue;
                for (auto* label : row->findChildren<QLabel*>()) rows += label->text().toStdString() + "\n";
            }
            // The tool call may not have reached the list yet; the rows are then gathered again on
            // the next tick.
            if (rows.find("Archive status") == std::string::npos) return;
            writeFile(folder / "activity.txt", rows);
            *step = 4;
            return;
        }
        case 4: {
            // The optional holds a value here, since step 2 sets it before the sequence can move
            // on.
            pane->manage(**connection);
            ConnectionSheet* sheet = pane->connectionSheet();
            if (sheet == nullptr) return;
            sheet->confirmRevoke();
            *step = 5;
            return;
        }
        case 5: {
            // The revocation runs on the keyring's worker; it holds once the list no longer has it.
            for (const auto& listed : agents->connections()) {
                if (listed.id == **connection) return;
            }
            writeFile(folder / "revoked", "");
            *step = 6;
            return;
        }
        default:
            if (!std::filesystem::exists(folder / "finish")) return;
            timer->stop();
            QCoreApplication::exit(0);
        }
    });
    timer->start();
}

}  // namespace cobaltmere::app::AgentsProbeDriver
