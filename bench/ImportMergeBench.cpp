// Merging 200,000 generated messages into an archive (a first import, then the same messages
// again) against a bare loop of prepared statements that writes the same rows (message,
// version, part, sighting, folded search row) in transactions of 2,000, in the same run, and
// against the same loop writing each transaction's search rows last, as the merge does;
// prints the ratios of their rates. Target: at least 0.8 of the bare rate.
#include "Archive/Archive.h"
#include "Archive/Search/FullTextRow.h"
#include "Importer/ImportEngine.h"
#include "MessageSource/AppleDate.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/Body/MessageInterpreter.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kMessages = 200'000;
constexpr int kChats = 200;
constexpr int kHandles = 400;
constexpr int kBatch = 2'000;

const char* const kWords[] = {"see", "you", "at", "the", "café", "tonight", "bring", "rope", "and", "chalk",
                              "Zürich", "train", "late", "again", "ok", "thanks", "sounds", "good", "lunch", "?"};

class BenchEngine : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    using ImportEngine::importHandlesAndChats;
    using ImportEngine::importMessages;
};

// The generated Messages database, written once, and its messages as the reader gives them.
struct Source {
    Source() : folder("cobaltmere-bench-merge") {
        path = folder.path() / "sms.db";
        testsupport::MessagesDatabaseBuilder db(path);
        std::mt19937_64 random(11);
        db.execute("BEGIN");
        for (int h = 1; h <= kHandles; ++h) db.addHandle("+1415555" + std::to_string(1000 + h));
        for (int c = 1; c <= kChats; ++c) {
            const auto chat = db.addChat("chat-" + std::to_string(c), {{"chat_identifier", "id-" + std::to_string(c)}});
            db.addChatHandle(chat, 1 + (c % kHandles));
        }
        for (int m = 1; m <= kMessages; ++m) {
            std::string text;
            const int words = 3 + static_cast<int>(random() % 12);
            for (int w = 0; w < words; ++w) {
                if (w > 0) text += ' ';
                text += kWords[random() % std::size(kWords)];
            }
            const bool fromMe = random() % 3 == 0;
            const auto row = db.addMessage("msg-" + std::to_string(m), 700'000'000LL + m,
                                           {{"text", text},
                                            {"handle_id", fromMe ? 0 : static_cast<int>(1 + random() % kHandles)},
                                            {"is_from_me", fromMe ? 1 : 0},
                                            {"service", "iMessage"}});
            db.addChatMessage(1 + static_cast<int>(random() % kChats), row);
        }
        db.execute("COMMIT");
        db.close();
        messagesource::SMSDatabase reader(path);
        messages = reader.messages(std::numeric_limits<std::int64_t>::min(), kMessages);
        reader.close();
    }

    testsupport::TempDirectory folder;
    std::filesystem::path path;
    std::vector<messagesource::SourceMessage> messages;
};

Source& source() {
    static Source instance;
    return instance;
}

// A fresh archive in a folder of its own.
struct FreshArchive {
    FreshArchive() : folder("cobaltmere-bench-merge-archive") {
        archive = archive::Archive::open(folder.path(), archive::Archive::Mode::readWrite, "bench");
    }
    testsupport::TempDirectory folder;
    std::unique_ptr<archive::Archive> archive;
};

// One message stage of a run over the generated database, on the engine's archive.
void mergeAll(BenchEngine& engine) {
    auto run = importer::RunState::forMacCapture(engine, source().folder.path(), std::nullopt, std::nullopt, false);
    run->sms = std::make_unique<messagesource::SMSDatabase>(source().path);
    run->report.counts.messagesInSource = kMessages;
    engine.importHandlesAndChats(*run);
    engine.importMessages(*run);
    run->sms->close();
    if (run->report.counts.messagesRead != kMessages) std::abort();
}

void mergeFirstImport(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FreshArchive fresh;
        BenchEngine engine(*fresh.archive, {});
        state.ResumeTiming();
        mergeAll(engine);
        state.PauseTiming();
        fresh.archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void mergeReimport(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FreshArchive fresh;
        BenchEngine first(*fresh.archive, {});
        mergeAll(first);
        BenchEngine engine(*fresh.archive, {});
        state.ResumeTiming();
        mergeAll(engine);
        state.PauseTiming();
        fresh.archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

// The same rows written straight: what the merge would cost with no reading, deciding or
// looking up. The body and its hash come from the interpreter beforehand, and the search row's
// sender and conversation name, which the merge writes too, from a run over the same database.
// With `searchRowsLast`, each transaction's search rows are written after its other rows, as
// the merge writes them: the message tables' guards open a statement savepoint on every insert,
// at which the index writes out what it has gathered.
void writeBare(benchmark::State& state, bool searchRowsLast) {
    struct Prepared {
        std::string guid;
        std::optional<std::string> text;
        std::u16string display;
        std::string hash;
        std::int64_t date;
        bool fromMe;
        std::int64_t rowID;
        std::string sender;
        std::string chatName;
    };
    std::map<std::int64_t, std::string> chatNameOfSourceChat;
    std::map<std::int64_t, std::string> addressOfSourceHandle;
    {
        FreshArchive scratch;
        BenchEngine engine(*scratch.archive, {});
        auto run = importer::RunState::forMacCapture(engine, source().folder.path(), std::nullopt, std::nullopt, false);
        run->sms = std::make_unique<messagesource::SMSDatabase>(source().path);
        engine.importHandlesAndChats(*run);
        run->sms->close();
        for (const auto& [sourceChat, chatID] : run->chatIDs) {
            if (const auto name = run->chatNames.find(chatID); name != run->chatNames.end())
                chatNameOfSourceChat[sourceChat] = name->second;
        }
        addressOfSourceHandle = run->handleAddresses;
    }
    std::vector<Prepared> rows;
    rows.reserve(source().messages.size());
    for (const auto& message : source().messages) {
        const auto body = messagesource::MessageInterpreter::interpret(message, {}).body;
        std::string sender;
        if (const auto address = addressOfSourceHandle.find(message.handleRowID);
            !message.isFromMe && address != addressOfSourceHandle.end()) {
            sender = messagesource::PhoneNumberFormatter::format(address->second);
        }
        std::string chatName;
        if (!message.chatRowIDs.empty()) {
            if (const auto name = chatNameOfSourceChat.find(message.chatRowIDs.front()); name != chatNameOfSourceChat.end())
                chatName = name->second;
        }
        rows.push_back({message.guid.rawValue(), body.text ? std::optional(messagesource::toUTF8(*body.text)) : std::nullopt,
                        body.displayText().value_or(u""), body.textHash, message.date, message.isFromMe,
                        message.rowID, std::move(sender), std::move(chatName)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        FreshArchive fresh;
        Connection& db = fresh.archive->connection;
        db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
               "VALUES (1.7e9, 'running', '/b', 'u', 0, 'bench')");
        const std::int64_t runID = db.lastInsertRowID();
        db.run("INSERT INTO import_source (import_id, source) VALUES (?, 'iphone_backup')", runID);
        state.ResumeTiming();
        auto message = db.prepare(importer::MessageStatements::insertMessageSQL);
        auto version = db.prepare(importer::MessageStatements::insertVersionSQL);
        auto part = db.prepare(importer::MessageStatements::insertPartSQL);
        auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)");
        search::FullTextRowWriter fts(db);
        std::vector<search::FullTextRow> held;
        for (std::size_t start = 0; start < rows.size(); start += kBatch) {
            db.transaction(Connection::TransactionKind::immediate, [&] {
                for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
                    const Prepared& row = rows[i];
                    message
                        .bind(row.guid, std::nullopt, std::nullopt, row.fromMe, "iMessage",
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
                    search::FullTextRow searchRow{.versionID = versionID, .text = row.display, .sender = row.sender,
                                                  .chatName = row.chatName, .attachmentNames = ""};
                    if (searchRowsLast) {
                        held.push_back(std::move(searchRow));
                    } else {
                        fts.insert(searchRow);
                    }
                }
                for (const search::FullTextRow& searchRow : held) fts.insert(searchRow);
                held.clear();
            });
        }
        state.PauseTiming();
        fresh.archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void bareLoop(benchmark::State& state) { writeBare(state, false); }
void bareLoopSearchRowsLast(benchmark::State& state) { writeBare(state, true); }

}  // namespace

BENCHMARK(bareLoopSearchRowsLast)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(bareLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(mergeFirstImport)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(mergeReimport)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    std::printf("generating a Messages database of %d messages...\n", kMessages);
    source();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    std::ifstream loadFile("/proc/loadavg");
    std::string one, five, fifteen;
    loadFile >> one >> five >> fifteen;
    std::printf("load average at the end: %s %s %s (on %u cores)\n", one.c_str(), five.c_str(), fifteen.c_str(),
                std::thread::hardware_concurrency());
    const auto* bare = reporter.find("bareLoop");
    const auto* bareSearchRowsLast = reporter.find("bareLoopSearchRowsLast");
    for (const char* name : {"mergeFirstImport", "mergeReimport"}) {
        const auto* merge = reporter.find(name);
        if (bare == nullptr || merge == nullptr) continue;
        std::printf("%s rate / bare loop rate: %.2f in real time (target: at least 0.8)\n", name,
                    bare->realTime / merge->realTime);
        if (bareSearchRowsLast != nullptr) {
            std::printf("%s rate / rate of the bare loop writing search rows last: %.2f in real time\n", name,
                        bareSearchRowsLast->realTime / merge->realTime);
        }
    }
    return 0;
}
