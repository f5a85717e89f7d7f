// The attachment stage copying 2,000 attachments of mixed sizes (8 KiB to 4 MiB, about 600 MiB
// in all) out of a generated encrypted backup into a fresh archive's store, with its eight copy
// workers, against a bare loop on the same number of threads doing the same work for the same
// files: unwrap each file's key, decrypt it, hash it with SHA-256, write the plaintext to a new
// file and fsync it. Only the stage is timed, not the rest of the import run around it. The
// stage does more than the loop (it reads every copy back to prove it, places it under its
// digest and records each result in the archive); target: at least 0.7 of the loop's rate.
// A second loop also does what the store does to each file after writing it: reads the copy back
// past the page cache and hashes it again, renames it into place and syncs its folder; the
// stage's ratio to it is what the stage itself costs beyond the store's file work.
#include "Archive/Archive.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "BackupKit/SecureBytes.h"
#include "Importer/ImportEngine.h"
#include "Importer/RunState.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kFiles = 2'000;
constexpr int kWidth = 8;
constexpr const char* kPassword = "bench password";
constexpr std::size_t kChunk = 1 << 20;

// Seven in ten are small pictures, a quarter larger photos, one in twenty a short video.
std::uint64_t sizeOf(std::mt19937_64& random) {
    const auto roll = random() % 100;
    if (roll < 70) return 8'192 + random() % 122'880;
    if (roll < 95) return 131'072 + random() % 917'504;
    return 1'048'576 + random() % 3'145'728;
}

struct Source {
    Source() : folder("cobaltmere-bench-attachments") {
        std::mt19937_64 random(23);
        testsupport::SyntheticBackup backup;
        const auto database = folder.path() / "sms.db";
        {
            testsupport::MessagesDatabaseBuilder db(database);
            db.execute("BEGIN");
            const auto chat = db.addChat("iMessage;-;+14155550100");
            for (int n = 0; n < kFiles; ++n) {
                const auto message = db.addMessage("m" + std::to_string(n), 700'000'000 + n, {{"text", "photo"}});
                db.addChatMessage(chat, message);
                char folderName[16];
                std::snprintf(folderName, sizeof folderName, "%02x/%02d", n % 256, n % 17);
                const std::string path = std::string("Library/SMS/Attachments/") + folderName + "/A" +
                                         std::to_string(n) + "/IMG_" + std::to_string(n) + ".JPG";
                const std::uint64_t size = sizeOf(random);
                bytes += size;
                const auto attachment = db.addAttachment(
                    "A" + std::to_string(n), {{"filename", "~/" + path},
                                              {"mime_type", "image/jpeg"},
                                              {"uti", "public.jpeg"},
                                              {"total_bytes", static_cast<std::int64_t>(size)}});
                db.addMessageAttachment(message, attachment);
                backup.addPatternFile("MediaDomain", path, size, static_cast<std::uint32_t>(n + 1));
            }
            db.execute("COMMIT");
            db.close();
        }
        std::ifstream in(database, std::ios::binary);
        backup.addFile("HomeDomain", "Library/SMS/sms.db",
                       testsupport::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        backup.encryptWith(kPassword);
        descriptor.emplace(backupkit::BackupDescriptor::read(backup.build(folder.path() / "backup")));

        reader = backupkit::BackupReader::open(*descriptor, backupkit::SecureBytes::utf8(kPassword).get());
        std::filesystem::create_directory(folder.path() / "manifest");
        manifest = reader->stageManifest(folder.path() / "manifest");
        entries = manifest->entries("MediaDomain", "Library/SMS/Attachments/");
        if (entries.size() != kFiles) throw std::runtime_error("the generated backup lists the wrong number of files");
    }

    testsupport::TempDirectory folder;
    std::uint64_t bytes = 0;
    std::optional<backupkit::BackupDescriptor> descriptor;
    std::shared_ptr<const backupkit::BackupReader> reader;
    std::unique_ptr<backupkit::Manifest> manifest;
    std::vector<backupkit::ManifestEntry> entries;
};

Source& source() {
    static Source instance;
    return instance;
}

// The engine as the application runs it, timing its attachment stage alone.
class StageTimingEngine : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    std::chrono::duration<double> stageTime{};

protected:
    void importAttachments(importer::RunState& run, const backupkit::BackupReader& reader) override {
        const auto start = std::chrono::steady_clock::now();
        ImportEngine::importAttachments(run, reader);
        stageTime = std::chrono::steady_clock::now() - start;
    }
};

void attachmentStage(benchmark::State& state) {
    Source& from = source();
    int round = 0;
    for (auto _ : state) {
        const auto root = from.folder.path() / ("archive-" + std::to_string(++round));
        {
            auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite, "bench");
            importer::ImportOptions options;
            options.copyConcurrency = kWidth;
            StageTimingEngine engine(*archive, options);
            const auto report = engine.run(*from.descriptor, backupkit::SecureBytes::utf8(kPassword));
            if (report.counts.attachmentsVerified != kFiles) {
                state.SkipWithError("the stage did not verify every attachment");
                break;
            }
            state.SetIterationTime(engine.stageTime.count());
        }
        std::filesystem::remove_all(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.bytes));
    state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations() * kFiles),
                                                 benchmark::Counter::kIsRate);
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// One file as a plain program would copy it: its key unwrapped, 1 MiB reads through AES-256-CBC
// and SHA-256, the plaintext written to a new file and synced.
void copyBare(const backupkit::BackupReader& reader, const backupkit::ManifestEntry& entry,
              const std::filesystem::path& to, std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    const backupkit::BackupFile file = reader.file(entry);
    const int source = ::open(file.url.c_str(), O_RDONLY | O_CLOEXEC);
    check(source >= 0, "cannot open a backup file");
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(target >= 0, "cannot create a copy");
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    const unsigned char iv[16] = {};
    file.cipher.key()->withUnsafeBytes([&](std::span<const std::uint8_t> key) {
        check(EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1, "cipher");
    });
    check(EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1, "digest");
    const auto put = [&](int length) {
        if (length <= 0) return;
        check(EVP_DigestUpdate(digest, out.data(), static_cast<std::size_t>(length)) == 1, "digest");
        check(::write(target, out.data(), static_cast<std::size_t>(length)) == length, "write");
    };
    for (;;) {
        const ssize_t count = ::read(source, in.data(), in.size());
        check(count >= 0, "read");
        if (count == 0) break;
        int length = 0;
        check(EVP_DecryptUpdate(cipher, out.data(), &length, in.data(), static_cast<int>(count)) == 1, "decrypt");
        put(length);
    }
    int length = 0;
    check(EVP_DecryptFinal_ex(cipher, out.data(), &length) == 1, "padding");
    put(length);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    check(EVP_DigestFinal_ex(digest, hash, &hashLength) == 1, "digest");
    benchmark::DoNotOptimize(hash[0]);
    check(::fsync(target) == 0, "fsync");
    ::close(target);
    ::close(source);
    EVP_MD_CTX_free(digest);
    EVP_CIPHER_CTX_free(cipher);
}

// Reads a written copy back from the storage medium (O_DIRECT; where the file system refuses
// it, after dropping its cached pages) and hashes it.
void readBack(const std::filesystem::path& copy, unsigned char* aligned) {
    int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd < 0) {
        fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "cannot reopen a copy");
        check(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0, "fadvise");
    }
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    check(EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1, "digest");
    for (;;) {
        const ssize_t count = ::read(fd, aligned, kChunk);
        check(count >= 0, "read back");
        if (count == 0) break;
        check(EVP_DigestUpdate(digest, aligned, static_cast<std::size_t>(count)) == 1, "digest");
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    check(EVP_DigestFinal_ex(digest, hash, &hashLength) == 1, "digest");
    benchmark::DoNotOptimize(hash[0]);
    EVP_MD_CTX_free(digest);
    ::close(fd);
}

void bareLoops(benchmark::State& state, bool asTheStore) {
    Source& from = source();
    int round = 0;
    for (auto _ : state) {
        const auto folder = from.folder.path() / ("bare-" + std::to_string(++round));
        std::filesystem::create_directory(folder);
        std::atomic<int> next = 0;
        std::atomic<bool> failed = false;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kWidth; ++t) {
            threads.emplace_back([&] {
                std::vector<unsigned char> in(kChunk), out(kChunk + 16);
                const std::unique_ptr<unsigned char, decltype(&std::free)> aligned(
                    static_cast<unsigned char*>(std::aligned_alloc(4096, kChunk)), &std::free);
                try {
                    for (int n = next++; n < kFiles; n = next++) {
                        const auto copy = folder / std::to_string(n);
                        copyBare(*from.reader, from.entries[static_cast<std::size_t>(n)], copy, in, out);
                        if (!asTheStore) continue;
                        readBack(copy, aligned.get());
                        const auto placed = folder / ("placed-" + std::to_string(n));
                        check(::rename(copy.c_str(), placed.c_str()) == 0, "rename");
                        const int folderFD = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        check(folderFD >= 0 && ::fsync(folderFD) == 0, "folder fsync");
                        ::close(folderFD);
                    }
                } catch (const std::exception&) {
                    failed = true;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::filesystem::remove_all(folder);
        if (failed) {
            state.SkipWithError("the bare loop failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.bytes));
    state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations() * kFiles),
                                                 benchmark::Counter::kIsRate);
}

void bareLoop(benchmark::State& state) { bareLoops(state, false); }
void bareLoopAsTheStore(benchmark::State& state) { bareLoops(state, true); }

}  // namespace

#define STAGE_BENCHMARK(name)                                                                               \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime()          \
        ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)

STAGE_BENCHMARK(attachmentStage);
STAGE_BENCHMARK(bareLoop);
STAGE_BENCHMARK(bareLoopAsTheStore);

int main(int argc, char** argv) {
    std::printf("building an encrypted backup with %d attachments...\n", kFiles);
    std::printf("%.0f MiB of attachments\n", static_cast<double>(source().bytes) / (1 << 20));
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* stage = reporter.find("attachmentStage");
    const auto* bare = reporter.find("bareLoop");
    if (stage && bare) {
        std::printf("attachment stage: %.0f ms; bare loop: %.0f ms; ratio of rates stage / bare %.2f (target at least 0.7)\n",
                    stage->realTime, bare->realTime, bare->realTime / stage->realTime);
    }
    const auto* asTheStore = reporter.find("bareLoopAsTheStore");
    if (stage && asTheStore) {
        std::printf("bare loop with the store's read-back, rename and folder sync: %.0f ms; ratio of rates stage / "
                    "that loop %.2f\n",
                    asTheStore->realTime, asTheStore->realTime / stage->realTime);
    }
    return 0;
}
