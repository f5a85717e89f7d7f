/*
 * Turns inotify events into calls of the owner's callback, at most one call for each group of
 * changes. start() opens an inotify queue and an eventfd, sets the watches and hands both to a
 * thread that waits on them in run(). Queued events go through drain(), which rebuilds each path
 * from its watch descriptor, extends the watches to new folders and asks isRelevant() whether the
 * change matters. The owning thread and the watching thread share only the stop eventfd and the
 * failure pair, where the atomic flag publishes the text. Stopping destroys the stream, which
 * wakes the thread, joins it and only then closes the descriptors.
 */
#include "Importer/MessagesFolderWatcher.h"

#include "Logging/Log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cobaltmere::importer {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAttachments = "Attachments";
// Every way a file or folder comes, changes or goes; links are watched as themselves.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

// Absent when realpath fails, as for a path that does not exist; start() then refuses to watch.
std::optional<std::string> resolved(const fs::path& path) {
    std::array<char, PATH_MAX> buffer{};
    if (::realpath(path.c_str(), buffer.data()) == nullptr) return std::nullopt;
    return std::string(buffer.data());
}

// substr cuts at the end of the text, so a text shorter than the piece compares unequal and needs
// no length check.
bool startsWithPiece(std::string_view text, std::string_view piece) { return text.substr(0, piece.size()) == piece; }

}  // namespace

struct MessagesFolderWatcher::Stream {
    Stream(const messagesource::MacMessagesFolder& folder, const Action& onChange, std::string root,
           Clock::duration latency)
        : folder(folder), onChange(onChange), root(std::move(root)), latency(latency) {}
    ~Stream() {
        // The thread is joinable only when start() got as far as launching it. On its earlier
        // failures this destructor just closes whatever was opened.
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            while (::write(stopFD, &one, sizeof one) < 0 && errno == EINTR) {
            }
            // Joined before the descriptors are closed, as the thread may still be polling or
            // reading them.
            thread.join();
        }
        if (inotifyFD >= 0) ::close(inotifyFD);
        if (stopFD >= 0) ::close(stopFD);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Both refer to members of the owning watcher, which are declared before its stream and so
    // outlive it.
    const messagesource::MacMessagesFolder& folder;
    const Action& onChange;
    // The folder with its links resolved: the form in which event paths are built.
    const std::string root;
    const Clock::duration latency;
    int inotifyFD = -1;
    int stopFD = -1;
    // Watch descriptor to folder path. start() fills it before the thread exists and afterwards
    // only the thread touches it, so it needs no lock.
    std::map<int, std::string> watched;
    std::thread thread;
    // Set once by the watching thread when it ends on a failure; `failed` is set after `reason`.
    std::string reason;
    std::atomic<bool> failed = false;

    bool watch(const std::string& path) {
        const int descriptor = ::inotify_add_watch(inotifyFD, path.c_str(), kWatchMask);
        if (descriptor < 0) return false;
        // inotify gives the same descriptor for a folder it already watches, so a folder moved
        // within the tree gets its new path here instead of a second entry.
        watched[descriptor] = path;
        return true;
    }

    // The folder and every folder below it; a folder that cannot be watched (the kernel's
    // limit on watches, a folder gone meanwhile) is skipped.
    void watchTree(const std::string& top) {
        std::vector<std::string> toVisit{top};
        while (!toVisit.empty()) {
            const std::string folder = std::move(toVisit.back());
            toVisit.pop_back();
            // Watched before it is listed: a subfolder made in between is either found by the
            // listing or reported as an event.
            if (!watch(folder)) continue;
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                std::error_code typeError;
                // Linked folders are left out, which also keeps a link that points upwards from
                // making the walk endless.
                if (it->is_directory(typeError) && !it->is_symlink(typeError)) toVisit.push_back(it->path().string());
            }
        }
    }

    bool isUnderAttachments(const std::string& path) const {
        const std::string attachments = root + "/" + std::string(kAttachments);
        return path == attachments || startsWithPiece(path, attachments + "/");
    }

    // Reads what is queued; says whether any of it is relevant.
    bool drain() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        bool relevant = false;
        for (;;) {
            // The descriptor does not block, so an empty queue ends the loop with an error return.
            // Zero and errors other than EINTR end it too.
            const ssize_t count = ::read(inotifyFD, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return relevant;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                // The length counts the name with its padding, so this steps exactly to the next
                // event; the name itself ends at its first null byte.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Must come before the lookup: an overflow event carries no valid watch descriptor
                // and would be dropped as unknown.
                if (event->mask & IN_Q_OVERFLOW) {
                    relevant = true;
                    continue;
                }
                const auto folder = watched.find(event->wd);
                if (folder == watched.end()) continue;
                // The kernel has already removed this watch, so only the map entry is left to
                // clear.
                if (event->mask & IN_IGNORED) {
                    watched.erase(folder);
                    continue;
                }
                std::string path = folder->second;
                if (event->len > 0) path += "/" + std::string(event->name);
                // "Attachments" itself counts as under it, so the folder gets its watches even
                // when it first appears after start().
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && isUnderAttachments(path)) {
                    watchTree(path);
                }
                // The member is named through this because the map iterator above hides it.
                if (isRelevant(path, this->folder)) relevant = true;
            }
        }
    }

    void deliver() {
        try {
            onChange();
        } catch (const std::exception& error) {
            logging::Logger("Import").error("the Messages folder watcher's callback failed: {}",
                                            {logging::privateArgument(error.what())});
        } catch (...) {
            logging::Logger("Import").error("the Messages folder watcher's callback failed");
        }
    }

    // Body of the watching thread. It sleeps without limit until a first event opens a group, then
    // until that group's end. A stop request returns at once, and an open group is then dropped
    // without a call.
    void run() {
        // A group of changes is open while grouping is set; it ends at groupEnds.
        bool grouping = false;
        Clock::time_point groupEnds{};
        bool relevant = false;
        for (;;) {
            int timeout = -1;
            if (grouping) {
                // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and the loop
                // would spin until the group ends. A time already past becomes 0, because a
                // negative timeout means waiting forever.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(groupEnds - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            std::array<pollfd, 2> descriptors{pollfd{stopFD, POLLIN, 0}, pollfd{inotifyFD, POLLIN, 0}};
            const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
            if (ready < 0 && errno != EINTR) {
                const int error = errno;
                reason = "waiting for changes failed: " + std::string(std::strerror(error));
                // The release pairs with the acquire in isRunning() and failure(): whoever sees
                // the flag also sees the finished reason.
                failed.store(true, std::memory_order_release);
                logging::Logger("Import").error("the Messages folder watcher stopped: {}", {logging::publicArgument(reason)});
                return;
            }
            if (descriptors[0].revents != 0) return;
            if (descriptors[1].revents & POLLIN) {
                if (drain()) relevant = true;
                if (!grouping) {
                    grouping = true;
                    // Set only by the first event of a group, so a steady stream of changes cannot
                    // put the call off. With a latency of 2 s, events at 0, 1 and 1.9 s give one
                    // call at about 2 s.
                    groupEnds = Clock::now() + latency;
                }
            }
            if (grouping && Clock::now() >= groupEnds) {
                // What arrived while this thread was kept from running belongs to the group whose
                // time it was: a late look must not split a burst in two.
                if (drain()) relevant = true;
                if (relevant) deliver();
                grouping = false;
                relevant = false;
            }
        }
    }
};

MessagesFolderWatcher::MessagesFolderWatcher(messagesource::MacMessagesFolder folder, Action onChange)
    : folder_(std::move(folder)), onChange_(std::move(onChange)) {}

MessagesFolderWatcher::~MessagesFolderWatcher() { stop(); }

bool MessagesFolderWatcher::isRunning() const {
    return stream_ && !stream_->failed.load(std::memory_order_acquire);
}

std::optional<std::string> MessagesFolderWatcher::failure() const {
    if (!stream_ || !stream_->failed.load(std::memory_order_acquire)) return std::nullopt;
    return stream_->reason;
}

bool MessagesFolderWatcher::start(double latency) {
    if (isRunning()) return true;
    // Clears away a stream that ended on a failure, joining its thread, before a new one is made.
    stream_.reset();
    const auto root = resolved(folder_.url());
    if (!root) return false;
    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(latency, 0.0)));
    auto stream = std::make_unique<Stream>(folder_, onChange_, *root, delay);
    stream->inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stream->stopFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream->inotifyFD < 0 || stream->stopFD < 0) return false;
    // The folder itself must be watchable, whereas folders below "Attachments" that cannot be
    // watched are merely skipped.
    if (!stream->watch(*root)) return false;
    std::error_code error;
    const std::string attachments = *root + "/" + std::string(kAttachments);
    if (fs::is_directory(fs::symlink_status(attachments, error))) stream->watchTree(attachments);
    Stream* running = stream.get();
    try {
        // The raw pointer stays good after the move into stream_, as the stream itself stays where
        // it is on the heap.
        stream->thread = std::thread([running] { running->run(); });
        pthread_setname_np(stream->thread.native_handle(), "messages-watch");
    } catch (const std::system_error&) {
        return false;
    }
    stream_ = std::move(stream);
    return true;
}

void MessagesFolderWatcher::stop() { stream_.reset(); }

bool MessagesFolderWatcher::isRelevant(std::string_view path, const messagesource::MacMessagesFolder& folder) {
    // A set, so that a folder without links in its path is tried only once.
    std::set<std::string> roots{folder.url().string()};
    if (const auto real = resolved(folder.url())) roots.insert(*real);
    for (const std::string& root : roots) {
        if (root.empty() || !startsWithPiece(path, root)) continue;
        std::string_view rest = path.substr(root.size());
        // "/a/Messages" is not a prefix of "/a/Messages2/chat.db" in any sense that matters.
        if (root.back() != '/' && !rest.empty() && rest.front() != '/') continue;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // With the folder "/a/Messages", "/a/Messages/chat.db-wal" leaves "chat.db-wal", which
        // begins with the database's name. A change to the folder itself leaves nothing and is not
        // relevant.
        if (startsWithPiece(rest, messagesource::MacMessagesFolder::databaseName) ||
            startsWithPiece(rest, kAttachments)) {
            return true;
        }
    }
    return false;
}

}  // namespace cobaltmere::importer
