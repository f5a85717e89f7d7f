// Assistant access end to end: the real program under Xvfb over an archive imported from a
// generated backup, driven through its own controls (switch on, add a connection, copy its Claude
// Desktop setup), and the official MCP SDK's stdio client starting the bridge from that setup.
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "BackupKit/BackupDescriptor.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include "AppTestEnvironment.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace cobaltmere::app {
namespace {

// Reads the whole file byte for byte. A file that can't be opened gives an empty string rather
// than an error, so callers wait for the file first.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the program wrote `file` before it ended or the test's patience ran out.
[[nodiscard]] bool waitForFile(const std::filesystem::path& file, QProcess& program) {
    QElapsedTimer timer;
    timer.start();
    // The file is looked for before the clock and the process state, so one that already exists
    // counts even if the program has since ended.
    while (!std::filesystem::exists(file)) {
        if (timer.elapsed() > testing::patience.count() || program.state() == QProcess::NotRunning) return false;
        QThread::msleep(100);
    }
    return true;
}

// The test's patience, as QProcess takes it.
int patienceMs() {
    return static_cast<int>(testing::patience.count());
}

// Finds a folder with the MCP SDK installed. The environment variable is tried first, then the two
// build tree locations, and nullopt makes the test skip.
std::optional<std::filesystem::path> clientModules() {
    std::vector<std::filesystem::path> candidates;
    if (const char* given = std::getenv("COBALTMERE_MCP_CLIENT_MODULES")) candidates.emplace_back(given);
    candidates.emplace_back(std::filesystem::path(COBALTMERE_BUILD_ROOT) / "kit/MCP/mcp-client");
    candidates.emplace_back(std::filesystem::path(COBALTMERE_BUILD_ROOT) / "mcp-client");
    for (const auto& candidate : candidates) {
        // Looks for the SDK package itself, so a folder whose npm packages were never installed is
        // passed over.
        if (std::filesystem::exists(candidate / "node_modules/@modelcontextprotocol/sdk")) return candidate;
    }
    return std::nullopt;
}

// Writes a small backup from a fixed plan, imports it and returns the archive's root. The plan's
// password is dereferenced without being set here, so the plan must carry one by default.
std::filesystem::path importGeneratedBackup(const std::filesystem::path& folder) {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 120;
    plan.chats = 5;
    plan.attachments = 6;
    plan.seed = 50;
    testsupport::GeneratedBackup::write(plan, folder / "backup", folder / "work");
    const std::filesystem::path root = folder / "archive";
    std::filesystem::create_directories(root);
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    {
        // The engine works on the archive by reference, so this scope ends it before the archive
        // is closed.
        importer::ImportEngine engine(*archive, importer::ImportOptions());
        engine.run(backupkit::BackupDescriptor::read(folder / "backup"), backupkit::SecureBytes::utf8(*plan.password));
    }
    archive->close();
    return root;
}

// The test and the program take turns through files in the drive folder: the program's setup.json,
// the test's "called", the program's activity.txt and "revoked", then the test's "finish".
TEST(RealProgramUnderXvfb, AnAssistantReadsTheArchiveThroughTheStdioBridge) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (xvfbRun.isEmpty() || node.isEmpty()) GTEST_SKIP() << "needs xvfb-run and node";
    const auto modules = clientModules();
    if (!modules) GTEST_SKIP() << "the MCP SDK client is not installed in the build tree (npm ci in mcp-client)";
    // Node resolves a module's imports from where the script lies, not from the working directory,
    // so the script must sit beside node_modules. Overwriting replaces a copy left by an earlier
    // run.
    std::filesystem::copy_file(std::filesystem::path(COBALTMERE_SOURCE_ROOT) / "tests/mcp-client/stdio.mjs",
                               *modules / "stdio.mjs", std::filesystem::copy_options::overwrite_existing);

    const testsupport::TempDirectory folder;
    const std::filesystem::path root = importGeneratedBackup(folder.path());
    std::int64_t messages = 0;
    {
        // The count is what the client's output must later contain. The reader is gone before the
        // program opens the same archive.
        archive::ArchiveReader reader(root);
        messages = reader.stats().messages;
    }
    // With no messages, the later search would be for "0", which nearly any output could satisfy.
    ASSERT_GT(messages, 0);
    const std::filesystem::path drive = folder.path() / "drive";
    std::filesystem::create_directories(drive);

    testing::CrashRecords crashes;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Xvfb is an X server, so this replaces any other platform plugin inherited from the test run.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_AGENTS_DRIVE"), QString::fromStdString(drive.string()));
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    crashes.watch(program, environment, true);
    // The process takes a copy of the environment, so every change to it has to come before this
    // call.
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // With -a, xvfb-run picks a free display number, and it passes on the exit code of the program
    // it ran, which the last check relies on.
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"),
                            QStringLiteral(COBALTMERE_EXECUTABLE), QStringLiteral("-cobaltmere.defaultsSuite"),
                            QStringLiteral("agents-end-to-end"), QStringLiteral("-cobaltmere.archive"),
                            QString::fromStdString(root.string()), QStringLiteral("-agents.mcpPort"),
                            QStringLiteral("28911"), QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("agents")});
    ASSERT_TRUE(program.waitForStarted(patienceMs()));
    // Asks the program to end, kills it if it outstays the patience, and returns its output. In
    // the assertions below it is called only on failure, because gtest evaluates the streamed
    // message only then, so a passing run finishes once, at the end.
    const auto finish = [&] {
        std::ofstream(drive / "finish").close();
        if (!program.waitForFinished(patienceMs())) {
            program.kill();
            program.waitForFinished(patienceMs());
        }
        return QString::fromUtf8(program.readAll()).toStdString();
    };

    ASSERT_TRUE(waitForFile(drive / "setup.json", program)) << finish();
    const auto setup = nlohmann::json::parse(contents(drive / "setup.json"));
    const auto& server = setup.at("mcpServers").at("cobaltmere");
    EXPECT_EQ(server.at("command"), COBALTMERE_EXECUTABLE);
    const std::string token = server.at("env").at("COBALTMERE_MCP_TOKEN");
    EXPECT_EQ(token.size(), 64u);

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setWorkingDirectory(QString::fromStdString(modules->string()));
    client.start(node, {QStringLiteral("stdio.mjs"), QString::fromStdString((drive / "setup.json").string())});
    // Kept before the kill, since afterwards a client that hung would look ended too. Killing it
    // still lets its output be read for the failure message.
    const bool clientEnded = client.waitForFinished(patienceMs());
    if (!clientEnded) {
        client.kill();
        client.waitForFinished(patienceMs());
    }
    const std::string said = QString::fromUtf8(client.readAll()).toStdString();
    ASSERT_TRUE(clientEnded) << said << finish();
    EXPECT_EQ(client.exitCode(), 0) << said;
    // The count is sought as decimal text: 120 messages would need "120" somewhere in what the
    // client printed.
    EXPECT_NE(said.find(std::to_string(messages)), std::string::npos) << said;

    // Written after the client has exited, so its calls are over by the time the program sees
    // this.
    std::ofstream(drive / "called").close();
    ASSERT_TRUE(waitForFile(drive / "activity.txt", program)) << finish();
    EXPECT_NE(contents(drive / "activity.txt").find("Archive status"), std::string::npos);

    // The bridge below reuses the token from the setup read earlier, so it must not start until
    // the program reports the revocation.
    ASSERT_TRUE(waitForFile(drive / "revoked", program)) << finish();
    QProcess bridge;
    // Starts empty, so the bridge gets just the variables named in the setup and nothing from the
    // test's own environment.
    QProcessEnvironment bridgeEnvironment;
    for (const auto& [key, value] : server.at("env").items()) {
        bridgeEnvironment.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    }
    bridge.setProcessEnvironment(bridgeEnvironment);
    bridge.start(QString::fromStdString(server.at("command").get<std::string>()), {QStringLiteral("--mcp-stdio")});
    ASSERT_TRUE(bridge.waitForStarted(patienceMs()));
    // The stdio transport takes one JSON message per line, so the newline completes the request.
    // Closing the channel then gives the bridge end of input once the request is written.
    bridge.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    bridge.closeWriteChannel();
    ASSERT_TRUE(bridge.waitForFinished(patienceMs())) << finish();
    // Standard output alone is read, because the refusal has to reach the client as a protocol
    // reply there.
    const std::string refused = QString::fromUtf8(bridge.readAllStandardOutput()).toStdString();
    EXPECT_NE(refused.find("Cobaltmere refused the token."), std::string::npos) << refused;

    // Must precede the exit code check, which means nothing while the program is still running.
    const std::string output = finish();
    EXPECT_EQ(program.exitCode(), 0) << output;
}

}  // namespace
}  // namespace cobaltmere::app
