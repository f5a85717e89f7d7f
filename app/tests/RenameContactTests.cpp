// The rename sheet: what its title, address line and buttons say for each kind of address, text
// typed before the names load, saving through the archive host (a new row, the reader's names
// and the list follow), failures, and its picture.
#include "AppTestEnvironment.h"
#include "ConversationFixture.h"
#include "DrawnOrder.h"
#include "SilentDisk.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/ContactNames.h"
#include "Support/BidiText.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Conversations/ConversationListView.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Conversations/RenameContactSheet.h"
#include "Views/Names/NamesProbe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using testing::ConversationArchive;
using Kind = ArchiveHost::State::Kind;

using testing::waitFor;

archive::Participant participant(std::string address, std::optional<std::string> name = std::nullopt) {
    return {1, std::move(address), "iMessage", std::move(name)};
}

// A model whose sources are read from `reader` and applied.
void loadNow(RenameContactModel& model, ManualReadExecutor& executor,
             const std::shared_ptr<archive::ArchiveReader>& reader) {
    model.load(reader);
    executor.runAll();
    QCoreApplication::processEvents();
}

TEST(RenameContactModel, TitleAndAddressLineForEachKindOfAddress) {
    ConversationArchive archive;
    archive.fixture.addHandle({.address = "+15551234567", .normalized = "15551234567"});
    ManualReadExecutor executor;
    struct Case {
        archive::Participant participant;
        const char* current;
        const char* addressLine;
    } const cases[] = {
        {participant("+15551234567"), "(555) 123-4567", "Phone number +15551234567"},
        {participant("dora@example.com"), "dora@example.com", "Email address"},
        {participant("+15551230001", "Alice Archer"), "Alice Archer", "+15551230001"},
    };
    for (const Case& test : cases) {
        RenameContactModel model(test.participant, executor);
        loadNow(model, executor, archive.reader);
        ASSERT_TRUE(model.sources()) << test.current;
        EXPECT_EQ(model.currentName(), test.current);
        EXPECT_EQ(model.addressLine(), test.addressLine);
    }
    // A number without a name draws the person glyph.
    EXPECT_FALSE(AvatarPalette::initials(QStringLiteral("(555) 123-4567")));
}

TEST(RenameContactModel, RenameIsPossibleOnlyForANewNonBlankName) {
    ConversationArchive archive;
    ManualReadExecutor executor;
    RenameContactModel model(participant("+15551230001", "Alice Archer"), executor);
    loadNow(model, executor, archive.reader);
    struct Case {
        const char* typed;
        bool canSave;
    } const cases[] = {
        {"", false},   {"  \n", false}, {"Alice Archer", false}, {" Alice Archer ", false}, {"alice archer", true},
        {"Ally", true},
        // Nothing that shows is no name; the same name with invisible characters is no new one.
        {"\u200B\u2060\u200F", false}, {"\u3164 \uFEFF\u00AD", false}, {"\u200BAlice\u00A0Archer\u2060", false},
        {"\u202EAlly", true}};
    for (const Case& test : cases) {
        model.setName(test.typed);
        EXPECT_EQ(model.canSave(), test.canSave) << test.typed;
    }
}

// A name from outside is offered in the field as it is shown, cleaned of what would reverse it,
// and counts as unchanged until the owner changes it.
TEST(RenameContactModel, TheFieldOffersAStoredNameCleaned) {
    ConversationArchive archive;
    archive.fixture.addContact("15551230002", "\u202EDee\u0007 Lane");
    ManualReadExecutor executor;
    RenameContactModel model(participant("+15551230002", "\u202EDee\u0007 Lane"), executor);
    EXPECT_EQ(model.name(), "Dee Lane");
    loadNow(model, executor, archive.reader);
    ASSERT_TRUE(model.sources());
    EXPECT_EQ(model.name(), "Dee Lane");
    EXPECT_FALSE(model.canSave());
    model.setName("Dee Lane-Moss");
    EXPECT_TRUE(model.canSave());
}

TEST(RenameContactModel, TextTypedBeforeTheNamesLoadStays) {
    ConversationArchive archive;
    archive.fixture.addContactOverride("15551230001", "Ally");
    ManualReadExecutor executor;
    RenameContactModel typing(participant("+15551230001", "Alice Archer"), executor);
    typing.setName("Allie B");
    loadNow(typing, executor, archive.reader);
    EXPECT_EQ(typing.name(), "Allie B");

    // A field still holding the participant's name takes the name in force.
    RenameContactModel untouched(participant("+15551230001", "Alice Archer"), executor);
    loadNow(untouched, executor, archive.reader);
    EXPECT_EQ(untouched.name(), "Ally");
    EXPECT_EQ(untouched.currentName(), "Ally");

    // Neither the owner's nor the address book's name: the field empties.
    RenameContactModel unnamed(participant("bob@example.com", "bob@example.com"), executor);
    loadNow(unnamed, executor, archive.reader);
    EXPECT_EQ(unnamed.name(), "");
}

TEST(RenameContactModel, AFailedReadIsShownAndTheSheetStaysUsable) {
    ConversationArchive archive;
    ManualReadExecutor executor;
    RenameContactModel model(participant("+15551230001", "Alice Archer"), executor);
    {
        sqlitekit::Connection other(
            (archive.fixture.root() / "archive.sqlite").string(),
            sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        other.execute("ALTER TABLE contact_override RENAME TO contact_override_away");
    }
    loadNow(model, executor, archive.reader);
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->startsWith("The current name could not be read (")) << model.error()->toStdString();
    EXPECT_FALSE(model.sources());
    EXPECT_EQ(model.name(), "Alice Archer");
    EXPECT_EQ(model.currentName(), "Alice Archer");
}

class RenameSheetTest : public ::testing::Test {
protected:
    void open() {
        host.configure(archive.fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == Kind::open; });
    }

    ConversationArchive archive;
    ArchiveHost host;
    ToastCenter toasts;
};

TEST_F(RenameSheetTest, RemoveButtonTitles) {
    archive.fixture.addContactOverride("15551230001", "Ally");
    archive.fixture.addHandle({.address = "+15551239999", .normalized = "15551239999"});
    archive.fixture.addContactOverride("15551239999", "Nine");
    archive.fixture.addContactOverride("bob@example.com", "Robert");
    open();
    struct Case {
        archive::Participant participant;
        std::optional<QString> removeTitle;
    } const cases[] = {
        {participant("+15551230001", "Ally"), QStringLiteral("Use Contacts Name")},
        {participant("+15551239999", "Nine"), QStringLiteral("Show Number")},
        {participant("bob@example.com", "Robert"), QStringLiteral("Show Address")},
        {participant("+15551230003"), std::nullopt},
    };
    for (const Case& test : cases) {
        RenameContactSheet sheet(new RenameContactModel(test.participant), host, toasts);
        sheet.show();
        waitFor([&] { return sheet.model().sources() != nullptr; });
        EXPECT_EQ(sheet.removeButton()->isVisibleTo(&sheet), test.removeTitle.has_value());
        if (test.removeTitle) {
            EXPECT_EQ(sheet.removeButton()->text(), *test.removeTitle);
        }
        sheet.reject();
    }
}

TEST_F(RenameSheetTest, ARenameAppendsItsRowAndTheReaderAndListShowTheNewName) {
    open();
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    ManualReadExecutor executor;
    ConversationListModel model(executor);
    ConversationListView pane(model, {host, navigation, router, toasts, settings, links, nullptr, {}});
    executor.runAll();
    QCoreApplication::processEvents();
    const auto bob = *model.conversationContaining(archive.bobChat);
    pane.openRenameSheet(bob.participants.front());
    RenameContactSheet* sheet = pane.renameSheet();
    ASSERT_TRUE(sheet);
    waitFor([&] { return sheet->model().sources() != nullptr; });
    QTest::keyClicks(sheet->nameField(), "  Robert  ");
    EXPECT_TRUE(sheet->renameButton()->isEnabled());
    const auto generation = host.generation();
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);

    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Renamed to Robert");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_GT(host.generation(), generation);
    EXPECT_EQ(archive.fixture.connection()
                  .query("SELECT COUNT(*) AS n FROM contact_override WHERE normalized_value = 'bob@example.com'")
                  .front()
                  .integer("n"),
              1);
    // The reader forgets its names in its own turn; the reload the new generation asked for
    // (held by the test's executor until then) shows the new name.
    waitFor(
        [&] { return host.reader()->conversations(archive::ConversationSort::lastMessage)[1].name == "Robert"; });
    EXPECT_EQ(model.conversationContaining(archive.bobChat)->name, "bob@example.com");
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(model.conversationContaining(archive.bobChat)->name, "Robert");
}

TEST_F(RenameSheetTest, RemovingTheOwnersNameTellsWhatShowsAgain) {
    archive.fixture.addContactOverride("15551230001", "Ally");
    open();
    RenameContactSheet sheet(new RenameContactModel(participant("+15551230001", "Ally")), host, toasts);
    sheet.show();
    waitFor([&] { return sheet.model().sources() != nullptr; });
    sheet.removeButton()->click();
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Ally shows its original name again");
    EXPECT_EQ(host.reader()->contactNameSources("+15551230001").overrideName, std::nullopt);
}

// While the archive is being moved, a rename is a decision like a name accepted: it waits for the
// move, and nothing waits for it meanwhile.
TEST_F(RenameSheetTest, ASaveDuringAMoveWaitsForTheMoveWithoutHoldingAnything) {
    open();
    auto hold = ArchiveWriteGate::shared().hold(archive.fixture.root());
    ASSERT_TRUE(host.writesWaitForMove());
    RenameContactModel model(participant("bob@example.com"));
    std::vector<std::optional<QString>> outcomes;
    model.setName(QStringLiteral("Robert"));
    model.save(model.typedName(), host, [&](const std::optional<QString>& failure, bool) { outcomes.push_back(failure); });
    EXPECT_TRUE(model.waitsForMove());
    EXPECT_TRUE(model.isSaving());
    testing::letTimersRun(std::chrono::milliseconds(50));
    EXPECT_TRUE(outcomes.empty());

    hold->release(std::nullopt);
    host.heldWritesGo();
    waitFor([&] { return !outcomes.empty(); });
    EXPECT_EQ(outcomes, std::vector<std::optional<QString>>{std::nullopt});
    EXPECT_FALSE(model.waitsForMove());
    EXPECT_FALSE(model.isSaving());
    EXPECT_EQ(host.reader()->contactNameSources("bob@example.com").overrideName, "Robert");
}

// The sheet closes on Rename during a move and says when the name is saved: no window-modal sheet
// stays over the main window (whose menus and close it would hold) for as long as the move runs.
TEST_F(RenameSheetTest, RenameDuringAMoveClosesTheSheetAndSaysItIsSavedWhenTheMoveEnds) {
    open();
    QWidget mainWindow;
    mainWindow.show();
    auto hold = ArchiveWriteGate::shared().hold(archive.fixture.root());
    QPointer<RenameContactSheet> sheet = new RenameContactSheet(new RenameContactModel(participant("bob@example.com")),
                                                                host, toasts, &mainWindow);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    waitFor([&] { return sheet->model().sources() != nullptr; });
    QTest::keyClicks(sheet->nameField(), "Robert");
    sheet->renameButton()->click();
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible()) << "the sheet waits for the move";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text.toStdString(), "Renamed to Robert. Saved when the move ends.");
    EXPECT_EQ(host.reader()->contactNameSources("bob@example.com").overrideName, std::nullopt);

    hold->release(std::nullopt);
    host.heldWritesGo();
    waitFor([&] { return toasts.current() && toasts.current()->text == QStringLiteral("Renamed to Robert"); });
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(host.reader()->contactNameSources("bob@example.com").overrideName, "Robert");
}

// A rename on a disk that does not answer: refused once the look's limit runs out, with the reason
// in the sheet, which stays open; meanwhile neither Escape nor Cancel pretends to take back what is
// under way. Nothing is kept to be written later, when the disk answers again.
TEST(RenameSheetOnASilentDisk, IsRefusedWithItsReasonAndNothingPretendsToCancelIt) {
    ConversationArchive archive;
    testing::SilentDisk disk;
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = disk.refusal();
    // Long enough that a look at the disk while it answers never runs out on a busy machine.
    environment.probeLimit = std::chrono::seconds(2);
    ArchiveHost host(environment, {});
    host.configure(archive.fixture.root(), false, {});
    waitFor([&] { return host.state().kind() == Kind::open; });
    ToastCenter toasts;
    disk.silence();
    RenameContactSheet sheet(new RenameContactModel(participant("+15551230001")), host, toasts);
    sheet.show();
    sheet.nameField()->setText("Alice");
    sheet.model().setName("Alice");
    sheet.save(sheet.model().typedName());
    ASSERT_TRUE(sheet.model().isSaving());
    EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible()) << "Escape closed the sheet as if the rename were taken back";
    waitFor([&] { return !sheet.model().isSaving(); });
    ASSERT_TRUE(sheet.model().error());
    EXPECT_TRUE(sheet.model().error()->startsWith(QStringLiteral("The name could not be saved: ")))
        << sheet.model().error()->toStdString();
    EXPECT_TRUE(sheet.model().error()->contains(QStringLiteral("is not answering")))
        << sheet.model().error()->toStdString();
    EXPECT_TRUE(sheet.isVisible()) << "the sheet closed as if the name were saved";
    EXPECT_FALSE(toasts.current()) << "something said the name was saved";
    EXPECT_EQ(host.unwrittenDecisions(), 0u) << "the name is kept for a disk that may not come back";

    disk.answer();
    EXPECT_EQ(host.reader()->contactNameSources("+15551230001").overrideName, std::nullopt);
}

TEST(RenameSheetWithoutArchive, SavingFailsWithTheHostsSentenceAndTheSheetStaysOpen) {
    ArchiveHost host;
    ToastCenter toasts;
    RenameContactSheet sheet(new RenameContactModel(participant("+15551230001")), host, toasts);
    sheet.show();
    sheet.nameField()->setText("Alice");
    sheet.model().setName("Alice");
    sheet.save(sheet.model().typedName());
    ASSERT_TRUE(sheet.model().error());
    EXPECT_EQ(*sheet.model().error(), "The name could not be saved: No archive is open.");
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_FALSE(toasts.current());
    EXPECT_FALSE(sheet.model().isSaving());
    testing::writeSnapshots(sheet, QSize(RenameContactSheet::kWidth, sheet.sizeHint().height()), "rename-sheet-failed");
}

// What the owner types is cleaned as a card's name is: a name of which nothing shows is no name
// (Rename stays off and Return writes nothing), and what is stored is the cleaned name.
TEST_F(RenameSheetTest, ANameOfNothingVisibleIsNoNameAndTheNameStoredIsCleaned) {
    open();
    struct Case {
        QString typed;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {QString::fromUtf8("\u200B\u2060\u200F"), std::nullopt},
        {QString::fromUtf8("\u3164\uFEFF \u00AD\u2060"), std::nullopt},
        {QString::fromUtf8(" \u200F\u202E "), std::nullopt},
        {QString::fromUtf8("\u200F\u0645\u062D\u0645\u062F\u202E Smith\u200B"), "\u0645\u062D\u0645\u062F Smith"},
        {QString::fromUtf8(" Rob\u00A0\u00A0Roy\u2060 "), "Rob Roy"},
    };
    auto& connection = archive.fixture.connection();
    const auto rows = [&] {
        return connection.scalarInt("SELECT count(*) FROM contact_override WHERE normalized_value = '15551230001'")
            .value_or(0);
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.typed.toStdString());
        const auto before = rows();
        RenameContactSheet sheet(new RenameContactModel(participant("+15551230001", "Alice Archer")), host, toasts);
        sheet.show();
        waitFor([&] { return sheet.model().sources() != nullptr; });
        sheet.nameField()->clear();
        testing::typeInto(*sheet.nameField(), test.typed);
        EXPECT_EQ(sheet.nameField()->text(), test.typed);
        EXPECT_EQ(sheet.renameButton()->isEnabled(), test.stored.has_value());
        QTest::keyClick(sheet.nameField(), Qt::Key_Return);
        if (!test.stored) {
            // Nothing was sent to be written, and the sheet stays open.
            EXPECT_FALSE(sheet.model().isSaving());
            EXPECT_TRUE(sheet.isVisible());
            EXPECT_EQ(rows(), before);
            sheet.reject();
            continue;
        }
        waitFor([&] { return rows() == before + 1; });
        EXPECT_EQ(connection.query("SELECT display_name FROM contact_override WHERE normalized_value = '15551230001' "
                                   "ORDER BY id DESC LIMIT 1")
                      .front()
                      .string("display_name"),
                  test.stored);
        const QString said = QStringLiteral("Renamed to ") + QString::fromStdString(*test.stored);
        waitFor([&] { return toasts.current() && toasts.current()->text == said; });
    }
}

// No caller of the host can store a name of which nothing shows: it is refused and nothing is
// written; any other name is stored cleaned.
TEST_F(RenameSheetTest, TheHostStoresNoNameOfNothingVisible) {
    open();
    auto& connection = archive.fixture.connection();
    struct Case {
        std::string given;
        std::optional<std::string> stored;  // none: refused
    };
    const Case cases[] = {
        {"\u200B\u2060\u200F", std::nullopt},
        {"\u3164\u115F\u1160", std::nullopt},
        {"\u202EDee\u200B  Lane\u2066", "Dee Lane"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.given);
        const auto before = connection.scalarInt("SELECT count(*) FROM contact_override");
        std::optional<std::exception_ptr> result;
        host.rename("+15551230001", test.given, [&](std::exception_ptr error) { result = error; });
        waitFor([&] { return result.has_value(); });
        EXPECT_EQ(*result == nullptr, test.stored.has_value()) << readErrorText(*result);
        if (!test.stored) {
            EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM contact_override"), before);
            continue;
        }
        waitFor([&] { return host.reader()->contactNameSources("+15551230001").overrideName == test.stored; });
    }
}

// A name's field shows it in the order the title above it does, left to right from the field's
// left edge, whatever script it opens with; pictured light and dark.
TEST_F(RenameSheetTest, ARightToLeftNameReadsInTheFieldAsInTheTitle) {
    struct Case {
        std::string stored;
        QString left;
        QString right;
    };
    const Case cases[] = {
        {"\u200F\u0645\u062D\u0645\u062F\u202E Smith", QString::fromUtf8("\u0645\u062D\u0645\u062F"),
         QStringLiteral("Smith")},
        {"\u05DE\u05E8\u05D9\u05DD Cohen", QString::fromUtf8("\u05DE\u05E8\u05D9\u05DD"), QStringLiteral("Cohen")},
        {"\u062F\u0627\u0646\u0627 \u05DC\u05D5\u05D9", QString::fromUtf8("\u05DC\u05D5\u05D9"),
         QString::fromUtf8("\u062F\u0627\u0646\u0627")},
    };
    archive.fixture.addContactOverride("15551230001", cases[0].stored);
    open();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.stored);
        RenameContactSheet sheet(new RenameContactModel(participant("+15551230001", test.stored)), host, toasts);
        sheet.show();
        waitFor([&] { return sheet.model().sources() != nullptr; });
        sheet.nameField()->setText(BidiText::name(test.stored));
        // The title reads so.
        ASSERT_TRUE(testing::drawnLeftOf(QStringLiteral("Rename ") + BidiText::isolatedName(test.stored), test.left,
                                         test.right, sheet.titleLabel()->font()));
        const testing::FieldDrawing drawn = testing::fieldDrawing(*sheet.nameField(), test.left, test.right);
        EXPECT_TRUE(drawn.leftOf);
        EXPECT_LT(drawn.leftmost, sheet.nameField()->width() / 4);
        if (&test == &cases[0]) {
            testing::writeSnapshots(sheet, QSize(RenameContactSheet::kWidth, sheet.sizeHint().height()),
                                    "rename-sheet-right-to-left");
        }
    }
}

// The sheet's title draws a right-to-left name in the order the list draws it on its own.
TEST_F(RenameSheetTest, ARightToLeftNameReadsInTheTitleAsInTheList) {
    const std::string stored = "\u200F\u0645\u062D\u0645\u062F\u202E Smith";
    archive.fixture.addContactOverride("15551230001", stored);
    open();
    RenameContactSheet sheet(new RenameContactModel(participant("+15551230001", stored)), host, toasts);
    sheet.show();
    waitFor([&] { return sheet.model().sources() != nullptr; });
    const QString arabic = QStringLiteral("\u0645\u062D\u0645\u062F");
    const QString latin = QStringLiteral("Smith");
    const QFont font = sheet.titleLabel()->font();
    ASSERT_TRUE(testing::drawnLeftOf(BidiText::name(stored), arabic, latin, font));  // as the list draws it
    EXPECT_TRUE(testing::drawnLeftOf(sheet.titleLabel()->text(), arabic, latin, font))
        << NamesProbe::drawnOrder(sheet.titleLabel()->text(), font).toStdString();
}

TEST_F(RenameSheetTest, RenderedSheet) {
    archive.fixture.addContactOverride("15551230001", "Ally");
    open();
    RenameContactSheet sheet(new RenameContactModel(participant("+15551230001", "Ally")), host, toasts);
    sheet.show();
    waitFor([&] { return sheet.model().sources() != nullptr; });
    EXPECT_EQ(sheet.titleLabel()->text(), "Rename \u2066Ally\u2069");
    EXPECT_EQ(sheet.addressLabel()->text(), "+15551230001");
    EXPECT_EQ(sheet.contactsLabel()->text(), "Alice Archer");
    const QSize size(RenameContactSheet::kWidth, sheet.sizeHint().height());
    testing::writeSnapshots(sheet, size, "rename-sheet");
    const QImage picture = testing::renderWidget(sheet, size, false);
    // The avatar in the top left corner is drawn in colour: the owner's name has initials.
    EXPECT_GT(picture.pixelColor(24 + 18, 24 + 4).hsvSaturationF(), 0.3);
}

}  // namespace
}  // namespace cobaltmere::app
