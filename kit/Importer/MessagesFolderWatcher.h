#pragma once

#include "MessageSource/Readers/MacMessagesFolder.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace cobaltmere::importer {

// Watches this Mac's Messages folder and calls `onChange` when Messages writes its database
// ("chat.db" and its "-wal" and "-shm") or anything under "Attachments". Linux inotify: one
// watch on the folder and one on every folder under "Attachments", a watch added for each new
// folder as it appears; a queue overflow counts as a relevant change, since what it lost is
// unknown. Events that arrive within `latency` of the first one of a group are judged together:
// a group gives at most one call. Starting never replays changes made while stopped.
//
// When the watch itself breaks (the kernel refuses to wait on it), the watcher stops: isRunning()
// answers false from then on and failure() says why, so the owner can fall back to periodic
// passes or start it again.
//
// Threads: onChange is called on the watcher's own thread, one call at a time; an exception
// from it is logged and goes no further. start(), stop(), isRunning() and failure() belong to
// one owning thread (isRunning() and failure() may see the watcher's own thread stop it).
// Destruction stops the watcher.
class MessagesFolderWatcher {
public:
    using Action = std::function<void()>;

    MessagesFolderWatcher(messagesource::MacMessagesFolder folder, Action onChange);
    ~MessagesFolderWatcher();
    MessagesFolderWatcher(const MessagesFolderWatcher&) = delete;
    MessagesFolderWatcher& operator=(const MessagesFolderWatcher&) = delete;

    // True when watching afterwards (also when already watching, which changes nothing); false
    // when the folder cannot be watched (it does not exist, say), with nothing left open. A
    // watcher that stopped on a failure starts afresh.
    bool start(double latency);
    // Stops watching and waits for the watcher's thread to end; nothing when stopped. Must not
    // be called from onChange.
    void stop();
    // True while watching: started, not stopped, and not stopped by a failure.
    bool isRunning() const;
    // Why the last watch stopped by itself ("waiting for changes failed: Invalid argument");
    // absent while running, after stop() and before the first start.
    std::optional<std::string> failure() const;

    const messagesource::MacMessagesFolder& folder() const { return folder_; }

    // Whether a change at `path` concerns a capture pass: the path lies in the folder (as named,
    // or with its links resolved) and what follows begins with "chat.db" or "Attachments".
    static bool isRelevant(std::string_view path, const messagesource::MacMessagesFolder& folder);

private:
    struct Stream;

    const messagesource::MacMessagesFolder folder_;
    const Action onChange_;
    std::unique_ptr<Stream> stream_;
};

}  // namespace cobaltmere::importer
