/*
 * Forwards blob reads and writes to the real file access while letting a test refuse new temporary
 * files, slow writes down, spoil read-backs and watch how many writers are open together. A writer
 * keeps a reference to the object that made it and lowers its shared count when closed or
 * destroyed, so that object must outlive its writers. The counters are atomic because writers may
 * run on several threads; the delay is a plain value, so set it before writing starts.
 */
#pragma once

#include "Archive/BlobIO.h"
#include "Archive/FileBlobIO.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace cobaltmere::importer::testing {

namespace fs = std::filesystem;

// File access that can refuse to begin, make the read-back of temporary files differ a given
// number of times, and counts how many temporary files are open at once.
class FakeBlobIO : public archive::BlobIO {
public:
    std::atomic<bool> failBegin{false};
    // A budget, used up by one for each read-back opened from a .tmp folder while it is above
    // zero.
    std::atomic<int> corruptReadBacks{0};
    std::atomic<int> openWriters{0};
    std::atomic<int> peakWriters{0};
    std::chrono::milliseconds writeDelay{0};

    std::unique_ptr<archive::BlobWriteHandle> createTemporary(const fs::path& path) override {
        // Thrown before the real file is made or the count raised, so a refused begin leaves
        // nothing to release.
        if (failBegin) throw archive::BlobStoreError::io("cannot create a temporary blob (errno 28)");
        auto inner = real_.createTemporary(path);
        const int now = ++openWriters;
        int peak = peakWriters.load();
        // A failed exchange reloads peak, so the loop ends once this count is stored or another
        // thread has stored one as high. With now 3 and peak 2, it stores 3; if 4 got in first, it
        // stops.
        while (now > peak && !peakWriters.compare_exchange_weak(peak, now)) {
        }
        return std::make_unique<Writer>(std::move(inner), *this);
    }
    std::unique_ptr<archive::BlobReadHandle> openForVerification(const fs::path& path) override {
        bool corrupt = false;
        if (path.parent_path().filename() == ".tmp") {
            int left = corruptReadBacks.load();
            // Takes one from the budget without going below zero. When two threads race for the
            // last one, the winner leaves with left 1 and corrupts; the loser reloads 0 and reads
            // true bytes.
            while (left > 0 && !corruptReadBacks.compare_exchange_weak(left, left - 1)) {
            }
            corrupt = left > 0;
        }
        return std::make_unique<Reader>(real_.openForVerification(path), corrupt);
    }

private:
    class Writer : public archive::BlobWriteHandle {
    public:
        Writer(std::unique_ptr<archive::BlobWriteHandle> inner, FakeBlobIO& io) : inner_(std::move(inner)), io_(io) {}
        ~Writer() override { release(); }
        void write(std::span<const std::uint8_t> bytes) override {
            if (io_.writeDelay.count() > 0) std::this_thread::sleep_for(io_.writeDelay);
            inner_->write(bytes);
        }
        void synchronize() override { inner_->synchronize(); }
        void close() override {
            release();
            inner_->close();
        }

    private:
        // The flag makes close followed by destruction count once; a second decrement would push
        // openWriters below the true number.
        void release() {
            if (!released_) --io_.openWriters;
            released_ = true;
        }
        std::unique_ptr<archive::BlobWriteHandle> inner_;
        FakeBlobIO& io_;
        bool released_ = false;
    };
    class Reader : public archive::BlobReadHandle {
    public:
        Reader(std::unique_ptr<archive::BlobReadHandle> inner, bool corrupt) : inner_(std::move(inner)), corrupt_(corrupt) {}
        bool noCacheEnabled() const override { return true; }
        std::span<const std::uint8_t> read(std::size_t count) override {
            auto bytes = inner_->read(count);
            if (!corrupt_ || bytes.empty()) return bytes;
            // Cleared so that only the first non-empty chunk of this reader is altered. The length
            // stays the same, so only a check of the content can notice.
            corrupt_ = false;
            copy_.assign(bytes.begin(), bytes.end());
            copy_[0] ^= 0xFF;
            return copy_;
        }
        void close() noexcept override { inner_->close(); }

    private:
        std::unique_ptr<archive::BlobReadHandle> inner_;
        bool corrupt_;
        // Backs the span returned for the altered chunk, since the inner reader's bytes are const.
        // It must live as long as that span is in use.
        std::vector<std::uint8_t> copy_;
    };

    archive::FileBlobIO real_{archive::FileBlobIO::Options{.directReads = false}};
};

}  // namespace cobaltmere::importer::testing
