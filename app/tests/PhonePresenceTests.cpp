// Which messages the phone still holds and which a cleanup removed, for a transcript, and the
// one toast after a new completed import that closed cleanup checklists.
#include "Views/Cleanup/PhonePresence.h"

#include "AppTestEnvironment.h"

#include "App/ArchiveHost.h"
#include "Cleanup/CleanupChecklistStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"

#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QElapsedTimer>
#include <QLocale>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using testsupport::FixtureArchive;

// One chat of three messages seen by import A; a checklist opened against A; import B of the
// same phone sees only `kept`.
struct RemovalArchive {
    FixtureArchive fixture;
    std::int64_t chat = 0, kept = 0, gone = 0, alsoGone = 0;
    RemovalArchive() {
        chat = fixture.addChat({.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com"});
        kept = fixture.addMessage({.guid = "kept", .chatID = chat, .sourceRowID = 1});
        gone = fixture.addMessage({.guid = "gone", .chatID = chat, .sourceRowID = 2});
        alsoGone = fixture.addMessage({.guid = "also-gone", .chatID = chat, .sourceRowID = 3});
        fixture.accountForSource();
    }
    void checklist() { cleanup::CleanupChecklistStore(fixture.archive()).record(chat, cleanup::dateFromSeconds(1'700'000'500.0)); }
    std::int64_t importB() {
        const std::int64_t id = fixture.addImportRun({.backupDate = 1'700'086'400.0});
        fixture.connection().run("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)", id, kept);
        return id;
    }
};

void deliver(ManualReadExecutor& executor) {
    for (int round = 0; round < 10; ++round) {
        executor.runAll();
        QCoreApplication::processEvents();
    }
}

TEST(PhonePresence, MarksRemovedMessagesAndFiltersToThoseStillOnThePhone) {
    RemovalArchive a;
    ManualReadExecutor executor;
    PhonePresenceModel presence(executor);
    // Before any load, the filter lets everything through.
    presence.setShowsOnlyOnPhone(true);
    EXPECT_TRUE(presence.passes(a.gone));

    a.checklist();
    presence.load(a.fixture.root(), {a.chat});
    deliver(executor);
    // Nothing removed yet: no toggle, and the filter turns itself off.
    EXPECT_FALSE(presence.offersToggle());
    EXPECT_FALSE(presence.showsOnlyOnPhone());

    a.importB();
    presence.load(a.fixture.root(), {a.chat});
    deliver(executor);
    EXPECT_TRUE(presence.offersToggle());
    EXPECT_EQ(presence.removed().size(), 2u);
    EXPECT_EQ(presence.onPhone(), std::set<std::int64_t>{a.kept});
    EXPECT_TRUE(presence.passes(a.gone));
    presence.setShowsOnlyOnPhone(true);
    EXPECT_FALSE(presence.passes(a.gone));
    EXPECT_TRUE(presence.passes(a.kept));
    ASSERT_TRUE(presence.removedOn(a.gone).has_value());
    EXPECT_FALSE(presence.removedOn(a.kept).has_value());
    EXPECT_TRUE(PhonePresenceModel::markerText(*presence.removedOn(a.gone)).startsWith("Removed from the phone on "));
    EXPECT_EQ(PhonePresenceModel::toggleTooltip(true), QStringLiteral("Show every archived message"));

    // The header's toggle follows the model both ways; the marker carries the date.
    QWidget header;
    auto* layout = new QHBoxLayout(&header);
    auto* toggle = new StillOnPhoneToggle(presence, &header);
    auto* marker = new RemovedFromPhoneMarker(*presence.removedOn(a.gone), &header);
    layout->addWidget(new QLabel(QStringLiteral("Ana Bell"), &header));
    layout->addStretch(1);
    layout->addWidget(marker);
    layout->addWidget(toggle);
    EXPECT_FALSE(toggle->isHidden());
    EXPECT_TRUE(toggle->isChecked());
    toggle->click();
    EXPECT_FALSE(presence.showsOnlyOnPhone());
    EXPECT_EQ(marker->accessibleName(), PhonePresenceModel::markerText(*presence.removedOn(a.gone)));
    const auto pictures = testing::writeSnapshots(header, QSize(420, 44), "cleanup-presence-toggle-and-marker");
    EXPECT_FALSE(pictures.light.isNull());

    // A failed read keeps what was shown.
    presence.load(a.fixture.root() / "nowhere", {a.chat});
    deliver(executor);
    EXPECT_EQ(presence.removed().size(), 2u);
}

TEST(RemovalConfirmation, TheFirstCheckOnlyLearnsTheImportAndANewImportConfirmsOnce) {
    RemovalArchive a;
    a.checklist();
    const auto first = RemovalConfirmationToasts::closed(a.fixture.root(), std::nullopt);
    ASSERT_TRUE(first.first.has_value());
    EXPECT_TRUE(first.second.empty());
    // The same import again: nothing new.
    EXPECT_TRUE(RemovalConfirmationToasts::closed(a.fixture.root(), first.first).second.empty());

    const std::int64_t b = a.importB();
    const auto after = RemovalConfirmationToasts::closed(a.fixture.root(), first.first);
    EXPECT_EQ(after.first, b);
    ASSERT_EQ(after.second.size(), 1u);
    EXPECT_EQ(after.second[0].removedCount(), 2);
    EXPECT_TRUE(after.second[0].allStillArchived());

    // A folder without an archive: logged, and the previous import is kept.
    EXPECT_EQ(RemovalConfirmationToasts::closed(a.fixture.root() / "nowhere", b).first, b);
}

TEST(RemovalConfirmation, TheHostsNewGenerationAfterAnImportPostsTheToast) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    RemovalArchive a;
    a.checklist();
    ArchiveHost host;
    ToastCenter toasts;
    ManualReadExecutor executor;
    RemovalConfirmationToasts checker(host, toasts, executor);
    host.configure(a.fixture.root(), false, {});
    testing::waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    checker.check();
    deliver(executor);
    EXPECT_TRUE(checker.lastSeenImport().has_value());
    EXPECT_FALSE(toasts.current().has_value());

    a.importB();
    host.raiseGeneration();
    deliver(executor);
    ASSERT_TRUE(toasts.current().has_value());
    EXPECT_EQ(toasts.current()->text,
              QStringLiteral("Cleanup confirmed: 2 messages removed from the phone, all still in the archive."));
    // A generation change without a new import posts nothing more.
    const auto shown = toasts.current()->id;
    host.raiseGeneration();
    deliver(executor);
    EXPECT_EQ(toasts.current()->id, shown);
    QLocale::setDefault(saved);
}

}  // namespace
}  // namespace cobaltmere::app
