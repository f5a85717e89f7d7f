// What a whole import of a generated backup stores, pinned by the digest of its canonical dump
// and search terms, after a first import and after a second of the same backup. The same test
// at 200,000 messages runs in the build without the sanitizers (tests/unsanitized).
#include "GeneratedImportDigest.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer {
namespace {

TEST(StoredRows, OfAGenerated8000MessageImportAreThoseRecorded) {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 8'000;
    plan.chats = 24;
    plan.attachments = 160;
    plan.seed = 67;
    const testing::GeneratedImportDigests digests = testing::digestsOfGeneratedImports(plan);
    EXPECT_EQ(digests.afterFirst, "45eff4580c056ae66257ded7d2d50ecb26a5befe0c7dbc7b590f10721bc1a91e");
    EXPECT_EQ(digests.afterSecond, "45eff4580c056ae66257ded7d2d50ecb26a5befe0c7dbc7b590f10721bc1a91e");
}

}  // namespace
}  // namespace cobaltmere::importer
