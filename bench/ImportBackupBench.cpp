// A whole import of a generated encrypted backup of 1,000,000 messages over 2,000 chats with
// 50,000 attachments, against a bare loop of prepared statements that writes the same message
// rows (message, version, part, sighting, folded search row, attachment) into a fresh archive in
// transactions of 2,000, in the same run; prints messages per second, the ratio of the rates
// (of the whole import and of its message stage alone), the import's peak resident memory and
// the machine's load average beside them. Each import runs in a child process of its own (this
// program again, with --import-once), so its peak memory is its own and not the generator's.
// Targets: at least 0.8 of the bare rate, the message stage at least 0.85 of it; the whole
// import under 90 s on 8 cores; at least 50,000 messages per second under "taskset -c 0,1";
// peak resident memory under 256 MiB.
//
// Sizes can be made smaller for a quick look: COBALTMERE_BENCH_MESSAGES, _ATTACHMENTS; and the
// repetitions fewer or more: COBALTMERE_BENCH_REPETITIONS (2).
#include "Archive/Archive.h"
#include "Archive/Search/FullTextRow.h"
#include "BackupKit/BackupDescriptor.h"
#include "Importer/ImportEngine.h"
#include "Importer/MessageStatements.h"
#include "Importer/RunState.h"
#include "MessageSource/AppleDate.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/Body/MessageInterpreter.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kBatch = 2'000;
constexpr const char* kImportOnce = "--import-once";

std::int64_t sizeFromEnvironment(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoll(value, nullptr, 10) : fallback;
}

testsupport::GeneratedBackupPlan plan() {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = sizeFromEnvironment("COBALTMERE_BENCH_MESSAGES", 1'000'000);
    plan.attachments = sizeFromEnvironment("COBALTMERE_BENCH_ATTACHMENTS", 50'000);
    plan.chats = 2'000;
    plan.seed = 2026;
    return plan;
}

// The backup, written once, and the same Messages database in the clear for the bare loop.
struct Source {
    Source() : folder("cobaltmere-bench-import") {
        const auto started = std::chrono::steady_clock::now();
        facts = testsupport::GeneratedBackup::write(plan(), folder / "backup", folder / "work");
        generationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        testsupport::GeneratedBackup::writeMessagesDatabase(plan(), folder / "sms.db");
    }
    testsupport::TempDirectory folder;
    testsupport::GeneratedBackupFacts facts;
    double generationSeconds = 0;
};

Source& source() {
    static Source instance;
    return instance;
}

// The fastest message stage of the imports so far, in seconds, as the children reported it.
double fastestMessageStage = std::numeric_limits<double>::infinity();

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One import in a child process; returns its exit status.
int importInChild(const std::filesystem::path& archiveFolder) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string backup = (source().folder / "backup").string();
    const std::string archive = archiveFolder.string();
    const std::string stageFile = archiveFolder.string() + ".messages-seconds";
    std::vector<char*> arguments{const_cast<char*>(self.c_str()),   const_cast<char*>(kImportOnce),
                                 const_cast<char*>(backup.c_str()), const_cast<char*>(archive.c_str()),
                                 const_cast<char*>(stageFile.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    double messagesSeconds = 0;
    if (std::ifstream(stageFile) >> messagesSeconds && messagesSeconds > 0) {
        fastestMessageStage = std::min(fastestMessageStage, messagesSeconds);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side: one import into a fresh archive, its stage times on stdout and the message
// stage's seconds in `stageFile` for the parent.
int importOnce(const char* backupFolder, const char* archiveFolder, const char* stageFile) {
    const auto archive =
        archive::Archive::open(archiveFolder, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    importer::ImportEngine engine(*archive, importer::ImportOptions());
    const auto report = engine.run(backupkit::BackupDescriptor::read(backupFolder),
                                   backupkit::SecureBytes::utf8(*plan().password));
    const auto& t = report.timing;
    std::printf("  import: unlock %.2f s, stage %.2f s, messages %.2f s (%.0f/s), attachments %.2f s, stats %.2f s, "
                "finish %.2f s, total %.2f s\n",
                t.unlockSeconds, t.stageSeconds, t.messagesSeconds, t.messageRowsPerSecond, t.attachmentsSeconds,
                t.statsSeconds, t.finishSeconds, t.totalSeconds);
    std::ofstream(stageFile) << t.messagesSeconds << '\n';
    // The process's own peak: the rusage of a spawned child also counts its parent's peak
    // from before the exec.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("  import: peak resident memory %.1f MiB (target: under 256)\n",
                        static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10)) / 1024.0);
        }
    }
    const bool whole = report.status == archive::ImportReport::Status::completed &&
                       report.counts.messagesNew == plan().messages &&
                       report.counts.attachmentsInSource == plan().attachments;
    return whole ? 0 : 2;
}

void importBackup(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<testsupport::TempDirectory>("cobaltmere-bench-import-archive");
        state.ResumeTiming();
        const int status = importInChild(folder->path() / "Archive");
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
        if (status != 0) state.SkipWithError("the import did not complete with every message");
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(plan().messages), benchmark::Counter::kIsIterationInvariantRate);
}

struct PreparedRow {
    std::string guid;
    std::optional<std::int64_t> chat;
    std::optional<std::string> text;
    std::u16string display;
    std::string hash;
    std::int64_t date;
    bool fromMe;
    std::int64_t rowID;
    std::vector<messagesource::SourceAttachment> attachments;
    // The search row's other fields, as the import writes them.
    std::string sender;
    std::string chatName;
    std::string attachmentNames;
};

class NamingEngine : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    using ImportEngine::importHandlesAndChats;
};

// The rows the bare loop writes, read and interpreted before the clock starts; the senders'
// and conversations' names come from a run over the same database.
const std::vector<PreparedRow>& preparedRows() {
    static const std::vector<PreparedRow> rows = [] {
        std::map<std::int64_t, std::string> chatNameOfSourceChat;
        std::map<std::int64_t, std::string> addressOfSourceHandle;
        {
            testsupport::TempDirectory scratch("cobaltmere-bench-import-names");
            const auto names = archive::Archive::open(scratch.path(), archive::Archive::Mode::readWrite, "bench");
            NamingEngine engine(*names, importer::ImportOptions());
            auto run = importer::RunState::forMacCapture(engine, source().folder.path(), std::nullopt, std::nullopt, false);
            run->sms = std::make_unique<messagesource::SMSDatabase>(source().folder / "sms.db");
            engine.importHandlesAndChats(*run);
            run->sms->close();
            for (const auto& [sourceChat, chatID] : run->chatIDs) {
                if (const auto name = run->chatNames.find(chatID); name != run->chatNames.end())
                    chatNameOfSourceChat[sourceChat] = name->second;
            }
            addressOfSourceHandle = run->handleAddresses;
        }
        std::vector<PreparedRow> prepared;
        prepared.reserve(static_cast<std::size_t>(plan().messages));
        messagesource::SMSDatabase reader(source().folder / "sms.db");
        std::int64_t start = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            const auto batch = reader.messages(start, kBatch);
            if (batch.empty()) break;
            auto attachments = reader.attachments({batch.front().rowID, batch.back().rowID});
            for (const auto& message : batch) {
                const auto body = messagesource::MessageInterpreter::interpret(message, {}).body;
                PreparedRow row{message.guid.rawValue(),
                                message.chatRowIDs.empty() ? std::nullopt : std::optional(message.chatRowIDs.front()),
                                body.text ? std::optional(messagesource::toUTF8(*body.text)) : std::nullopt,
                                body.displayText().value_or(u""),
                                body.textHash,
                                message.date,
                                message.isFromMe,
                                message.rowID,
                                {},
                                {},
                                {},
                                {}};
                if (const auto found = attachments.find(message.rowID); found != attachments.end()) {
                    row.attachments = std::move(found->second);
                }
                if (const auto address = addressOfSourceHandle.find(message.handleRowID);
                    !message.isFromMe && address != addressOfSourceHandle.end()) {
                    row.sender = messagesource::PhoneNumberFormatter::format(address->second);
                }
                if (row.chat) {
                    if (const auto name = chatNameOfSourceChat.find(*row.chat); name != chatNameOfSourceChat.end())
                        row.chatName = name->second;
                }
                for (const auto& attachment : row.attachments) {
                    if (!attachment.transferName) continue;
                    if (!row.attachmentNames.empty()) row.attachmentNames += ' ';
                    row.attachmentNames += *attachment.transferName;
                }
                prepared.push_back(std::move(row));
            }
            start = batch.back().rowID + 1;
        }
        reader.close();
        return prepared;
    }();
    return rows;
}

// The same message rows written straight into a fresh archive: no decryption, no reading, no
// deciding, no attachment copies.
void bareLoop(benchmark::State& state) {
    const auto& rows = preparedRows();
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TempDirectory folder("cobaltmere-bench-import-bare");
        auto archive = archive::Archive::open(folder.path(), archive::Archive::Mode::readWrite, "bench");
        Connection& db = archive->connection;
        db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
               "VALUES (1.7e9, 'running', '/b', 'u', 1, 'bench')");
        const std::int64_t runID = db.lastInsertRowID();
        db.run("INSERT INTO import_source (import_id, source) VALUES (?, 'iphone_backup')", runID);
        db.transaction(Connection::TransactionKind::immediate, [&] {
            for (std::int64_t c = 1; c <= plan().chats; ++c) {
                db.run("INSERT INTO chat (id, guid, chat_identifier, service, style, first_import_id) "
                       "VALUES (?, ?, ?, 'iMessage', 45, ?)",
                       c, "chat-" + std::to_string(c), "id-" + std::to_string(c), runID);
            }
        });
        state.ResumeTiming();
        auto message = db.prepare(importer::MessageStatements::insertMessageSQL);
        auto version = db.prepare(importer::MessageStatements::insertVersionSQL);
        auto part = db.prepare(importer::MessageStatements::insertPartSQL);
        auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)");
        auto attachment = db.prepare(importer::MessageStatements::insertAttachmentSQL);
        search::FullTextRowWriter fts(db);
        for (std::size_t start = 0; start < rows.size(); start += kBatch) {
            db.transaction(Connection::TransactionKind::immediate, [&] {
                for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
                    const PreparedRow& row = rows[i];
                    message
                        .bind(row.guid, row.chat, std::nullopt, row.fromMe, "iMessage",
                              messagesource::AppleDate::unixSeconds(row.date), row.date, std::nullopt, std::nullopt,
                              "text", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0, std::nullopt,
                              std::nullopt, row.rowID, runID)
                        .run();
                    const std::int64_t messageID = db.lastInsertRowID();
                    version.bind(messageID, runID, 0, row.text, "ok", std::nullopt, std::nullopt, row.hash).run();
                    const std::int64_t versionID = db.lastInsertRowID();
                    part.bind(versionID, 0, "text", 0, static_cast<int>(row.display.size()), std::nullopt).run();
                    sighting.bind(runID, messageID).run();
                    fts.insert({.versionID = versionID, .text = row.display, .sender = row.sender,
                                .chatName = row.chatName, .attachmentNames = row.attachmentNames});
                    for (const auto& a : row.attachments) {
                        attachment
                            .bind(a.guid.rawValue(), messageID, a.filename, a.transferName, a.uti, a.mimeType,
                                  a.totalBytes, a.isSticker, a.hideAttachment, a.isOutgoing, std::nullopt, runID)
                            .run();
                    }
                }
            });
        }
        state.PauseTiming();
        archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(plan().messages), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], kImportOnce) == 0) {
        try {
            return importOnce(argv[2], argv[3], argv[4]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "import failed: %s\n", e.what());
            return 1;
        }
    }
    std::printf("generating an encrypted backup of %lld messages and %lld attachments...\n",
                static_cast<long long>(plan().messages), static_cast<long long>(plan().attachments));
    source();
    std::printf("generated in %.1f s; load average %s\n", source().generationSeconds, loadAverage().c_str());
    preparedRows();
    const auto repetitions = static_cast<int>(sizeFromEnvironment("COBALTMERE_BENCH_REPETITIONS", 2));
    for (const auto& [name, function] : {std::pair{"bareLoop", &bareLoop}, std::pair{"importBackup", &importBackup}}) {
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->UseRealTime()
            ->ComputeStatistics("min", cobaltmere::bench::fastest)
            ->ReportAggregatesOnly(true);
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("bareLoop");
    const auto* import = reporter.find("importBackup");
    if (bare != nullptr && import != nullptr) {
        std::printf("import rate / bare loop rate: %.2f in real time (target: at least 0.8)\n",
                    bare->realTime / import->realTime);
        std::printf("import: %.1f s whole (target on 8 cores: under 90 s)\n", import->realTime / 1000.0);
        std::printf("import: %.0f messages/s (target under taskset -c 0,1: at least 50,000)\n",
                    import->counters.count("messages/s") ? import->counters.at("messages/s") : 0.0);
        std::printf("whole import %.1f s beside the bare loop's %.1f s\n", import->realTime / 1000.0,
                    bare->realTime / 1000.0);
        if (std::isfinite(fastestMessageStage)) {
            std::printf("message stage rate / bare loop rate: %.2f (message stage %.1f s; target: at least 0.85)\n",
                        bare->realTime / 1000.0 / fastestMessageStage, fastestMessageStage);
        }
    }
    std::printf("load average at the end: %s (on %u cores)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    return 0;
}
