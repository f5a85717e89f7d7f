// What the screen benchmarks share: the one-to-one chats of their generated archives, and the
// application objects a screen needs over an archive its host has opened.
#pragma once

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Conversations/MessagesLink.h"
#include "../../bench/GeneratedArchive.h"

#include <QCoreApplication>

#include <cstdint>
#include <filesystem>
#include <string>

namespace cobaltmere::bench {

// Chats 1 to `count`, iMessage conversations of one person each: chat c with handle c (see
// addNumberedHandles), first seen by import 1.
inline void addOneToOneChats(sqlitekit::Connection& db, int count) {
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', 45, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    for (int c = 1; c <= count; ++c) {
        const std::string identifier = "+" + numberedPhone(c);
        chat.bind("iMessage;-;" + identifier, identifier).run();
        member.bind(static_cast<std::int64_t>(c), static_cast<std::int64_t>(c)).run();
    }
}

// The application's objects a screen needs, over the archive at `root` opened by the host (the
// constructor waits for the opening). Made after the application object and gone before it.
struct OpenArchiveScreen {
    explicit OpenArchiveScreen(const std::filesystem::path& root) {
        host.configure(root, true, {});
        while (host.state().kind() != app::ArchiveHost::State::Kind::open &&
               host.state().kind() != app::ArchiveHost::State::Kind::failed) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
    }
    ~OpenArchiveScreen() {
        if (host.reader()) host.reader()->close();
    }
    OpenArchiveScreen(const OpenArchiveScreen&) = delete;
    OpenArchiveScreen& operator=(const OpenArchiveScreen&) = delete;

    app::ArchiveHost host;
    app::ToastCenter toasts;
    app::SettingsStore settings{std::filesystem::path()};
    app::NavigationModel navigation{settings};
    app::CommandRouter router{navigation, false};
    app::RecordingDesktopLinks links;
};

}  // namespace cobaltmere::bench
