/*
 * Runs ArchiveVerifier::verify over fixture archives and checks the report it returns. The tests
 * store blobs through FixtureArchive, then delete, alter or add files on disk at paths taken from
 * the archive's layout, and pass verify a BlobIO: a real FileBlobIO, or one that throws on
 * opening. Expected digests are computed here with OpenSSL, so they do not depend on the verifier.
 * The last test needs no archive and checks how a filled-in report converts to JSON and back.
 */
#include "Archive/ArchiveVerifier.h"

#include "Archive/Archive.h"
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::writeFile;
namespace fs = std::filesystem;

// Returns the lowercase hex SHA-256 of the content, the form used for blob names. EVP_Digest sets
// length to the number of bytes written, which for SHA-256 fills the 32-byte buffer exactly.
std::string digestHex(std::string_view content) {
    std::uint8_t out[32];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), out, &length, EVP_sha256(), nullptr);
    return messagesource::SHA256Digest::fromBytes(std::span<const std::uint8_t>(out, length))->hex();
}

// Passes writes on to a real FileBlobIO but throws whenever a blob is opened for verification. The
// failure is simulated, so it does not depend on file permissions or on the user who runs the
// test.
class FailingOpenIO : public BlobIO {
public:
    std::unique_ptr<BlobWriteHandle> createTemporary(const fs::path& path) override { return real.createTemporary(path); }
    std::unique_ptr<BlobReadHandle> openForVerification(const fs::path&) override {
        // EACCES is 13 on Linux and macOS, which is why the test below can compare against "(errno
        // 13)".
        throw BlobStoreError::io("cannot open a blob for verification (errno " + std::to_string(EACCES) + ")");
    }
    FileBlobIO real;
};

TEST(ArchiveVerifier, EmptyArchiveIsClean) {
    FixtureArchive fixture;
    FileBlobIO io;
    const auto report = ArchiveVerifier::verify(fixture.archive(), io);
    EXPECT_EQ(report.blobsChecked, 0);
    EXPECT_EQ(report.blobsOK, 0);
    EXPECT_EQ(report.bytesChecked, 0);
    EXPECT_TRUE(report.mismatched.empty());
    EXPECT_TRUE(report.missing.empty());
    EXPECT_TRUE(report.orphans.empty());
    EXPECT_TRUE(report.foreign.empty());
    // The integrity list is not empty when there is nothing to report: it holds the single entry
    // "ok".
    EXPECT_EQ(report.integrity, std::vector<std::string>{"ok"});
    EXPECT_TRUE(report.isClean());
}

TEST(ArchiveVerifier, FindsMissingAndChangedFilesAndLeavesThemAlone) {
    FixtureArchive fixture;
    const std::string good = fixture.storeBlob("an intact photo");
    const std::string gone = fixture.storeBlob("a deleted video");
    const std::string changed = fixture.storeBlob("a damaged voice note");
    // Only the file is removed, behind the archive's back, so the blob is still expected and must
    // be reported as missing.
    fs::remove(fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(gone)));
    const auto changedFile = fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(changed));
    // The new text has the same 20 bytes of length as the old one, so comparing sizes would find
    // nothing; the digest has to be recomputed to notice the change.
    writeFile(changedFile, "a damaged voice nota");

    std::vector<std::pair<int, int>> progress;
    FileBlobIO io;
    const auto report = ArchiveVerifier::verify(fixture.archive(), io, [&](int done, int total) {
        progress.emplace_back(done, total);
    });

    EXPECT_EQ(report.blobsChecked, 3);
    EXPECT_EQ(report.blobsOK, 1);
    // The intact file gives 15 bytes and the changed one 20, since a file that fails the digest
    // check was still read. The missing file adds nothing, although its content was 15 bytes long
    // too.
    EXPECT_EQ(report.bytesChecked, 15 + 20);
    EXPECT_EQ(report.missing, std::vector<std::string>{gone});
    // The order is recorded digest, digest found on disk, expected bytes, found bytes.
    const std::vector<ArchiveVerifier::Mismatch> mismatched{{changed, digestHex("a damaged voice nota"), 20, 20}};
    EXPECT_EQ(report.mismatched, mismatched);
    EXPECT_FALSE(report.isClean());
    // The callback runs once per blob after it is dealt with, the missing one included, so the
    // count starts at 1 and ends at the total.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    // Verification reports damage but does not repair it: the altered file must keep its altered
    // content.
    EXPECT_EQ(testsupport::readFile(changedFile), "a damaged voice nota");
    EXPECT_TRUE(fs::exists(fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(good))));
}

TEST(ArchiveVerifier, ListsOrphansAndForeignFilesWithoutMakingTheArchiveUnclean) {
    FixtureArchive fixture;
    const auto& layout = fixture.archive().layout;
    const std::string known = fixture.storeBlob("known content");
    const std::string orphan = digestHex("orphan content");
    // A blob lives at first two hex digits / next two / whole digest. A file at exactly such a
    // place that the archive has no record of is an orphan, not a foreign file.
    const fs::path orphanFile = layout.blobStore() / orphan.substr(0, 2) / orphan.substr(2, 2) / orphan;
    fs::create_directories(orphanFile.parent_path());
    writeFile(orphanFile, "orphan content");

    // The same digest in capitals is not a valid blob name. This step needs a file system that
    // tells case apart, as otherwise both names would reach one file.
    std::string upper = orphan;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeFile(orphanFile.parent_path() / upper, "orphan content");
    writeFile(orphanFile.parent_path() / ".DS_Store", "");
    writeFile(layout.blobStore() / "stray.txt", "");
    // Here the name is a proper digest, but the folders do not match its first four digits.
    const fs::path wrongShard = layout.blobStore() / "00" / "00" / orphan;
    fs::create_directories(wrongShard.parent_path());
    writeFile(wrongShard, "orphan content");
    // One level too deep, though its last two folders name the right shard.
    const fs::path tooDeep = layout.blobStore() / "xx" / orphan.substr(0, 2) / orphan.substr(2, 2) / orphan;
    fs::create_directories(tooDeep.parent_path());
    writeFile(tooDeep, "orphan content");
    // Empty folders appear in neither list.
    fs::create_directories(layout.blobStore() / "ff" / "ee");

    FileBlobIO io;
    const auto report = ArchiveVerifier::verify(fixture.archive(), io);
    EXPECT_EQ(report.orphans, std::vector<std::string>{orphan});
    // The entries are the last three parts of each path. For the file under "xx" that drops "xx",
    // so its entry reads like the orphan's own place; for stray.txt it brings in the two folder
    // names of the store itself.
    std::vector<std::string> foreign = {
        "00/00/" + orphan,
        orphan.substr(0, 2) + "/" + orphan.substr(2, 2) + "/" + orphan,
        orphan.substr(0, 2) + "/" + orphan.substr(2, 2) + "/.DS_Store",
        orphan.substr(0, 2) + "/" + orphan.substr(2, 2) + "/" + upper,
        "attachments/sha256/stray.txt",
    };
    // The comparison depends on order, and where the digest's entries sort depends on its digits,
    // so the list is sorted rather than written in order.
    std::sort(foreign.begin(), foreign.end());
    EXPECT_EQ(report.foreign, foreign);
    EXPECT_EQ(report.blobsOK, 1);
    EXPECT_TRUE(report.isClean());
    (void)known;
}

TEST(ArchiveVerifier, FileThatCannotBeReadEndsTheVerification) {
    FixtureArchive fixture;
    fixture.storeBlob("content");
    FailingOpenIO io;
    try {
        ArchiveVerifier::verify(fixture.archive(), io);
        // Reached only if verify returns normally, so a swallowed read error fails the test.
        FAIL() << "no error";
    } catch (const BlobStoreError& error) {
        // BlobStoreError::io puts the prefix "attachment store I/O: " before the text thrown by
        // FailingOpenIO.
        EXPECT_STREQ(error.what(), "attachment store I/O: cannot open a blob for verification (errno 13)");
    }
}

TEST(ArchiveVerifier, ReportRoundTripsThroughJSONWithEveryKeyRequired) {
    ArchiveVerifier::Report report;
    report.blobsChecked = 2;
    report.blobsOK = 1;
    report.bytesChecked = 1234;
    // The third value is expectedBytes, so a negative length has to survive the conversion as
    // well.
    report.mismatched = {{std::string(64, 'a'), std::string(64, 'b'), -1, 7}};
    report.missing = {std::string(64, 'c')};
    report.orphans = {std::string(64, 'd')};
    report.foreign = {"ab/cd/.DS_Store"};
    report.integrity = {"ok"};
    report.seconds = 1.5;

    const nlohmann::json json = report;
    EXPECT_EQ(json.at("mismatched").at(0).at("expectedBytes"), -1);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // A nlohmann::json object iterates in key order, so this list is alphabetical. A field added
    // to the JSON must be added here.
    EXPECT_EQ(keys, (std::vector<std::string>{"blobsChecked", "blobsOK", "bytesChecked", "foreign", "integrity",
                                              "mismatched", "missing", "orphans", "seconds"}));
    EXPECT_EQ(json.get<ArchiveVerifier::Report>(), report);

    nlohmann::json withoutSeconds = json;
    withoutSeconds.erase("seconds");
    EXPECT_THROW(withoutSeconds.get<ArchiveVerifier::Report>(), nlohmann::json::exception);

    // Counts and byte lengths are integers: a float, even one beyond every integer, is refused,
    // never converted.
    for (const nlohmann::json& value : {nlohmann::json(3.0), nlohmann::json(1e300), nlohmann::json(-1e300)}) {
        // 3.0 equals an integer and is still refused, so the check must look at the JSON type and
        // not at the value.
        for (const char* key : {"blobsChecked", "blobsOK", "bytesChecked"}) {
            nlohmann::json mistyped = json;
            mistyped[key] = value;
            EXPECT_THROW(mistyped.get<ArchiveVerifier::Report>(), nlohmann::json::type_error) << key << value.dump();
        }
        // Entries of the mismatched array must apply the same strict check as the report around
        // them.
        for (const char* key : {"expectedBytes", "foundBytes"}) {
            nlohmann::json mistyped = json;
            mistyped["mismatched"][0][key] = value;
            EXPECT_THROW(mistyped.get<ArchiveVerifier::Report>(), nlohmann::json::type_error) << key << value.dump();
        }
    }
}

}  // namespace
}  // namespace cobaltmere::archive
