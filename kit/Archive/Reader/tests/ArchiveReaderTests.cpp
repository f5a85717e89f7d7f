/*
 * Tests what holds for the reader as a whole: opening and closing, the cache of participants,
 * reported intervals, turns between threads, and search beside them. Each test but the first
 * builds a fixture archive and opens a reader on its root. Effects that a result cannot show are
 * watched from outside, through the process's open files, the connection's count of prepared
 * statements, a recording sink or a hook on search steps. Operations take turns on one connection,
 * while search has a second one and takes no turn.
 */
#include "Archive/ArchiveError.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace cobaltmere::archive {
namespace {

namespace fs = std::filesystem;
using testsupport::FixtureArchive;
using testsupport::RecordingIntervalSink;
using testsupport::thrown;
using testsupport::thrownText;

// How many of this process's open files are the given database (or its -wal/-shm files).
int openFilesOf(const fs::path& database) {
    // Linux lists a process's open files as links under /proc/self/fd. Comparing by prefix also
    // counts archive.sqlite-wal and archive.sqlite-shm. The links hold resolved paths, so a
    // database path that goes through a symbolic link would not match.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor can be gone by the time its link is read; the overload with an error code
        // lets the loop skip it instead of throwing.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(database.string())) ++count;
    }
    return count;
}

// The folder exists and holds a file, so the refusal is about the missing archive and not about a
// missing folder.
TEST(ArchiveReader, RefusesAFolderThatIsNoArchive) {
    testsupport::TempDirectory folder("cobaltmere-reader-empty");
    std::ofstream(folder.path() / "notes.txt") << "not an archive";
    const auto error = thrown<ArchiveError>([&] { ArchiveReader reader(folder.path()); });
    EXPECT_EQ(error.kind(), ArchiveError::Kind::notAnArchive);
}

TEST(ArchiveReader, ASecondOpeningThatFailsLeavesNothingOpen) {
    FixtureArchive fixture;
    // The fixture's own connection would be counted as well, so it has to close before the count
    // can start from zero.
    fixture.close();
    const fs::path database = fixture.root() / "archive.sqlite";
    ASSERT_EQ(openFilesOf(database), 0);
    int openings = 0;
    // Stands in for the function the reader opens its archives with. The first call opens the real
    // archive, so there is something to release when the second one throws. A constructor that
    // throws never gets its destructor run, so the first opening must already belong to an object
    // that cleans up by itself.
    const auto failSecond = [&](const fs::path& root) -> std::unique_ptr<Archive> {
        if (++openings == 2) throw ArchiveError::notAnArchive(root.string());
        return Archive::open(root, Archive::Mode::readOnly, "0.0.0-test");
    };
    const auto error = thrown<ArchiveError>([&] { ArchiveReader reader(fixture.root(), nullptr, failSecond); });
    EXPECT_EQ(error.kind(), ArchiveError::Kind::notAnArchive);
    // Two calls show that the failure came after a successful opening; with one, the check for
    // open files would prove nothing.
    EXPECT_EQ(openings, 2);
    EXPECT_EQ(openFilesOf(database), 0);

    // Both openings succeed: the reader holds the database open until it closes.
    ArchiveReader reader(fixture.root());
    EXPECT_GT(openFilesOf(database), 0);
    reader.close();
    EXPECT_EQ(openFilesOf(database), 0);
}

TEST(ArchiveReader, EveryOperationOfAClosedReaderFailsPlainly) {
    FixtureArchive fixture;
    ArchiveReader reader(fixture.root());
    reader.close();
    // Closing a second time must do nothing, and the operations below must fail just as they do
    // after one close.
    reader.close();
    const std::int64_t ids[] = {1};
    // A new public operation that needs the database belongs in this list. On failure the index
    // printed below tells which entry it was.
    const std::vector<std::function<void()>> operations = {
        [&] { reader.conversations(ConversationSort::lastMessage); },
        [&] { reader.unfiledConversation(); },
        [&] { reader.participants(ids); },
        [&] { reader.refreshNames(); },
        [&] { reader.hiddenFromAssistants(); },
        [&] { reader.layout(); },
        [&] { reader.blobURL(testsupport::fixtureDigest('a')); },
        [&] { reader.withConnection([](sqlitekit::Connection&) { return 0; }); },
        [&] { reader.search("hello", 0, 10); },
    };
    for (std::size_t index = 0; index < operations.size(); ++index) {
        EXPECT_EQ(thrownText<ArchiveReaderClosed>(operations[index]), "the archive reader is closed") << index;
    }
    // The root is still answered after closing, unlike the operations above.
    EXPECT_EQ(reader.root(), fixture.root());
}

TEST(ArchiveReader, LooksUpParticipantsOnceUntilNamesAreRefreshed) {
    FixtureArchive fixture;
    const std::int64_t ann = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
    const std::int64_t bob = fixture.addHandle({.address = "bob@example.com", .service = "", .normalized = std::nullopt});
    fixture.addContact("14155550100", "Ann");
    ArchiveReader reader(fixture.root());

    // Reads the counter of the connection the reader itself uses, so a difference between two
    // calls is what the reader prepared in between.
    const auto statements = [&] {
        return reader.withConnection([](sqlitekit::Connection& db) { return db.preparedStatementCount(); });
    };
    const auto beforeAnything = statements();
    EXPECT_TRUE(reader.participants({}).empty());
    EXPECT_EQ(statements(), beforeAnything) << "no ids ran a statement";
    // Ann is asked for twice and 999 has no handle row, so four ids give two entries from a single
    // statement.
    const std::int64_t asked[] = {ann, bob, ann, 999};
    const auto first = reader.participants(asked);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at(ann), (Participant{ann, "+14155550100", "iMessage", "Ann"}));
    // Bob's handle has no normalized value to find a contact by, so his name is absent rather than
    // empty.
    EXPECT_EQ(first.at(bob), (Participant{bob, "bob@example.com", "", std::nullopt}));
    EXPECT_EQ(statements(), beforeAnything + 1) << "one statement for every id not cached";

    // All cached: answered without a statement.
    const std::int64_t cached[] = {bob, ann, bob};
    EXPECT_EQ(reader.participants(cached), first);
    EXPECT_EQ(statements(), beforeAnything + 1) << "cached ids ran a statement";

    // A rename lands in the archive; the cached name stays until refreshNames.
    fixture.addContactOverride("14155550100", "Annie");
    const std::int64_t justAnn[] = {ann};
    EXPECT_EQ(reader.participants(justAnn).at(ann).contactName, "Ann");
    reader.refreshNames();
    const Participant renamed = reader.participants(justAnn).at(ann);
    EXPECT_EQ(renamed.contactName, "Annie");
    // The id stays the same across a rename, while comparing whole participants takes in the name
    // and finds them different.
    EXPECT_EQ(renamed.id(), first.at(ann).id());
    EXPECT_NE(renamed, first.at(ann));

    // An id without a handle row is asked for again, and found once it exists.
    const std::int64_t later = fixture.addHandle({.address = "carl@example.com"});
    const std::int64_t justLater[] = {later};
    EXPECT_EQ(reader.participants(justLater).size(), 1u);
}

TEST(ArchiveReader, FindsStoredFilesByDigestInEitherCase) {
    FixtureArchive fixture;
    const std::string digest = fixture.storeBlob("stored content");
    ArchiveReader reader(fixture.root());
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));

    const auto found = reader.blobURL(upper);
    ASSERT_TRUE(found.has_value());
    // The first two pairs of digits name the folders: a digest starting with ab12 lies under
    // ab/12. The path uses the lower-case digest although the upper-case one was asked for.
    EXPECT_EQ(*found, fixture.root() / "attachments" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest);
    EXPECT_TRUE(fs::exists(*found));
    // One digit short, one too long, the right length but not hexadecimal, well formed but not
    // stored, and empty: each gives no path and no exception.
    for (const std::string& absent : {digest.substr(0, 63), digest + "0", std::string(64, 'g'),
                                      testsupport::fixtureDigest('e'), std::string()}) {
        EXPECT_EQ(reader.blobURL(absent), std::nullopt) << absent;
    }
    // The layout reports its root with symbolic links resolved, so the fixture's path has to be
    // resolved before comparing.
    EXPECT_EQ(reader.layout().root(), fs::weakly_canonical(fixture.root()));
}

TEST(ArchiveReader, MarksNamedOperationsWithTheirIntervals) {
    FixtureArchive fixture;
    auto sink = std::make_shared<RecordingIntervalSink>();
    ArchiveReader reader(fixture.root(), sink);
    reader.conversations(ConversationSort::name, std::nullopt, true);
    reader.unfiledConversation();
    reader.hiddenFromAssistants();
    reader.participants({});
    // Four calls leave two pairs: the unfiled conversation reports no interval when asked for
    // alone, and neither does a request for no participants.
    EXPECT_EQ(sink->events(), (std::vector<std::string>{"+conversations", "-conversations", "+hiddenFromAssistants",
                                                         "-hiddenFromAssistants"}));

    // SQLite's errors pass through unchanged.
    sink->clear();
    // withConnection reports no interval either, so the sink must still be empty after the error.
    const auto error = thrown<sqlitekit::SQLiteError>([&] {
        reader.withConnection(
            [](sqlitekit::Connection& connection) { return connection.prepare("SELECT nothing FROM nowhere").all(); });
    });
    EXPECT_EQ(error.sql(), std::optional<std::string>("SELECT nothing FROM nowhere"));
    EXPECT_TRUE(sink->events().empty());
}

// Operations from several threads at once: none overlaps another, and nested work inside an
// operation (participants, previews, the pseudo-conversation) never waits on itself.
class OverlapDetector : public IntervalSink {
public:
    void began(std::string_view) noexcept override { enter(); }
    void ended(std::string_view, std::chrono::nanoseconds) noexcept override { leave(); }
    void enter() noexcept {
        // fetch_add returns the count from before: 0 for whoever enters alone, 1 for a second one
        // arriving before the first has left. The flag is never reset, so even a brief overlap is
        // still known at the end.
        if (inside_.fetch_add(1) != 0) overlapped_ = true;
    }
    void leave() noexcept { inside_.fetch_sub(1); }
    bool overlapped() const { return overlapped_; }

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

TEST(ArchiveReader, OperationsFromManyThreadsNeverOverlap) {
    FixtureArchive fixture;
    const std::int64_t ann = fixture.addHandle({.address = "ann@example.com"});
    const std::int64_t chat = fixture.addChat({.guid = "chat-1", .handleIDs = {ann}});
    fixture.addMessage({.guid = "M-1", .chatID = chat, .senderHandleID = ann, .text = u"hello"});
    // This message has no chat, which is what gives the unfiled conversation something to hold.
    fixture.addMessage({.guid = "M-2", .senderHandleID = ann, .text = u"no chat"});
    fixture.rebuildStats();
    auto detector = std::make_shared<OverlapDetector>();
    ArchiveReader reader(fixture.root(), detector);

    // The threads count wrong answers, and the main thread checks the sum once they have all been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 6; ++thread) {
        threads.emplace_back([&, thread] {
            const std::int64_t handles[] = {ann};
            for (int round = 0; round < 40; ++round) {
                // In round 0 the six threads start with cases 0, 1, 2, 3, 4 and 0, so different
                // operations meet. Over 40 rounds each thread runs each case 8 times.
                switch ((thread + round) % 5) {
                    case 0:
                        // The two are chat-1, found through its participant, and the unfiled
                        // conversation, which the last argument asks for.
                        if (reader.conversations(ConversationSort::name, "ann", true).size() != 2) ++failures;
                        break;
                    case 1: reader.hiddenFromAssistants(); break;
                    case 2:
                        reader.withConnection([&](sqlitekit::Connection& connection) {
                            // The sink hears nothing of withConnection, so the work marks its own
                            // start and end. The yield in between invites other threads to run
                            // while this one is inside.
                            detector->enter();
                            connection.scalarInt("SELECT count(*) FROM message");
                            std::this_thread::yield();
                            detector->leave();
                            return 0;
                        });
                        break;
                    case 3:
                        reader.refreshNames();
                        // Another thread may refresh the names between these two calls; the answer
                        // must be complete whether it comes from the cache or the database.
                        if (reader.participants(handles).size() != 1) ++failures;
                        break;
                    case 4:
                        if (!reader.unfiledConversation()) ++failures;
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(detector->overlapped());
    EXPECT_EQ(failures.load(), 0);

    // A public operation called from inside another is refused instead of waiting forever.
    const std::int64_t handles[] = {ann};
    // Work inside withConnection has to use the connection it is handed, because the thread
    // already holds the turn that participants would need.
    EXPECT_THROW(reader.withConnection([&](sqlitekit::Connection&) { return reader.participants(handles).size(); }),
                 std::logic_error);
    // The refusal released the turn.
    EXPECT_EQ(reader.participants(handles).size(), 1u);
}

TEST(ArchiveReader, CloseWaitsForTheRunningOperation) {
    FixtureArchive fixture;
    ArchiveReader reader(fixture.root());
    // Set from inside the operation. If the main thread closed before that, withConnection would
    // throw in the other thread, and an uncaught exception there ends the program.
    std::atomic<bool> started{false};
    std::atomic<bool> finishedInside{false};
    std::thread running([&] {
        reader.withConnection([&](sqlitekit::Connection& connection) {
            started = true;
            // Gives close() time to be called while the operation is still running, so that it
            // really has to wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Still open: close() has not run yet.
            connection.scalarInt("SELECT count(*) FROM message");
            finishedInside = true;
            return 0;
        });
    });
    while (!started) std::this_thread::yield();
    reader.close();
    // Checked before the join, so it was close() that waited and not join(). It is EXPECT because
    // a failed ASSERT would return with the thread unjoined, which ends the program.
    EXPECT_TRUE(finishedInside);
    running.join();
}

TEST(ArchiveReader, SearchesOnItsSecondConnectionWithoutTakingATurn) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-1"});
    fixture.addMessage({.guid = "M-1", .chatID = chat, .text = u"Lunch at the harbour"});
    fixture.addMessage({.guid = "M-2", .chatID = chat, .text = u"nothing here"});
    ArchiveReader reader(fixture.root());
    std::atomic<int> statements{0};
    // The hook counts the steps of search statements, so a count of zero means that no search
    // reached the database.
    reader.searchEngine().setWillStep([&] { ++statements; });

    // Nothing to search for, or no room for a hit: the empty page, and no statement.
    for (const auto& [text, offset, limit] : std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
             {"", 40, 10}, {"   ", 0, 10}, {"harbour", 5, 0}, {"harbour", 0, -1}}) {
        const search::SearchPage page = reader.search(text, offset, limit);
        EXPECT_TRUE(page.hits.empty()) << text;
        // The first case asks for offset 40 and still gets 0, so the empty page does not echo the
        // request.
        EXPECT_EQ(page.offset, 0) << text;
        EXPECT_FALSE(page.hasMore) << text;
        EXPECT_EQ(page.elapsed, std::chrono::nanoseconds(0)) << text;
    }
    EXPECT_EQ(statements.load(), 0);

    // A search runs while the same thread holds the reader's turn: it never waits for one.
    const auto page = reader.withConnection([&](sqlitekit::Connection&) { return reader.search("harbour", 0, 10); });
    ASSERT_EQ(page.hits.size(), 1u);
    // Shows that the hook does fire for a real search, which gives the zero above its meaning.
    EXPECT_GT(statements.load(), 0);

    std::stop_source stopped;
    // The stop is requested before the search begins, and it must end in an exception, so a
    // cancelled search cannot be taken for one without hits.
    stopped.request_stop();
    EXPECT_THROW(reader.search("harbour", 0, 10, stopped.get_token()), search::CancellationError);
}

}  // namespace
}  // namespace cobaltmere::archive
