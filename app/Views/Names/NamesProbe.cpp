#include "Views/Names/NamesProbe.h"

#include "App/ArchiveHost.h"
#include "Views/Names/NamesSheet.h"
#include "Views/Names/NamesSheetModel.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

namespace cobaltmere::app {

namespace {

QString rectText(const QRect& area) {
    return QStringLiteral("%1,%2,%3,%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
}

void writeReport(const QString& folder, ArchiveHost& host, QMainWindow& main) {
    QStringList lines;
    const auto add = [&lines](const char* key, const QString& value) {
        lines << QString::fromUtf8(key) + QLatin1Char('=') + value;
    };
    const bool open = host.state().kind() == ArchiveHost::State::Kind::open && !host.needsOnboarding();
    add("archive", open ? QStringLiteral("open") : QStringLiteral("other"));
    add("windowID", QString::number(main.winId()));
    add("window", rectText(QRect(main.mapToGlobal(QPoint(0, 0)), main.size())));
    QMenuBar* bar = main.menuBar();
    for (QAction* action : bar->actions()) {
        if (action->text() != QStringLiteral("File") || !action->menu()) continue;
        const QRect title = bar->actionGeometry(action);
        add("fileMenu", rectText(QRect(bar->mapToGlobal(title.topLeft()), title.size())));
        QMenu* menu = action->menu();
        add("menuOpen", menu->isVisible() ? QStringLiteral("1") : QStringLiteral("0"));
        if (!menu->isVisible()) continue;
        for (QAction* item : menu->actions()) {
            if (item->text() != QStringLiteral("Find Names\u2026")) continue;
            const QRect area = menu->actionGeometry(item);
            add("findNamesItem", rectText(QRect(menu->mapToGlobal(area.topLeft()), area.size())));
            add("findNamesEnabled", item->isEnabled() ? QStringLiteral("1") : QStringLiteral("0"));
        }
    }
    NamesSheet* shown = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<NamesSheet*>(top); sheet && sheet->isVisible()) shown = sheet;
    add("sheet", shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
    if (shown) {
        add("sheetModal", shown->windowModality() == Qt::WindowModal ? QStringLiteral("1") : QStringLiteral("0"));
        add("sheetParent", shown->parentWidget() == &main ? QStringLiteral("main") : QStringLiteral("other"));
        add("sheetFocus", shown->model().focusKey() ? QString::fromStdString(*shown->model().focusKey()) : QString());
        add("sheetGroups", QString::number(shown->model().names().groups().size()));
    }
    lines << QStringLiteral("end");
    QSaveFile file(folder + QStringLiteral("/report.txt"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    file.commit();
}

}  // namespace

void NamesProbe::start(const QString& folder, ArchiveHost& host, QMainWindow& main) {
    auto* timer = new QTimer(&main);
    QPointer<QMainWindow> window(&main);
    QObject::connect(timer, &QTimer::timeout, timer, [folder, &host, window] {
        if (!window) return;
        writeReport(folder, host, *window);
        if (QFile::exists(folder + QStringLiteral("/finish"))) QApplication::quit();
    });
    timer->start(100);
}

}  // namespace cobaltmere::app
