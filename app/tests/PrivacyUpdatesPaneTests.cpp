// The Privacy and Updates panes: what each control does in a build that can and cannot send
// crash reports or check for updates, and their pictures, light and dark.
#include "AppTestEnvironment.h"

#include "App/LaunchServices.h"
#include "Support/SettingsStore.h"
#include "Updates/AppUpdater.h"
#include "Views/Settings/PrivacySettingsPane.h"
#include "Views/Settings/UpdatesSettingsPane.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

// Stands in for the real crash reporting. It answers isConfigured with the value it was built
// with, so one test binary can play both kinds of build, and it starts and sends nothing.
class FakeCrashReporting final : public CrashReporting {
public:
    explicit FakeCrashReporting(bool configured) : configured_(configured) {}
    void startIfEnabled() override {}
    void apply(bool enabled) override { applied.push_back(enabled); }
    bool isConfigured() const override { return configured_; }
    // Each value given to apply, in call order with repeats kept, so a test can tell a missing,
    // extra or swapped call from the right sequence.
    std::vector<bool> applied;

private:
    bool configured_;
};

TEST(PrivacyPane, AnUnconfiguredBuildShowsTheStoredValueDisabledWithItsNote) {
    SettingsStore settings{fs::path()};
    // Stored before the pane is built. An unset switch starts off, as the first click in the next
    // test shows, so only a stored true proves that the disabled switch shows the setting.
    settings.set("privacy.sendCrashReports", true);
    FakeCrashReporting crash(false);
    PrivacySettingsPane pane(settings, crash, {});
    EXPECT_FALSE(pane.crashReportSwitch()->isEnabled());
    EXPECT_TRUE(pane.crashReportSwitch()->isChecked());
    // Fatal on null, because the next check reads through the pointer.
    ASSERT_NE(pane.unavailableNote(), nullptr);
    EXPECT_EQ(pane.unavailableNote()->text(),
              QStringLiteral("Not available in this build: it cannot send crash reports, whatever the setting."));
    EXPECT_TRUE(crash.applied.empty());
    EXPECT_EQ(settings.boolean("privacy.sendCrashReports"), true);
}

TEST(PrivacyPane, TheSwitchStoresAndAppliesEachChangeAndTheButtonsSwitchPanes) {
    SettingsStore settings{fs::path()};
    FakeCrashReporting crash(true);
    int exports = 0;
    PrivacySettingsPane pane(settings, crash, [&] { ++exports; });
    EXPECT_TRUE(crash.applied.empty());  // opening the pane calls nothing
    EXPECT_EQ(pane.unavailableNote(), nullptr);
    EXPECT_TRUE(pane.crashReportSwitch()->isEnabled());
    // click() toggles the box and runs its handlers before it returns, so the store can be read at
    // once. From unset the switch goes to true, then back to false.
    pane.crashReportSwitch()->click();
    EXPECT_EQ(settings.boolean("privacy.sendCrashReports"), true);
    pane.crashReportSwitch()->click();
    EXPECT_EQ(settings.boolean("privacy.sendCrashReports"), false);
    EXPECT_EQ(crash.applied, (std::vector<bool>{true, false}));

    // The buttons open nothing themselves here: they write the pane's name into the settings. Only
    // the export button runs the callback given to the constructor.
    pane.namesButton()->click();
    EXPECT_EQ(settings.string("settings.selectedPane"), "names");
    pane.agentsButton()->click();
    EXPECT_EQ(settings.string("settings.selectedPane"), "agents");
    pane.exportButton()->click();
    EXPECT_EQ(exports, 1);
}

TEST(PrivacyPane, Pictures) {
    for (const bool configured : {true, false}) {
        SettingsStore settings{fs::path()};
        FakeCrashReporting crash(configured);
        PrivacySettingsPane pane(settings, crash, {});
        const auto shots = testing::writeSnapshots(pane, QSize(620, 860),
                                                   configured ? "privacy-crash-reports-available"
                                                              : "privacy-crash-reports-unavailable");
        // Guards against a blank or barely drawn picture; it doesn't compare against a reference
        // image.
        EXPECT_GT(testing::distinctColours(shots.light), 8u);
        EXPECT_GT(testing::distinctColours(shots.dark), 8u);
    }
}

QVariantMap configuredInfo() {
    return {{"CobaltmereUpdatePublicKey", "MCowBQYDK2VwAyEA"},
            {"CobaltmereUpdateFeedURL", "https://cobaltmere.app/feed.json"},
            {"CobaltmereUpdateAutomaticChecks", true}};
}

// Builds an updater environment that never reaches the network. It keeps a bare pointer to the
// store, so tests declare the store before the updater, which is then destroyed first.
AppUpdater::Environment quietEnvironment(QVariantMap info, SettingsStore& store) {
    AppUpdater::Environment environment;
    environment.info = std::move(info);
    environment.store = &store;
    // The return type is spelled out because a body that only throws would be deduced as void.
    environment.fetch = [](const std::string&, std::size_t) -> std::string {
        throw UpdateFeed::Refused("offline in this test");
    };
    return environment;
}

TEST(UpdatesPane, WithoutAChannelEverythingIsOffAndSaysSo) {
    SettingsStore store{fs::path()};
    AppUpdater updater(quietEnvironment({}, store));
    UpdatesSettingsPane pane(updater, store, {});
    EXPECT_FALSE(pane.isConfigured());
    EXPECT_FALSE(pane.automaticSwitch()->isEnabled());
    EXPECT_FALSE(pane.automaticSwitch()->isChecked());
    EXPECT_FALSE(pane.checkNowButton()->isEnabled());
    EXPECT_EQ(pane.lastCheckLabel()->text(), QStringLiteral("Not available yet"));
    EXPECT_TRUE(pane.explanation()->text().startsWith(QStringLiteral("Automatic updates are not available yet.")));
    // Showing the switch off must not be saved as the owner's choice.
    EXPECT_FALSE(store.hasOwnValue(UpdaterSettings::kAutomaticChecksKey));
}

TEST(UpdatesPane, WithAChannelTheSwitchWritesTheUpdatersOwnStore) {
    SettingsStore store{fs::path()};
    AppUpdater updater(quietEnvironment(configuredInfo(), store));
    UpdatesSettingsPane pane(updater, store, configuredInfo());
    EXPECT_TRUE(pane.automaticSwitch()->isEnabled());
    EXPECT_TRUE(pane.automaticSwitch()->isChecked());  // on while the entry is absent
    EXPECT_EQ(pane.lastCheckLabel()->text(), QStringLiteral("Never"));
    pane.automaticSwitch()->click();
    EXPECT_EQ(store.boolean(UpdaterSettings::kAutomaticChecksKey), false);
    // Written after the pane was built: the label has to follow the store without the pane being
    // made again.
    store.set(UpdaterSettings::kLastCheckTimeKey, "2026-06-12T09:30:00Z");
    // The escape takes exactly four hex digits, so the A after it stays a letter. It is a narrow
    // no-break space, and an ordinary space would fail. The stored UTC hour is expected unchanged,
    // so the check relies on times being shown at UTC.
    EXPECT_EQ(pane.lastCheckLabel()->text(), QStringLiteral("Jun 12, 2026 at 9:30\u202FAM"));
}

TEST(UpdatesPane, Pictures) {
    for (const bool configured : {true, false}) {
        SettingsStore store{fs::path()};
        if (configured) store.set(UpdaterSettings::kLastCheckTimeKey, "2026-06-12T09:30:00Z");
        // The updater and the pane must get the same entries, or they would disagree about whether
        // a channel exists.
        const QVariantMap info = configured ? configuredInfo() : QVariantMap();
        AppUpdater updater(quietEnvironment(info, store));
        UpdatesSettingsPane pane(updater, store, info);
        const auto shots =
            testing::writeSnapshots(pane, QSize(620, 420), configured ? "updates-configured" : "updates-unavailable");
        EXPECT_GT(testing::distinctColours(shots.light), 8u);
    }
}

}  // namespace
}  // namespace cobaltmere::app
