// The real program on a virtual X display, opened on the Cleanup section over an archive whose
// backup import saw every message and whose backup folder is still the newest: the safe rows
// pass the second check and the picture shows the screen. Needs Xvfb; skipped without it.
#include "AppTestEnvironment.h"

#include "Support/ColorTokens.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fstream>

namespace cobaltmere::app {
namespace {

constexpr double kBackupDate = 1'700'000'000.0;

void write(const std::filesystem::path& file, const testsupport::Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(RealProgramUnderXvfb, TheCleanupSectionShowsRowsTurnedSafe) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); no screenshot of the real program";
    }
    // The backup folder the import read, still holding that same backup.
    const testsupport::TempDirectory backups;
    testsupport::PropertyListWriter info;
    write(backups.path() / "Info.plist",
          info.finish(info.addDictionary({{info.addString("Last Backup Date"), info.addDate(kBackupDate - 978'307'200.0)}})));

    testsupport::FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun({.backupPath = backups.path().string(), .backupDate = kBackupDate});
    const auto ana = fixture.addHandle({.address = "ana@example.com", .firstImportID = run});
    const auto kim = fixture.addHandle({.address = "kim@example.com", .firstImportID = run});
    const auto anaChat = fixture.addChat(
        {.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com", .handleIDs = {ana}, .firstImportID = run});
    const auto kimChat = fixture.addChat(
        {.guid = "iMessage;-;kim@example.com", .chatIdentifier = "kim@example.com", .handleIDs = {kim}, .firstImportID = run});
    const auto photoMessage = fixture.addMessage({.guid = "a1", .chatID = anaChat, .sourceRowID = 1, .importID = run});
    const auto photo = fixture.addAttachment({.guid = "a1-photo", .messageID = photoMessage, .totalBytes = 6, .importID = run});
    fixture.linkBlob(photo, fixture.storeBlob("photo!", run), run);
    fixture.addAttachmentState(photo, "verified", run);
    const auto missingMessage = fixture.addMessage({.guid = "k1", .chatID = kimChat, .sourceRowID = 2, .importID = run});
    const auto missing = fixture.addAttachment({.guid = "k1-photo", .messageID = missingMessage, .totalBytes = 5, .importID = run});
    fixture.addAttachmentState(missing, "missing", run);
    fixture.accountForSource(run);
    fixture.rebuildStats(run);

    const std::filesystem::path picture = testing::artifactsFolder() / "cleanup-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string()));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"),
                            QStringLiteral(COBALTMERE_EXECUTABLE), QStringLiteral("-cobaltmere.defaultsSuite"),
                            QStringLiteral("xvfb-cleanup"), QStringLiteral("-cobaltmere.archive"),
                            QString::fromStdString(fixture.root().string()), QStringLiteral("-navigation.section"),
                            QStringLiteral("cleanup"), QStringLiteral("-selection.cleanupChat"),
                            QString::number(anaChat)});
    ASSERT_TRUE(program.waitForStarted(10'000));
    const bool ended = program.waitForFinished(60'000);
    if (!ended) program.kill();
    const QString output = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << output.toStdString();
    // The safe row's seal (and the summary's) in the verified tint.
    EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, false)) +
                  testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::verifiedTint, true)),
              20);
}

}  // namespace
}  // namespace cobaltmere::app
