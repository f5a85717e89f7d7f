// How much the attachment stage's peak memory grows while it copies one 2 GiB attachment out of
// an encrypted backup with its eight copy workers. The import runs in a child process of its
// own (this program again, with "--child"), so nothing the parent did to build the backup counts;
// the child also resets its peak (/proc/self/clear_refs) just before the stage and reads VmHWM
// from /proc/self/status after it. The copy streams in pieces of 1 MiB, so the growth should stay
// under width × a few MiB, far below the file's size. A one-off measurement, run by hand:
//   build/run/bench/bench_ImportAttachmentMemory [size in MiB, 2048 by default]
#include "Archive/Archive.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/SecureBytes.h"
#include "Importer/ImportEngine.h"
#include "Importer/RunState.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using namespace cobaltmere;

constexpr int kWidth = 8;
constexpr const char* kPassword = "bench password";
constexpr const char* kPath = "Library/SMS/Attachments/4f/03/BIG/IMG_0001.MOV";

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB; nothing when it cannot be read.
std::optional<std::int64_t> statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

class MeasuringEngine : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    std::int64_t before = 0;
    std::int64_t peak = 0;
    bool peakReset = false;

protected:
    void importAttachments(importer::RunState& run, const backupkit::BackupReader& reader) override {
        // "5" resets the peak to the present size; without it the child's peak so far counts too.
        peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
        before = statusKiB("VmRSS").value_or(0);
        ImportEngine::importAttachments(run, reader);
        peak = statusKiB("VmHWM").value_or(0);
    }
};

int child(const std::filesystem::path& backup, const std::filesystem::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite, "bench");
    importer::ImportOptions options;
    options.copyConcurrency = kWidth;
    MeasuringEngine engine(*archive, options);
    const auto report = engine.run(backupkit::BackupDescriptor::read(backup), backupkit::SecureBytes::utf8(kPassword));
    if (report.counts.attachmentsVerified != 1) {
        std::fprintf(stderr, "the attachment was not verified\n");
        return 1;
    }
    const double growth = static_cast<double>(engine.peak - engine.before) / 1024.0;
    std::printf("copied %.0f MiB with %d workers: resident %.1f MiB before the stage, peak %.1f MiB%s; "
                "growth %.1f MiB (bound: width × 4 MiB = %d MiB)\n",
                static_cast<double>(report.counts.bytesCopied) / (1 << 20), kWidth,
                static_cast<double>(engine.before) / 1024.0, static_cast<double>(engine.peak) / 1024.0,
                engine.peakReset ? " (peak reset before the stage)" : " (peak of the whole child)", growth,
                kWidth * 4);
    return growth < kWidth * 4 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
    const std::uint64_t mebibytes = argc > 1 ? std::stoull(argv[1]) : 2048;

    testsupport::TempDirectory folder("cobaltmere-bench-memory");
    std::printf("building an encrypted backup with one attachment of %llu MiB...\n",
                static_cast<unsigned long long>(mebibytes));
    {
        testsupport::SyntheticBackup backup;
        const auto database = folder.path() / "sms.db";
        {
            testsupport::MessagesDatabaseBuilder db(database);
            const auto chat = db.addChat("iMessage;-;+14155550100");
            const auto message = db.addMessage("m1", 700'000'000, {{"text", "video"}});
            db.addChatMessage(chat, message);
            const auto attachment = db.addAttachment(
                "BIG", {{"filename", std::string("~/") + kPath},
                        {"mime_type", "video/quicktime"},
                        {"total_bytes", static_cast<std::int64_t>(mebibytes << 20)}});
            db.addMessageAttachment(message, attachment);
            db.close();
        }
        backup.addPatternFile("MediaDomain", kPath, mebibytes << 20, 7);
        std::ifstream in(database, std::ios::binary);
        backup.addFile("HomeDomain", "Library/SMS/sms.db",
                       testsupport::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        backup.encryptWith(kPassword);
        backup.build(folder.path() / "backup");
    }

    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        const std::string backup = (folder.path() / "backup").string();
        const std::string root = (folder.path() / "archive").string();
        ::execl("/proc/self/exe", argv[0], "--child", backup.c_str(), root.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "the child did not finish\n");
        return 1;
    }
    return WEXITSTATUS(status);
}
