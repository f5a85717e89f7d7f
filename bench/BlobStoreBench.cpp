// The attachment store against what it cannot beat:
//   Place256MiB: begin, stream, finish and verifyAndPlace of one 256 MiB attachment, against the
//     sum of a SHA-256 of the same bytes and a plain synced copy of them (write, fsync). The
//     store does both and reads the file back from the disk, so "ratio" = (hash + copy) / place;
//     the target is at least 0.7.
//   EightWritersSmallFiles: eight threads placing 4 KiB attachments through BlobStore, against
//     eight threads issuing the same system calls and hashing from a plain C loop; "ratio" =
//     raw / store, target at least 0.8.
// Run from a folder on the disk that matters (the archive's); set COBALTMERE_BENCH_DIR to choose.
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "TestSupport/TempDirectory.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using cobaltmere::archive::ArchiveLayout;
using cobaltmere::archive::BlobStore;
using cobaltmere::archive::FileBlobIO;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Scratch tree owned for one benchmark run: the constructor creates the folders the code below
// expects to find, and the destructor deletes everything placed in them.
struct BenchFolder {
    BenchFolder() {
        // Numbers the folders within one process, because EightWritersSmallFiles holds two at once
        // under the same process id.
        static int made = 0;
        const char* chosen = std::getenv("COBALTMERE_BENCH_DIR");
        root = fs::path(chosen != nullptr ? chosen : fs::temp_directory_path().c_str()) /
               ("cobaltmere-bench-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        fs::create_directories(root / "attachments" / "sha256");
        fs::create_directories(root / "attachments" / ".tmp");
        fs::create_directories(root / "copies");
    }
    ~BenchFolder() { fs::remove_all(root); }
    fs::path root;
};

// Xorshift generator: each step yields eight bytes, lowest first. The multiplier is odd, so
// different seeds start from different states and give different contents, which the small-file
// rounds depend on. The added 1 keeps seed 0 away from the all-zero state, which xorshift never
// leaves.
std::vector<std::uint8_t> pseudoRandomBytes(std::size_t count, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < count; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The second condition cuts the last word short: with count 10, the second word fills only
        // bytes 8 and 9.
        for (std::size_t k = 0; k < 8 && i + k < count; ++k) bytes[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
    }
    return bytes;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sha256(std::span<const std::uint8_t> bytes, std::uint8_t out[32]) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
}

// Evaluates its argument in every build, unlike assert, so system calls can sit inside it.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// The path must not exist yet, since O_EXCL refuses an existing file, and chunk must be above zero
// or the loop would not advance. A short write counts as a failure and is not continued.
void writeAllAndSync(const fs::path& path, std::span<const std::uint8_t> bytes, std::size_t chunk) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(fd >= 0, "open");
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        check(::write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n), "write");
    }
    check(::fsync(fd) == 0, "fsync");
    check(::close(fd) == 0, "close");
}

void Place256MiB(benchmark::State& state) {
    constexpr std::size_t size = 256u << 20;
    BenchFolder folder;
    const auto content = pseudoRandomBytes(size, 1);
    FileBlobIO io;
    const BlobStore store(ArchiveLayout(folder.root), io);
    double hashSeconds = 0, copySeconds = 0, placeSeconds = 0;
    double writeSeconds = 0, finishSeconds = 0, verifySeconds = 0;
    int round = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::uint8_t digest[32];
        sha256(content, digest);
        // Keeps the compiler from dropping a hash whose result nothing else reads.
        benchmark::DoNotOptimize(digest);
        hashSeconds += secondsSince(start);

        const fs::path copy = folder.root / "copies" / std::to_string(round++);
        start = Clock::now();
        writeAllAndSync(copy, content, BlobStore::chunkSize);
        copySeconds += secondsSince(start);

        start = Clock::now();
        auto blob = store.begin();
        for (std::size_t at = 0; at < size; at += BlobStore::chunkSize) {
            // Asks for a full chunk every time, so chunkSize must divide the 256 MiB exactly; any
            // other size needs the shortened last chunk that writeAllAndSync has.
            blob->write(std::span<const std::uint8_t>(content).subspan(at, BlobStore::chunkSize));
        }
        writeSeconds += secondsSince(start);
        // start is not reset here, so the total taken after verifyAndPlace spans begin through
        // placement, while the three partial times split it up.
        const auto finishing = Clock::now();
        const auto written = blob->finish();
        finishSeconds += secondsSince(finishing);
        const auto verifying = Clock::now();
        const auto placed = store.verifyAndPlace(*blob, written);
        verifySeconds += secondsSince(verifying);
        const double seconds = secondsSince(start);
        placeSeconds += seconds;
        // Only the placement becomes the benchmark's reported time; the hash and the copy appear
        // only in the counters.
        state.SetIterationTime(seconds);
        check(std::holds_alternative<BlobStore::Stored>(placed), "placement did not store");

        fs::remove(copy);
        // Every round places the same bytes and so arrives at the same digest. Removing the blob,
        // after the clock has been read, lets the next round store it anew.
        fs::remove(store.layout().blob(std::get<BlobStore::Stored>(placed).digest));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hash_s"] = hashSeconds / n;
    state.counters["copy_s"] = copySeconds / n;
    state.counters["place_s"] = placeSeconds / n;
    state.counters["place_write_s"] = writeSeconds / n;
    state.counters["place_fsync_s"] = finishSeconds / n;
    state.counters["place_verify_s"] = verifySeconds / n;
    // Uses the sums, as the iteration count cancels out. A hash of 0.2 s and a copy of 0.5 s
    // against a placement of 0.8 s give 0.875.
    state.counters["ratio"] = (hashSeconds + copySeconds) / placeSeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(Place256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

constexpr int writers = 8;
constexpr int filesPerWriter = 200;
// Must stay a size that O_DIRECT can read whole and that fits in one chunkSize read, because
// rawPlacement reads each file back with a single call.
constexpr std::size_t smallSize = 4096;

// High half of each byte first, so 0xA7 becomes "a7" and a digest becomes 64 characters.
std::string hex(const std::uint8_t digest[32]) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

// What one placement asks of the kernel, written as plainly as it can be: exclusive create,
// write, fsync, close; direct read-back of the whole file; look for the target and its shard
// folders; exclusive rename; mode; sync the shard folder. Hashing as the store does it.
void rawPlacement(const fs::path& root, const std::vector<std::uint8_t>& content, int id, void* buffer) {
    // id must be unique among files still in .tmp, or the exclusive create below fails.
    const std::string temporary = (root / "attachments" / ".tmp" / ("raw-" + std::to_string(id))).string();
    // No field of info is ever read; the stat calls are made for their cost and their return
    // value.
    struct stat info;
    check(::stat((root / "attachments" / ".tmp").c_str(), &info) == 0, "stat tmp");
    std::uint8_t written[32];
    sha256(content, written);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
    check(::fsync(fd) == 0 && ::close(fd) == 0, "sync");

    // O_DIRECT bypasses the page cache, so the bytes come from the disk and not from the pages
    // just written. It needs an aligned buffer, which the caller supplies with room for chunkSize
    // bytes.
    fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    check(fd >= 0, "open direct");
    const ssize_t got = ::read(fd, buffer, BlobStore::chunkSize);
    check(got == static_cast<ssize_t>(content.size()) && ::fstat(fd, &info) == 0, "read");
    ::close(fd);
    std::uint8_t readBack[32];
    sha256(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got)), readBack);
    check(std::equal(written, written + 32, readBack), "read-back differs");

    const std::string name = hex(readBack);
    // A digest starting ab12 goes to sha256/ab/12/ under its full name.
    const fs::path shard = root / "attachments" / "sha256" / name.substr(0, 2) / name.substr(2, 2);
    const fs::path target = shard / name;
    check(::lstat(target.c_str(), &info) != 0, "already stored");
    // After makeAllShards only this first lstat runs. Inside, another thread may create the same
    // folder first, so the mkdir results are not checked; a folder still missing makes the rename
    // fail. The chmod sets the exact mode whatever the umask took away.
    if (::lstat(shard.c_str(), &info) != 0) {
        if (::lstat(shard.parent_path().c_str(), &info) != 0) {
            ::mkdir(shard.parent_path().c_str(), 0700);
            ::chmod(shard.parent_path().c_str(), 0700);
        }
        ::mkdir(shard.c_str(), 0700);
        ::chmod(shard.c_str(), 0700);
    }
    // RENAME_NOREPLACE makes the kernel refuse a target that appeared after the lstat above, with
    // no gap between test and rename.
    check(::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0, "rename");
    check(::chmod(target.c_str(), 0600) == 0, "chmod");
    // Syncing the file does not cover its new name, which lives in the folder.
    fd = ::open(shard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0, "sync folder");
}

std::vector<std::vector<std::uint8_t>> smallContents(int round) {
    std::vector<std::vector<std::uint8_t>> contents;
    for (int i = 0; i < writers * filesPerWriter; ++i) {
        // Placed files stay until the benchmark ends, so no content may repeat between rounds.
        // Round 2, file 5 gets seed 200,005; this holds while a round has at most 100,000 files,
        // and it has 1,600.
        contents.push_back(pseudoRandomBytes(smallSize, static_cast<std::uint64_t>(round) * 100'000 + static_cast<std::uint64_t>(i)));
    }
    return contents;
}

// The shard folders exist in a store of any size; both sides start from a warmed-up store.
void makeAllShards(const fs::path& root) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string first{digits[a >> 4], digits[a & 15]};
            const std::string second{digits[b >> 4], digits[b & 15]};
            fs::create_directories(root / "attachments" / "sha256" / first / second);
        }
    }
}

// Returns the wall time until the slowest writer is done. placeOne is called from all writers at
// once, so what it shares must stand that. Each writer has its own slice of contents: writer 3
// takes 600 to 799.
template <typename PlaceOne>
double runWriters(const std::vector<std::vector<std::uint8_t>>& contents, PlaceOne placeOne) {
    // The extra place is for the calling thread, which holds the writers back until all threads
    // exist, keeping thread creation out of the time.
    std::barrier start(writers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is captured by value because the loop changes it; the references stay valid because
        // every thread is joined before return.
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            try {
                for (int i = 0; i < filesPerWriter; ++i) placeOne(w, contents[static_cast<std::size_t>(w * filesPerWriter + i)]);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "writer failed: %s\n", error.what());
                std::abort();
            }
        });
    }
    // Read before arriving, since writers can start work the moment the barrier opens.
    const auto begun = Clock::now();
    start.arrive_and_wait();
    for (auto& thread : threads) thread.join();
    return secondsSince(begun);
}

void EightWritersSmallFiles(benchmark::State& state) {
    // Separate trees let both sides place the same contents without meeting each other's files.
    BenchFolder storeFolder;
    BenchFolder rawFolder;
    makeAllShards(storeFolder.root);
    makeAllShards(rawFolder.root);
    FileBlobIO io;
    const BlobStore store(ArchiveLayout(storeFolder.root), io);
    double storeSeconds = 0, rawSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        // round is already raised when tested below: the first iteration sees 1 and runs raw
        // first, the second sees 2 and runs the store first, so four iterations split evenly.
        const auto contents = smallContents(round++);
        // Can restart at 0 each round because the earlier raw files were renamed out of .tmp.
        std::atomic<int> ids = 0;
        const auto raw = [&] {
            return runWriters(contents, [&](int, const std::vector<std::uint8_t>& content) {
                // One buffer per writer thread, reused for all its files and freed when the thread
                // ends. The 4096 alignment is for the O_DIRECT read.
                thread_local std::unique_ptr<void, decltype(&std::free)> buffer(std::aligned_alloc(4096, BlobStore::chunkSize), &std::free);
                rawPlacement(rawFolder.root, content, ids++, buffer.get());
            });
        };
        // Alternate which side goes first, so neither always inherits the other's writeback.
        if (round % 2 == 1) rawSeconds += raw();
        const double seconds = runWriters(contents, [&](int, const std::vector<std::uint8_t>& content) {
            auto blob = store.begin();
            blob->write(content);
            const auto placed = store.verifyAndPlace(*blob, blob->finish());
            // Any outcome but Stored would time different work, so it throws, and runWriters then
            // aborts the whole run.
            if (!std::holds_alternative<BlobStore::Stored>(placed)) {
                throw std::runtime_error("placement ended as case " + std::to_string(placed.index()));
            }
        });
        if (round % 2 == 0) rawSeconds += raw();
        storeSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_s"] = rawSeconds / n;
    state.counters["store_s"] = storeSeconds / n;
    // Above 1 means the store was faster; 1.6 s raw against 2.0 s in the store gives 0.8.
    state.counters["ratio"] = rawSeconds / storeSeconds;
    state.counters["files"] = writers * filesPerWriter;
}
BENCHMARK(EightWritersSmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
