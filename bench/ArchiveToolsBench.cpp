// The assistant tools over an archive of 1,000,000 messages in 10,000 conversations with
// 50,000 attachments, warm (one reader that has answered before), each against the reader
// operations its answer needs, run alone on the same reader in the same run; prints each time
// and ratio. Targets: list_conversations, search_messages, get_conversation (200 messages),
// get_message and find_contact under 250 ms and within 1.25x of their reader operations;
// list_attachments under 500 ms; 16 concurrent searches within 1.1x of the same 16 in a row;
// cleanup_status under 1.5 s, against the cleanup advisor's ranking alone (its own reader
// opened, every chat ranked, closed), every message having been seen by the backup import.
//
// COBALTMERE_TOOLS_BENCH_ARCHIVE names a folder that keeps the generated archive between runs
// (it takes minutes to build); without it a temporary folder is used and removed. A folder
// kept from before the import's sightings were generated has to be removed once.
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchQuery.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/CleanupReader.h"
#include "MCP/ArchiveTools.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/TempDirectory.h"

#include "GeneratedArchive.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kChats = 10'000;
constexpr int kHandles = 14'000;
constexpr int kMessages = 1'000'000;
constexpr int kAttachmentEvery = 20;  // 50,000 attachments
// One message in ten goes to one of the ten busiest chats, so that some conversations hold
// thousands of messages, as real archives do.
constexpr int kBusyChats = 10;
constexpr int kConcurrentSearches = 16;

// The search term is left out of these words, so only the separate one-in-200 draw in addRows()
// decides how many messages match.
constexpr std::array<const char16_t*, 24> kWords = {
    u"morning", u"coffee", u"later", u"train", u"tonight", u"weekend", u"garden", u"rain",
    u"call", u"tomorrow", u"lunch", u"meeting", u"photo", u"book", u"music", u"running",
    u"late", u"home", u"park", u"birthday", u"movie", u"thanks", u"soon", u"okay"};
// About one message in 200 holds it: 5,000 hits, of which a page shows 20.
constexpr const char* kSearchTerm = "dinner";

// Writes each message together with its sighting, version, full-text row and attachment. The fixed
// seed gives the same random sequence in each run. Rows are named by number here and in the
// benchmarks, so the tables must start empty: chat c then has row id c, and message m has row id
// m.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(49);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(
        db, kHandles, [](int h) { return h % 4 == 0 ? "SMS" : "iMessage"; }, [](int h) { return h % 3 != 0; });
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, first_import_id) "
                           "VALUES (?, ?, 'iMessage', ?, ?, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    for (int c = 1; c <= kChats; ++c) {
        const bool group = c % 10 == 0;
        const std::string identifier = group ? "chat" + std::to_string(c) : "+" + bench::numberedPhone(c);
        chat.bind("c-" + std::to_string(c), identifier, group ? 43 : 45,
                  group ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt)
            .run();
        const std::int64_t chatID = db.lastInsertRowID();
        // A group gets four different handles, a one-to-one chat one: chat 10 gets 11, 108, 205
        // and 302.
        for (int k = 0; k < (group ? 4 : 1); ++k) member.bind(chatID, static_cast<std::int64_t>(1 + (c + k * 97) % kHandles)).run();
    }
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, first_import_id) "
        "VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                              "VALUES (?, 1, 0, ?, 'ok')");
    auto attachment = db.prepare(
        "INSERT INTO attachment (guid, message_id, transfer_name, total_bytes, is_sticker, hide_attachment, "
        "is_outgoing, first_import_id) VALUES (?, ?, ?, 1000, 0, 0, 0, 1)");
    auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, verified_at, kind) "
                           "VALUES (?, 1000, 1.7e9, 1, 1.7e9, 'image')");
    auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");
    auto state = db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state) VALUES (?, 1, ?)");
    auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (1, ?)");
    search::FullTextRowWriter index(db);
    for (int m = 1; m <= kMessages; ++m) {
        // Multiples of 10 go round chats 1 to 10: message 10 to chat 2, message 100 to chat 1.
        // That gives each of the ten 10,000 messages, while the other 900,000 spread over all
        // chats, about 90 each.
        const std::int64_t chatID = m % 10 == 0 ? 1 + (m / 10) % kBusyChats : 1 + static_cast<std::int64_t>(random() % kChats);
        const bool fromMe = random() % 2 == 0;
        const std::int64_t sender = 1 + static_cast<std::int64_t>(random() % kHandles);
        // A message from the owner has NULL as its sender. Dates are one minute apart in insertion
        // order, so the highest row id is also the newest message.
        message.bind("m-" + std::to_string(m), chatID, fromMe ? std::optional<std::int64_t>() : sender, fromMe,
                     1.5e9 + 60.0 * m, static_cast<std::int64_t>(m))
            .run();
        const std::int64_t messageID = db.lastInsertRowID();
        sighting.bind(messageID).run();
        std::u16string text;
        const int length = 4 + static_cast<int>(random() % 12);
        for (int w = 0; w < length; ++w) {
            if (!text.empty()) text += u' ';
            text += kWords[random() % kWords.size()];
        }
        if (random() % 200 == 0) text += u" dinner";
        version.bind(messageID, messagesource::toUTF8(text)).run();
        // The full-text row is tied to its version by row id, so no other insert may come between
        // the version's and this one. The chat name has to agree with the chat rows: multiples of
        // 10 are groups and carry their "Group" name, and the others have none.
        index.insert({.versionID = db.lastInsertRowID(),
                      .text = text,
                      .sender = fromMe ? std::string() : "Person " + std::to_string(sender),
                      .chatName = chatID % 10 == 0 ? "Group " + std::to_string(chatID) : std::string(),
                      .attachmentNames = std::string()});
        if (m % kAttachmentEvery == 0) {
            attachment.bind("a-" + std::to_string(m), messageID, "IMG_" + std::to_string(m) + ".HEIC").run();
            // Kept in a variable because the inserts below can change the connection's last row
            // id, and both the link and the state need the attachment's.
            const std::int64_t attachmentID = db.lastInsertRowID();
            // Every tenth attachment, 5,000 of the 50,000, is recorded as missing and gets no blob
            // or link; the first belongs to message 200. The other 45,000 get both.
            if (m % (kAttachmentEvery * 10) == 0) {
                state.bind(attachmentID, std::string("missing")).run();
            } else {
                const std::string sha = bench::numberedDigest(m);
                blob.bind(sha).run();
                link.bind(attachmentID, sha).run();
                state.bind(attachmentID, std::string("verified")).run();
            }
        }
    }
}

// Hides chat 10,000 / 2 + 1 = 5,001 once the statistics are rebuilt. It lies outside the ten busy
// chats and holds about 90 messages, so the conversation and the message that the benchmarks ask
// for stay visible.
void afterRows(archive::Archive& archive) {
    archive::ConversationStats::rebuild(archive.connection, 1);
    // One conversation hidden from assistants, so that every tool leaves something out.
    const std::int64_t hidden[] = {kChats / 2 + 1};
    archive::setHiddenFromAssistants(archive, hidden, true, archive::archiveDate(1.7e9));
}

// The generated archive, in the kept folder when one is named.
struct BenchArchive {
    BenchArchive() {
        const char* kept = std::getenv("COBALTMERE_TOOLS_BENCH_ARCHIVE");
        if (kept != nullptr && *kept != '\0') {
            root = kept;
            // Only the presence of the database decides whether the folder is used again; its rows
            // are not compared with the constants above. After a change to addRows() or
            // afterRows() the folder has to be removed by hand, or the old archive is measured.
            if (!std::filesystem::exists(root / "archive.sqlite")) {
                bench::GeneratedArchive made("cobaltmere-bench-tools", addRows, afterRows);
                std::filesystem::create_directories(root);
                std::filesystem::copy(made.path(), root, std::filesystem::copy_options::recursive);
            }
        } else {
            generated = std::make_unique<bench::GeneratedArchive>("cobaltmere-bench-tools", addRows, afterRows);
            root = generated->path();
        }
        // The tools and the reader operations measured alone share this one reader, so both sides
        // find the same caches.
        reader = std::make_shared<archive::ArchiveReader>(root);
        hidden = reader->hiddenFromAssistants();
        // Chat 1 is one of the ten busy chats and has at least 10,000 messages, so a request for
        // 200 is filled.
        busiest = 1;
        // Relies on message m having row id m. This one is in chat 1, since 1 + (500,000 / 10) %
        // 10 is 1, and so not in the hidden conversation.
        someMessage = 500'000;
    }

    // Empty when a kept folder is used. It is declared before the reader because members are
    // destroyed in reverse order: the reader is released first, and the temporary archive after
    // it.
    std::unique_ptr<bench::GeneratedArchive> generated;
    std::filesystem::path root;
    std::shared_ptr<archive::ArchiveReader> reader;
    archive::HiddenConversations hidden;
    std::int64_t busiest = 0;
    std::int64_t someMessage = 0;
    // The cleanup tool and the ranking alone are given this same probe, so both work from one
    // answer about the backup.
    std::shared_ptr<cleanup::BackupFreshnessProbe> freshness =
        std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current());
};

BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// Each call reads the hidden conversations again and takes the current time, so a benchmark that
// wants that cost left out has to keep the result.
mcp::ArchiveToolContext context() {
    const BenchArchive& b = benchArchive();
    return {b.reader,
            mcp::MCPCaller(mcp::UUID::random(), "Bench", {mcp::MCPScope::messageText}),
            b.reader->hiddenFromAssistants(),
            benchArchive().freshness,
            std::chrono::system_clock::now()};
}

// Returns the tool's item count, or 0 when its output carries none. A caller that passes no
// context gets a new one for each call. The default needs the leading :: because the parameter
// hides the function of the same name.
std::size_t callTool(std::string_view tool, const mcp::JSONValue& arguments,
                     const mcp::ArchiveToolContext& context = ::context()) {
    const auto output = mcp::ArchiveTools::standard()->call(tool, arguments, context);
    return static_cast<std::size_t>(output.count.value_or(0));
}

// A tool call, warm: the same call once before timing. The context is what the server hands
// every call (it reads the hidden conversations first); made once, it is no part of the tool.
void tool(benchmark::State& state, std::string_view name, const mcp::JSONValue& arguments) {
    const mcp::ArchiveToolContext made = context();
    callTool(name, arguments, made);
    std::size_t count = 0;
    for (auto _ : state) count = callTool(name, arguments, made);
    state.counters["items"] = static_cast<double>(count);
}

// The reader's operations alone, warm.
template <typename Operations>
void alone(benchmark::State& state, Operations operations) {
    // An untimed first run, as in tool(), so the two sides of a ratio are equally warm.
    operations();
    for (auto _ : state) benchmark::DoNotOptimize(operations());
}

archive::ArchiveReader& reader() { return *benchArchive().reader; }
const archive::HiddenConversations& hidden() { return benchArchive().hidden; }

void listConversationsTool(benchmark::State& state) { tool(state, "list_conversations", mcp::JSONValue::object({})); }
void listConversationsAlone(benchmark::State& state) {
    alone(state, [] { return reader().conversations(archive::ConversationSort::lastMessage, std::nullopt, true).size(); });
}

void searchTool(benchmark::State& state) { tool(state, "search_messages", mcp::JSONValue::object({{"query", kSearchTerm}})); }
void searchAlone(benchmark::State& state) {
    alone(state, [] {
        auto query = search::SearchQuery::parse(kSearchTerm, std::chrono::system_clock::now(), search::SearchCalendar::current());
        // Leaves out the hidden conversation, so the search covers what an assistant may see.
        query.excludedChatIDs = hidden().chatIDs;
        return reader().searchEngine().search(query, 0, 20).hits.size();
    });
}

void conversationTool(benchmark::State& state) {
    tool(state, "get_conversation", mcp::JSONValue::object({{"conversation_id", benchArchive().busiest}, {"limit", 200}}));
}
void conversationAlone(benchmark::State& state) {
    const std::vector<std::int64_t> chats{benchArchive().busiest};
    alone(state, [&] {
        return reader()
            .transcriptWindow(chats, archive::TranscriptAnchor::newest(), archive::TranscriptDirection::before, 200)
            .messages.size();
    });
}

void messageTool(benchmark::State& state) {
    tool(state, "get_message", mcp::JSONValue::object({{"message_id", benchArchive().someMessage}}));
}
void messageAlone(benchmark::State& state) {
    alone(state, [] {
        const auto message = reader().message(benchArchive().someMessage);
        // The sum only makes the result depend on both lookups, so that neither can be optimized
        // away.
        return reader().versions(benchArchive().someMessage).captured.size() + (message ? 1 : 0);
    });
}

void contactTool(benchmark::State& state) { tool(state, "find_contact", mcp::JSONValue::object({{"query", "Person 12"}})); }
void contactAlone(benchmark::State& state) {
    alone(state, [] { return reader().handles("Person 12", 20, hidden()).size(); });
}

void attachmentsTool(benchmark::State& state) { tool(state, "list_attachments", mcp::JSONValue::object({})); }
void attachmentsAlone(benchmark::State& state) {
    alone(state, [] {
        return reader().attachments(std::nullopt, archive::GallerySort::newest, false, std::nullopt, std::nullopt).size();
    });
}

void cleanupTool(benchmark::State& state) { tool(state, "cleanup_status", mcp::JSONValue::object({})); }
void cleanupAlone(benchmark::State& state) {
    alone(state, [] {
        // Made anew in each pass, so opening and closing the database are part of the time. The
        // name hides the function reader() inside this block.
        cleanup::CleanupReader reader(benchArchive().root / "archive.sqlite");
        return cleanup::CleanupRanker(reader, *benchArchive().freshness).rank().conversations.size();
    });
}

// Gives each search its own page of the same query. The cursors carry 0, 20, 40 and so on up to
// 300, so the last page ends at 320, well within the roughly 5,000 hits. The list is built once,
// even when several threads ask at the same moment, and only read afterwards. The index is not
// checked: it must be from 0 to kConcurrentSearches - 1.
const mcp::JSONValue& searchArguments(int i) {
    static const std::vector<mcp::JSONValue> arguments = [] {
        std::vector<mcp::JSONValue> made;
        for (int k = 0; k < kConcurrentSearches; ++k) {
            made.push_back(mcp::JSONValue::object({{"query", kSearchTerm}, {"cursor", mcp::MCPCursor::make("search_messages", std::to_string(k * 20))}}));
        }
        return made;
    }();
    return arguments[static_cast<std::size_t>(i)];
}

// The baseline for searchesAtOnce(): the same 16 searches, each making its own context there too,
// so the two differ only in the threads.
void searchesInARow(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kConcurrentSearches; ++i) callTool("search_messages", searchArguments(i));
    }
}
void searchesAtOnce(benchmark::State& state) {
    for (auto _ : state) {
        // Destroyed at the end of each pass, when every jthread joins, so the time includes
        // starting the threads and runs until the slowest search is done. An exception leaving a
        // search would end the program, as its thread has nothing to catch it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kConcurrentSearches; ++i) threads.emplace_back([i] { callTool("search_messages", searchArguments(i)); });
    }
}

// Each benchmark runs 5 x 5 = 25 timed passes. Real time matters most for searchesAtOnce(),
// because the main thread's processor time would leave out the work done in the other threads.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->Repetitions(5)
        ->ComputeStatistics("min", bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

// main() repeats these names as text in its list of pairs; a name changed in one place only makes
// its pair vanish from the output.
BENCHMARK(listConversationsTool)->Apply(configure);
BENCHMARK(listConversationsAlone)->Apply(configure);
BENCHMARK(searchTool)->Apply(configure);
BENCHMARK(searchAlone)->Apply(configure);
BENCHMARK(conversationTool)->Apply(configure);
BENCHMARK(conversationAlone)->Apply(configure);
BENCHMARK(messageTool)->Apply(configure);
BENCHMARK(messageAlone)->Apply(configure);
BENCHMARK(contactTool)->Apply(configure);
BENCHMARK(contactAlone)->Apply(configure);
BENCHMARK(attachmentsTool)->Apply(configure);
BENCHMARK(attachmentsAlone)->Apply(configure);
BENCHMARK(cleanupTool)->Apply(configure);
BENCHMARK(cleanupAlone)->Apply(configure);
BENCHMARK(searchesInARow)->Apply(configure);
BENCHMARK(searchesAtOnce)->Apply(configure);

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages in %d chats with %d attachments...\n", kMessages, kChats,
                kMessages / kAttachmentEvery);
    // Builds or opens the archive now, so that the minutes this can take are in no measurement.
    benchArchive();
    bench::MeasuringReporter reporter;
    if (!bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    // A benchmark, the one it is divided by, and its targets, where 0 means no target and prints
    // nothing. For the concurrent searches, the alone member names the same searches in a row.
    struct Pair {
        const char* tool;
        const char* alone;
        double targetMilliseconds;
        double targetRatio;
    };
    const Pair pairs[] = {
        {"listConversationsTool", "listConversationsAlone", 250, 1.25},
        {"searchTool", "searchAlone", 250, 1.25},
        {"conversationTool", "conversationAlone", 250, 1.25},
        {"messageTool", "messageAlone", 250, 1.25},
        {"contactTool", "contactAlone", 250, 1.25},
        {"attachmentsTool", "attachmentsAlone", 500, 0},
        {"cleanupTool", "cleanupAlone", 1500, 0},
        {"searchesAtOnce", "searchesInARow", 0, 1.1},
    };
    for (const Pair& pair : pairs) {
        const auto* measured = reporter.find(pair.tool);
        const auto* baseline = reporter.find(pair.alone);
        if (measured == nullptr || baseline == nullptr) continue;
        // A ratio above 1 is the extra cost over the baseline: 100 ms against 80 ms prints 1.25 x.
        std::printf("%s: %.1f ms, %.2f x %s (%.1f ms)", pair.tool, measured->realTime,
                    measured->realTime / baseline->realTime, pair.alone, baseline->realTime);
        if (pair.targetMilliseconds > 0) std::printf("; target under %.0f ms", pair.targetMilliseconds);
        if (pair.targetRatio > 0) std::printf("; target within %.2f x", pair.targetRatio);
        std::printf("\n");
    }
    // A missed target does not change the exit code; only a failed benchmark run returns 1 above.
    return 0;
}
