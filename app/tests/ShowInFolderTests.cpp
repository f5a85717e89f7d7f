// Show in Folder on a desktop without a file manager on the session bus: only a program that says
// it shows folders is started, and where there is none nothing is, and the owner is told.
#include "AppTestEnvironment.h"

#include "Support/BackgroundRead.h"
#include "Support/CobaltmereStorage.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Attachments/AttachmentOpener.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

int revealPatience() { return static_cast<int>(testing::patience.count()); }

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeProgram(const fs::path& file, const std::string& body) {
    testsupport::writeFile(file, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A desktop of the test's own: its lists of programs (XDG_DATA_HOME, XDG_CONFIG_HOME, and empty
// system folders, so the machine's own programs are not seen), a PATH whose "xdg-open" only
// notes that it ran, a stored file to show, and a session bus on which no file manager answers.
// Whether the desktop's lists name a program for folders, and whether there is a session bus at all.
struct RevealDesktop {
    bool handlerSet;
    bool hasBus;
};

class ShowInFolderTest : public ::testing::TestWithParam<RevealDesktop> {
protected:
    void SetUp() override {
        for (const char* name : {"data/applications", "config", "system-data", "system-config", "bin", "store/ab"})
            fs::create_directories(desktop_ / name);
        testsupport::writeFile(desktop_ / "store/ab/abcdef", "stored bytes");
        // What the desktop's "open anything" command did before: it must never run here.
        writeProgram(desktop_ / "bin/xdg-open", "echo \"$@\" > '" + (desktop_ / "xdg-open-ran").string() + "'");
        if (handlerSet()) {
            writeProgram(desktop_ / "bin/stand-in-files",
                         "echo \"$@\" > '" + (desktop_ / "handler-ran.tmp").string() + "' && mv '" +
                             (desktop_ / "handler-ran.tmp").string() + "' '" + (desktop_ / "handler-ran").string() + "'");
            testsupport::writeFile(desktop_ / "data/applications/stand-in-files.desktop",
                                   "[Desktop Entry]\nType=Application\nName=Stand-in Files\nExec=" +
                                       (desktop_ / "bin/stand-in-files").string() +
                                       " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
            testsupport::writeFile(desktop_ / "config/mimeapps.list",
                                   "[Default Applications]\ninode/directory=stand-in-files.desktop\n");
        }
        // A bus that starts no service by itself: a file manager installed on this machine must
        // not answer for the one the test says is absent.
        testsupport::writeFile(desktop_ / "bus.conf",
                               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        if (!GetParam().hasBus) return;
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + QString::fromStdString((desktop_ / "bus.conf").string()),
                    QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!bus_.waitForStarted(revealPatience())) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(bus_.waitForReadyRead(revealPatience()));
        busAddress_ = QString::fromUtf8(bus_.readLine()).trimmed();
    }

    void TearDown() override {
        if (bus_.state() == QProcess::NotRunning) return;
        bus_.kill();
        bus_.waitForFinished(revealPatience());
    }

    bool handlerSet() const { return GetParam().handlerSet; }

    testsupport::TempDirectory desktop_{"show-in-folder"};
    QProcess bus_;
    QString busAddress_ = QStringLiteral("disabled:");
};

// The revealing itself runs in a child of the test program, so that GIO reads the test's desktop
// from its first look (it keeps the folders it read the first time for the life of the process).
TEST_P(ShowInFolderTest, StartsOnlyTheDesktopsFolderHandlerOrNothingAndSaysSo) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("COBALTMERE_REVEAL_CHILD_DESKTOP"), QString::fromStdString(desktop_.path().string()));
    environment.insert(QStringLiteral("COBALTMERE_REVEAL_CHILD_BUS"), busAddress_);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ShowInFolderChild.RevealsOnTheTestsDesktop")});
    ASSERT_TRUE(child.waitForStarted(revealPatience()));
    ASSERT_TRUE(child.waitForFinished(revealPatience()));
    const std::string output = child.readAll().toStdString();
    ASSERT_EQ(child.exitCode(), 0) << output;
    ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

    const fs::path folder = desktop_ / "store/ab";
    EXPECT_FALSE(fs::exists(desktop_ / "xdg-open-ran")) << "xdg-open was asked to open the folder";
    if (handlerSet()) {
        EXPECT_EQ(textOf(desktop_ / "handler-ran"), folder.string() + "\n");
        EXPECT_FALSE(fs::exists(desktop_ / "unshown"));
    } else {
        EXPECT_FALSE(fs::exists(desktop_ / "handler-ran"));
        EXPECT_EQ(textOf(desktop_ / "unshown"), (folder / "abcdef").string() + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(FolderHandler, ShowInFolderTest,
                         ::testing::Values(RevealDesktop{true, true}, RevealDesktop{false, true},
                                           RevealDesktop{true, false}, RevealDesktop{false, false}),
                         [](const ::testing::TestParamInfo<RevealDesktop>& info) {
                             return std::string(info.param.handlerSet ? "Set" : "None") +
                                    (info.param.hasBus ? "OnABus" : "WithoutABus");
                         });

// The child: points GIO at the test's desktop before anything reads it, shows the stored file
// through the desktop's revealer on the test's bus, and waits until the folder handler has run
// or the revealer has said the file could not be shown.
TEST(ShowInFolderChild, RevealsOnTheTestsDesktop) {
    const char* desktopVariable = std::getenv("COBALTMERE_REVEAL_CHILD_DESKTOP");
    if (desktopVariable == nullptr) GTEST_SKIP() << "run by ShowInFolderTest in a child of its own";
    const fs::path desktop(desktopVariable);
    ::setenv("XDG_DATA_HOME", (desktop / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (desktop / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (desktop / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (desktop / "system-config").c_str(), 1);
    ::setenv("PATH", ((desktop / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");

    const QString busName = QStringLiteral("reveal-child");
    {
        const QString address = QString::fromUtf8(std::getenv("COBALTMERE_REVEAL_CHILD_BUS"));
        QDBusConnection bus = QDBusConnection::connectToBus(address, busName);
        // "disabled:" stands for a desktop without a session bus.
        ASSERT_EQ(bus.isConnected(), address != QStringLiteral("disabled:"));
        bool told = false;
        DesktopFileRevealer revealer(bus, FolderHandler::desktop(), ReadExecutor::pool(),
                                     [&](const std::vector<fs::path>& files, const std::vector<std::string>&) {
                                         std::ofstream out(desktop / "unshown");
                                         for (const fs::path& file : files) out << file.string() << "\n";
                                         told = true;
                                     });
        revealer.reveal({desktop / "store/ab/abcdef"});
        testing::waitFor([&] { return told || fs::exists(desktop / "handler-ran"); });
        // The revealer's answer and the handler both come once; what else would come, comes now.
        testing::deliverPosted();
    }
    QDBusConnection::disconnectFromBus(busName);
}

// Where nothing shows folders, the owner reads where the file is and can copy its path.
TEST(ShowInFolderDialog, SaysWhereTheFilesAreAndCopiesTheirPaths) {
    const std::vector<fs::path> one{"/archive/Attachments/ab/abcdef"};
    QMessageBox* dialog = AttachmentOpener::unshownFilesDialog(one, nullptr);
    EXPECT_EQ(dialog->text(),
              QStringLiteral("No file manager is set up on this computer to show folders, so nothing was opened."));
    EXPECT_EQ(dialog->informativeText(), QStringLiteral("It is here:\n/archive/Attachments/ab/abcdef"));
    dialog->resize(520, 200);
    testing::writeSnapshots(*dialog, QSize(520, 200), "show-in-folder-unshown");
    auto* copy = dialog->findChild<QPushButton*>(QStringLiteral("copyPath"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Path"));
    QApplication::clipboard()->clear();
    dialog->show();
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("/archive/Attachments/ab/abcdef"));
    testing::waitFor([&] { return !dialog->isVisible(); });
    testing::deliverPosted();

    std::vector<fs::path> many;
    for (int index = 0; index < 7; ++index) many.push_back("/archive/Attachments/" + std::to_string(index));
    QMessageBox* several = AttachmentOpener::unshownFilesDialog(many, nullptr);
    EXPECT_TRUE(several->informativeText().startsWith(QStringLiteral("They are here:\n/archive/Attachments/0\n")));
    EXPECT_TRUE(several->informativeText().endsWith(QStringLiteral("/archive/Attachments/4\nand 2 more")))
        << several->informativeText().toStdString();
    several->findChild<QPushButton*>(QStringLiteral("copyPath"))->click();
    EXPECT_EQ(QApplication::clipboard()->text().split(QLatin1Char('\n')).size(), 7);
    several->close();
    testing::deliverPosted();
}

// An attachment's stored file is named after its digest: the dialog says which file it is by the
// file's own name, and still copies only the paths.
TEST(ShowInFolderDialog, NamesEachStoredFileByItsOwnName) {
    const std::vector<fs::path> one{"/archive/attachments/sha256/ab/cd/abcdef"};
    QMessageBox* dialog = AttachmentOpener::unshownFilesDialog(one, nullptr, {"IMG_0001.HEIC"});
    EXPECT_EQ(dialog->informativeText(),
              QStringLiteral("IMG_0001.HEIC is kept in the archive under a name made from its contents, here:\n"
                             "/archive/attachments/sha256/ab/cd/abcdef"));
    dialog->resize(520, 220);
    testing::writeSnapshots(*dialog, QSize(520, 220), "show-in-folder-unshown-named");
    dialog->close();

    const std::vector<fs::path> two{"/archive/attachments/sha256/ab/cd/abcdef", "/archive/attachments/sha256/12/34/123456"};
    QMessageBox* both = AttachmentOpener::unshownFilesDialog(two, nullptr, {"IMG_0001.HEIC", "Menu.pdf"});
    EXPECT_EQ(both->informativeText(),
              QStringLiteral("They are kept in the archive under names made from their contents, here:\n"
                             "IMG_0001.HEIC: /archive/attachments/sha256/ab/cd/abcdef\n"
                             "Menu.pdf: /archive/attachments/sha256/12/34/123456"));
    QApplication::clipboard()->clear();
    both->show();
    both->findChild<QPushButton*>(QStringLiteral("copyPath"))->click();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("/archive/attachments/sha256/ab/cd/abcdef\n/archive/attachments/sha256/12/34/123456"));
    testing::waitFor([&] { return !both->isVisible(); });
    testing::deliverPosted();
}

// Storage's Show in Folder ends here too: a folder in the home folder reads "~/…", as every other
// path the program shows does, and Copy Path still copies it whole.
TEST(ShowInFolderDialog, WritesTheHomeFolderAsATilde) {
    const fs::path home = CobaltmereStorage::homeFolder();
    const std::vector<fs::path> archive{home / ".local/share/Cobaltmere/Archive"};
    QMessageBox* dialog = AttachmentOpener::unshownFilesDialog(archive, nullptr);
    EXPECT_EQ(dialog->informativeText(), QStringLiteral("It is here:\n~/.local/share/Cobaltmere/Archive"));
    QApplication::clipboard()->clear();
    dialog->show();
    dialog->findChild<QPushButton*>(QStringLiteral("copyPath"))->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(archive.front().string()));
    testing::waitFor([&] { return !dialog->isVisible(); });

    QMessageBox* elsewhere = AttachmentOpener::unshownFilesDialog({"/home/al/Archive", "/home/alice/Archive"}, nullptr,
                                                                 {"a", "b"}, fs::path("/home/al"));
    EXPECT_TRUE(elsewhere->informativeText().endsWith(QStringLiteral("a: ~/Archive\nb: /home/alice/Archive")))
        << elsewhere->informativeText().toStdString();
    elsewhere->close();
    testing::deliverPosted();
}

}  // namespace
}  // namespace cobaltmere::app
