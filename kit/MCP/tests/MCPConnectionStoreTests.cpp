/*
 * Checks the store of agent connections, which keeps names, scopes and times in a private JSON
 * file and the tokens in a separate token store. Adding a connection saves its token first and
 * then the list; revoking goes the other way, list first and token after. Authentication matches a
 * presented token against the connections held in memory, so a failed file write does not stop it.
 * The fixture shares one scripted token store between successive stores, which lets a test reopen
 * the same state, make a chosen operation fail or watch the order of calls. The last tests cover
 * the file format, the scopes and the error texts on their own.
 */
#include "MCP/MCPConnectionStore.h"

#include "TestDoubles.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace cobaltmere::mcp {
namespace {

using testing::LogCapture;
using testing::ScriptedTokenStore;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::thrown;
using testsupport::writeFile;

const Date kNow = Date(std::chrono::seconds(1'718'474'645));
// Sixty-four lowercase hex digits, the form the store accepts as a token. The same length in
// capital letters counts as malformed, as ReopeningReadsTheFileAndTokens shows.
const std::string kLegacyToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Returns the permission bits including setuid, setgid and sticky. A path that cannot be examined
// gives 0, so a missing file fails the comparison with the expected mode.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The token store outlives any single connection store, so calling open() twice acts like a
// restart over the same file and tokens. A test may point file elsewhere before it calls open(),
// since the path is read at that moment.
class ConnectionStoreTest : public ::testing::Test {
protected:
    LogCapture logs;
    TempDirectory folder{"cobaltmere-mcp-connections"};
    // The parent folder does not exist yet: the store makes it.
    std::filesystem::path file = folder / "Cobaltmere" / "Agent connections.json";
    std::shared_ptr<ScriptedTokenStore> tokens = std::make_shared<ScriptedTokenStore>();

    std::unique_ptr<MCPConnectionStore> open() { return std::make_unique<MCPConnectionStore>(file, tokens); }

    // Decodes what is on disk at the moment of the call, apart from what a store holds in memory.
    // Damaged content is recorded as a failure and shown, and the test goes on with an empty list.
    std::vector<MCPConnection> fileConnections() const {
        const auto decoded = decodeConnectionsFile(readFile(file));
        EXPECT_TRUE(decoded) << readFile(file);
        return decoded.value_or(std::vector<MCPConnection>{});
    }
};

TEST_F(ConnectionStoreTest, AddKeepsTheTokenApartAndWritesThePrivateFile) {
    auto store = open();
    const auto [connection, token] = store->add("Claude", {MCPScope::messageText}, kNow);

    EXPECT_TRUE(MCPToken::isWellFormed(token));
    EXPECT_EQ(connection.name, "Claude");
    EXPECT_EQ(connection.createdAt, kNow);
    EXPECT_EQ(connection.lastUsedAt, std::nullopt);
    // The token is filed under the name given by the connection's account(), which is the link
    // between a list entry and its token.
    EXPECT_EQ(tokens->memory.load(connection.account()), token);
    EXPECT_EQ(store->token(connection.id), token);
    EXPECT_EQ(store->all(), std::vector<MCPConnection>{connection});

    EXPECT_EQ(fileConnections(), std::vector<MCPConnection>{connection});
    // The token must not appear anywhere in the file, under any member, so the raw text is
    // searched and not the decoded list.
    EXPECT_EQ(readFile(file).find(token), std::string::npos);
    EXPECT_EQ(modeOf(file), 0600u);
    // The folder created by the store is closed to other users as well.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);

    const auto caller = store->authenticate(token);
    ASSERT_TRUE(caller);
    // The caller carries the identity and scopes of the connection, not the token.
    EXPECT_EQ(*caller, MCPCaller(connection));
}

TEST_F(ConnectionStoreTest, NamesAreTrimmedAndCutAtUserPerceivedCharacters) {
    struct Case {
        std::string given;
        std::string stored;
    };
    const std::string accented = "e\xCC\x81";  // e and a combining acute: one character
    // The limit is 60 characters as a reader sees them. In the fourth row 59 x and the accented e
    // make 60, so yz goes and the accent stays; counting code points would cut between the e and
    // its accent. The second row splits its literal because C is a hex digit and would otherwise
    // be read as part of the \xA0 escape.
    const Case cases[] = {
        {"  Claude \n", "Claude"},
        {"\xC2\xA0" "Cursor\xE2\x80\xA8", "Cursor"},  // no-break space and line separator
        {std::string(70, 'x'), std::string(60, 'x')},
        {std::string(59, 'x') + accented + "yz", std::string(59, 'x') + accented},
        {"a b", "a b"},
    };
    auto store = open();
    for (const Case& testCase : cases) {
        EXPECT_EQ(store->add(testCase.given, {}, kNow).first.name, testCase.stored) << testCase.given;
    }
    // A name that is empty after trimming is refused by an exception, before anything is stored.
    for (const char* empty : {"", "   ", " \n\t\r "}) {
        const auto error = thrown<MCPConnectionError>([&] { store->add(empty, {}, kNow); });
        EXPECT_EQ(error, MCPConnectionError::emptyName());
        EXPECT_STREQ(error.what(), "Give the connection a name.");
    }
    // One connection for each row of the table: the refused names left nothing behind.
    EXPECT_EQ(store->all().size(), std::size(cases));
}

TEST_F(ConnectionStoreTest, TokenStoreFailureChangesNothing) {
    auto store = open();
    // Saving the token comes before the list changes, so a failure here needs no undoing: memory
    // stays empty and no file is made. The text in parentheses is passed on from the token store.
    tokens->failSave = true;
    const auto error = thrown<MCPConnectionError>([&] { store->add("Claude", {}, kNow); });
    EXPECT_EQ(error.kind(), MCPConnectionError::Kind::tokenUnavailable);
    EXPECT_STREQ(error.what(), "The token could not be kept in the Keychain (no keyring answered on this desktop).");
    EXPECT_TRUE(store->all().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConnectionStoreTest, NoRandomnessMeansNoConnection) {
    // The third argument replaces the source of random bytes, and returning false reports that it
    // has none. The store must then give up, because a token made from an unfilled buffer would be
    // predictable.
    MCPConnectionStore store(file, tokens, [](std::span<std::uint8_t>) { return false; });
    const auto error = thrown<MCPConnectionError>([&] { store.add("Claude", {}, kNow); });
    EXPECT_EQ(error.kind(), MCPConnectionError::Kind::randomUnavailable);
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(tokens->memory.accounts().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConnectionStoreTest, RevokeWritesTheFileBeforeClearingTheToken) {
    auto store = open();
    const auto [kept, keptToken] = store->add("Kept", {}, kNow);
    const auto [gone, goneToken] = store->add("Gone", {}, kNow);

    // Starts as true so that the test also fails if the hook never sees the clearing.
    bool listedWhenCleared = true;
    // Captured by a copy of its own: clang 14 cannot capture a structured binding.
    tokens->beforeEach = [&, gone = gone](const std::string& operation, std::string_view account) {
        if (operation != "clear" || account != gone.account()) return;
        listedWhenCleared = false;
        for (const auto& connection : fileConnections()) listedWhenCleared |= connection.id == gone.id;
    };
    store->revoke(gone.id);
    EXPECT_FALSE(listedWhenCleared);
    EXPECT_EQ(tokens->memory.load(gone.account()), std::nullopt);
    EXPECT_EQ(store->all(), std::vector<MCPConnection>{kept});
    EXPECT_EQ(store->authenticate(goneToken), std::nullopt);
    // Neither the token nor the id leads to the connection after it is revoked, while the other
    // one is untouched.
    EXPECT_EQ(store->token(gone.id), std::nullopt);
}

TEST_F(ConnectionStoreTest, RevokeOfAnUnknownIdFailsWithoutWriting) {
    auto store = open();
    int changes = 0;
    store->observe([&] { ++changes; });
    // Revoking is the one change that reports an unknown id; changing scopes, renaming and
    // touching ignore it.
    EXPECT_EQ(thrown<MCPConnectionError>([&] { store->revoke(UUID::random()); }), MCPConnectionError::notFound());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConnectionStoreTest, RevokedEvenWhenTheTokenCannotBeCleared) {
    auto store = open();
    const auto [connection, token] = store->add("Claude", {}, kNow);
    tokens->failClear = true;
    // The failed clearing is not reported to the caller. A token left behind in the token store no
    // longer opens anything, because it has no connection in the list.
    store->revoke(connection.id);
    EXPECT_TRUE(store->all().empty());
    EXPECT_TRUE(fileConnections().empty());
    EXPECT_EQ(store->authenticate(token), std::nullopt);
}

TEST_F(ConnectionStoreTest, AuthenticateFindsOnlyTheExactTokenWithCurrentScopes) {
    auto store = open();
    const auto [first, firstToken] = store->add("First", {}, kNow);
    const auto [second, secondToken] = store->add("Second", {}, kNow);

    EXPECT_EQ(store->authenticate(firstToken)->connectionID, first.id);
    EXPECT_EQ(store->authenticate(secondToken)->connectionID, second.id);
    // A token that is one character short, one too long or empty must match nothing, so neither a
    // prefix nor a suffix is enough.
    EXPECT_EQ(store->authenticate(firstToken.substr(1)), std::nullopt);
    EXPECT_EQ(store->authenticate(firstToken + "0"), std::nullopt);
    EXPECT_EQ(store->authenticate(""), std::nullopt);

    // Both changes are made after the token was issued. The same token must show them at once,
    // which means that the caller is built from the current connection at each authentication.
    store->setScopes({MCPScope::attachmentFiles, MCPScope::messageText}, first.id);
    store->rename(first.id, "  Renamed ");
    const auto caller = store->authenticate(firstToken);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->name, "Renamed");
    EXPECT_TRUE(caller->has(MCPScope::attachmentFiles));
    EXPECT_TRUE(caller->has(MCPScope::messageText));
    // The first connection stays first in the file, so new ones are added at the end and changes
    // do not reorder the list.
    EXPECT_EQ(fileConnections()[0].scopes, (MCPScopeSet{MCPScope::attachmentFiles, MCPScope::messageText}));
}

TEST_F(ConnectionStoreTest, ChangesToUnknownIdsOrEmptyNamesDoNothing) {
    auto store = open();
    const auto [connection, token] = store->add("Claude", {}, kNow);
    int changes = 0;
    store->observe([&] { ++changes; });
    store->setScopes({MCPScope::messageText}, UUID::random());
    store->rename(UUID::random(), "Other");
    // A blank name is ignored here, whereas add throws for it. The old name stays and no observer
    // is called.
    store->rename(connection.id, " \n ");
    store->touch(UUID::random(), kNow);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(store->all(), std::vector<MCPConnection>{connection});
}

TEST_F(ConnectionStoreTest, TouchWritesAtMostOnceAMinute) {
    auto store = open();
    const auto [connection, token] = store->add("Claude", {}, kNow);
    int changes = 0;
    store->observe([&] { ++changes; });

    // The steps build on one another: changes is the running total, and each time is compared with
    // the last one stored. At 59 seconds the gap from 0 is too short, at 60 it is enough; 119 is
    // again 59 after the stored 60, and 120 is accepted.
    const struct {
        std::chrono::seconds after;
        int changes;
        std::chrono::seconds lastUsed;
    } steps[] = {
        {std::chrono::seconds(0), 1, std::chrono::seconds(0)},
        {std::chrono::seconds(59), 1, std::chrono::seconds(0)},
        {std::chrono::seconds(-30), 1, std::chrono::seconds(0)},  // earlier counts as under a minute
        {std::chrono::seconds(60), 2, std::chrono::seconds(60)},
        {std::chrono::seconds(119), 2, std::chrono::seconds(60)},
        {std::chrono::seconds(120), 3, std::chrono::seconds(120)},
    };
    for (const auto& step : steps) {
        store->touch(connection.id, kNow + step.after);
        EXPECT_EQ(changes, step.changes) << step.after.count();
        EXPECT_EQ(store->connection(connection.id)->lastUsedAt, kNow + step.lastUsed) << step.after.count();
        // The file is checked as well as memory, so a skipped touch leaves both alone and they
        // never drift apart.
        EXPECT_EQ(fileConnections()[0].lastUsedAt, kNow + step.lastUsed) << step.after.count();
    }
}

TEST_F(ConnectionStoreTest, ReopeningReadsTheFileAndTokens) {
    std::string aToken;
    UUID missing = UUID::random();
    UUID malformed = UUID::random();
    std::vector<MCPConnection> written;
    {
        auto store = open();
        aToken = store->add("Has token", {MCPScope::messageText}, kNow).second;
        const auto withoutToken = store->add("Token lost", {}, kNow).first;
        const auto badToken = store->add("Token spoilt", {}, kNow).first;
        missing = withoutToken.id;
        malformed = badToken.id;
        // The odd microsecond tests the precision of times in the file. They are stored as seconds
        // in a floating number, where values of this size lie about a quarter of a microsecond
        // apart, so the exact time must be recovered by rounding.
        store->touch(badToken.id, kNow + std::chrono::microseconds(1'500'001));
        // Two ways to spoil a token behind the store's back: one is removed, the other replaced by
        // text of the right length in capital letters.
        tokens->memory.clear(withoutToken.account());
        tokens->memory.save(std::string(64, 'A'), badToken.account());
        // Taken after the touch, so the comparison below includes the last-used time.
        written = store->all();
    }
    auto reopened = open();
    EXPECT_EQ(reopened->all(), written);
    // The connections stay in the list without a usable token, and unreadable() names them, so
    // they can still be shown and revoked.
    EXPECT_EQ(reopened->unreadable(), (std::set<UUID>{missing, malformed}));
    EXPECT_EQ(reopened->token(missing), std::nullopt);
    // The malformed text is what the token store holds for that account, yet presenting it gives
    // no access.
    EXPECT_EQ(reopened->authenticate(std::string(64, 'A')), std::nullopt);
    EXPECT_EQ(reopened->authenticate(aToken)->name, "Has token");

    // A token store that cannot be read leaves every connection listed and unreadable.
    tokens->failLoad = true;
    auto locked = open();
    EXPECT_EQ(locked->all().size(), 3u);
    EXPECT_EQ(locked->unreadable().size(), 3u);
    EXPECT_EQ(locked->authenticate(aToken), std::nullopt);
}

TEST_F(ConnectionStoreTest, UndecodableFileIsKeptAsideNotOverwritten) {
    std::filesystem::create_directories(file.parent_path());
    // Valid JSON with all the required members; the unknown scope is what makes it undecodable.
    const std::string damaged = R"([{"createdAt":1,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"x","scopes":["everything"]}])";
    writeFile(file, damaged);
    {
        auto store = open();
        EXPECT_TRUE(store->all().empty());
        const auto [connection, token] = store->add("New", {}, kNow);
        // The new file holds the new connection alone. Without moving the damaged one aside first,
        // this write would have destroyed it.
        EXPECT_EQ(fileConnections(), std::vector<MCPConnection>{connection});
    }
    EXPECT_EQ(readFile(file.string() + ".unreadable"), damaged);
    ASSERT_EQ(logs.lines(logging::Level::error).size(), 1u);
    EXPECT_TRUE(logs.lines(logging::Level::error)[0].starts_with("mcp connections file could not be decoded"));

    // A second damaged file does not replace the first one kept aside.
    writeFile(file, "not JSON");
    // Constructing the store is enough to move the file; the store itself is dropped at once.
    open();
    EXPECT_EQ(readFile(file.string() + ".unreadable"), damaged);
    EXPECT_EQ(readFile(file.string() + ".unreadable-2"), "not JSON");
    // The damaged file was moved, not copied, so the next write starts afresh.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConnectionStoreTest, FileThatCannotBeReadIsNeverReplaced) {
    // A folder where the file should be: it exists, and reading it fails.
    std::filesystem::create_directories(file);
    // A file that exists but cannot be read may hold good data, so it is treated differently from
    // an undecodable one: it is not moved aside, and saving is refused for the life of this store.
    // The connection still works from memory.
    auto store = open();
    int changes = 0;
    store->observe([&] { ++changes; });
    const auto [connection, token] = store->add("Claude", {}, kNow);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(store->authenticate(token)->connectionID, connection.id);
    const auto errors = logs.lines(logging::Level::error);
    // The first error comes from opening, the second from the refused save.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[1].starts_with("mcp connections could not be saved: the connections file could not be read"))
        << errors[1];
}

TEST_F(ConnectionStoreTest, FailedWriteKeepsMemoryAndStillCallsObservers) {
    writeFile(folder / "blocker", "");
    // The path now runs through a plain file, so saving cannot succeed. It must be changed before
    // open(), which takes the path from this member.
    file = folder / "blocker" / "Agent connections.json";
    auto store = open();
    int changes = 0;
    store->observe([&] { ++changes; });
    const auto [connection, token] = store->add("Claude", {}, kNow);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->all().size(), 1u);
    const auto errors = logs.lines(logging::Level::error);
    // A single error means that opening logged nothing: a path below a plain file counts as having
    // no file yet, unlike the unreadable one in the previous test.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("mcp connections could not be saved: ")) << errors[0];
}

TEST_F(ConnectionStoreTest, StoreWithoutFileWritesNothingButNotifies) {
    // Without a path the list lives in memory alone, and observers are still told of changes. The
    // token store is not optional in the same way: null is refused on construction.
    MCPConnectionStore store(std::nullopt, tokens);
    int changes = 0;
    store.observe([&] { ++changes; });
    store.add("Claude", {}, kNow);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_THROW(MCPConnectionStore(std::nullopt, nullptr), std::invalid_argument);
}

TEST_F(ConnectionStoreTest, LegacyTokenBecomesAConnection) {
    auto store = open();
    // Nothing to migrate is a normal result, not an error, and it must not create an empty file.
    EXPECT_EQ(store->migrateLegacyToken("Earlier setup", {}, kNow), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));

    tokens->memory.save(kLegacyToken, MCPConnectionStore::legacyAccount);
    const auto migrated = store->migrateLegacyToken("  Earlier setup", {MCPScope::messageText}, kNow);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->name, "  Earlier setup");  // as given, not trimmed
    // The token moves from the old account to that of the new connection, unchanged, so a client
    // set up earlier can go on using it. With the old entry gone, migrating again finds nothing.
    EXPECT_EQ(tokens->memory.load(MCPConnectionStore::legacyAccount), std::nullopt);
    EXPECT_EQ(tokens->memory.load(migrated->account()), kLegacyToken);
    EXPECT_EQ(store->authenticate(kLegacyToken)->connectionID, migrated->id);
    EXPECT_EQ(fileConnections(), std::vector<MCPConnection>{*migrated});
    EXPECT_EQ(store->migrateLegacyToken("Earlier setup", {}, kNow), std::nullopt);
}

TEST_F(ConnectionStoreTest, MalformedLegacyTokenIsRemoved) {
    tokens->memory.save("short", MCPConnectionStore::legacyAccount);
    auto store = open();
    EXPECT_EQ(store->migrateLegacyToken("Earlier setup", {}, kNow), std::nullopt);
    // A token of the wrong form can never be used, so it is removed from the old account without
    // making a connection.
    EXPECT_EQ(tokens->memory.accounts(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The old entry is cleared last, after both the token and the list have been saved. A failure at
// either step keeps it, so a later start can try again.
TEST_F(ConnectionStoreTest, LegacyTokenStaysUntilItsConnectionIsSaved) {
    tokens->memory.save(kLegacyToken, MCPConnectionStore::legacyAccount);
    {
        auto store = open();
        tokens->failSave = true;
        EXPECT_EQ(store->migrateLegacyToken("Earlier setup", {}, kNow), std::nullopt);
        EXPECT_EQ(tokens->memory.load(MCPConnectionStore::legacyAccount), kLegacyToken);
        EXPECT_TRUE(store->all().empty());
        tokens->failSave = false;
    }
    {
        // The connection is saved in the token store, but the file cannot be written.
        writeFile(folder / "blocker", "");
        MCPConnectionStore store(folder / "blocker" / "Agent connections.json", tokens);
        const auto migrated = store.migrateLegacyToken("Earlier setup", {}, kNow);
        // Migration still succeeds for the running program, because the connection works from
        // memory. It would be lost on restart, and keeping the old entry is what makes up for
        // that.
        ASSERT_TRUE(migrated);
        EXPECT_EQ(store.authenticate(kLegacyToken)->connectionID, migrated->id);
        EXPECT_EQ(tokens->memory.load(MCPConnectionStore::legacyAccount), kLegacyToken);
    }
    // A new store with a writable path knows nothing of the earlier attempts and completes the
    // migration.
    auto store = open();
    ASSERT_TRUE(store->migrateLegacyToken("Earlier setup", {}, kNow));
    EXPECT_EQ(tokens->memory.load(MCPConnectionStore::legacyAccount), std::nullopt);
}

TEST_F(ConnectionStoreTest, NothingIsCalledWhileTheLockIsHeld) {
    auto store = open();
    // An observer and the token store both call back into the store; with the lock held
    // around either, this would deadlock.
    store->observe([&] { (void)store->all(); });
    // Set after open() has returned, because the hook uses store, which has no value while the
    // constructor is still running.
    tokens->beforeEach = [&](const std::string&, std::string_view) { (void)store->unreadable(); };
    // The calls that follow reach the callbacks by different ways: adding saves a token, touching
    // only notifies, revoking clears a token, and migrating also loads one.
    const auto [connection, token] = store->add("Claude", {}, kNow);
    store->touch(connection.id, kNow);
    store->revoke(connection.id);
    tokens->memory.save(kLegacyToken, MCPConnectionStore::legacyAccount);
    EXPECT_TRUE(store->migrateLegacyToken("Earlier setup", {}, kNow));
}

TEST_F(ConnectionStoreTest, ConcurrentChangesLeaveTheLatestInTheFile) {
    auto store = open();
    const auto first = store->add("First", {}, kNow).first;
    const auto second = store->add("Second", {}, kNow).first;
    std::vector<std::thread> threads;
    // The id is copied into the lambda because the loop reference points into a temporary list
    // that is gone before the threads finish.
    for (const UUID& id : {first.id, second.id}) {
        threads.emplace_back([&store, id] {
            // Each touch is a full minute after the last, so none of them is skipped and the final
            // time must be minute 20.
            for (int minute = 1; minute <= 20; ++minute) store->touch(id, kNow + std::chrono::minutes(minute));
        });
    }
    // Renames and touches hit the same connection at once, so neither kind of change may write
    // back an old copy of the other's field.
    threads.emplace_back([&store, &first] {
        for (int round = 0; round < 10; ++round) store->rename(first.id, "First " + std::to_string(round));
    });
    for (auto& thread : threads) thread.join();
    // The order of the changes is not fixed, so the file is compared with memory. A slow thread
    // that saved an older list last would fail here.
    EXPECT_EQ(fileConnections(), store->all());
    EXPECT_EQ(store->connection(second.id)->lastUsedAt, kNow + std::chrono::minutes(20));
}

TEST(ConnectionsFile, LayoutOfAWrittenConnection) {
    const MCPConnection connection{*UUID::fromText("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"), "Claude/Desktop",
                                   Date(std::chrono::milliseconds(1'718'474'645'250)), std::nullopt,
                                   {MCPScope::messageText, MCPScope::attachmentFiles}};
    // The id is given in lowercase and written in uppercase, and the unused last-used time is left
    // out. The scopes were listed the other way round and come out sorted, so the same connection
    // gives the same text each time.
    EXPECT_EQ(encodeConnectionsFile({connection}),
              "[\n"
              "  {\n"
              "    \"createdAt\" : 1718474645.25,\n"
              "    \"id\" : \"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F\",\n"
              "    \"name\" : \"Claude\\/Desktop\",\n"
              "    \"scopes\" : [\n"
              "      \"attachment_files\",\n"
              "      \"message_text\"\n"
              "    ]\n"
              "  }\n"
              "]");
    // The account uses the lowercase id, unlike the file. Changing its case would cut existing
    // connections off from their stored tokens.
    EXPECT_EQ(connection.account(), "connection.6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
    EXPECT_EQ(encodeConnectionsFile({}), "[]");
}

TEST(ConnectionsFile, ReadsAnyLayoutAndRefusesAnyFaultWhole) {
    const std::string good = R"({"createdAt":1718474645,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":[]})";
    // Member order and white space do not matter, an unknown member is ignored, and a missing
    // last-used time is allowed. Fractions of a second count: 1.5 becomes 1500 ms.
    const auto decoded = decodeConnectionsFile(
        R"([{"scopes":["message_text","attachment_files"],"name":"B","id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E50",)"
        R"("createdAt":1.5,"lastUsedAt":2,"extra":true},)" + good + "]");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].scopes, (MCPScopeSet{MCPScope::messageText, MCPScope::attachmentFiles}));
    EXPECT_EQ((*decoded)[0].createdAt, Date(std::chrono::milliseconds(1500)));
    EXPECT_EQ((*decoded)[0].lastUsedAt, Date(std::chrono::seconds(2)));
    EXPECT_EQ((*decoded)[1].lastUsedAt, std::nullopt);

    // In turn: a missing date, a date as text, a bad id, a name that is a number, an unknown
    // scope, a last-used time of the wrong kind, a date far beyond the range of the clock, a good
    // entry followed by a bare number, an object instead of a list, and cut text. One bad entry
    // refuses the whole list, so that no connection vanishes unnoticed.
    const std::string faults[] = {
        R"([{"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":[]}])",
        R"([{"createdAt":"1","id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":[]}])",
        R"([{"createdAt":1,"id":"not a uuid","name":"A","scopes":[]}])",
        R"([{"createdAt":1,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":3,"scopes":[]}])",
        R"([{"createdAt":1,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":["everything"]}])",
        R"([{"createdAt":1,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":[],"lastUsedAt":"x"}])",
        R"([{"createdAt":1e300,"id":"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F","name":"A","scopes":[]}])",
        "[" + good + ",3]",
        "{}",
        "[" + good,
    };
    for (const std::string& fault : faults) EXPECT_FALSE(decodeConnectionsFile(fault)) << fault;
}

TEST(MCPScope, WordsOrderAndNames) {
    // This array has an order of its own, message text first, while a set of scopes sorts
    // attachment files first, as the lines below show. Code that needs one order must not take it
    // from the other.
    EXPECT_EQ(allScopes[0], MCPScope::messageText);
    EXPECT_EQ(allScopes[1], MCPScope::attachmentFiles);
    const MCPScopeSet sorted{MCPScope::messageText, MCPScope::attachmentFiles};
    EXPECT_EQ(*sorted.begin(), MCPScope::attachmentFiles);
    EXPECT_EQ(rawValue(MCPScope::messageText), "message_text");
    EXPECT_EQ(scopeFromRawValue("attachment_files"), MCPScope::attachmentFiles);
    // Matching is case-sensitive, so a scope in the file must be spelled exactly as it is written.
    EXPECT_EQ(scopeFromRawValue("Message_Text"), std::nullopt);
    EXPECT_EQ(settingName(MCPScope::messageText), "Full message text");
    EXPECT_EQ(settingName(MCPScope::attachmentFiles), "Attachment files");
    // The reason in parentheses is the text of the keychain status, joined to the fixed sentence.
    EXPECT_STREQ(MCPConnectionError::tokenUnavailable(KeychainStatus(KeychainStatus::interactionNotAllowed).what()).what(),
                 "The token could not be kept in the Keychain (the keyring is locked).");
    EXPECT_STREQ(MCPConnectionError::notFound().what(), "That connection no longer exists.");
}

}  // namespace
}  // namespace cobaltmere::mcp
