// What a whole import of a generated 200,000-message backup stores, pinned by the digest of its
// canonical dump and search terms, after a first import and after a second of the same backup.
// Here, without the sanitizers, because at this size the sanitized build would take minutes.
#include "../GeneratedImportDigest.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer {
namespace {

TEST(StoredRows, OfAGenerated200000MessageImportAreThoseRecorded) {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 200'000;
    plan.chats = 400;
    plan.attachments = 4'000;
    plan.seed = 67;
    const testing::GeneratedImportDigests digests = testing::digestsOfGeneratedImports(plan);
    EXPECT_EQ(digests.afterFirst, "0ec0a306a2e30e6f64dc48305194b4a0d3affd3ca96e0505290a0bcc14d0069a");
    EXPECT_EQ(digests.afterSecond, "0ec0a306a2e30e6f64dc48305194b4a0d3affd3ca96e0505290a0bcc14d0069a");
}

}  // namespace
}  // namespace cobaltmere::importer
