// Each data-side library throws one of its refusals and a handler catches it: in the library
// itself (a record parser around the key or property list it reads) or in the caller. A build
// whose unwind tables the linker got wrong ends here in "terminate called", not in a failed
// expectation, so the test command stops on it.

#include "Archive/ArchiveInfo.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/FileRecord.h"
#include "BackupKit/WrappedKey.h"
#include "Cleanup/CleanupReader.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Sources/LLMSource.h"
#include "Importer/ImportStage.h"
#include "Keychain/KeychainError.h"
#include "Keychain/SecretStore.h"
#include "MCP/MCPTool.h"
#include "MessageSource/Identifiers.h"
#include "MessageSource/MessageKind.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/SQLiteError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere {
namespace {

using testing::HasSubstr;

// The sentence of the exception that fn throws, or a failure when it throws none.
template <typename Error, typename Fn>
std::string sentenceOf(Fn&& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(ThrowThroughLibraries, SQLiteKitRefusesAStatementThatIsNoSQL) {
    sqlitekit::Connection connection(":memory:",
                                     sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWriteCreate, false, false, 0));
    EXPECT_THAT(sentenceOf<sqlitekit::SQLiteError>([&] { connection.prepare("SELEC 1"); }), HasSubstr("syntax error"));
}

TEST(ThrowThroughLibraries, MessageSourceRefusesAKindItDoesNotKnow) {
    EXPECT_EQ(sentenceOf<messagesource::DataCorruptedError>(
                  [] { (void)nlohmann::json("reaction").get<messagesource::MessageKind>(); }),
              "not a message kind: reaction");
}

TEST(ThrowThroughLibraries, ArchiveRefusesAnIdentityFileThatIsNoObject) {
    EXPECT_EQ(sentenceOf<archive::ArchiveInfoDecodingError>([] { archive::ArchiveInfo::decodeJSON("[]"); }),
              "it is not a JSON object");
}

TEST(ThrowThroughLibraries, BackupKitRefusesAShortWrappedKey) {
    const std::vector<std::uint8_t> bytes(43, 1);
    EXPECT_EQ(sentenceOf<backupkit::BackupKitError>(
                  [&] { backupkit::WrappedKey key{std::span<const std::uint8_t>(bytes)}; }),
              "wrapped key malformed: 43 bytes, expected 44");
}

// The record parser catches the property list reader's error and gives its own.
TEST(ThrowThroughLibraries, BackupKitRefusesARecordThatIsNoPropertyList) {
    const std::vector<std::uint8_t> bytes{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(sentenceOf<backupkit::BackupKitError>(
                  [&] { backupkit::MBFileRecord record{std::span<const std::uint8_t>(bytes)}; }),
              "file record malformed: property list malformed: not a binary property list");
}

TEST(ThrowThroughLibraries, BackupKitRefusesAnEmptyFolder) {
    std::string name = (std::filesystem::temp_directory_path() / "cobaltmere-empty-backup-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const std::filesystem::path folder = name;
    const std::string sentence =
        sentenceOf<backupkit::BackupKitError>([&] { backupkit::BackupDescriptor::read(folder); });
    std::filesystem::remove_all(folder);
    EXPECT_EQ(sentence, "the backup has no Info.plist");
}

TEST(ThrowThroughLibraries, KeychainReportsAFailingStore) {
    keychain::MemorySecretStore store;
    store.failWith(keychain::MemorySecretStore::Operation::load, -25308);
    EXPECT_EQ(sentenceOf<keychain::KeychainError>([&] { store.load("service", "account"); }),
              keychain::KeychainError(-25308).what());
}

TEST(ThrowThroughLibraries, ImporterRefusesAStageNumberItDoesNotKnow) {
    EXPECT_EQ(sentenceOf<std::out_of_range>([] { (void)nlohmann::json(99).get<importer::ImportStage>(); }),
              "no import stage has the number 99");
}

// The database's refusal passes through the reader's constructor.
TEST(ThrowThroughLibraries, CleanupPassesOnADatabaseThatIsNotThere) {
    EXPECT_THAT(sentenceOf<sqlitekit::SQLiteError>(
                    [] { cleanup::CleanupReader reader(std::filesystem::path("/nonexistent-folder/absent.sqlite")); }),
                HasSubstr("absent.sqlite"));
}

TEST(ThrowThroughLibraries, EnrichmentRefusesAModelAddressThatIsNoWebAddress) {
    EXPECT_THAT(sentenceOf<enrichment::GraphAuthError>(
                    [] { enrichment::LLMConfiguration configuration("ftp://example.org", "model", std::nullopt, 10); }),
                HasSubstr("the model URL must be http or https"));
}

TEST(ThrowThroughLibraries, MCPRefusesArgumentsThatAreNoObject) {
    mcp::MCPToolDefinition tool;
    tool.name = "search";
    EXPECT_EQ(sentenceOf<mcp::MCPInvalidParams>([&] { mcp::MCPArguments arguments(mcp::JSONValue("text"), tool); }),
              "arguments must be an object");
}

}  // namespace
}  // namespace cobaltmere
