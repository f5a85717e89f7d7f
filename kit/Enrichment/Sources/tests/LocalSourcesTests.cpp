/*
 * Runs the local naming pass over a small fixture archive and checks which names it applies, which
 * it leaves pending and what a repeat adds. The helper reads the work list, runs the four places
 * and records the result; the test fills the archive and a folder holding one vCard file, then
 * calls the helper twice. Both calls work on the same archive and folder, so the second meets what
 * the first one recorded.
 */
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/EnrichmentRunner.h"
#include "Enrichment/Sources/AddressBookSources.h"
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Enrichment/Sources/VCardSource.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using archive::archiveDate;
using archive::currentContactName;
using messagesource::PhoneNumberNormalizer;
using testsupport::FixtureArchive;
using testsupport::TempDirectory;

// What the names job does: read the work list, build the four local places from fresh reads,
// run them and record what they found.
EnrichmentRecord findNames(archive::Archive& archive, const std::filesystem::path& contactsFolder,
                           const std::string& runID, std::vector<std::string>* log = nullptr) {
    // The work list and the three places that compare phone numbers share one normalizer, so
    // "4155550100" in the backup's book and the handle "+14155550100" meet in the same form.
    const PhoneNumberNormalizer normalizer("1");
    // The handles have to be read before the places are built, because the text corpus is gathered
    // for exactly these handles.
    const std::vector<EnrichmentHandle> handles = ArchiveCorpus::unnamedHandles(archive, normalizer);
    const std::vector<std::shared_ptr<ContactSource>> sources{
        std::make_shared<BackupAddressBookSource>(ArchiveCorpus::contactSnapshots(archive), normalizer),
        std::make_shared<MacContactsSource>(std::make_shared<VCardFolderContactStore>(contactsFolder), normalizer,
                                            false),
        std::make_shared<VCardSource>(ArchiveCorpus::contactCards(archive), normalizer),
        std::make_shared<MessageTextSource>(ArchiveCorpus::textCorpus(archive, handles),
                                            std::vector<std::string>{"Sam Owner"}),
    };
    const auto memory = std::make_shared<MemoryEnrichmentLog>();
    const EnrichmentResult result =
        EnrichmentRunner::run(handles, sources, memory, std::chrono::seconds(1), {}, std::stop_token());
    // The caller's log is replaced, not appended to; null means that the caller does not want it.
    if (log) *log = memory->lines();
    // The runner is not handed the archive, so what it found reaches the archive through this
    // call, whose return value is what the test counts.
    return EnrichmentRunner::record(result, archive, true, runID, archiveDate(1'800'000'000.0));
}

TEST(LocalSources, NameAnArchiveFromWhatThisComputerHolds) {
    FixtureArchive fixture;
    // Anna: the backup's book holds her number as written without the country code.
    const auto anna = fixture.addHandle({.address = "+14155550100"});
    fixture.addContact("4155550100", "Anna Berg");
    // Bo sent his own card; Cy introduced himself; Dee is in the owner's contacts folder.
    const auto bo = fixture.addHandle({.address = "+14155550199"});
    const auto cy = fixture.addHandle({.address = "cy@example.com"});
    fixture.addHandle({.address = "+14155550177"});
    // Eve is named already, by the owner.
    const auto eve = fixture.addHandle({.address = "+14155550155"});
    // The vCard file's "Eve Old" and Eve's own message also offer a name for this handle. Neither
    // may replace the owner's choice or turn up as a suggestion.
    fixture.addContactOverride("+14155550155", "Eve");

    const auto boChat = fixture.addChat({.guid = "bo", .handleIDs = {bo}});
    const auto card = fixture.addMessage({.guid = "card", .chatID = boChat, .senderHandleID = bo, .text = u""});
    // The phone on the card comes to +14155550199, the same handle that sent the message. That
    // match is what lets the evidence say "sent by this number itself".
    fixture.addContactCard(
        {.messageID = card,
         .content = testsupport::vCardText({.formattedName = "Bo Lind", .phones = {"(415) 555-0199"}}),
         .transferName = "Bo Lind.vcf"});
    const auto cyChat = fixture.addChat({.guid = "cy", .handleIDs = {cy}});
    fixture.addMessage({.guid = "intro", .chatID = cyChat, .senderHandleID = cy,
                        .text = u"Hi, this is Cy Park from the gym."});
    const auto eveChat = fixture.addChat({.guid = "eve", .style = 43, .handleIDs = {eve, anna}});
    fixture.addMessage({.guid = "eve", .chatID = eveChat, .senderHandleID = eve, .text = u"my name is Eve"});

    TempDirectory contacts;
    testsupport::writeFile(contacts / "book.vcf",
                           testsupport::vCardText({.formattedName = "Dee", .phones = {"415.555.0177"}}) +
                               testsupport::vCardText({.formattedName = "Eve Old", .phones = {"+14155550155"}}));

    std::vector<std::string> log;
    const EnrichmentRecord first = findNames(fixture.archive(), contacts.path(), "run-1", &log);
    EXPECT_EQ(first.applied, (std::vector<std::string>{"+14155550100", "+14155550177"}));
    // Anna, Bo, Cy and Dee get one suggestion each. Those for Anna and Dee are applied at once and
    // the other two stay pending: 4 = 2 + 2.
    EXPECT_EQ(first.suggestionsAdded, 4);
    EXPECT_EQ(log.size(), 4u);

    EXPECT_EQ(currentContactName(fixture.archive(), "+14155550100").displayName, "Anna Berg");
    EXPECT_EQ(currentContactName(fixture.archive(), "+14155550177").displayName, "Dee");
    // A pending suggestion does not count as a name, so Bo still has none.
    EXPECT_EQ(currentContactName(fixture.archive(), "+14155550199").displayName, std::nullopt);
    EXPECT_EQ(currentContactName(fixture.archive(), "+14155550155").displayName, "Eve");

    std::vector<std::string> pending;
    for (const auto& suggestion : archive::pendingContactSuggestions(fixture.archive())) {
        pending.push_back(suggestion.record.normalizedValue + " " + suggestion.record.displayName + " (" +
                          suggestion.record.source + "): " + suggestion.record.evidence);
    }
    // Sorting keeps the comparison independent of the order in which the archive returns
    // suggestions; "+" sorts before "c", so Bo comes first.
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<std::string>{
                           "+14155550199 Bo Lind (vcard): Contact card \"Bo Lind.vcf\" sent by this number itself on "
                           "2023-11-14",
                           "cy@example.com Cy Park (text): Introduced themselves: \"Hi, this is Cy Park from the gym.\"",
                       }));

    // Bo and Cy are still unnamed here and the same evidence is found again, yet a suggestion
    // already recorded is not added twice, even under another run ID.
    const EnrichmentRecord second = findNames(fixture.archive(), contacts.path(), "run-2");
    EXPECT_EQ(second.suggestionsAdded, 0);
    EXPECT_TRUE(second.applied.empty());
}

}  // namespace
}  // namespace cobaltmere::enrichment
