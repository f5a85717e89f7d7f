/*
 * Pins the values that the importer and its callers exchange: stage numbers and words, error
 * sentences, default options, progress events and the cancel flag. No backup is read and no import
 * runs here; each test builds values directly and compares them. Reports are needed only as
 * payloads of errors and events, and a shared helper makes them so that they differ by run ID
 * alone. A changed number, word or sentence shows up here as a failure.
 */
#include "Importer/CancelFlag.h"
#include "Importer/ImportError.h"
#include "Importer/ImportEvent.h"
#include "Importer/ImportOptions.h"
#include "Importer/ImportStage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;

// Everything but the run ID is fixed, the date included, so two of these reports are equal exactly
// when their run IDs are.
ImportReport reportOf(std::int64_t runID) {
    return ImportReport(runID, archive::Date(std::chrono::seconds(1'700'000'000)), ImportReport::Status::failed,
                        "1.0", 8, ImportReport::Backup{.udid = "u"});
}

TEST(ImportStage, RawValuesWordsAndOrder) {
    struct Case {
        std::int64_t raw;
        ImportStage stage;
        const char* word;
    };
    const Case cases[] = {
        {1, ImportStage::discover, "discover"},       {2, ImportStage::unlock, "unlock"},
        {3, ImportStage::stageDatabases, "stage"},    {4, ImportStage::contacts, "contacts"},
        {5, ImportStage::handlesAndChats, "handles"}, {6, ImportStage::messages, "messages"},
        {7, ImportStage::attachments, "attachments"}, {8, ImportStage::stats, "stats"},
        {9, ImportStage::verifyAndFinish, "finish"},
    };
    // Collected from the table, so kAllImportStages must hold the same stages in the same order; a
    // new stage needs a row above as well.
    std::vector<ImportStage> inOrder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(importStageFromRaw(c.raw), c.stage);
        EXPECT_EQ(rawValue(c.stage), c.raw);
        EXPECT_EQ(name(c.stage), c.word);
        inOrder.push_back(c.stage);
    }
    EXPECT_EQ(std::vector<ImportStage>(kAllImportStages.begin(), kAllImportStages.end()), inOrder);
    // Stages compare in the order they run, from discover up to verifyAndFinish.
    EXPECT_LT(ImportStage::discover, ImportStage::unlock);
    EXPECT_LT(ImportStage::stats, ImportStage::verifyAndFinish);
    // 0 and 10 lie just outside the range 1 to 9. Such numbers must give an empty optional, not a
    // stage without a name.
    for (const std::int64_t outside : {std::int64_t{0}, std::int64_t{10}, std::int64_t{-1},
                                       std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(importStageFromRaw(outside), std::nullopt) << outside;
    }
}

TEST(ImportStage, PlainBackupsSkipUnlock) {
    using enum ImportStage;
    // Leaving unlock out does not renumber the rest: stageDatabases is second in this list and
    // still has the raw value 3.
    EXPECT_EQ(stagesFor(false), (std::vector<ImportStage>{discover, stageDatabases, contacts, handlesAndChats,
                                                           messages, attachments, stats, verifyAndFinish}));
    EXPECT_EQ(stagesFor(true), (std::vector<ImportStage>{discover, unlock, stageDatabases, contacts,
                                                          handlesAndChats, messages, attachments, stats,
                                                          verifyAndFinish}));
}

TEST(ImportStage, EncodesAsItsNumber) {
    // The stage is written as its raw value, not its word, so renumbering the stages would change
    // the meaning of JSON already written.
    const nlohmann::json encoded = ImportStage::handlesAndChats;
    EXPECT_EQ(encoded.dump(), "5");
    EXPECT_EQ(encoded.get<ImportStage>(), ImportStage::handlesAndChats);
    // An integer outside 1 to 9 and a value of the wrong type fail with different exceptions. The
    // word is refused too, although name() gives it for the same stage.
    EXPECT_THROW(nlohmann::json(10).get<ImportStage>(), std::out_of_range);
    EXPECT_THROW(nlohmann::json("handles").get<ImportStage>(), nlohmann::json::type_error);
    // A float is no stage number, even one beyond every integer: it is refused, never converted.
    for (const char* number : {"5.0", "1e300", "-1e300", "18446744073709551615"}) {
        // 5.0 is refused although 5 is a stage. The last number is 2^64 - 1, which parses as an
        // unsigned integer and would become -1 if it were cast to a signed 64-bit one. The
        // library's base exception is expected, so either of its range or type errors will do.
        EXPECT_THROW(nlohmann::json::parse(number).get<ImportStage>(), nlohmann::json::exception) << number;
    }
}

TEST(ImportError, Sentences) {
    struct Case {
        ImportError error;
        ImportError::Case errorCase;
        const char* sentence;
    };
    // The sentence takes in the payload as given: an empty state leaves empty brackets, and a
    // failed run shows its reason but nothing of its report.
    const Case cases[] = {
        {ImportError::backupNotReady("uploading"), ImportError::Case::backupNotReady,
         "the backup is not finished (uploading); wait for Finder, then import"},
        {ImportError::backupNotReady(""), ImportError::Case::backupNotReady,
         "the backup is not finished (); wait for Finder, then import"},
        {ImportError::runFailed("sms.db did not decrypt cleanly (padding_invalid)", reportOf(1)),
         ImportError::Case::runFailed, "the import failed: sms.db did not decrypt cleanly (padding_invalid)"},
        {ImportError::passwordRequired(), ImportError::Case::passwordRequired,
         "the backup is encrypted and needs its password"},
        {ImportError::wrongPassword(), ImportError::Case::wrongPassword, "the backup password is not correct"},
        {ImportError::importAlreadyRunning(), ImportError::Case::importAlreadyRunning,
         "another import is already running on this archive"},
        {ImportError::archiveNotWritable(), ImportError::Case::archiveNotWritable,
         "the archive is open read-only, so the import cannot write to it"},
        {ImportError::locksUnsupported(), ImportError::Case::locksUnsupported,
         "the archive's file system does not support file locks, so no import can run on it safely"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.error.what(), c.sentence);
    }
}

TEST(ImportError, EqualityCountsPayloadAndReport) {
    EXPECT_EQ(ImportError::backupNotReady("a"), ImportError::backupNotReady("a"));
    EXPECT_NE(ImportError::backupNotReady("a"), ImportError::backupNotReady("b"));
    // Neither of these has a payload, so the case alone tells them apart.
    EXPECT_NE(ImportError::wrongPassword(), ImportError::passwordRequired());
    EXPECT_EQ(ImportError::runFailed("x", reportOf(1)), ImportError::runFailed("x", reportOf(1)));
    // The reason is the same and only the run ID in the report differs, which is enough to make
    // the errors unequal.
    EXPECT_NE(ImportError::runFailed("x", reportOf(1)), ImportError::runFailed("x", reportOf(2)));
}

TEST(ImportOptions, Defaults) {
    const ImportOptions options;
    EXPECT_EQ(options.batchSize, 2000);
    EXPECT_EQ(options.copyConcurrency, 8);
    EXPECT_FALSE(options.keepStaging);
    // Compared with the function's result instead of a literal, so the test need not change with
    // each version.
    EXPECT_EQ(options.appVersion, archive::Archive::currentAppVersion());
    // Empty means that the run does not cancel itself after some number of batches or attachments.
    EXPECT_EQ(options.cancelAfterMessageBatches, std::nullopt);
    EXPECT_EQ(options.cancelAfterAttachments, std::nullopt);
    EXPECT_NE(options.blobIO, nullptr);
    // Also compared with a fresh result, so the test does not depend on the local phone settings
    // of the machine.
    EXPECT_EQ(options.phones, messagesource::ContactNormalizer::localPhones());
}

TEST(ImportEvent, StageProgressIsClampedAndEventsCompareByPayload) {
    EXPECT_EQ(ImportEvent::stage(ImportStage::messages, 1.5), ImportEvent::stage(ImportStage::messages, 1.0));
    EXPECT_EQ(ImportEvent::stage(ImportStage::messages, -0.5), ImportEvent::stage(ImportStage::messages, 0.0));
    // NaN needs its own rule: every ordered comparison with it is false, so a plain clamp would
    // let it through, and the event would then not even equal itself.
    EXPECT_EQ(ImportEvent::stage(ImportStage::messages, std::nan("")), ImportEvent::stage(ImportStage::messages, 0.0));
    // The progress is the same and the stage differs, so the stage counts in the comparison too.
    EXPECT_NE(ImportEvent::stage(ImportStage::messages, 0.5), ImportEvent::stage(ImportStage::attachments, 0.5));
    EXPECT_NE(ImportEvent::started(1), ImportEvent::started(2));
    EXPECT_NE(ImportEvent::finished(reportOf(1)), ImportEvent::finished(reportOf(2)));
    EXPECT_EQ(ImportEvent::bytes(3, 4), ImportEvent::bytes(3, 4));
}

TEST(CancelFlag, StaysRaisedAndIsSeenAcrossThreads) {
    const auto flag = CancelFlag::make();
    EXPECT_FALSE(flag->isRaised());
    // The thread captures its own copy of the handle and raises the flag through it.
    std::thread raiser([flag] { flag->raise(); });
    // Joining first makes sure that the raise has happened before the flag is read, so the result
    // does not depend on timing.
    raiser.join();
    EXPECT_TRUE(flag->isRaised());
    // Raising is not a toggle: a second call leaves the flag raised.
    flag->raise();
    EXPECT_TRUE(flag->isRaised());
}

}  // namespace
}  // namespace cobaltmere::importer
