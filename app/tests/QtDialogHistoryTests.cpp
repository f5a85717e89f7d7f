// Qt's file dialogs remember the folders the owner browsed; the program keeps that private.
#include "AppTestEnvironment.h"

#include "Support/CobaltmereStorage.h"
#include "Support/QtDialogHistory.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QFileDialog>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0) return 0;
    return attributes.st_mode & 07777;
}

// A file dialog that browsed a folder writes its history into the program's own 0700 folder, in a
// 0600 file, and nothing into the shared QtProject.conf in the configuration folder.
TEST(QtDialogHistory, FileDialogsRememberFoldersPrivately) {
    const fs::path configRoot = CobaltmereStorage::settingsFolder().parent_path();
    const fs::path shared = configRoot / "QtProject.conf";
    std::error_code ignored;
    fs::remove(shared, ignored);
    testsupport::TempDirectory browsed("browsed-folder");

    QtDialogHistory::keepPrivate();
    {
        QFileDialog dialog(nullptr, QStringLiteral("Choose"));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setDirectory(QString::fromStdString(browsed.path().string()));
        dialog.show();
        static_cast<QDialog&>(dialog).reject();
    }

    EXPECT_FALSE(fs::exists(shared)) << "Qt's history went to " << shared;
    const fs::path kept = QtDialogHistory::folder() / "QtProject.conf";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(modeOf(QtDialogHistory::folder()), 0700u);
    EXPECT_EQ(modeOf(kept), 0600u);
    std::ifstream in(kept);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(browsed.path().filename().string()), std::string::npos) << text.str();

    // Written again, it keeps its mode.
    QSettings(QSettings::UserScope, QStringLiteral("QtProject")).setValue(QStringLiteral("FileDialog/probe"), 1);
    EXPECT_EQ(modeOf(kept), 0600u);
}

// A probe launch (a test's launch with a settings suite of its own) writes nothing among the
// owner's settings: in a home of its own, its configuration folder holds afterwards at most the
// probe's own suite, and no dialog history.
TEST(QtDialogHistory, AProbeLaunchWritesNothingInTheOwnersConfigurationFolder) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run is not installed";
    testsupport::TempDirectory home("cobaltmere-probe-home");
    testsupport::FixtureArchive archive;
    std::map<QString, std::optional<QString>> variables = testing::homeIn(home.path());
    variables[QStringLiteral("COBALTMERE_TEST_QUIT_WHEN_PAINTED")] = QStringLiteral("1");
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("probe-leaves-config"),
         QStringLiteral("-cobaltmere.archive"), QString::fromStdString(archive.root().string())},
        variables);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const fs::path config = home.path() / ".config";
    std::vector<std::string> written;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(config, error); !error && entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
        if (entry->is_directory()) continue;
        written.push_back(fs::relative(entry->path(), config).string());
    }
    for (const std::string& file : written) {
        EXPECT_EQ(file, "Cobaltmere/probe-leaves-config.json") << "the probe launch wrote " << file << "\n" << run.output;
    }
    EXPECT_FALSE(fs::exists(config / "Cobaltmere" / "Qt"));
}

}  // namespace
}  // namespace cobaltmere::app
