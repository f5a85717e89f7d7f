#pragma once

#include "Media/MediaProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app::media {

// A helper that could raise neither of its file walls (a mount namespace of its own, Landlock)
// decodes no file it is sent: its reply is not ok and carries this sentence, which the preview
// shows.
inline constexpr const char* kNotDecodedWithoutWalls =
    "Cobaltmere does not open files from other people on this computer, because the system does not let it keep "
    "them away from your own files.";

// How long a child may work on one request before it is killed. The application gives every
// request the same limit; a test gives a request that hangs on purpose a short one and real work
// all the time a busy machine needs, so that only the hang meets the limit.
using TimeLimit = std::function<std::chrono::milliseconds(const MediaRequest&)>;

// One running cobaltmere-media child. The pool guards it with its lock, except for receive(),
// which only the caller whose request is the oldest unanswered one runs.
// A child that crashes, sends something that is not a reply held to its request (a picture
// larger than asked for, a member the protocol does not have: see decodeReplyHeader), or takes
// longer than the time limit over one request is killed; that request gives nothing and the next one starts a new
// child. A child ends when its input closes, so children go when the application does.
//
// The child starts with an emptied environment: no session bus address, no display, HOME and
// the cache folder pointed at a private folder of its own ("$XDG_CACHE_HOME/Cobaltmere/Media
// Helper", 0700); only the locale, the time zone and the library and plugin paths are kept. Its
// address space is limited to addressSpaceLimit(). Before its first request it is sent the
// folders it may reach, and walls itself in to them for good: it reads the preview copies'
// folder ("Cobaltmere/Preview" in the cache home) and the folder of every request it was given
// before it started (an attachment store as a whole) and writes only its private folder; a
// request on a file outside them restarts it. The first reply of each child says which of its
// confinement layers it could not put in place and why; each different report is logged once, a
// few in the life of the process (category "media"); a later reply's is dropped. The child's
// stderr is a pipe of its own, read while its replies are, and logged line by line as private
// text: kHelperErrorBytes of it from one child at most, 64 KiB from all of them together.
class MediaHelperProcess {
public:
    MediaHelperProcess(std::filesystem::path executable, std::chrono::milliseconds timeLimit);
    MediaHelperProcess(std::filesystem::path executable, TimeLimit timeLimit);
    // With arguments after the program's name (tests: "--unconfined" for the hooked helper).
    MediaHelperProcess(std::filesystem::path executable, TimeLimit timeLimit, std::vector<std::string> arguments);
    ~MediaHelperProcess();
    MediaHelperProcess(const MediaHelperProcess&) = delete;
    MediaHelperProcess& operator=(const MediaHelperProcess&) = delete;

    // The helper's reply, or nothing when the helper could not be started or failed as above.
    std::optional<MediaReply> call(const MediaRequest& request);

    // Starts the child now when none runs, so that its start-up is over before the first
    // request; false when it could not be started.
    bool warm();

    // The running child's process id, or -1 when none runs.
    pid_t pid() const { return pid_; }
    // How many children this slot has started.
    int starts() const { return starts_; }

    // The two halves of call(), for the pool's pipelining. send() writes one encoded request
    // (small enough for the pipe's buffer, so it never waits on the child); receive() reads
    // the reply to the oldest request not yet answered, `asked`, in its pixel slot if it has one;
    // a reply not held to it is none. Neither stops the child on failure.
    bool send(std::string_view encodedRequest);
    std::optional<MediaReply> receive(std::chrono::steady_clock::time_point deadline, const MediaRequest& asked);
    // Makes the pixel buffer this process shares with its children from their next start on;
    // false when the system gives none (replies then come through the pipe).
    bool sharePixels();
    bool sharesPixels() const { return pixels_ != nullptr; }
    bool start();
    void stop();
    std::chrono::milliseconds timeLimit(const MediaRequest& request) const { return timeLimit_(request); }

    // The folder a child must be able to read for a request on `file`: the store when it is a
    // stored file (attachments/sha256/ab/cd/<digest>), else its own folder; empty for no file.
    static std::filesystem::path folderToRead(const std::filesystem::path& file);
    // Lets the children started from now on read `folder` as well.
    void readFrom(const std::filesystem::path& folder);
    // Whether the running child may read `file`: true when none runs or it has not yet been
    // sent a request (it is then given every folder known).
    bool reaches(const std::filesystem::path& file) const;

    // The environment a child is started with, "NAME=value" each: see above.
    static std::vector<std::string> childEnvironment();
    // The address-space limit of one child: 2 GiB, or less where the machine's memory shared by
    // every process-wide helper (ten) gives each less, but never under 768 MiB, the least a
    // helper needs for its libraries and one large photo.
    static std::uint64_t addressSpaceLimit();
    static std::uint64_t addressSpaceLimit(std::uint64_t machineMemory);

    // What one child may put in the log from its stderr; the rest is read and dropped.
    static constexpr std::size_t kHelperErrorBytes = 4096;

private:
    std::optional<MediaReply> receiveReply(std::chrono::steady_clock::time_point deadline, const MediaRequest& asked);
    bool readBefore(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    bool readFrameBefore(std::string& bytes, std::chrono::steady_clock::time_point deadline);
    // Reads what the child wrote to its stderr so far, and logs it line by line within its share.
    void readErrors();
    void logErrorLine();

    const std::filesystem::path executable_;
    const TimeLimit timeLimit_;
    const std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int errorsFromChild_ = -1;
    // The running child's stderr line being read, and what of its share it has used.
    std::string errorLine_;
    std::size_t errorBytesLogged_ = 0;
    // Whether the running child's first reply, the one that says its missing walls, has come.
    bool firstReplyTaken_ = false;
    int starts_ = 0;
    int pixelBuffer_ = -1;
    const unsigned char* pixels_ = nullptr;
    // The folders the next child may read, and those the running one was given.
    std::vector<std::filesystem::path> readable_;
    std::vector<std::filesystem::path> reach_;
    bool reachSent_ = false;
};

// A fixed number of helper children shared by any number of threads: each call waits, first
// come first served, for a child with room and is answered by it. A child works on one request
// at a time; with a depth of 2 it is sent its next request while it works on the current one,
// so it never sits idle waiting for the application to read a reply and ask again, and it puts
// each picture in a slot of memory shared with the application instead of the pipe. A request
// queued behind one that crashes or hangs the child is sent again to its replacement; only the
// request that failed gives nothing, though the one behind it waits out the failure. Children
// start on first use. Safe to call from any thread except the GUI thread (calls block).
class MediaHelperPool {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{15'000};

    MediaHelperPool(std::filesystem::path executable, int processes,
                    std::chrono::milliseconds timeLimit = defaultTimeLimit, int depth = 1,
                    std::vector<std::string> arguments = {});
    MediaHelperPool(std::filesystem::path executable, int processes, TimeLimit timeLimit, int depth = 1,
                    std::vector<std::string> arguments = {});
    ~MediaHelperPool();
    MediaHelperPool(const MediaHelperPool&) = delete;
    MediaHelperPool& operator=(const MediaHelperPool&) = delete;

    // The helper's reply, or nothing when it failed (crash, hang, refusal to start).
    // A request with a digest whose same operation once failed here (a reply that is not ok: an
    // unreadable file or one over the memory limit; no reply because the child crashed or sent
    // garbage) is answered at once with nothing, without a helper: a hostile file costs its price
    // once per process. A request that ran out of time is not remembered: on a busy machine that
    // says more about the machine than about the file, so it is tried again when next asked.
    std::optional<MediaReply> call(const MediaRequest& request);
    // The same; `timedOut` says whether a failure was the time limit's, for a caller that keeps
    // answers of its own and must not keep that one.
    std::optional<MediaReply> call(const MediaRequest& request, bool& timedOut);

    // Requests answered from the memory of failures, without a helper.
    int remembered() const;

    // Starts every child that is not running yet, without waiting for them to be ready: the
    // owner of a cache calls this when an archive opens, long before the first picture is asked.
    void warm();

    // Children started so far, restarts included.
    int starts() const;
    // Calls that have taken their place in line so far: for a test that must know one request
    // is in before it queues the next behind it.
    int requestsTaken() const;

    // Where the helper program is: $COBALTMERE_MEDIA_HELPER when set, else "cobaltmere-media"
    // beside the running program, else "../libexec/cobaltmere/cobaltmere-media" from it.
    static std::filesystem::path defaultExecutable();

    // The process-wide pools: four children for thumbnails, four for decoded pictures, and
    // two for sizes and durations, so that measuring never waits behind a large decode.
    static MediaHelperPool& thumbnails();
    static MediaHelperPool& pictures();
    static MediaHelperPool& measurements();
    // The time limit the process-wide pools are made with: the default, unless a test program,
    // whose checks must not race a busy machine's decoding, set a longer one before any was made.
    static void setSharedTimeLimit(std::chrono::milliseconds limit);

    // How many requests one child is given at once.
    int depth() const { return depth_; }

private:
    struct Pending;
    struct Child {
        std::unique_ptr<MediaHelperProcess> process;
        // Requests given to this child, oldest first: the first is the one it works on.
        std::deque<Pending*> queue;
        // Which slots of the shared pixel buffer the queued requests hold.
        std::vector<bool> slotTaken = std::vector<bool>(kPixelSlots, false);
    };

    Child* leastBusy();
    void assign(Child& child, Pending& pending);
    void sendQueued(Child& child);
    std::optional<MediaReply> callHelper(const MediaRequest& request, const std::pair<std::string, Operation>& memoryKey,
                                         bool& timedOut);

    const int depth_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Child>> children_;
    int requestsTaken_ = 0;
    int remembered_ = 0;
    // Digest and operation of the requests that failed other than by time.
    std::set<std::pair<std::string, Operation>> failed_;
    // Callers for whom every child was full, first come first.
    std::deque<Pending*> waiting_;
};

}  // namespace cobaltmere::app::media
