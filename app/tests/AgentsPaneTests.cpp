/*
 * Checks the wording, port parsing and stored pane selection of the agents settings, then builds
 * the real widgets over an access model whose listeners open no socket. The widget tests share one
 * path: PaneHarness makes a model, the test brings it into a state, a pane is built on it, events
 * are pumped, and labels, toasts or pixels of rendered pictures are compared. The harness must
 * have made its model before a pane takes a reference to it or an archive is opened. Tests about a
 * failing or silent keyring put their own token store under the model.
 */
#include "Agents/AgentsText.h"
#include "AppTestEnvironment.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Help/HelpTopicButton.h"
#include "MCP/MCPListener.h"
#include "Archive/Reader/HiddenConversations.h"
#include "SQLiteKit/Connection.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Settings/AgentsSettingsPane.h"
#include "Views/Settings/SettingsView.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace cobaltmere::app {
namespace {

using Status = AgentAccessModel::Status;
using Outcome = mcp::MCPActivityEntry::Outcome;

using testing::waitFor;

// Five rounds, because handling one event can post another, such as a model change that makes a
// pane rebuild itself. It does not wait for work on other threads; tests that depend on such work
// use waitFor with a condition.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A time in March 2026, counted in UTC, so the tests never depend on the clock: agentsAt(2, 14) is
// 14:00 on 2 March.
mcp::Date agentsAt(int day, int hour) {
    return std::chrono::sys_days(std::chrono::year(2026) / 3 / day) + std::chrono::hours(hour);
}

// Pausing is expected to change the text of a running server and nothing else. The failed, off and
// starting rows also pass paused as true, yet they expect their own text, symbol and tint.
TEST(AgentsText, StatusLines) {
    struct Case {
        Status status;
        bool paused;
        const char* text;
        const char* symbol;
        AgentsText::Tint tint;
    };
    using T = AgentsText::Tint;
    const std::vector<Case> cases = {
        {Status::running(8784), false, "Running at http://127.0.0.1:8784/mcp", "checkmark.circle.fill", T::green},
        {Status::running(8784), true, "Paused. Assistants are told access is paused.", "pause.circle.fill", T::orange},
        {Status::failed("Port 1 is bad."), true, "Port 1 is bad.", "exclamationmark.triangle.fill", T::red},
        {Status::off(), true, "Off", "circle", T::secondary},
        {Status::waitingForArchive(), false, "Waiting for the archive to open", "clock", T::secondary},
        {Status::starting(), true, "Starting", "clock", T::secondary},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(AgentsText::statusText(test.status, test.paused), QString::fromUtf8(test.text));
        EXPECT_EQ(AgentsText::statusSymbol(test.status, test.paused), QString::fromUtf8(test.symbol));
        EXPECT_EQ(AgentsText::statusTint(test.status, test.paused), test.tint);
    }
}

// One connection is changed step by step, so each expectation differs from the one before by a
// scope, a last use or the unreadable flag.
TEST(AgentsText, ConnectionSummaries) {
    using S = mcp::MCPScope;
    mcp::MCPConnection connection{mcp::UUID::random(), "Claude", agentsAt(1, 9), std::nullopt, {}};
    EXPECT_EQ(AgentsText::summary(connection, false), "Names and excerpts only. Last used never");
    connection.scopes = {S::messageText};
    EXPECT_EQ(AgentsText::summary(connection, false), "Also full message text. Last used never");
    connection.scopes = {S::attachmentFiles};
    EXPECT_EQ(AgentsText::scopeList(connection.scopes), "attachment files");
    connection.scopes = {S::messageText, S::attachmentFiles};
    connection.lastUsedAt = agentsAt(2, 14);
    // The start and the year are compared, not the whole date, whose format is not fixed by this
    // test. 14:00 UTC on 2 March falls in 2026 in every time zone.
    EXPECT_TRUE(AgentsText::summary(connection, false).startsWith("Also attachment files and full message text. Last used "));
    EXPECT_TRUE(AgentsText::summary(connection, false).contains("2026"));
    // The unreadable flag replaces the whole summary: the scopes and the last use set above no
    // longer appear in it.
    EXPECT_EQ(AgentsText::summary(connection, true),
              "Its token could not be read from the keyring. Revoke it and add it again.");
}

TEST(AgentsText, ActivityRows) {
    struct Case {
        std::string action;
        Outcome outcome;
        // No count and a count of zero differ: nullopt leaves the results out of the detail, while
        // 0 is written as "0 results". A count of 1 takes the singular.
        std::optional<std::int64_t> count;
        std::optional<std::string> connection;
        std::optional<std::string> client;
        const char* title;
        const char* detail;
        const char* symbol;
    };
    // The detail joins what is known in a fixed order: connection, then result count or reason,
    // then client. With nothing to join it is a single space, not an empty string. An action
    // without a title of its own, such as "bad request", is shown as it is.
    const std::vector<Case> cases = {
        {"search_messages", Outcome::ok, 7, "Laptop", "claude-code", "Search messages", "Laptop, 7 results, claude-code",
         "text.magnifyingglass"},
        {"get_message", Outcome::ok, 1, std::nullopt, std::nullopt, "Read a message", "1 result", "text.magnifyingglass"},
        {"archive_status", Outcome::ok, 0, std::nullopt, std::nullopt, "Archive status", "0 results", "text.magnifyingglass"},
        {"tools/list", Outcome::ok, std::nullopt, std::nullopt, std::nullopt, "Listed the tools", " ", "text.magnifyingglass"},
        {"initialize", Outcome::ok, std::nullopt, std::nullopt, "Claude", "Connected", "Claude", "text.magnifyingglass"},
        {"unknown tool", Outcome::toolError, std::nullopt, std::nullopt, std::nullopt,
         "Asked for a tool that does not exist", "Not answered", "questionmark.circle"},
        {"get_conversation", Outcome::denied, std::nullopt, "Laptop", std::nullopt, "Read a conversation",
         "Laptop, Not allowed for this connection", "lock.fill"},
        {"bad request", Outcome::refused, std::nullopt, std::nullopt, std::nullopt, "bad request", " ", "lock.fill"},
        {"find_contact", Outcome::unavailable, std::nullopt, std::nullopt, std::nullopt, "Find a contact",
         "Paused or no archive open", "pause.circle"},
        {"list_attachments", Outcome::limited, std::nullopt, std::nullopt, std::nullopt, "List attachments",
         "Over its limit", "speedometer"},
    };
    for (const Case& test : cases) {
        // The entry starts with filler values and the row then overwrites the fields under test.
        // The date and the ID can be the same kind of filler in each row, since no expected text
        // contains them.
        mcp::MCPActivityEntry entry{mcp::UUID::random(), agentsAt(1, 1), test.action, {}, {}, {}, {}, Outcome::ok, 0};
        entry.outcome = test.outcome;
        entry.resultCount = test.count;
        entry.connection = test.connection;
        entry.client = test.client;
        EXPECT_EQ(AgentsText::activityTitle(entry), QString::fromUtf8(test.title));
        EXPECT_EQ(AgentsText::activityDetail(entry), QString::fromUtf8(test.detail));
        EXPECT_EQ(AgentsText::activitySymbol(entry.outcome), QString::fromUtf8(test.symbol));
        // Warning is defined by exclusion: an outcome other than ok counts as one, including
        // limited and unavailable.
        EXPECT_EQ(AgentsText::activityIsWarning(entry.outcome), test.outcome != Outcome::ok);
    }
}

// A plus sign and leading zeros are accepted, blanks are not, so whoever calls readPort has to
// trim first, as the pane's applyPort is shown to do further down. 65536 does not fit 16 bits and
// must give no value rather than wrap round to 0.
TEST(AgentsText, PortDraftsAndMasking) {
    const std::vector<std::pair<QString, std::optional<std::uint16_t>>> cases = {
        {"9000", 9000}, {"+9000", 9000}, {"09000", 9000}, {"65535", 65535}, {"65536", std::nullopt},
        {"-9000", std::nullopt}, {"90a0", std::nullopt}, {"", std::nullopt}, {" 9000", std::nullopt}, {"+", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(AgentsText::readPort(text), expected) << text.toStdString();
    const QString token = "0123456789abcdef";
    // Both occurrences of the token must be masked, since one left in the text would give it away.
    // What stays is twelve bullets and the last four characters, here "cdef".
    EXPECT_EQ(AgentsText::masked("a " + token + " b " + token, token),
              "a " + QString(12, QChar(0x2022)) + "cdef b " + QString(12, QChar(0x2022)) + "cdef");
}

// The stored name of a pane is not the name of its enumerator: SettingsPane::importing is kept as
// "import". The lookup is exact, so neither "importing" nor "Import" finds it.
TEST(SettingsPanes, CatalogueAndLaunchRequest) {
    EXPECT_EQ(rawValue(SettingsPane::importing), "import");
    EXPECT_EQ(settingsPaneFromRawValue("import"), SettingsPane::importing);
    EXPECT_FALSE(settingsPaneFromRawValue("importing").has_value());
    EXPECT_FALSE(settingsPaneFromRawValue("Import").has_value());
    // The agents pane has a help topic of its own, while updates leads to the general settings
    // topic.
    EXPECT_EQ(helpAnchor(SettingsPane::agents), "connecting-ai-assistants-mcp");
    EXPECT_EQ(helpAnchor(SettingsPane::updates), "settings");
    using Args = std::vector<std::string>;
    EXPECT_EQ(requestedSettingsPane(Args{"cobaltmere", "-cobaltmere.openSettings", "agents"}), SettingsPane::agents);
    // With the option given twice the first value wins, here privacy over about.
    EXPECT_EQ(requestedSettingsPane(Args{"c", "-cobaltmere.openSettings", "privacy", "-cobaltmere.openSettings", "about"}),
              SettingsPane::privacy);
    // An option at the end of the list has no value after it, which must give no pane rather than
    // read past the end.
    EXPECT_FALSE(requestedSettingsPane(Args{"c", "-cobaltmere.openSettings"}).has_value());
    EXPECT_FALSE(requestedSettingsPane(Args{"c", "-cobaltmere.openSettings", "Agents"}).has_value());
}

TEST(SettingsPanes, TheWindowFollowsTheStoredSelection) {
    SettingsStore settings{std::filesystem::path()};
    // "importing" is the enumerator's name, not a stored value, so the view has to fall back to
    // general.
    settings.set(kSelectedPaneKey, "importing");
    std::vector<int> helpOpened;
    // The opener belongs to the class, not to one button, and this one refers to a local vector.
    // It has to be replaced before the test returns, which the last line does.
    HelpTopicButton::setWindowOpener([&] { helpOpened.push_back(1); });
    SettingsView view(SettingsView::Context{&settings, nullptr, nullptr, nullptr});
    EXPECT_EQ(view.selection(), SettingsPane::general);
    EXPECT_EQ(settings.string(kSelectedPaneKey), "importing") << "reading never rewrites the stored value";
    settings.set(kSelectedPaneKey, "import");
    // The view already exists when the value changes, so this shows that it follows the store and
    // does not just read it once when built.
    EXPECT_EQ(view.selection(), SettingsPane::importing);
    EXPECT_EQ(view.helpButton()->toolTip(), "Help with Import settings");
    // The topic slug is "importing" although the stored pane value is "import"; the two must not
    // be used for each other.
    EXPECT_EQ(view.helpButton()->topicSlug(), "importing");
    // The other direction: choosing a row in the list writes the pane's raw value to the store.
    // Row 6 has to stay the agents pane for the next expectation to hold.
    view.paneList()->setCurrentRow(6);
    EXPECT_EQ(settings.string(kSelectedPaneKey), "agents");
    view.helpButton()->click();
    // The topic is handed over through the settings, and the opener takes no argument. The slug is
    // now that of agents, so the button followed the change of pane.
    EXPECT_EQ(settings.string("cobaltmere.help.requestedTopic"), "connecting-ai-assistants-mcp");
    EXPECT_EQ(helpOpened.size(), 1u);
    HelpTopicButton::setWindowOpener({});
}

// A model over fake listeners, in the state a render needs.
struct PaneHarness {
    // Start work held back while holdStarts is true, in the order it was asked for. Work that
    // stays here leaves the model in its starting state.
    std::deque<std::function<void()>> starts;
    // Read each time a start is asked for, so it has to be set before the server is enabled and
    // the archive opened.
    bool holdStarts = false;
    // Ports that count as in use. Both the free-port check and Listener::start read this set live,
    // so filling it after make() works as long as the server has not started.
    std::set<std::uint16_t> taken;
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    std::shared_ptr<mcp::MCPTokenStore> tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
    // Copied into the dependencies by make(), so a test that wants connections from a file sets it
    // first. Left empty, the model starts without such a file.
    std::optional<std::filesystem::path> connectionsFile;
    testsupport::FixtureArchive fixture;
    ToastCenter toasts;
    // Declared last and therefore destroyed first: the model's callbacks and listeners point back
    // into this harness and must not outlive the members above.
    std::unique_ptr<AgentAccessModel> model;

    // Keeps a port number and a running flag in place of a socket, so tests can use fixed port
    // numbers without meeting other programs on the machine.
    class Listener final : public AgentListener {
    public:
        Listener(PaneHarness& owner, std::uint16_t port) : owner_(owner), port_(port) {}
        void start() override {
            // Throws before running_ is set, so a listener refused its port still reports that it
            // is not running.
            if (owner_.taken.contains(port_)) throw mcp::MCPListenerError::portInUse(port_);
            running_ = true;
        }
        void stop() override { running_ = false; }
        bool isRunning() const override { return running_; }
        std::uint16_t port() const override { return port_; }

    private:
        PaneHarness& owner_;
        std::uint16_t port_;
        bool running_ = false;
    };

    // Builds the model from the fields as they are now and returns it once it has loaded. Token
    // store and connections file must be set before the call. The reference stays valid until the
    // harness goes or make() is called again.
    AgentAccessModel& make() {
        AgentAccessModel::Dependencies deps;
        deps.defaults = defaults;
        deps.tokens = tokens;
        deps.connectionsFile = connectionsFile;
        deps.portIsFree = [this](std::uint16_t port) { return !taken.contains(port); };
        // The server passed in is ignored, as these listeners never answer a request.
        deps.makeListener = [this](std::uint16_t port, std::shared_ptr<const mcp::MCPServer>) {
            return std::make_shared<Listener>(*this, port);
        };
        // Runs the start at once on the calling thread, so a test sees a finished start after
        // settle(). With holdStarts set, the work is stored instead and the start stays pending.
        deps.runStart = [this](std::function<void()> work) {
            if (holdStarts) {
                starts.push_back(std::move(work));
            } else {
                work();
            }
        };
        model = std::make_unique<AgentAccessModel>(std::move(deps));
        // Connections are read after construction and possibly on another thread. Returning
        // earlier would let a test build its pane while the list is still being read.
        waitFor([&] { return model->isLoaded(); });
        return *model;
    }
    // Needs make() first, since it uses the model without a check. An enabled server waits for the
    // archive, so this call is what sets off the start.
    void open() {
        model->archiveOpened(std::make_shared<archive::ArchiveReader>(fixture.root()));
        settle();
    }
};

// The colour of the status symbol's pixels tells which state it drew.
bool drewColour(const QImage& image, const QRect& area, const QColor& color) { return testing::pixelsOf(image, area, color) > 0; }

// Each case gets a fresh harness, so ports taken or a pause in one case cannot reach the next. The
// state is fixed before the pane is built, and text, field visibility and symbol colour are then
// compared.
TEST(AgentsPaneRendering, ServerSectionStates) {
    struct Case {
        const char* name;
        std::function<void(PaneHarness&)> arrange;
        const char* line;
        // The colour the symbol must contain. Without a value the test asks for less: the colour
        // of a running server must be absent.
        std::optional<ColorToken> symbolTint;
    };
    const std::vector<Case> cases = {
        {"off", [](PaneHarness& h) { h.make(); }, "Off", std::nullopt},
        {"starting",
         [](PaneHarness& h) {
             // Set before enabling, so the start lands in the queue and is never run, which keeps
             // the status at "Starting" for the whole case.
             h.holdStarts = true;
             h.make().setEnabled(true);
             h.open();
         },
         "Starting", std::nullopt},
        {"running",
         [](PaneHarness& h) {
             h.make().setEnabled(true);
             h.open();
         },
         "Running at http://127.0.0.1:8784/mcp", ColorToken::verifiedTint},
        {"paused",
         [](PaneHarness& h) {
             h.make().setEnabled(true);
             h.open();
             h.model->setPaused(true);
         },
         "Paused. Assistants are told access is paused.", ColorToken::warningTint},
        {"failed",
         [](PaneHarness& h) {
             // Takes the first port and each one the model may move to, 8784 to 8816 inclusive,
             // which makes 33. One port left out would let the server start there and the case
             // would show a running server.
             for (int port = 8784; port <= 8816; ++port) h.taken.insert(static_cast<std::uint16_t>(port));
             h.make().setEnabled(true);
             h.open();
         },
         "Port 8784 and the other ports Cobaltmere tries, up to 8816, are all in use: choose another port.",
         ColorToken::errorTint},
        {"moved",
         [](PaneHarness& h) {
             // With just the first port taken the model moves one up, to 8785, and the pane has to
             // tell the user about it.
             h.taken = {8784};
             h.make().setEnabled(true);
             h.open();
         },
         "Running at http://127.0.0.1:8785/mcp", ColorToken::verifiedTint},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PaneHarness harness;
        test.arrange(harness);
        AgentsSettingsPane pane(*harness.model, nullptr, harness.toasts);
        settle();
        EXPECT_EQ(pane.statusLine().toStdString(), test.line);
        const bool enabled = harness.model->isEnabled();
        // isVisibleTo asks whether the field would be seen if the pane were shown. The pane has
        // not been shown yet, so isVisible would be false in each case.
        EXPECT_EQ(pane.portField()->isVisibleTo(&pane), enabled);
        if (std::string(test.name) == "moved") {
            // The field shows the port really in use, not the one that was asked for.
            EXPECT_EQ(pane.portField()->text(), "8785");
            auto* note = pane.findChild<QLabel*>("moveNote");
            ASSERT_NE(note, nullptr);
            EXPECT_TRUE(note->isVisibleTo(&pane));
            EXPECT_TRUE(note->text().startsWith("Port 8784 was in use by another app."));
        }
        // Taken before any area is measured: rendering gives the pane its size and lays it out,
        // and positions read earlier would not match the picture.
        const auto shots = testing::writeSnapshots(pane, QSize(620, 900), std::string("agents-server-") + test.name);
        if (enabled) {
            // The port field's frame stands out from the section it is on, in both palettes.
            const QRect field = testing::areaIn(*pane.portField(), pane);
            for (const bool dark : {false, true}) {
                // Half-way down the left edge, clear of the corners, compared with a pixel three
                // to the left of the field. Lightness runs from 0 to 255, and the frame must
                // differ by at least 20.
                const QColor frame = shots.of(dark).pixelColor(field.left(), field.center().y());
                const QColor around = shots.of(dark).pixelColor(field.left() - 3, field.center().y());
                EXPECT_GE(std::abs(frame.lightness() - around.lightness()), 20) << dark;
            }
        }
        auto* symbol = pane.findChild<SettingsForm::SymbolLabel*>("statusSymbol");
        ASSERT_NE(symbol, nullptr);
        const QRect area = testing::areaIn(*symbol, pane);
        for (const bool dark : {false, true}) {
            if (test.symbolTint) {
                EXPECT_TRUE(drewColour(shots.of(dark), area, tokenColor(*test.symbolTint, dark))) << dark;
            } else {
                EXPECT_FALSE(drewColour(shots.of(dark), area, tokenColor(ColorToken::verifiedTint, dark)));
            }
        }
    }
}

// Goes through the draft in the port field from untouched to refused to applied, all against one
// running server on 8784.
TEST(AgentsPane, PortFieldRules) {
    PaneHarness harness;
    harness.make().setEnabled(true);
    harness.open();
    AgentsSettingsPane pane(*harness.model, nullptr, harness.toasts);
    EXPECT_FALSE(pane.setButton()->isEnabled()) << "the draft is the current port";
    // The button compares the draft as typed, so a trailing blank enables it although the port is
    // the same.
    pane.portField()->setText("8784 ");
    EXPECT_TRUE(pane.setButton()->isEnabled());
    // One below the range, one above it, letters, a negative number and nothing. Each refusal must
    // leave the server alone and put 8784 back into the field, which also gives the next round a
    // known start.
    for (const char* refused : {"1023", "65536", "9a00", "-9000", ""}) {
        pane.portField()->setText(refused);
        pane.applyPort();
        ASSERT_TRUE(harness.toasts.current().has_value());
        EXPECT_EQ(harness.toasts.current()->text, "Choose a port from 1024 to 65535.");
        EXPECT_EQ(pane.portField()->text(), "8784");
    }
    // Blanks round the number are removed before it is read, as readPort itself refuses them. The
    // sign and the zero are then accepted and the field is rewritten as plain "9000".
    pane.portField()->setText(" +09000\t");
    pane.applyPort();
    settle();
    EXPECT_EQ(harness.model->port(), 9000);
    EXPECT_EQ(pane.portField()->text(), "9000");
    EXPECT_EQ(pane.statusLine(), "Running at http://127.0.0.1:9000/mcp");
}

TEST(AgentsPaneRendering, ConnectionsAndSheets) {
    const std::string token(64, 'e');
    // Declared before the harness that uses the file in it, so the folder is destroyed after the
    // model.
    const testsupport::TempDirectory folder;
    const auto file = folder.path() / "Agent connections.json";
    mcp::UUID unreadableID = mcp::UUID::random();
    {
        // A store that wrote a connection whose token the next launch cannot find.
        auto lost = std::make_shared<mcp::MemoryMCPTokenStore>();
        // The record goes to the file and its token to `lost`. The harness opens the same file
        // with another token store, so it finds the connection but no token for it.
        mcp::MCPConnectionStore earlier(file, lost);
        unreadableID = earlier.add("Old laptop", {mcp::MCPScope::messageText}, agentsAt(1, 8)).first.id;
    }
    {
        SCOPED_TRACE("empty");
        // No connections file is set here, so the model has nothing to list and the pane shows its
        // empty text.
        PaneHarness harness;
        harness.make();
        AgentsSettingsPane pane(*harness.model, nullptr, harness.toasts);
        settle();
        const auto shots = testing::writeSnapshots(pane, QSize(620, 1100), "agents-connections-empty");
        EXPECT_FALSE(shots.light.isNull());
        bool sawEmptyText = false;
        for (auto* label : pane.findChildren<QLabel*>()) sawEmptyText = sawEmptyText || label->text().startsWith("No assistant is connected.");
        EXPECT_TRUE(sawEmptyText);
    }
    PaneHarness harness;
    harness.connectionsFile = file;
    auto& model = harness.make();
    harness.open();
    // Checked first because the rest builds on it: the connection was read from the file and its
    // token was found missing.
    ASSERT_EQ(model.unreadable().count(unreadableID), 1u);
    AgentsSettingsPane pane(*harness.model, nullptr, harness.toasts);
    // The blanks round the name are there to be trimmed; the stored name is compared further down.
    pane.addConnection("  Claude Code  ", {mcp::MCPScope::attachmentFiles});
    // Adding finishes after the call returns, and the sheet for the new connection appears when it
    // has.
    waitFor([&] { return pane.connectionSheet() != nullptr; });
    settle();
    ASSERT_EQ(model.connections().size(), 2u);
    ConnectionSheet* sheet = pane.connectionSheet();
    // The new connection comes after the one read from the file, so it is the last of the two.
    const auto added = model.connections().back();
    EXPECT_EQ(added.name, "Claude Code");
    // Fetched from the model as the reference for what may and may not appear in the sheet.
    const auto realToken = QString::fromStdString(*model.token(added.id));
    bool sawUnreadable = false;
    for (auto* label : pane.findChildren<QLabel*>()) sawUnreadable = sawUnreadable || label->text().startsWith("Its token could not be read");
    EXPECT_TRUE(sawUnreadable);
    {
        const auto shots = testing::writeSnapshots(pane, QSize(620, 1100), "agents-connections-unreadable");
        // The warning under the unreadable token is drawn in the warning colour of each palette.
        auto* warning = pane.findChild<QLabel*>("unreadableToken");
        ASSERT_NE(warning, nullptr);
        const QRect area = testing::areaIn(*warning, pane);
        for (const bool dark : {false, true}) {
            EXPECT_GT(testing::pixelsOf(shots.of(dark), area, tokenColor(ColorToken::warningTint, dark)), 0) << dark;
        }
    }

    // The connection sheet: masked token, each assistant's text, copy gives the real token.
    for (const auto& [client, name] : {std::pair{ConnectionSheet::Client::claudeCode, "claude-code"},
                                       std::pair{ConnectionSheet::Client::claudeDesktop, "claude-desktop"},
                                       std::pair{ConnectionSheet::Client::other, "other"}}) {
        sheet->setClient(client);
        settle();
        const QString shown = sheet->shownSetupText();
        // The token must not be readable in the text, while its last four characters after the
        // bullets let the user recognise it.
        EXPECT_FALSE(shown.contains(realToken.left(60))) << name;
        EXPECT_TRUE(shown.contains(QString(12, QChar(0x2022)) + realToken.right(4))) << name;
        if (client == ConnectionSheet::Client::other) {
            // This text contains the token in two places, and both have to be masked.
            EXPECT_EQ(shown.count(QString(12, QChar(0x2022))), 2);
        }
        testing::writeSnapshots(*sheet, QSize(560, 640), std::string("connection-sheet-") + name);
    }
    // The loop ended on Client::other, so that is the setup being copied. The sheet shows a masked
    // token, but the clipboard needs the real one for the setup to work.
    sheet->copySetup();
    EXPECT_TRUE(QApplication::clipboard()->text().contains(realToken));
    EXPECT_EQ(harness.toasts.current()->text, "Setup copied.");
    {
        // The wheel over the App box without the focus scrolls the sheet; the app stays chosen.
        // Boxes of earlier choices wait hidden for their deletion.
        const auto shownPicker = [&]() -> QComboBox* {
            for (auto* box : sheet->findChildren<QComboBox*>()) {
                if (box->isVisibleTo(sheet)) return box;
            }
            return nullptr;
        };
        QComboBox* picker = shownPicker();
        ASSERT_NE(picker, nullptr);
        // Qt::WheelFocus includes the bits of Qt::StrongFocus, so a test for a nonzero result
        // would also reject a box that takes focus by click or Tab. Comparing with the whole value
        // asks for the wheel bit as well.
        EXPECT_NE(picker->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
        ASSERT_FALSE(picker->hasFocus());
        // Upwards, because the box stands at index 2: a box that took the event would move to
        // index 1 and the check below would notice.
        testing::turnWheel(*picker, false);
        settle();
        ASSERT_NE(shownPicker(), nullptr);
        // The box is looked up again rather than reusing `picker`, since the sheet may have
        // replaced it in the meantime.
        EXPECT_EQ(shownPicker()->currentIndex(), 2);
    }

    // No token: no picker, no setup text.
    pane.manage(unreadableID);
    settle();
    ConnectionSheet* broken = pane.connectionSheet();
    ASSERT_NE(broken, nullptr);
    EXPECT_NE(broken->findChild<QLabel*>("tokenMissing"), nullptr);
    EXPECT_EQ(broken->findChild<QPlainTextEdit*>("setupText"), nullptr);
    testing::writeSnapshots(*broken, QSize(560, 640), "connection-sheet-no-token");

    // Revoked from elsewhere: the sheet says so.
    model.revoke(unreadableID);
    waitFor([&] { return broken->isGone(); });
    testing::writeSnapshots(*broken, QSize(360, 140), "connection-sheet-revoked");

    // The new-connection sheet.
    pane.openAddSheet();
    AddConnectionSheet* add = pane.addSheet();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->nameField()->text(), "Claude Code");
    // A name of nothing but blanks counts as empty, in line with the trimming seen for the added
    // connection, so it must not be possible to add it.
    add->nameField()->setText(" \t ");
    EXPECT_FALSE(add->addButton()->isEnabled());
    add->nameField()->setText("Claude Code");
    testing::writeSnapshots(*add, QSize(460, 330), "add-connection-sheet");
}

// One entry for each outcome is put into the log before the pane is built. No archive is opened,
// as the list of activity does not need one.
TEST(AgentsPaneRendering, EveryActivityOutcome) {
    PaneHarness harness;
    auto& model = harness.make();
    const std::vector<std::pair<std::string, Outcome>> entries = {
        {"search_messages", Outcome::ok},  {"get_conversation", Outcome::toolError}, {"bad request", Outcome::refused},
        {"find_contact", Outcome::unavailable}, {"get_message", Outcome::denied},   {"list_attachments", Outcome::limited}};
    int minute = 0;
    for (const auto& [action, outcome] : entries) {
        mcp::MCPActivityEntry entry{mcp::UUID::random(), agentsAt(1, 1), "", {}, {}, {}, {}, Outcome::ok, 0};
        // A minute apart, 10:00, 10:01 and so on, so that no two entries share a date and their
        // order is definite.
        entry.date = agentsAt(5, 10) + std::chrono::minutes(minute++);
        entry.action = action;
        entry.outcome = outcome;
        entry.connection = "Claude Code";
        entry.client = "claude-code";
        if (outcome == Outcome::ok) entry.resultCount = 7;
        model.activityLog()->record(entry);
    }
    // Recorded entries reach recent() later, and a pane built too early might have fewer rows than
    // entries.
    waitFor([&] { return model.recent().size() == entries.size(); });
    AgentsSettingsPane pane(model, nullptr, harness.toasts);
    settle();
    const auto shots = testing::writeSnapshots(pane, QSize(620, 1400), "agents-activity");
    const auto symbols = pane.findChildren<SettingsForm::SymbolLabel*>("activitySymbol");
    ASSERT_EQ(symbols.size(), 6);
    int orange = 0;
    for (auto* symbol : symbols) {
        if (drewColour(shots.light, testing::areaIn(*symbol, pane), tokenColor(ColorToken::warningTint, false))) ++orange;
    }
    // Six entries, of which one is ok, so five symbols must contain the warning colour. This is
    // the drawn counterpart of activityIsWarning.
    EXPECT_EQ(orange, 5);
    // Clearing empties the section.
    model.clearActivity();
    waitFor([&] { return model.recent().empty(); });
    settle();
    // An empty list in the model does not mean the old rows are gone from the pane, so the widgets
    // themselves are waited for.
    waitFor([&] { return pane.findChildren<SettingsForm::SymbolLabel*>("activitySymbol").isEmpty(); });
}

// Puts the pane into the whole settings window, with the selection taken from the store and the
// model and toasts passed through the context.
TEST(AgentsPaneRendering, SettingsWindowOnAgents) {
    PaneHarness harness;
    harness.make().setEnabled(true);
    harness.open();
    SettingsStore settings{std::filesystem::path()};
    settings.set(kSelectedPaneKey, "agents");
    SettingsView view(SettingsView::Context{&settings, nullptr, harness.model.get(), &harness.toasts});
    settle();
    // The type of the current pane tells which one the window built for the stored value.
    ASSERT_NE(dynamic_cast<AgentsSettingsPane*>(view.currentPane()), nullptr);
    const auto shots = testing::writeSnapshots(view, QSize(760, 660), "settings-window-agents");
    EXPECT_TRUE(drewColour(shots.light, testing::areaIn(*view.currentPane()->findChild<SettingsForm::SymbolLabel*>("statusSymbol"), view),
                           tokenColor(ColorToken::verifiedTint, false)));
    // Changing the stored value alone must make the window swap its pane.
    settings.set(kSelectedPaneKey, "general");
    settle();
    EXPECT_EQ(dynamic_cast<AgentsSettingsPane*>(view.currentPane()), nullptr);
    testing::writeSnapshots(view, QSize(760, 660), "settings-window-general");
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// Hides the first and last of three conversations and expects the list by latest message. Friend 2
// before Friend 0 is the reverse of the order they were added in, so a list left unsorted would
// fail.
TEST(AgentsPaneRendering, HiddenConversationsNewestFirst) {
    PaneHarness harness;
    auto& fixture = harness.fixture;
    std::vector<std::int64_t> hidden;
    for (int i = 0; i < 3; ++i) {
        const std::string guid = "iMessage;-;+1555000" + std::to_string(i);
        const auto chat = fixture.addChat({.guid = guid, .displayName = "Friend " + std::to_string(i)});
        // Each message is a day, 86400 seconds, later than the one before: 1700086400 for Friend 0
        // and 1700259200 for Friend 2.
        fixture.addMessage({.guid = guid + "-m", .chatID = chat, .date = 1'700'000'000.0 + 86400.0 * (i + 1), .text = u"hi"});
        // Friend 1 stays visible, so the hidden ones are not simply a run of neighbouring chats.
        if (i != 1) hidden.push_back(chat);
    }
    const auto shown = fixture.addChat({.guid = "iMessage;-;+15559999", .displayName = "Visible"});
    fixture.addMessage({.guid = "v-m", .chatID = shown, .text = u"hello"});
    // Done before the model opens the archive, so the first read already finds both.
    archive::setHiddenFromAssistants(fixture.archive(), hidden, true, archive::ArchiveDate{});
    auto& model = harness.make();
    harness.open();
    waitFor([&] { return model.hidden().chatIDs.size() == 2; });
    AgentsSettingsPane pane(model, nullptr, harness.toasts);
    // Waited for apart from the model: the model knows the IDs of the hidden chats, while the pane
    // reads the names for its list itself.
    waitFor([&] { return pane.hiddenList().size() == 2; });
    settle();
    EXPECT_EQ(pane.hiddenList()[0].name, "Friend 2");
    EXPECT_EQ(pane.hiddenList()[1].name, "Friend 0");
    int buttons = 0;
    // The comparison gives 0 or 1, so the sum is the number of visible buttons, one for each
    // hidden conversation.
    for (auto* found : pane.findChildren<QPushButton*>()) buttons += found->text() == "Show to Assistants" && found->isVisibleTo(&pane);
    EXPECT_EQ(buttons, 2);
    testing::writeSnapshots(pane, QSize(620, 1000), "agents-hidden");
}

// A hidden list that cannot be read says so in the error tint, never "None".
TEST(AgentsPaneRendering, AHiddenListThatCannotBeReadSaysSo) {
    PaneHarness harness;
    auto& fixture = harness.fixture;
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .displayName = "Friend"});
    fixture.addMessage({.guid = "f-m", .chatID = chat, .text = u"hi"});
    const std::vector<std::int64_t> hidden{chat};
    archive::setHiddenFromAssistants(fixture.archive(), hidden, true, archive::ArchiveDate{});
    auto& model = harness.make();
    harness.open();
    waitFor([&] { return model.hidden().chatIDs.size() == 1; });
    // Keeps the pane's reads until runAll(), which gives the test a moment to damage the archive
    // between the request and the read. Declared before the pane that holds a pointer to it, so it
    // outlives the pane.
    ManualReadExecutor executor;
    AgentsSettingsPane pane(model, nullptr, harness.toasts, &executor);
    settle();
    ASSERT_GT(executor.pendingCount(), 0u) << "the hidden list is read through the executor";
    // The list's read meets an archive whose conversations are gone from under it.
    {
        // Around the archive's own guards, as damage from outside would be.
        sqlitekit::Connection outside((fixture.root() / "archive.sqlite").string(),
                                      sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        // The model has already learned that one chat is hidden. With the table renamed, the held
        // read for its name fails on a missing table.
        outside.execute("ALTER TABLE chat RENAME TO chat_elsewhere");
    }
    executor.runAll();
    waitFor([&] { return pane.hiddenFailure().has_value(); });
    settle();
    // The brackets hold the cause, whose wording is not fixed here, so the text is compared up to
    // the opening one.
    EXPECT_TRUE(pane.hiddenFailure()->startsWith("The hidden conversations could not be read (")) << pane.hiddenFailure()->toStdString();
    auto* failure = pane.findChild<QLabel*>(QStringLiteral("hiddenFailure"));
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisibleTo(&pane));
    // "None." would claim that nothing is hidden, which is false here; a failed read must not look
    // like an empty list.
    for (auto* label : pane.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->isVisibleTo(&pane) && label->text().startsWith("None.")) << label->text().toStdString();
    }
    const testing::Snapshots shots = testing::writeSnapshots(pane, QSize(620, 1000), "agents-hidden-unreadable");
    const QRect area = testing::areaIn(*failure, pane);
    for (const bool dark : {false, true}) {
        EXPECT_GT(testing::pixelsOf(shots.of(dark), area, tokenColor(ColorToken::errorTint, dark)), 0) << dark;
    }
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// A keyring that finds no token and refuses to keep one. Because save throws, adding a connection
// fails at the point where its token should be stored.
class RefusingTokens final : public mcp::MCPTokenStore {
public:
    std::optional<std::string> load(std::string_view) override { return std::nullopt; }
    void save(std::string_view, std::string_view) override { throw mcp::KeychainStatus(mcp::KeychainStatus::notAvailable); }
    void clear(std::string_view) override {}
};

TEST(AgentsPane, FailuresEndInAToastAndNoSheet) {
    PaneHarness harness;
    harness.tokens = std::make_shared<RefusingTokens>();
    auto& model = harness.make();
    AgentsSettingsPane pane(model, nullptr, harness.toasts);
    pane.openAddSheet();
    ASSERT_NE(pane.addSheet(), nullptr);
    pane.addSheet()->addButton()->click();
    // The add sheet closes on the click itself, before the result is known, so the failure has to
    // be told by other means.
    EXPECT_EQ(pane.addSheet(), nullptr);
    // The refusal comes back later, through the toast. By then no connection sheet may be open,
    // since there is no token to show.
    waitFor([&] { return harness.toasts.current().has_value(); });
    settle();
    EXPECT_EQ(pane.connectionSheet(), nullptr);
    EXPECT_TRUE(harness.toasts.current()->text.startsWith("The token could not be kept in the keyring ("));
    EXPECT_EQ(harness.toasts.current()->kind, Toast::Kind::failure);
    EXPECT_EQ(harness.toasts.current()->seconds, 6);
    // A connection whose token could not be kept must not stay in the list, where it would be
    // unusable.
    EXPECT_TRUE(model.connections().empty());
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// A keyring that has not answered yet, as a locked one waiting for its owner's password.
class UnansweredTokens final : public mcp::MCPTokenStore {
public:
    // Like save and clear, it blocks the calling thread until answer() is called, and then passes
    // the request on to the store in memory. A call on the GUI thread would freeze the test.
    std::optional<std::string> load(std::string_view account) override {
        wait();
        return inner.load(account);
    }
    void save(std::string_view token, std::string_view account) override {
        wait();
        inner.save(token, account);
    }
    void clear(std::string_view account) override {
        wait();
        inner.clear(account);
    }
    // The flag stays set, so later requests go straight through and a second call does no harm.
    // The lock is released before waking the waiters, which need it to go on.
    void answer() {
        {
            std::lock_guard lock(mutex_);
            answered_ = true;
        }
        condition_.notify_all();
    }
    mcp::MemoryMCPTokenStore inner;

private:
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so an answer given earlier is not missed. The
        // two minutes are a limit for a test that never answers; after them the request goes on as
        // if answered.
        condition_.wait_for(lock, std::chrono::minutes(2), [&] { return answered_; });
    }
    std::mutex mutex_;
    std::condition_variable condition_;
    bool answered_ = false;
};

// Looks at visible labels alone, since a pane may still hold hidden ones with a text that no
// longer applies.
bool shows(QWidget& pane, const QString& start) {
    for (auto* label : pane.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&pane) && label->text().startsWith(start)) return true;
    }
    return false;
}

TEST(AgentsPane, SaysItIsReadingTheConnectionsUntilTheKeyringAnswers) {
    auto tokens = std::make_shared<UnansweredTokens>();
    // A shared_ptr made from nullptr with a deleter still runs the deleter when destroyed. The
    // keyring is thus answered even if a wait throws, and no thread is left blocked in it.
    const std::shared_ptr<void> answerAtTheEnd(nullptr, [tokens](void*) { tokens->answer(); });
    // Built by hand, because PaneHarness::make() waits until the model has loaded, which cannot
    // happen before the keyring answers.
    AgentAccessModel::Dependencies deps;
    deps.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    deps.tokens = tokens;
    AgentAccessModel model(std::move(deps));
    ToastCenter toasts;
    AgentsSettingsPane pane(model, nullptr, toasts);
    settle();
    EXPECT_TRUE(shows(pane, "Reading the connections…"));
    EXPECT_FALSE(shows(pane, "No assistant is connected."));
    // Visibility is not asked for: while the list is being read, the button must not exist at all.
    bool offersAdd = false;
    for (auto* found : pane.findChildren<QPushButton*>()) offersAdd = offersAdd || found->text() == "Add Connection…";
    EXPECT_FALSE(offersAdd) << "nothing to add to before the list is known";
    testing::writeSnapshots(pane, QSize(620, 900), "agents-connections-reading");

    // With the answer the load ends with no connections, so the text changes from reading to empty
    // without the pane being rebuilt by the test.
    tokens->answer();
    waitFor([&] { return shows(pane, "No assistant is connected."); });
    EXPECT_FALSE(shows(pane, "Reading the connections…"));
}

}  // namespace
}  // namespace cobaltmere::app
