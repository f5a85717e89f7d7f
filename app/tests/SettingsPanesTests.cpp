/*
 * Drives the settings panes as a user would: it builds the real widgets over temporary folders, a
 * settings file and faked collaborators, clicks the controls, then checks what the widgets, the
 * settings store or the disk hold. Login-item changes, keyring reads, size measuring and long
 * archive operations finish after the call that starts them, so a test waits on a pending flag or
 * a result before it reads anything. The storage tests give the pane a table of callbacks in place
 * of the running program, and a callback reads the test's own variables, so those must outlive the
 * pane. The picture tests put a pane into a state, let the layout settle and write a snapshot.
 */
#include "AppTestEnvironment.h"

#include "App/ArchiveHost.h"
#include "App/LoginItem.h"
#include "Import/BackupPasswordKeychain.h"
#include "Import/ImportCoordinator.h"
#include "Keychain/KeychainError.h"
#include "Keychain/SecretStore.h"
#include "Support/Appearance.h"
#include "Support/BackgroundRead.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Settings/AboutSettingsPane.h"
#include "Views/Settings/GeneralSettingsPane.h"
#include "Views/Settings/ImportSettingsPane.h"
#include "Views/Settings/SettingsForm.h"
#include "Views/Settings/SourcesSettingsPane.h"
#include "Views/Settings/StorageSettingsPane.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace cobaltmere::app {
namespace {

using testsupport::TempDirectory;
using namespace std::chrono_literals;

// Reads the whole file through stream iterators. A file that cannot be opened gives an empty
// string and no exception, so a caller's search for expected text then fails with that empty text
// as its message.
std::string readPaneFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- General

TEST(GeneralSettings, DateStyleValues) {
    TempDirectory scratch;
    // One store serves all the cases, so each pass has to put the key into its own state before it
    // reads.
    SettingsStore settings(scratch.path() / "s.json");
    const struct {
        // No value means the key is absent, which is a different case from a key that holds an
        // empty string.
        std::optional<const char*> stored;
        GeneralSettings::DateFormat read;
    } cases[] = {
        {std::nullopt, GeneralSettings::DateFormat::relative},
        {"relative", GeneralSettings::DateFormat::relative},
        {"absolute", GeneralSettings::DateFormat::absolute},
        {"Relative", GeneralSettings::DateFormat::relative},
        {"ABSOLUTE", GeneralSettings::DateFormat::relative},
        {"", GeneralSettings::DateFormat::relative},
    };
    for (const auto& each : cases) {
        if (each.stored) {
            settings.set(GeneralSettings::kDateFormatKey, *each.stored);
        } else {
            // Removes the key instead of leaving it alone, so the result does not hang on what an
            // earlier row stored.
            settings.remove(GeneralSettings::kDateFormatKey);
        }
        // The match is exact, case included: "absolute" is read as absolute, while "ABSOLUTE"
        // falls back to relative just as an absent key does.
        EXPECT_EQ(GeneralSettings::storedDateFormat(settings), each.read) << each.stored.value_or("(absent)");
    }
    EXPECT_EQ(GeneralSettings::dateFormatFromRaw("absolute"), GeneralSettings::DateFormat::absolute);
    // The parser answers an unknown spelling with no value. The fallback to relative is seen only
    // through storedDateFormat, so a caller of the parser must handle the empty answer.
    EXPECT_FALSE(GeneralSettings::dateFormatFromRaw("Absolute"));
    EXPECT_EQ(GeneralSettings::label(GeneralSettings::DateFormat::relative), "Relative (Yesterday, Monday)");
    EXPECT_EQ(GeneralSettings::label(GeneralSettings::DateFormat::absolute), "Absolute (Sep 21, 2026)");
}

TEST(LoginItemTest, ExecLinesQuoteWhatTheFormatReserves) {
    // The expected text is what stands in the file, after C++ has read its own escapes. A quote or
    // dollar sign ends up behind two backslashes, because a desktop entry value is unescaped once
    // as a string and once more as a quoted argument. A percent sign is doubled, since a single
    // one starts a field code. A path with nothing reserved stays unquoted.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/cobaltmere", "/usr/bin/cobaltmere"},
        {"/opt/My Apps/cobaltmere", "\"/opt/My Apps/cobaltmere\""},
        {"/opt/100%/cobaltmere", "\"/opt/100%%/cobaltmere\""},
        {"/opt/a\"b/c", "\"/opt/a\\\\\"b/c\""},
        {"/opt/$x/c", "\"/opt/\\\\$x/c\""},
    };
    for (const auto& each : cases) EXPECT_EQ(LoginItem::execArgument(each.path), each.exec) << each.path;
}

TEST(LoginItemTest, WritesReadsAndRemovesTheAutostartEntry) {
    TempDirectory scratch;
    // The folder does not exist yet and the program's path has a space, so this one item covers
    // creating the folder as well as quoting the Exec line.
    const LoginItem item(scratch.path() / "autostart", "/opt/Cobalt mere/cobaltmere");
    EXPECT_EQ(item.file(), scratch.path() / "autostart" / "app.cobaltmere.Cobaltmere.desktop");
    // A missing folder or entry reads as off and is not an error.
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const std::string text = readPaneFile(item.file());
    // The header is matched as one run of lines, so the group line must come directly before the
    // type and the name.
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Cobaltmere\n"), std::string::npos) << text;
    // The newlines on both sides make this a whole line: a longer command or trailing arguments
    // would not match.
    EXPECT_NE(text.find("\nExec=\"/opt/Cobalt mere/cobaltmere\"\n"), std::string::npos) << text;
    // Written whole through a temporary file renamed into place: nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(item.file().parent_path()), {}), 1);
    item.setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(item.file()));
    // Turning off what is already off must succeed, because the desktop may have removed the entry
    // first.
    EXPECT_NO_THROW(item.setEnabled(false));
    // The desktop's own "off" without deleting.
    std::ofstream(item.file()) << "[Desktop Entry]\nHidden=true\n";
    // The entry exists again at this point, so the answer has to come from its contents:
    // Hidden=true counts as off.
    EXPECT_FALSE(item.isEnabled());
}

TEST(GeneralPane, ControlsWriteTheirKeysAndTheLoginSwitchShowsWhatIsReadBack) {
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    // A stored value that matches none of the three choices must leave all three buttons
    // unchecked, not pick one for the user.
    settings.set(kAppearanceKey, "auto");
    GeneralSettingsPane pane(settings, LoginItem(scratch.path() / "autostart", "/usr/bin/cobaltmere"));
    // The pane learns the login item's state after it is built, so the switch means nothing until
    // this reading is done.
    testing::waitFor([&] { return !pane.isLoginPending(); });
    for (int index = 0; index < 3; ++index) EXPECT_FALSE(pane.appearanceButton(index)->isChecked());
    EXPECT_EQ(pane.datePicker()->currentIndex(), 0);
    EXPECT_TRUE(pane.statusSwitch()->isChecked());
    // Showing the default date style must not store it. If building the pane wrote the key, a
    // default could no longer be told from a choice.
    EXPECT_FALSE(settings.hasOwnValue(GeneralSettings::kDateFormatKey));

    // The buttons are addressed by position: 2 stores "dark", and 1 is the one that lights up for
    // "light" below.
    pane.appearanceButton(2)->click();
    EXPECT_EQ(settings.string(kAppearanceKey), "dark");
    EXPECT_TRUE(pane.appearanceButton(2)->isChecked());
    EXPECT_FALSE(pane.appearanceButton(0)->isChecked());
    settings.set(kAppearanceKey, "light");  // the View menu writes the same key
    // The pane follows the store and not just its own clicks, so a change made elsewhere moves the
    // checked button at once.
    EXPECT_TRUE(pane.appearanceButton(1)->isChecked());
    pane.statusSwitch()->click();
    // The switch was on with nothing stored, so the first click has to write an explicit false.
    EXPECT_EQ(settings.boolean(GeneralSettings::kShowArchiveStatusKey), false);

    EXPECT_FALSE(pane.loginSwitch()->isChecked());
    pane.loginSwitch()->click();
    EXPECT_FALSE(pane.loginSwitch()->isChecked());  // not before the item has answered
    testing::waitFor([&] { return !pane.isLoginPending(); });
    EXPECT_TRUE(pane.loginSwitch()->isChecked());
    // The switch shows what was read back, and this looks at the disk itself, so the two cannot
    // agree by mistake.
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "autostart" / LoginItem::kFileName));
    pane.loginSwitch()->click();
    testing::waitFor([&] { return !pane.isLoginPending(); });
    EXPECT_FALSE(pane.loginSwitch()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "autostart" / LoginItem::kFileName));
    // The error line stays hidden through a successful on and off. It is kept for a change that
    // was refused.
    EXPECT_TRUE(pane.loginError()->isHidden());
}

TEST(GeneralPane, ShownAgainItShowsTheLoginItemAsTheDesktopNowHasIt) {
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    const LoginItem item(scratch.path() / "autostart", "/usr/bin/cobaltmere");
    // The entry is written before the pane exists, so the switch can only be on because the pane
    // read it.
    item.setEnabled(true);
    GeneralSettingsPane pane(settings, item);
    // Being shown is what makes the pane read the login item again, so this test needs show and
    // hide where the one before did not.
    pane.show();
    testing::waitFor([&] { return !pane.isLoginPending(); });
    EXPECT_TRUE(pane.loginSwitch()->isChecked());

    // Turned off outside the program (the desktop's startup settings remove the entry).
    item.setEnabled(false);
    pane.hide();
    pane.show();
    // The switch is part of the condition because the pending flag alone proves little: the switch
    // still shows the old state until the entry has been read again. If the pane kept its first
    // reading, this wait would not be met.
    testing::waitFor([&] { return !pane.isLoginPending() && !pane.loginSwitch()->isChecked(); });
    // And on again the same way.
    item.setEnabled(true);
    pane.hide();
    pane.show();
    testing::waitFor([&] { return !pane.isLoginPending() && pane.loginSwitch()->isChecked(); });
}

TEST(LoginItemTest, TheEntryNamesThePathTheProgramWasStartedBy) {
    // Takes the place of the disk: a path counts as an executable only if it is listed here, so
    // the cases give the same answer on any machine.
    const std::set<std::filesystem::path> executables = {"/usr/bin/cobaltmere", "/home/al/Apps/Cobaltmere.AppImage",
                                                         "/home/al/src/build/cobaltmere", "/opt/cm/bin/cobaltmere"};
    const auto isExecutable = [&](const std::filesystem::path& file) { return executables.contains(file); };
    // The first row traces the search: the bare name is tried as /usr/local/bin/cobaltmere, which
    // is not in the set, then as /usr/bin/cobaltmere, which is. The "./build/cobaltmere" row has a
    // slash, so it is joined to the working directory and gives /home/al/src/build/cobaltmere. In
    // the AppImage row both other paths lie inside the mount, which lasts only while the program
    // runs, so the image file itself is the answer.
    const struct {
        std::optional<std::string> appImage;
        std::string argument0;
        std::string searchPath;
        std::string processImage;
        std::string expected;
    } cases[] = {
        // After an upgrade the mapped file is gone; the path it was started by still works.
        {std::nullopt, "cobaltmere", "/usr/local/bin:/usr/bin", "/usr/lib/cobaltmere/cobaltmere (deleted)",
         "/usr/bin/cobaltmere"},
        {std::nullopt, "/opt/cm/bin/cobaltmere", "", "/opt/cm/bin/cobaltmere", "/opt/cm/bin/cobaltmere"},
        {std::nullopt, "./build/cobaltmere", "", "/home/al/src/build/cobaltmere", "/home/al/src/build/cobaltmere"},
        {std::string("/home/al/Apps/Cobaltmere.AppImage"), "/tmp/.mount_Cobal/usr/bin/cobaltmere", "",
         "/tmp/.mount_Cobal/usr/bin/cobaltmere", "/home/al/Apps/Cobaltmere.AppImage"},
        // Nothing better known: the mapped file, without the kernel's note.
        {std::nullopt, "cobaltmere", ":relative", "/usr/lib/cobaltmere/cobaltmere (deleted)",
         "/usr/lib/cobaltmere/cobaltmere"},
    };
    for (const auto& each : cases) {
        // "/home/al/src" is the working directory that relative paths are resolved against. It is
        // passed in, so the outcome does not depend on where the tests are started.
        EXPECT_EQ(LoginItem::stableExecutable(each.appImage, each.argument0, each.searchPath, "/home/al/src",
                                              each.processImage, isExecutable),
                  std::filesystem::path(each.expected))
            << each.argument0;
    }
}

TEST(GeneralPane, ARefusedLoginChangeSaysWhyAndTheSwitchStaysOff) {
    TempDirectory scratch;
    // Nothing is stored here: the refusal comes from the file system alone.
    SettingsStore settings(scratch.path() / "s.json");
    // The autostart folder's place is taken by a file: the entry cannot be written.
    std::ofstream(scratch.path() / "autostart") << "x";
    GeneralSettingsPane pane(settings, LoginItem(scratch.path() / "autostart", "/usr/bin/cobaltmere"));
    testing::waitFor([&] { return !pane.isLoginPending(); });
    // Asks for the change directly, without a click. The request ends like any other, with the
    // switch set from a reading of the entry.
    pane.setOpenAtLogin(true);
    testing::waitFor([&] { return !pane.isLoginPending(); });
    // The write failed, so the reading finds no entry and the switch is off. It must not show what
    // was asked for.
    EXPECT_FALSE(pane.loginSwitch()->isChecked());
    EXPECT_FALSE(pane.loginError()->isHidden());
    const std::string text = pane.loginError()->text().toStdString();
    // Only the beginning and the end of the message are fixed. The part in parentheses is the
    // reason for the failure, whose wording may differ between systems.
    EXPECT_TRUE(text.starts_with("The desktop did not accept the change (")) << text;
    EXPECT_TRUE(text.ends_with("). You can also add Cobaltmere to your desktop's startup applications.")) << text;
    EXPECT_EQ(text.find("macOS"), std::string::npos);
}

// ---- About

// How many of the label's pixels are drawn in `ink`, give or take the smoothing of the glyphs' edges.
int pixelsInked(QWidget& widget, const QColor& ink) {
    // The grab is brought to one 32-bit RGB format, so the colour comparison does not depend on
    // the format the platform hands back.
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The three channel differences are added up: a pixel off by 2 in each channel gives 6
            // and counts, one off by 7 in a single channel does not.
            if (std::abs(pixel.red() - ink.red()) + std::abs(pixel.green() - ink.green()) +
                    std::abs(pixel.blue() - ink.blue()) <= 6) {
                ++count;
            }
        }
    }
    return count;
}

TEST(AboutPane, TheWebsiteLinkFollowsALightOrDarkSwitchMadeInGeneral) {
    // The palette belongs to the whole application. It is kept here and put back at the end, or
    // later tests would be drawn in the colours this one left.
    const QPalette before = QApplication::palette();
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    settings.set(kAppearanceKey, "light");
    FixedDesktopAppearance desktop;
    // Must exist before the clicks: it is the part that turns the stored choice into light or
    // dark, and it is asked below whether it did.
    CobaltmereChrome chrome(settings, desktop);
    GeneralSettingsPane general(settings, LoginItem(scratch.path() / "autostart", "/usr/bin/cobaltmere"));
    AboutSettingsPane about({{"CFBundleShortVersionString", "1.4"}});
    about.resize(560, 640);
    // The pane counts as shown and can be laid out and painted, but no window appears on the
    // desktop.
    about.setAttribute(Qt::WA_DontShowOnScreen, true);
    about.show();
    auto* link = about.findChild<QLabel*>(QStringLiteral("website"));
    ASSERT_NE(link, nullptr);
    // Both inks come from the token table, so a change of the colour's value needs no change here.
    const QColor light = tokenColor(ColorToken::mereViolet, false);
    const QColor dark = tokenColor(ColorToken::mereViolet, true);
    // Fixes the starting point. Without it, a link drawn in the dark ink from the start would pass
    // the first round of the loop.
    EXPECT_GT(pixelsInked(*link, light), 0);
    EXPECT_EQ(pixelsInked(*link, dark), 0);

    const auto& choices = allAppearanceSettings();
    // Dark comes first because the pane starts light, so both rounds are real changes and the
    // second proves the way back.
    for (const auto& [choice, ink, other] : {std::tuple{AppearanceSetting::dark, dark, light},
                                             std::tuple{AppearanceSetting::light, light, dark}}) {
        // The buttons stand in the order of allAppearanceSettings, so the position is looked up
        // instead of written as a number.
        const auto index = std::find(choices.begin(), choices.end(), choice) - choices.begin();
        general.appearanceButton(static_cast<int>(index))->click();
        // The choice takes effect within the click, before any events run. If it did not, the
        // pixel counts below would be about the wrong theme, so the test stops here.
        ASSERT_EQ(chrome.isDark(), choice == AppearanceSetting::dark);
        // Lets the queued palette changes reach the link before it is grabbed again.
        QCoreApplication::processEvents();
        EXPECT_GT(pixelsInked(*link, ink), 0) << rawValue(choice);
        // The old ink must be gone as well: a link drawn partly in each colour would satisfy the
        // first check alone.
        EXPECT_EQ(pixelsInked(*link, other), 0) << rawValue(choice);
    }
    QApplication::setPalette(before);
    // Delivers the restored palette while the panes still exist, so no change is left waiting when
    // they are destroyed.
    QCoreApplication::processEvents();
}


TEST(AboutPane, FactsByThePanesOwnRules) {
    // An absent key reads as "unknown", and so does a value that is not text, such as the number
    // 7. A value that is present but empty stays empty. The commit is cut to its first 12
    // characters for display, so "$(SOURCE_COMMIT)" is shown as "$(SOURCE_COM", and an empty
    // commit is shown as "Development build".
    const struct {
        QVariantMap info;
        AboutPaneFacts facts;
        const char* shown;
    } cases[] = {
        {{{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"},
          {"CobaltmereSourceCommit", "0123456789abcdef0123456789abcdef01234567"}},
         {"1.2", "34", "0123456789abcdef0123456789abcdef01234567"},
         "0123456789ab"},
        {{{"CFBundleShortVersionString", ""}, {"CobaltmereSourceCommit", "$(SOURCE_COMMIT)"}},
         {"", "unknown", "$(SOURCE_COMMIT)"},
         "$(SOURCE_COM"},
        {{{"CFBundleVersion", 7}, {"CobaltmereSourceCommit", ""}}, {"unknown", "unknown", ""}, "Development build"},
    };
    for (const auto& each : cases) {
        const AboutPaneFacts facts = AboutPaneFacts::from(each.info);
        EXPECT_EQ(facts, each.facts);
        EXPECT_EQ(facts.shownCommit().toStdString(), each.shown);
    }
    // Stops the test if the count is wrong, because the lines below index into the list. A new
    // acknowledgement has to be added here too.
    ASSERT_EQ(acknowledgements().size(), 3u);
    EXPECT_EQ(acknowledgements()[0].libraries, "cmark-gfm");
    EXPECT_EQ(acknowledgements()[1].libraries, "libcurl and OpenSSL");
    EXPECT_EQ(acknowledgements()[2].libraries, "libunwind and libdw");
    EXPECT_TRUE(acknowledgements()[2].licence.endsWith(QStringLiteral("used only if you turn on crash reports")));
}

// ---- Sources

TEST(SourcesPane, LastUpdateTexts) {
    // A fixed present moment, passed in, keeps the ages exact however slowly the test runs.
    const auto now = archive::ArchiveDate(std::chrono::duration<double>(1'800'000'000.0));
    // A negative age is a moment in the future, as a clock set back can produce: ago(-3600) lies
    // an hour ahead and must read "Just now".
    const auto ago = [&](double seconds) { return now - std::chrono::duration<double>(seconds); };
    const struct {
        std::optional<archive::ArchiveDate> date;
        const char* expected;
    } cases[] = {
        {std::nullopt, "Not yet"},
        {ago(0), "Just now"},
        {ago(59.9), "Just now"},
        {ago(-3600), "Just now"},
        {ago(60), "1 minute ago"},
        {ago(5 * 60 + 30), "5 minutes ago"},
        {ago(2 * 3600), "2 hours ago"},
        {ago(3 * 86400), "3 days ago"},
    };
    // Ages are cut down to whole units. 59.9 seconds is still "Just now", 60 becomes "1 minute
    // ago", and 330 seconds is 5.5 minutes and reads "5 minutes ago".
    for (const auto& each : cases) EXPECT_EQ(SourcesSettingsPane::lastUpdate(each.date, now).toStdString(), each.expected);
    EXPECT_EQ(SourcesSettingsPane::messagesText(1), "1 message");
    EXPECT_EQ(SourcesSettingsPane::messagesText(0), "0 messages");
    // The count is written without a thousands separator.
    EXPECT_EQ(SourcesSettingsPane::messagesText(1234), "1234 messages");
    EXPECT_EQ(SourcesSettingsPane::attachmentsText(1), "1 attachment");
    EXPECT_EQ(SourcesSettingsPane::attachmentsText(2), "2 attachments");
}

// ---- Import

// A keyring whose deletions fail, as a locked one that will not unlock does.
class RefusingSecrets final : public keychain::SecretStore {
public:
    std::shared_ptr<backupkit::SecureBytes> load(std::string_view, std::string_view) override { return nullptr; }
    bool contains(std::string_view, std::string_view) override { return true; }
    void save(std::string_view, std::string_view, std::span<const std::uint8_t>, std::string_view,
              std::string_view) override {}
    void remove(std::string_view, std::string_view) override {
        throw keychain::KeychainError(keychain::KeychainError::interactionNotAllowed);
    }
    // Reports one saved password whatever was asked to be removed, so the pane has something to
    // list and finds it there again after the failed removal.
    std::vector<keychain::SecretItem> items(std::string_view) override {
        keychain::SecretItem item;
        item.account = "00008110-000A1B2C3D4E5F60";
        item.description = "Test iPhone";
        return {item};
    }
};

TEST(ImportPane, AFailedRemovalSaysSoAndNeverThatThePasswordsWentAway) {
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    // The real coordinator and password wrapper run here. Only the store at the bottom is fake, so
    // the error takes its real way up to the toast.
    ImportCoordinator imports(std::make_shared<BackupPasswordKeychain>(std::make_shared<RefusingSecrets>()), settings,
                              scratch.path() / "finder");
    ToastCenter toasts;
    std::vector<QString> posted;
    // Keeps the text at every change of the current toast, so a success message that flashed by
    // before the failure would show up in the count.
    QObject::connect(&toasts, &ToastCenter::currentChanged, [&] { posted.push_back(toasts.current()->text); });
    class NoChooser final : public FolderChooser {
    public:
        std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request&) override { return std::nullopt; }
    } chooser;
    ImportSettingsPane pane(imports, nullptr, toasts, chooser);
    // The saved passwords are listed off to the side after the pane is built. The checks on the
    // list and its button hold only once that is done.
    testing::waitFor([&] { return !pane.isLoadingSaved(); });
    ASSERT_EQ(pane.saved().size(), 1u);
    ASSERT_NE(pane.removeButton(), nullptr);
    // Called directly and not through the button, so no confirmation has to be answered.
    pane.removeSavedPasswords();
    // Two things follow a removal, the toast and a fresh listing. Waiting for both keeps the last
    // count from being taken off the old list.
    testing::waitFor([&] { return !pane.isLoadingSaved() && !posted.empty(); });
    // Exactly one toast: the failure, with no claim of success beside it.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].startsWith(QStringLiteral("The keyring did not remove them ("))) << posted[0].toStdString();
    EXPECT_TRUE(posted[0].endsWith(QStringLiteral(")."))) << posted[0].toStdString();
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);
    EXPECT_EQ(toasts.current()->seconds, 6);
    // The list is what the keyring still holds, not what the pane hoped to remove.
    EXPECT_EQ(pane.saved().size(), 1u);

    // Choosing a folder of one's own and cancelling leaves the source where it was.
    pane.setSource(QStringLiteral("custom"));
    // The key stays absent, not merely unchanged in meaning: the chooser answers with no folder,
    // so nothing may be stored.
    EXPECT_FALSE(settings.string("import.backupSource"));
    EXPECT_TRUE(pane.sourceButton(0)->isChecked());
    EXPECT_FALSE(pane.sourceButton(0)->text().contains(QStringLiteral("Finder")));
    pane.keepStagingSwitch()->click();
    EXPECT_EQ(settings.boolean("import.keepStaging"), true);
    // The warning appears with the click itself, with no wait between.
    EXPECT_FALSE(pane.stagingWarning()->isHidden());
    pane.watchSwitch()->click();
    // Importing by itself depends on watching for backups, so its switch cannot be used while
    // watching is off.
    EXPECT_FALSE(pane.autoImportSwitch()->isEnabled());
}

// ---- Storage pane

struct PaneHost {
    // The archive's folder, or no value when none has been chosen. A test may change it while a
    // pane is using it.
    std::optional<std::filesystem::path> root;
    StorageOperationsModel::Host host(const std::filesystem::path& home) {
        StorageOperationsModel::Host made;
        // Captures this object and reads the folder at the moment of the call, so a later change
        // of root is seen the next time the pane asks. The PaneHost must therefore outlive the
        // pane and must not be moved.
        made.root = [this] { return root; };
        made.isOpen = [] { return true; };
        made.importRunning = [] { return false; };
        made.captureRunning = [] { return false; };
        // Carries straight on with the next step, since no real archive is open here that would
        // have to be opened again.
        made.reopen = [](std::function<void()> then) { then(); };
        made.home = home;
        return made;
    }
};

class NoChooser final : public FolderChooser {
public:
    // No folder is the answer of a user who cancelled.
    std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request&) override { return std::nullopt; }
};

TEST(StoragePane, SizesOfAnArchiveWithoutThumbnailsOrReports) {
    testsupport::FixtureArchive fixture;
    // Puts bytes under the attachments, so that row has something other than "None" to show.
    fixture.storeBlob("some attachment bytes");
    // The archive is closed before folders are removed beneath it.
    fixture.archive().close();
    std::filesystem::remove_all(fixture.root() / "thumbnails");
    std::filesystem::remove_all(fixture.root() / "imports");
    PaneHost paneHost{fixture.root()};
    ToastCenter toasts;
    NoChooser chooser;
    StorageSettingsPane pane(paneHost.host(fixture.root().parent_path()), toasts, nullptr, chooser);
    // Measuring runs on a worker, and until it ends the pane has no sizes at all.
    testing::waitFor([&] { return pane.sizes().has_value(); });
    EXPECT_NE(pane.sizeText(0), "None");
    EXPECT_NE(pane.sizeText(1), "None");
    // A folder that is missing shows "None", the same as an empty one, and does not spoil the
    // other rows.
    EXPECT_EQ(pane.sizeText(2), "None");
    EXPECT_EQ(pane.sizeText(3), "None");
    // The total is compared with the pane's own figures, so the test does not depend on how large
    // the fixture's database happens to be.
    EXPECT_EQ(pane.sizeText(4).toStdString(), archive::formatByteCount(pane.sizes()->total()));
    // The home folder given to the host is the fixture's parent, which is why the path is
    // shortened to begin with "~/".
    EXPECT_TRUE(pane.folderLabel()->fullText().startsWith(QStringLiteral("~/"))) << pane.folderLabel()->fullText().toStdString();
    // Whether the folder is there is asked on a worker.
    testing::waitFor([&] { return !pane.showInFolderButton()->isHidden(); });
    EXPECT_EQ(pane.showInFolderButton()->text(), "Show in Folder");
}

TEST(StoragePane, ARootThatIsNotThereShowsItsPathNoButtonAndZeroes) {
    PaneHost paneHost{std::filesystem::path("/nowhere/Cobaltmere Archive")};
    ToastCenter toasts;
    NoChooser chooser;
    StorageSettingsPane pane(paneHost.host("/home/owner"), toasts, nullptr, chooser);
    testing::waitFor([&] { return pane.sizes().has_value(); });
    // The folder lies outside the given home, so its path is shown in full.
    EXPECT_EQ(pane.folderLabel()->fullText(), "/nowhere/Cobaltmere Archive");
    EXPECT_TRUE(pane.showInFolderButton()->isHidden());
    for (int row = 0; row < 4; ++row) EXPECT_EQ(pane.sizeText(row), "None");
    // The total differs from the rows above it: with nothing to count it reads "Zero KB", not
    // "None".
    EXPECT_EQ(pane.sizeText(4), "Zero KB");

    // No folder has been chosen at all, which is a different state from a chosen folder that is
    // missing.
    PaneHost none;
    StorageSettingsPane unchosen(none.host("/home/owner"), toasts, nullptr, chooser);
    // There is no event to wait for when nothing should happen, so a measuring started by mistake
    // gets a moment to show itself.
    testing::letTimersRun(20ms);
    EXPECT_EQ(unchosen.folderLabel()->fullText(), "Not chosen yet");
    EXPECT_FALSE(unchosen.sizes());
}

TEST(StoragePane, OnlyTheNewestMeasuringApplies) {
    TempDirectory scratch;
    std::filesystem::create_directories(scratch.path() / "a" / "attachments");
    // 100,000 bytes in folder "a" make an outdated result easy to recognise: it would report that
    // figure and not 0.
    std::ofstream(scratch.path() / "a" / "attachments" / "f") << std::string(100'000, 'x');
    PaneHost paneHost{scratch.path() / "a"};
    ToastCenter toasts;
    NoChooser chooser;
    // Holds the reads until the test runs them, which lets the two measurings finish in the wrong
    // order on purpose.
    ManualReadExecutor executor;
    StorageSettingsPane pane(paneHost.host("/home/owner"), toasts, nullptr, chooser, &executor);
    // The pane has already queued a measuring of "a" while being built. The second one, asked for
    // below, is of "b", which does not exist.
    paneHost.root = scratch.path() / "b";
    pane.measure();
    // Both must be waiting, or the order forced below would prove nothing.
    ASSERT_EQ(executor.pendingCount(), 2u);
    executor.runLast();   // the newer measuring, of an empty folder
    // The result comes back as a posted event, so it is applied only when the events are
    // delivered.
    testing::deliverPosted();
    executor.runNext();   // the older one ends later and is let go of
    testing::deliverPosted();
    ASSERT_TRUE(pane.sizes());
    // The sizes of "b" came first and must stand when those of "a" arrive. The last one asked for
    // wins, not the last one to finish.
    EXPECT_EQ(pane.sizes()->attachments, 0);
}

// Move Archive…'s look at the picked folder lasts as long as its disk takes to answer: the
// section says it is looking, and no button can start another operation until the answer comes.
TEST(StoragePane, TheLookAtAMovesFolderIsShownAndKeepsTheButtonsOffUntilItAnswers) {
    TempDirectory scratch;
    std::filesystem::create_directories(scratch.path() / "Cobaltmere Archive");
    PaneHost paneHost{scratch.path() / "Cobaltmere Archive"};
    struct Look {
        std::mutex mutex;
        std::condition_variable answered;
        bool answer = false;
    };
    // Shared, because the callback holds its own reference: the mutex and the condition stay alive
    // for as long as the worker may use them.
    const auto look = std::make_shared<Look>();
    StorageOperationsModel::Host host = paneHost.host(scratch.path());
    host.placeRefusal = [look](const std::filesystem::path&) {
        std::unique_lock lock(look->mutex);
        // The predicate makes the wait hold through a spurious wake-up and return at once if the
        // answer was given first.
        look->answered.wait(lock, [&] { return look->answer; });
        return std::optional(ArchiveLocation::Refusal::notWritable());
    };
    // The look is held open on purpose while the checks run and the picture is written, so its
    // limit is set to the tests' own patience.
    host.probeLimit = testing::patience;
    class Answer final : public FolderChooser {
    public:
        std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request&) override { return "/media/slow"; }
    } chooser;
    ToastCenter toasts;
    StorageSettingsPane pane(std::move(host), toasts, nullptr, chooser);
    testing::waitFor([&] { return pane.sizes().has_value(); });
    const StorageOperationsSection& section = pane.operations();
    // The button must work before the look starts, or finding it off during the look would mean
    // nothing.
    ASSERT_TRUE(section.button(0)->isEnabled());

    section.button(0)->click();
    testing::waitFor([&] { return pane.model().isMoving(); });
    // All five rows go off, not just the one that was clicked, since any of them would start
    // another operation on the same archive.
    for (int row = 0; row < 5; ++row) EXPECT_FALSE(section.button(row)->isEnabled()) << "row " << row;
    EXPECT_FALSE(section.progressBlock()->isHidden());
    EXPECT_EQ(section.progressTitle()->text().toStdString(), "Looking at the chosen folder…");
    // Qt draws a progress bar whose range is 0 to 0 as busy, with no percentage.
    EXPECT_EQ(section.progressBar()->maximum(), 0) << "the look has no figure to show";
    const QSize size(560, 1000);
    pane.resize(size);
    // Settles the layout at the size of the picture before it is taken. Otherwise newly shown rows
    // could be drawn at their old places.
    pane.layout()->activate();
    QApplication::processEvents();
    testing::writeSnapshots(pane, size, "settings-storage-looking");

    {
        // The flag changes under the mutex the worker waits with, so the wake-up cannot fall
        // between its check and its sleep. The block ends before the notify, so the woken worker
        // finds the mutex free.
        const std::lock_guard lock(look->mutex);
        look->answer = true;
    }
    look->answered.notify_all();
    testing::waitFor([&] { return pane.model().outcome().has_value(); });
    EXPECT_EQ(section.outcomeText()->text().toStdString(), "Cobaltmere cannot write to that folder. Choose one you own.");
    EXPECT_TRUE(section.progressBlock()->isHidden());
    // A refused folder ends the operation completely, and all five buttons come back.
    for (int row = 0; row < 5; ++row) EXPECT_TRUE(section.button(row)->isEnabled()) << "row " << row;
}

// A copy of the archive open, or a folder that cannot be told from one: the line under the folder
// says so, in the host's words, with the button that takes the folder for the archive.
TEST(StoragePane, ACopyOfTheArchiveSaysSoUnderItsFolderAndOffersToMakeItTheArchive) {
    struct Case {
        const char* picture;
        // Taken from the host's own functions, so the pane is checked for repeating the text and
        // not for a wording copied here.
        std::string said;
    };
    const Case cases[] = {
        {"settings-storage-copy-of-the-archive", ArchiveHost::copyOfTheArchiveText()},
        {"settings-storage-place-untold", ArchiveHost::placeUnknownText(ArchiveLocation::Untold::share)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.picture);
        testsupport::FixtureArchive fixture;
        fixture.archive().close();
        const std::filesystem::path home = fixture.root().parent_path();
        PaneHost paneHost{fixture.root()};
        StorageOperationsModel::Host host = paneHost.host(home);
        // One string shared by both callbacks: what useThisFolder clears is what copyLine reports
        // the next time the pane asks.
        auto line = std::make_shared<std::string>(each.said);
        host.copyLine = [line] { return *line; };
        // Declared before the pane, because a callback changes it through a reference.
        int taken = 0;
        host.useThisFolder = [line, &taken](std::function<void(std::exception_ptr)> done) {
            ++taken;
            line->clear();
            // A null exception pointer means the folder was taken without an error. The pane asks
            // for the line again only as a result of this call.
            done(nullptr);
        };
        ToastCenter toasts;
        NoChooser chooser;
        StorageSettingsPane pane(std::move(host), toasts, nullptr, chooser);
        testing::waitFor([&] { return pane.sizes().has_value(); });
        EXPECT_FALSE(pane.copyOfTheArchiveRow()->isHidden());
        EXPECT_EQ(pane.copyOfTheArchiveLabel()->text().toStdString(), each.said);
        EXPECT_FALSE(pane.useThisFolderButton()->isHidden());
        const QSize size(560, 1000);
        pane.resize(size);
        pane.layout()->activate();
        QApplication::processEvents();
        testing::writeSnapshots(pane, size, each.picture);

        // Taken for the archive: the line goes.
        pane.useThisFolderButton()->click();
        // The callbacks answer at once, so the count and the hidden row can be checked straight
        // after the click.
        EXPECT_EQ(taken, 1);
        EXPECT_TRUE(pane.copyOfTheArchiveRow()->isHidden());
    }
}

// The changes an earlier launch kept that this one could not prove to be the archive's are
// listed, each with what it is, for whom and when it was made, and with Save in This Archive and
// Discard; a change saved or discarded leaves the list.
TEST(StoragePane, KeptChangesAreListedForTheOwnerToSaveOrDiscard) {
    testsupport::FixtureArchive fixture;
    fixture.archive().close();
    const std::filesystem::path home = fixture.root().parent_path();
    PaneHost paneHost{fixture.root()};
    StorageOperationsModel::Host host = paneHost.host(home);
    const archive::ArchiveDate madeAt{std::chrono::seconds(1'700'000'000)};
    // The three rows cover what may be missing: the first has everything, the second has neither a
    // name nor an address, and the third has an address but no name and no recorded time.
    auto kept = std::make_shared<std::vector<KeptChange>>(std::vector<KeptChange>{
        {1, "Name", "Ann Example", "+15550001", madeAt},
        {2, "A conversation hidden from assistants", "", "", madeAt + std::chrono::hours(30)},
        {3, "Chosen name removed", "", "bo@example.com", std::nullopt},
    });
    std::vector<std::uint64_t> saved;
    std::vector<std::uint64_t> discarded;
    host.keptChanges = [kept] { return *kept; };
    host.saveKeptChange = [&, kept](std::uint64_t id, std::function<void(std::exception_ptr)> done) {
        saved.push_back(id);
        // The change leaves the host's list before done is called, so the pane finds it gone when
        // it lists the changes again.
        std::erase_if(*kept, [id](const KeptChange& change) { return change.id == id; });
        done(nullptr);
    };
    host.discardKeptChange = [&, kept](std::uint64_t id) {
        discarded.push_back(id);
        // Discarding has no completion callback, so the change must be gone when this returns.
        std::erase_if(*kept, [id](const KeptChange& change) { return change.id == id; });
    };
    ToastCenter toasts;
    NoChooser chooser;
    StorageSettingsPane pane(std::move(host), toasts, nullptr, chooser);
    testing::waitFor([&] { return pane.sizes().has_value(); });
    ASSERT_FALSE(pane.keptChangesSection()->isHidden());
    ASSERT_EQ(pane.keptChangeRows().size(), 3u);
    // Looks a label up by its object name inside the given row. It asks the pane for the rows anew
    // at each call, because saving or discarding a change replaces them.
    const auto textOf = [&](std::size_t row, const char* name) {
        return pane.keptChangeRows()[row].row->findChild<QLabel*>(QString::fromUtf8(name))->text();
    };
    // The name is wrapped in direction marks, so a right-to-left name cannot reorder the words
    // around it. The expected text is built with the same helpers, because the marks cannot be
    // seen in a plain string.
    EXPECT_EQ(textOf(0, "keptChangeWhat"), QStringLiteral("Name: ") + BidiText::isolatedName("Ann Example"));
    EXPECT_EQ(textOf(0, "keptChangeDetail"), BidiText::isolatedNumber(QStringLiteral("+15550001")) +
                                                 QStringLiteral(" \u00b7 made ") + DateText::dateAndTime(madeAt));
    // With no name, the text stands alone, without a colon after it.
    EXPECT_EQ(textOf(1, "keptChangeWhat"), QStringLiteral("A conversation hidden from assistants"));
    EXPECT_EQ(textOf(2, "keptChangeDetail"), BidiText::isolatedNumber(QStringLiteral("bo@example.com")) +
                                                 QStringLiteral(" \u00b7 made at a time not recorded"));
    const QSize size(560, 1200);
    pane.resize(size);
    pane.layout()->activate();
    QApplication::processEvents();
    testing::writeSnapshots(pane, size, "settings-storage-kept-changes");

    pane.keptChangeRows()[0].save->click();
    EXPECT_EQ(saved, std::vector<std::uint64_t>{1});
    // The count is asserted before the next index is used, since the rows have moved up.
    ASSERT_EQ(pane.keptChangeRows().size(), 2u);
    // After change 1 was saved the rows are 2 and 3, so position 1 is now change 3, as the next
    // line confirms.
    pane.keptChangeRows()[1].discard->click();
    EXPECT_EQ(discarded, std::vector<std::uint64_t>{3});
    ASSERT_EQ(pane.keptChangeRows().size(), 1u);
    pane.keptChangeRows()[0].discard->click();
    // With change 2 gone as well the list is empty, and the whole section goes with it instead of
    // leaving a bare heading.
    EXPECT_TRUE(pane.keptChangesSection()->isHidden());
}

// Pictures: the five panes, the progress block, both outcomes, the old copy, the confirmations.
TEST(SettingsPanePictures, StoragePaneInEachState) {
    testsupport::FixtureArchive fixture;
    fixture.storeBlob("some attachment bytes");
    fixture.archive().close();
    PaneHost paneHost{fixture.root()};
    ToastCenter toasts;
    NoChooser chooser;
    StorageSettingsPane pane(paneHost.host(fixture.root().parent_path()), toasts, nullptr, chooser);
    testing::waitFor([&] { return pane.sizes().has_value(); });
    const QSize size(560, 1000);
    // Rows whose wrapped text changed height settle in a second pass of the layout, as they do
    // on screen before the next frame.
    const auto shoot = [&](const char* name) {
        pane.resize(size);
        pane.layout()->activate();
        QApplication::processEvents();
        testing::writeSnapshots(pane, size, name);
    };
    shoot("settings-storage");
    EXPECT_TRUE(pane.copyOfTheArchiveRow()->isHidden()) << "the archive itself is said to be a copy";

    // Holds the operation in its running state. The work reads it through a reference, so it must
    // outlive the operation.
    std::atomic<bool> release{false};
    pane.model().perform(QStringLiteral("Verifying every attachment…"), false, [&](const auto& report) {
        // Reports 40 of 100 and then stays there until released, which gives the picture a steady
        // state to show.
        report(40, 100);
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return QStringLiteral("Archive verified: 1,234 attachment files match their fingerprints (5.6 GB), and the "
                              "database is intact.");
    });
    // Waits for the reported total and not merely for a running operation, because the operation
    // runs for a moment before its first report arrives.
    testing::waitFor([&] { return pane.model().running() && pane.model().running()->total == 100; });
    // The bar counts in thousandths: 40 of 100 is 400.
    EXPECT_EQ(pane.operations().progressBar()->value(), 400);
    EXPECT_FALSE(pane.operations().button(1)->isEnabled());
    shoot("settings-storage-progress");
    // Without this the work would go on sleeping and the outcome below would not come.
    release = true;
    testing::waitFor([&] { return pane.model().outcome().has_value(); });
    shoot("settings-storage-success");

    pane.model().perform(QStringLiteral("Rebuilding the search index…"), false, [](const auto&) -> QString {
        // A failure is reported by throwing. The exception's text is the reason the user is given.
        throw std::runtime_error("an import is writing to the archive; try again when it finishes");
    });
    // The success from before may still be the current outcome, so having one is not enough: this
    // waits for one that failed.
    testing::waitFor([&] { return pane.model().outcome() && !pane.model().outcome()->succeeded; });
    shoot("settings-storage-failure");

    for (const auto& [which, name] :
         {std::pair{StorageOperationsSection::Confirmation::compact, "compact"},
          std::pair{StorageOperationsSection::Confirmation::rebuildBodies, "rebuild-bodies"},
          std::pair{StorageOperationsSection::Confirmation::deleteOldCopy, "delete-old-copy"}}) {
        // Built without a parent, so the caller owns the box and has to delete it.
        std::unique_ptr<QMessageBox> box(StorageOperationsSection::makeConfirmation(which, nullptr));
        box->adjustSize();
        testing::writeSnapshots(*box, box->sizeHint(), std::string("settings-confirm-") + name);
    }

    // A move: the outcome and the old copy's row.
    class Answer final : public FolderChooser {
    public:
        // Can be changed between moves, so one chooser serves both of them.
        std::filesystem::path folder;
        std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request&) override { return folder; }
    } answer;
    TempDirectory elsewhere;
    answer.folder = elsewhere.path();
    pane.model().move(answer, &pane);
    // The old copy appears only when the move has finished, so this wait covers the copying too.
    testing::waitFor([&] { return pane.model().oldCopy().has_value(); });
    EXPECT_FALSE(pane.operations().oldCopyRow()->isHidden());
    shoot("settings-storage-old-copy");

    // A second move, from the first one's folder: both old copies are offered, each on its row.
    paneHost.root = elsewhere.path() / "Cobaltmere Archive";
    TempDirectory further;
    answer.folder = further.path();
    pane.model().move(answer, &pane);
    // The second copy may be listed before the operation has ended. The picture needs both, or it
    // would catch the progress block.
    testing::waitFor([&] { return pane.model().oldCopies().size() == 2 && !pane.model().running(); });
    EXPECT_EQ(pane.operations().deleteOldCopyButtons().size(), 2u);
    shoot("settings-storage-old-copies");

    // Each old copy's confirmation names its own folder, the home folder written "~".
    const std::filesystem::path home = fixture.root().parent_path();
    const std::vector<std::filesystem::path> copies = pane.model().oldCopies();
    // The indexes below rely on there being two.
    ASSERT_EQ(copies.size(), 2u);
    // The copies are kept in the order the moves were made, so the fixture's own folder, the first
    // to be left, comes first.
    EXPECT_EQ(copies[0], fixture.root());
    for (std::size_t index = 0; index < copies.size(); ++index) {
        const QString shown = StorageText::tildePath(copies[index], home);
        EXPECT_TRUE(shown.startsWith(QStringLiteral("~/"))) << shown.toStdString();
        // The box opens without blocking, so the test can go on and look at it.
        pane.operations().deleteOldCopyButtons()[index]->click();
        QMessageBox* box = pane.operations().confirmation();
        ASSERT_NE(box, nullptr);
        // The whole sentence is compared, because it tells the user which folder will be deleted:
        // the wrong copy's name would be a serious mistake.
        EXPECT_EQ(box->informativeText(),
                  QStringLiteral("The old copy at ") + shown +
                      QStringLiteral(" is deleted. Cobaltmere checks the archive in its new place once more first, and "
                                     "keeps the old copy if anything does not match."));
        box->adjustSize();
        testing::writeSnapshots(*box, box->sizeHint(), "settings-confirm-delete-old-copy-" + std::to_string(index + 1));
        box->reject();
        // The next click must find no box open, or the second round could read the first one's
        // text.
        testing::waitFor([&] { return pane.operations().confirmation() == nullptr; });
    }
}

// ---- The wheel over a scrolling pane

bool takesFocusFromTheWheel(const QWidget& control) {
    // Qt::WheelFocus is a set of bits that contains StrongFocus, so testing for any shared bit
    // would be true for a control with StrongFocus too. Comparing with the whole set asks for the
    // wheel's own bit as well.
    return (control.focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus;
}

// Every control whose value the wheel steps, in a pane's scroll area: those built with the pane,
// one added later in a row of its own, one made inside the shown pane. A notch over one without
// the focus scrolls the pane and leaves its value; once it has the focus, the notch steps it.
TEST(SettingsWheel, ANotchOverAControlWithoutTheFocusScrollsThePaneInstead) {
    QWidget pane;
    QVBoxLayout* body = SettingsForm::scrollingBody(pane);
    // One gap above and one below the controls make 1,000 pixels of height in a pane 300 high,
    // which leaves room to scroll either way.
    const auto tall = [] {
        auto* gap = new QWidget;
        gap->setFixedHeight(500);
        return gap;
    };
    struct Control {
        const char* name;
        QWidget* widget;
        // Every value is read as a double, so one loop can compare an index, a whole number and a
        // decimal.
        std::function<double()> value;
    };
    std::vector<Control> controls;
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
    // The middle item, so a notch in either direction would change the index if it got through.
    // The spin box and the slider start at 5 of 0 to 10 for the same reason.
    combo->setCurrentIndex(1);
    controls.push_back({"combo box", combo, [combo] { return double(combo->currentIndex()); }});
    auto* spin = new QSpinBox;
    spin->setRange(0, 10);
    spin->setValue(5);
    controls.push_back({"spin box", spin, [spin] { return double(spin->value()); }});
    auto* decimal = new QDoubleSpinBox;
    decimal->setValue(1.5);
    controls.push_back({"decimal spin box", decimal, [decimal] { return decimal->value(); }});
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 10);
    slider->setValue(5);
    controls.push_back({"slider", slider, [slider] { return double(slider->value()); }});
    // The first field takes the focus when the pane is shown, as a pane's first control does.
    body->addWidget(new QLineEdit);
    body->addWidget(tall());
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    for (const Control& control : controls) rowLayout->addWidget(control.widget);
    body->addWidget(row);
    body->addWidget(tall());
    pane.resize(420, 300);
    pane.show();
    // Lets the events of showing the pane run, so the controls added from here on really do arrive
    // later.
    testing::deliverPosted();

    auto* laterRow = new QWidget;
    auto* laterLayout = new QHBoxLayout(laterRow);
    auto* later = new QComboBox(laterRow);
    later->addItems({QStringLiteral("A"), QStringLiteral("B")});
    laterLayout->addWidget(later);
    // Position 2 is after the text field and the first gap, so this row also has content above and
    // below it to scroll through.
    body->insertWidget(2, laterRow);
    controls.push_back({"combo box added later", later, [later] { return double(later->currentIndex()); }});
    auto* madeInside = new QSpinBox(row);
    madeInside->setValue(3);
    rowLayout->addWidget(madeInside);
    // A child made after its parent is on screen stays hidden until it is shown itself.
    madeInside->show();
    controls.push_back({"spin box made inside", madeInside, [madeInside] { return double(madeInside->value()); }});
    // The additions above may be handled through posted events, so these get their turn before the
    // wheel is tried.
    testing::deliverPosted();

    auto* scroll = pane.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (const Control& control : controls) {
        SCOPED_TRACE(control.name);
        EXPECT_FALSE(takesFocusFromTheWheel(*control.widget));
        // The loop is about controls without the focus. With it, a changed value would be correct.
        ASSERT_FALSE(control.widget->hasFocus());
        // Down first and then up, so the second notch undoes the scrolling of the first.
        for (const bool down : {true, false}) {
            scroll->ensureWidgetVisible(control.widget);
            // Read after the control was brought into view, because that may scroll the pane by
            // itself.
            const int top = scroll->verticalScrollBar()->value();
            const double before = control.value();
            testing::turnWheel(*control.widget, down);
            EXPECT_EQ(control.value(), before);
            // The bar's value must fall for a notch up and must not fall for a notch down. A bar
            // that stood still would pass for down, so the next check demands that it moved at
            // all.
            EXPECT_EQ(scroll->verticalScrollBar()->value() - top < 0, !down) << scroll->verticalScrollBar()->value();
            EXPECT_NE(scroll->verticalScrollBar()->value(), top);
        }
    }

    // With the focus, given by a click or the keyboard, the wheel steps the control.
    QApplication::setActiveWindow(&pane);
    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->hasFocus());
    scroll->ensureWidgetVisible(combo);
    testing::turnWheel(*combo, true);
    // The same notch that left the index at 1 above now moves it to 2.
    EXPECT_EQ(combo->currentIndex(), 2);

    // The General pane's date style box, under the same guard.
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    GeneralSettingsPane general(settings, LoginItem(scratch.path() / "autostart", "/usr/bin/cobaltmere"));
    EXPECT_FALSE(takesFocusFromTheWheel(*general.datePicker()));
    testing::turnWheel(*general.datePicker(), true);
    // A notch that got through would also have stored a date style the user did not choose, so
    // both the index and the key are checked.
    EXPECT_EQ(general.datePicker()->currentIndex(), 0);
    EXPECT_FALSE(settings.hasOwnValue(GeneralSettings::kDateFormatKey));
}

TEST(SettingsPanePictures, TheOtherFourPanes) {
    TempDirectory scratch;
    SettingsStore settings(scratch.path() / "s.json");
    GeneralSettingsPane general(settings, LoginItem(scratch.path() / "autostart", "/usr/bin/cobaltmere"));
    // Waits for the login switch to be settled, or the picture could differ from one run to the
    // next.
    testing::waitFor([&] { return !general.isLoginPending(); });
    testing::writeSnapshots(general, QSize(560, 420), "settings-general");

    AboutSettingsPane about({{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"},
                             {"CobaltmereSourceCommit", "0123456789abcdef0123456789abcdef01234567"}});
    testing::writeSnapshots(about, QSize(560, 640), "settings-about");

    // The refusing store still lists its one item, so the picture shows the pane with a saved
    // password.
    auto secrets = std::make_shared<RefusingSecrets>();
    ImportCoordinator imports(std::make_shared<BackupPasswordKeychain>(secrets), settings, scratch.path() / "finder");
    ToastCenter toasts;
    NoChooser chooser;
    // Set before the pane is built, so the warning about kept files is in the picture without a
    // click.
    settings.set("import.keepStaging", true);
    ImportSettingsPane import(imports, nullptr, toasts, chooser);
    testing::waitFor([&] { return !import.isLoadingSaved(); });
    testing::writeSnapshots(import, QSize(560, 720), "settings-import");
    // As with the storage boxes, there is no parent and the pointer here owns it.
    std::unique_ptr<QMessageBox> box(ImportSettingsPane::makeConfirmation(nullptr));
    box->adjustSize();
    testing::writeSnapshots(*box, box->sizeHint(), "settings-confirm-remove-passwords");

    // Built without an archive behind it, so the picture shows the pane in that state.
    SourcesSettingsPane sources(nullptr, imports, nullptr, settings);
    testing::writeSnapshots(sources, QSize(560, 560), "settings-sources");
}

}  // namespace
}  // namespace cobaltmere::app
