// The Cleanup table's rows as plain values: how a conversation's chats combine into one status,
// reasons, sums and Messages address, and the screen's words (percentages, headline, banner,
// the reasons a cell lists, the toast after an import).
#include "Views/Cleanup/CleanupRow.h"
#include "Views/Cleanup/CleanupText.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using cleanup::CleanupBlocker;
using cleanup::CleanupStatus;
using cleanup::ConversationCleanup;
using RowKind = CleanupRowStatus::Kind;

// Sets the default locale to US English for one test and puts the old one back afterwards. Tests
// that expect "1,234", "2.5 MB" or "99.9 %" use it, so their result does not depend on the
// language of the machine.
class CleanupInEnglish : public ::testing::Test {
protected:
    CleanupInEnglish() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~CleanupInEnglish() override { QLocale::setDefault(saved); }
    // A default-constructed QLocale is a copy of the current default. Members are built before the
    // constructor's body runs, so this holds the old locale by the time the body replaces it.
    QLocale saved;
};

// Short names for the statuses the cases below combine. Of these four, just notArchived carries a
// count; the others pass 0, which the comparisons rely on.
CleanupStatus safe() { return {CleanupStatus::Kind::safe, 0}; }
CleanupStatus importNeeded() { return {CleanupStatus::Kind::importNeeded, 0}; }
CleanupStatus notArchived(int count) { return {CleanupStatus::Kind::notArchived, count}; }
CleanupStatus nothing() { return {CleanupStatus::Kind::nothingOnPhone, 0}; }

// A chat entry whose facts give `status`, with `bytes` on the phone.
ConversationCleanup rowPart(std::int64_t chatID, CleanupStatus status, std::int64_t bytes = 0,
                         const std::string& service = "iMessage", const std::string& address = "") {
    ConversationCleanup entry;
    entry.chat.chatID = chatID;
    entry.chat.service = service;
    entry.chat.style = 45;
    // Without an address the chat gets a made-up identifier such as "chat1" and no handle. With
    // one, the address serves as both the identifier and a handle on the same service, so a test
    // that wants the chat to have no address must empty both.
    entry.chat.identifier = address.empty() ? "chat" + std::to_string(chatID) : address;
    if (!address.empty()) entry.chat.handles.push_back({address, service});
    entry.onPhoneBytes = bytes;
    // Four messages is a fixed figure that the fractions in the tests are worked out from. A chat
    // with nothing on the phone has none, which also turns hasMessagesOnPhone off below.
    entry.messagesOnPhone = status.kind == CleanupStatus::Kind::nothingOnPhone ? 0 : 4;
    entry.archivedCount = entry.messagesOnPhone;
    // The facts start out as those of a safe chat, and the switch then spoils just what the wanted
    // status needs. The status is therefore derived from facts, as for a real entry, and not
    // stored.
    entry.facts = {.allArchived = true, .allVerified = true, .hasMissing = false, .hasNoBody = false, .stale = false,
                   .latestImportCompleted = true, .hasMessagesOnPhone = entry.messagesOnPhone > 0};
    switch (status.kind) {
    case CleanupStatus::Kind::safe: break;
    // Being stale is enough to give importNeeded, so no blocker is added here. A test that wants a
    // reason to show for such a chat has to push one itself.
    case CleanupStatus::Kind::importNeeded: entry.facts.stale = true; break;
    case CleanupStatus::Kind::notArchived:
        // Keeps the archived count in step with the blocker: notArchived(3) leaves 1 of 4
        // archived. The count must stay at 4 or below, or the archived count would turn negative.
        entry.archivedCount -= status.count;
        entry.facts.allArchived = false;
        entry.blockers.push_back(CleanupBlocker::unarchivedMessages(status.count));
        break;
    case CleanupStatus::Kind::nothingOnPhone: entry.blockers.push_back(CleanupBlocker::nothingOnPhone()); break;
    }
    // Guards the helper itself: if the rules that turn facts into a status change, this fails here
    // and not as a puzzling difference in a row further on. It does not stop the test, so the
    // entry is still returned.
    EXPECT_EQ(entry.status(), status);
    return entry;
}

// A stored conversation as the row builder receives it: the chats it gathers and the name it
// shows. The name doubles as the chat identifier.
archive::ConversationSummary cleanupConversation(std::int64_t id, std::vector<std::int64_t> chats, std::string name,
                                          bool group = false) {
    archive::ConversationSummary summary;
    summary.id = id;
    summary.chatIDs = std::move(chats);
    summary.name = std::move(name);
    summary.chatIdentifier = summary.name;
    summary.isGroup = group;
    return summary;
}

// The table feeds the statuses of a row's chats and its gate to resolve. The worst chat decides:
// an import needed outranks messages not archived, and the counts of unarchived messages add up,
// so 1,000 and 234 give 1,234. The gate matters once every chat is safe, and without an approval
// or refusal such a row stays at Checking, even when the gate says notNeeded.
TEST_F(CleanupInEnglish, ARowsStatusCombinesItsChatsAndNeverShowsSafeBeforeTheSecondCheck) {
    struct Case {
        std::vector<CleanupStatus> parts;
        GateCheck gate;
        CleanupRowStatus expected;
        const char* label;
    } const cases[] = {
        {{}, GateCheck::notNeeded(), {RowKind::notOnPhone, 0}, "Not on phone"},
        {{safe()}, GateCheck::pending(), {RowKind::checking, 0}, "Checking"},
        {{safe(), safe()}, GateCheck::notNeeded(), {RowKind::checking, 0}, "Checking"},
        {{safe(), safe()}, GateCheck::approved(), {RowKind::safe, 0}, "Safe to delete"},
        {{safe()}, GateCheck::refused({"x"}), {RowKind::notSafe, 0}, "Not safe"},
        {{safe(), importNeeded()}, GateCheck::notNeeded(), {RowKind::importNeeded, 0}, "Import needed"},
        {{notArchived(2), importNeeded()}, GateCheck::notNeeded(), {RowKind::importNeeded, 0}, "Import needed"},
        {{safe(), notArchived(3)}, GateCheck::notNeeded(), {RowKind::notArchived, 3}, "3 not archived"},
        {{notArchived(1000), notArchived(234)}, GateCheck::notNeeded(), {RowKind::notArchived, 1234}, "1,234 not archived"},
        // A safe chat beside one with nothing on the phone: nothing to delete, never safe.
        {{safe(), nothing()}, GateCheck::approved(), {RowKind::notOnPhone, 0}, "Not on phone"},
        {{nothing()}, GateCheck::notNeeded(), {RowKind::notOnPhone, 0}, "Not on phone"},
    };
    for (const auto& c : cases) {
        const CleanupRowStatus status = CleanupRowStatus::resolve(c.parts, c.gate);
        EXPECT_EQ(status, c.expected) << c.label;
        EXPECT_EQ(status.label().toStdString(), c.label);
    }
    // The rank used for ordering statuses, from safe at 0 to not on the phone at 5. Every kind
    // carries the same count of 7, which must not leak into the rank.
    std::vector<int> orders;
    for (const auto kind : {RowKind::safe, RowKind::checking, RowKind::notArchived, RowKind::importNeeded, RowKind::notSafe, RowKind::notOnPhone}) {
        orders.push_back(CleanupRowStatus{kind, 7}.order());
    }
    EXPECT_EQ(orders, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Rows come from three sources: ranked chats grouped by their conversation, ranked chats that no
// conversation claims, and conversations kept for a checklist although nothing of them is ranked.
TEST(CleanupRows, ConversationsGatherTheirChatsLoneChatsAndChecklistRowsStandAlone) {
    cleanup::CleanupRanking ranking;
    ranking.conversations = {rowPart(1, safe(), 500), rowPart(2, notArchived(3), 400), rowPart(3, safe(), 300),
                             rowPart(4, safe(), 300), rowPart(9, safe(), 100)};
    // Chat 9 is in no conversation below. With its display name empty, the row has to take its
    // name from the identifier.
    ranking.conversations[4].chat.displayName = "";
    ranking.conversations[4].chat.identifier = "lone-chat";
    const std::vector<archive::ConversationSummary> conversations{
        cleanupConversation(1, {1, 2}, "Sam"), cleanupConversation(3, {3}, "Ana"), cleanupConversation(4, {4}, "Bo"),
        cleanupConversation(7, {7}, "Gone from the phone"), cleanupConversation(8, {8}, "Never cleaned")};
    // The last argument holds the ids with a checklist. Conversation 7 gets a row through it
    // although it is not ranked, 42 matches nothing and adds no row, and conversation 8 is neither
    // ranked nor listed, so it is left out.
    const auto rows = CleanupRow::rows(ranking, conversations, {7, 42});

    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& row : rows) order.emplace_back(row.id, row.name);
    // Equal bytes and messages fall back on the id; a checklist keeps a row the phone let go of.
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::string>>{
                         {1, "Sam"}, {3, "Ana"}, {4, "Bo"}, {9, "lone-chat"}, {7, "Gone from the phone"}}));
    const CleanupRow& sam = rows[0];
    // Chats 1 and 2 together: 500 + 400 bytes. The sum puts Sam first, ahead of the two rows with
    // 300.
    EXPECT_EQ(sam.onPhoneBytes(), 900);
    // Chat 1 is safe but chat 2 is not, so the row cannot become safe and needs no second check.
    // Ana's row, whose one chat is safe, starts out pending instead.
    EXPECT_EQ(sam.gate, GateCheck::notNeeded());
    EXPECT_EQ(sam.status(), (CleanupRowStatus{RowKind::notArchived, 3}));
    EXPECT_EQ(sam.chatsOnPhone(), (std::set<std::int64_t>{1, 2}));
    // Each chat has 4 messages on the phone. Chat 1 has all 4 archived and chat 2 has 4 - 3 = 1,
    // which makes 5 of 8.
    EXPECT_DOUBLE_EQ(sam.archivedFraction(), 5.0 / 8.0);
    EXPECT_EQ(rows[1].gate, GateCheck::pending());
    const CleanupRow& lone = rows[3];
    EXPECT_EQ(lone.chatIDs, std::set<std::int64_t>{9});
    const CleanupRow& kept = rows[4];
    EXPECT_TRUE(kept.hasChecklist);
    EXPECT_TRUE(kept.parts.empty());
    EXPECT_EQ(kept.status(), (CleanupRowStatus{RowKind::notOnPhone, 0}));
    EXPECT_EQ(kept.onPhoneBytes(), 0);
    // With no parts there are no messages to divide by; the fraction is then 0 and not NaN.
    EXPECT_EQ(kept.archivedFraction(), 0.0);
    EXPECT_TRUE(kept.blockers().empty());
    EXPECT_EQ(kept.messagesURL(), std::nullopt);
    EXPECT_EQ(kept.openInMessagesDisabledReason(), "This conversation has no address Messages can open.");
}

// The SMS chat comes first in the row, yet the iMessage chat wins, so the choice goes by service
// and not by position.
TEST(CleanupRows, TheMessagesAddressPrefersAnIMessageChat) {
    CleanupRow row;
    row.parts = {rowPart(1, safe(), 0, "SMS", "+14155550101"), rowPart(2, safe(), 0, "iMessage", "sam@example.com")};
    EXPECT_EQ(row.messagesURL(), "imessage://sam@example.com");
    // Both the handle and the identifier are emptied, leaving the iMessage chat with nothing to
    // open. The row then falls back on the SMS chat and its sms scheme.
    row.parts[1].chat.handles.clear();
    row.parts[1].chat.identifier = "";
    EXPECT_EQ(row.messagesURL(), "sms://+14155550101");
}

// Each inner list holds the reasons of one chat. The equal newerBackup entries become one and lead
// the result, while the unarchived counts 2 and 3 become 5. The nothingOnPhone entry goes, because
// other reasons apply to the row.
TEST(CleanupRows, MergingReasonsKeepsGlobalOnesOnceAndAddsUpCountedOnes) {
    const auto date = cleanup::dateFromSeconds(1'700'000'000.0);
    EXPECT_EQ(CleanupRow::merge({{CleanupBlocker::unarchivedMessages(2), CleanupBlocker::newerBackup(date)},
                                 {CleanupBlocker::newerBackup(date), CleanupBlocker::unarchivedMessages(3),
                                  CleanupBlocker::nothingOnPhone()}}),
              (std::vector<CleanupBlocker>{CleanupBlocker::newerBackup(date), CleanupBlocker::unarchivedMessages(5)}));
    // The result has its own order of kinds: noBodyMessages comes before motionNotArchived
    // although the input names them the other way round.
    EXPECT_EQ(CleanupRow::merge({{CleanupBlocker::missingAttachments(1)},
                                 {CleanupBlocker::motionNotArchived(2), CleanupBlocker::noBodyMessages(4)}}),
              (std::vector<CleanupBlocker>{CleanupBlocker::missingAttachments(1), CleanupBlocker::noBodyMessages(4),
                                           CleanupBlocker::motionNotArchived(2)}));
    // Having nothing on the phone is a reason for the row just when every chat says so. One chat
    // with no reasons at all, as in the next check, is enough to drop it.
    EXPECT_EQ(CleanupRow::merge({{CleanupBlocker::nothingOnPhone()}, {CleanupBlocker::nothingOnPhone()}}),
              std::vector<CleanupBlocker>{CleanupBlocker::nothingOnPhone()});
    EXPECT_TRUE(CleanupRow::merge({{CleanupBlocker::nothingOnPhone()}, {}}).empty());
    EXPECT_TRUE(CleanupRow::merge({}).empty());
}

// 0.9995 is 99.95 percent, which ordinary rounding to a tenth would show as 100; cutting it off
// gives 99.9. Likewise 0.0004 is 0.04 percent and shows as 0. A tenth of zero is not written, and
// fractions above 1 stop at 100.
TEST_F(CleanupInEnglish, PercentagesAreRoundedDownToATenthAndNeverReach100BeforeEverything) {
    const std::pair<double, const char*> cases[] = {{0.9995, "99.9 %"}, {0.12345, "12.3 %"}, {0.5, "50 %"},
                                                    {0.0004, "0 %"},    {1.0, "100 %"},       {1.2, "100 %"}};
    for (const auto& [fraction, text] : cases) EXPECT_EQ(CleanupText::percent(fraction).toStdString(), text) << fraction;
}

TEST_F(CleanupInEnglish, TheHeadlineAndTheBanner) {
    // The arguments are the number of safe rows, their bytes, and whether checks are still
    // running. A size of 0 is left out, and running checks change the words just while the number
    // is 0.
    EXPECT_EQ(CleanupText::headline(3, 0, false), QStringLiteral("3 conversations safe to delete"));
    EXPECT_EQ(CleanupText::headline(1, 2'500'000, true), QStringLiteral("1 conversation safe to delete · 2.5 MB"));
    EXPECT_EQ(CleanupText::headline(0, 0, true), QStringLiteral("Checking which conversations are safe to delete"));
    EXPECT_EQ(CleanupText::headline(0, 0, false), QStringLiteral("No conversation is safe to delete yet"));

    EXPECT_EQ(CleanupText::banner({}), std::nullopt);
    // Two reasons at once: the running import decides the banner, and the unknown freshness is not
    // mentioned. Waiting is all the owner can do, so there is no action title, unlike the newer
    // backup below, which offers an import.
    const auto running = CleanupText::banner({CleanupBlocker::latestImportNotCompleted(cleanup::ImportRunSummary::Status::running),
                                              CleanupBlocker::freshnessUnknown("x")});
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->text, QStringLiteral("An import is running. Wait for it to finish before deleting anything."));
    EXPECT_EQ(running->symbol, QStringLiteral("clock"));
    EXPECT_EQ(running->tint, CleanupText::Banner::Tint::pending);
    EXPECT_TRUE(running->actionTitle.isEmpty());
    const auto newer = CleanupText::banner({CleanupBlocker::newerBackup(cleanup::dateFromSeconds(1.7e9))});
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(newer->text, QStringLiteral("A newer backup exists. Import it before deleting anything."));
    EXPECT_EQ(newer->tint, CleanupText::Banner::Tint::warning);
    EXPECT_EQ(newer->actionTitle, QStringLiteral("Import Backup…"));
}

// The source of a cell's reasons depends on the gate. A refused row lists the gate's own
// sentences, cut to five, while a row that never reached the gate words its chats' blockers. A row
// still being checked lists nothing.
TEST(CleanupText, ACellListsTheFirstFiveOfSevenRefusalsOrTheRowsReasons) {
    CleanupRow refused;
    refused.parts = {rowPart(1, safe())};
    refused.gate = GateCheck::refused({"r1", "r2", "r3", "r4", "r5", "r6", "r7"});
    EXPECT_EQ(CleanupText::reasons(refused), (std::vector<QString>{"r1", "r2", "r3", "r4", "r5"}));

    CleanupRow missing;
    missing.parts = {rowPart(1, notArchived(2))};
    EXPECT_EQ(CleanupText::reasons(missing),
              std::vector<QString>{"2 messages from the backup are not in the archive yet. Import the backup again."});

    CleanupRow checking;
    checking.parts = {rowPart(1, safe())};
    checking.gate = GateCheck::pending();
    EXPECT_TRUE(CleanupText::reasons(checking).empty());

    // Why the backup folder could not be checked follows, in the words of this desktop.
    CleanupRow unchecked;
    unchecked.parts = {rowPart(1, importNeeded())};
    // The reason passed in names Finder, but the cell is expected to say that a backup is still
    // being written. The detail is thus translated and then appended to the general sentence, and
    // both form one entry.
    unchecked.parts[0].blockers.push_back(CleanupBlocker::freshnessUnknown("Finder is making a new backup of this iPhone"));
    EXPECT_EQ(CleanupText::reasons(unchecked),
              std::vector<QString>{"Cobaltmere could not check the backup folder for a newer backup. Import the latest "
                                   "backup before deleting anything. A new backup of this iPhone is still being written."});
}

// Twelve reasons become seven sentences, in the order in which each kind first appears. The state
// matters too: m1 and m2 with "no_body" share a sentence about reading the backup, while m4
// without a state counts as not archived yet.
TEST(CleanupText, ARefusalIsToldAsOneSentenceForEachKindOfProblemWithItsCount) {
    using Reason = cleanup::GateRefusalReason;
    const auto message = [](const char* guid) { return cleanup::MessageGUID(guid); };
    const auto attachment = [](const char* guid) { return cleanup::AttachmentGUID(guid); };
    const std::vector<Reason> reasons{
        Reason::messageNotArchived(message("m1"), "no_body"),
        Reason::storedFileMissing("aa"),
        Reason::messageNotArchived(message("m2"), "no_body"),
        Reason::messageAttachmentNotVerified(message("m3"), attachment("a1"), "failed"),
        // The same attachment named twice counts once.
        Reason::attachmentNotVerified(attachment("a1"), "failed"),
        Reason::attachmentNotVerified(attachment("a2"), std::nullopt),
        Reason::messageNotArchived(message("m4"), std::nullopt),
        Reason::archiveNotCurrent(CleanupBlocker::importIncomplete()),
        Reason::archiveNotCurrent(CleanupBlocker::importIncomplete()),
        Reason::storedFileDamaged("bb"),
        Reason::storedFileDamaged("cc"),
        Reason::messageNotOnPhone(message("m5")),
    };
    // The attachment count is 2, for a1 and a2, although three reasons name them. The incomplete
    // import is a fact about the whole archive, so its two entries give one sentence without a
    // number.
    EXPECT_EQ(CleanupText::gateReasons(reasons),
              (std::vector<std::string>{
                  "2 messages could not be read from the backup. They are listed in Imports › Problems.",
                  "1 stored attachment file is missing from the archive. Verify the archive in Settings › Storage.",
                  "2 attachments could not be verified. They are listed in Imports › Problems; importing the backup "
                  "again tries them once more.",
                  "1 message is not archived yet. Import the backup again.",
                  "The last import did not account for every message and attachment in the backup. Import the backup "
                  "again before deleting anything.",
                  "2 stored attachment files are no longer the file that was archived. Verify the archive in "
                  "Settings › Storage.",
                  "1 message is not in the last imported backup. Make a new backup of the iPhone and import it.",
              }));
    // No sentence carries an identifier, a state word or a digest.
    for (const std::string& text : CleanupText::gateReasons(reasons)) {
        for (const char* raw : {"m1", "a1", "no_body", "failed", "aa", "(body", "(state"}) {
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
        }
    }
    // The comma in "1,234" comes from the default locale, so it has to be set before the sentences
    // are made.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::vector<Reason> many;
    // Every message gets its own identifier, m0 to m1233, so the expected count holds whether or
    // not repeats are merged.
    for (int index = 0; index < 1'234; ++index) {
        many.push_back(Reason::unknownMessage(message(("m" + std::to_string(index)).c_str())));
    }
    EXPECT_EQ(CleanupText::gateReasons(many),
              std::vector<std::string>{"1,234 messages are not in the archive. Import the newest backup, then look again."});
    EXPECT_EQ(CleanupText::unreadableArchiveReason("disk I/O error"),
              "Cobaltmere could not read the archive to check this conversation (disk I/O error).");
}

// The outcome of one checklist after an import, with messages 1 to `removed` gone from the phone.
// When not intact, message 1 is also listed as absent from the archive while both counts stay
// equal, so that entry alone must bring on the warning.
cleanup::RemovalConfirmation confirmation(int removed, bool intact = true) {
    cleanup::RemovalConfirmation made;
    for (int id = 1; id <= removed; ++id) made.removedMessageIDs.push_back(id);
    made.presence.messagesChecked = removed;
    made.presence.messagesPresent = removed;
    if (!intact) made.presence.absentMessages.push_back(1);
    return made;
}

// The removals of several checklists are added up, 1,000 + 234 in the second case. One checklist
// with an absent message turns the whole toast into a failure, whatever the others say, and it
// stays for 8 seconds instead of 5.
TEST_F(CleanupInEnglish, TheToastAfterAnImportConfirmsRemovalsOrWarns) {
    // No checklist to confirm means no toast. That differs from a checklist for which nothing was
    // removed, which gets an info toast below.
    EXPECT_EQ(CleanupText::confirmationToast({}), std::nullopt);
    struct Case {
        std::vector<cleanup::RemovalConfirmation> confirmations;
        const char* text;
        Toast::Kind kind;
        double seconds;
    } const cases[] = {
        {{confirmation(1)}, "Cleanup confirmed: 1 message removed from the phone, all still in the archive.",
         Toast::Kind::success, 5},
        {{confirmation(1000), confirmation(234)},
         "Cleanup confirmed: 1,234 messages removed from the phone, all still in the archive.", Toast::Kind::success, 5},
        {{confirmation(0)}, "The import found nothing removed from the phone in the conversations you were cleaning up.",
         Toast::Kind::info, 5},
        {{confirmation(5), confirmation(2, false)},
         "The import found messages removed from the phone that are not intact in the archive. See Cleanup.",
         Toast::Kind::failure, 8},
    };
    for (const auto& c : cases) {
        const auto toast = CleanupText::confirmationToast(c.confirmations);
        ASSERT_TRUE(toast.has_value()) << c.text;
        EXPECT_EQ(toast->text.toStdString(), c.text);
        EXPECT_EQ(toast->kind, c.kind);
        EXPECT_EQ(toast->seconds, c.seconds);
    }
}

}  // namespace
}  // namespace cobaltmere::app
