#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace cobaltmere::app {

class ArchiveHost;
class CommandHandler;
class CommandRouter;
class NamesSheet;
class NavigationModel;
class SettingsStore;

// Presents the Names sheet over the main window while the navigation model asks for it, with
// the focus key it holds at that moment; clears the key when the sheet closes; and answers
// File › Find Names… (enabled only while an archive is open and past its first run), which
// opens the sheet without a focused row. GUI thread only; everything given must outlive it.
class NamesSheetPresenter final : public QObject {
    Q_OBJECT
public:
    struct Services {
        ArchiveHost& host;
        NavigationModel& navigation;
        CommandRouter& router;
        SettingsStore& settings;
        // Opens the Settings window; the presenter chooses the Names pane first.
        std::function<void()> openSettingsWindow;
    };

    // `window` is the content the sheet is modal over; the command lives while it is on screen.
    NamesSheetPresenter(Services services, QWidget* window);
    ~NamesSheetPresenter() override;

    // The sheet on screen, or null.
    NamesSheet* sheet() const;
    CommandHandler& findNamesCommand() const { return *command_; }
    // Find Names…: no focus, then the sheet.
    void findNames();

private:
    void follow();
    void followCommand();

    Services services_;
    QWidget* window_;
    CommandHandler* command_;
    QPointer<NamesSheet> sheet_;
};

}  // namespace cobaltmere::app
