// Decryption throughput of the backup file decryptor against OpenSSL's own AES-256-CBC
// decryption (padding removed by OpenSSL) of the same 64 MiB, in memory. Two pairs: the in-memory
// decryptor against OpenSSL writing into a fresh buffer (both pay for new pages, neither for a
// zero-fill), and the chunked stream that sinks and staging use against OpenSSL writing into a
// reused buffer (neither allocates). All four run repeatedly, interleaved, and the fastest
// repetition of each counts. Prints throughput ratios; the target is at least 0.7.
#include "BackupKit/DecryptingStream.h"
#include "BackupKit/FileDecryptor.h"
#include "TestSupport/BackupCrypto.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using cobaltmere::testsupport::Bytes;
namespace backupkit = cobaltmere::backupkit;

constexpr int kRepetitions = 7;

using cobaltmere::bench::fastest;

constexpr std::size_t kPlaintextSize = 64u << 20;

const Bytes& fileKey() {
    static const Bytes key = cobaltmere::testsupport::patternBytes(32, 1);
    return key;
}

const Bytes& ciphertext() {
    static const Bytes bytes =
        cobaltmere::testsupport::encryptBackupFile(cobaltmere::testsupport::patternBytes(kPlaintextSize, 2), fileKey());
    return bytes;
}

// Decrypts `input` into `into` (room for its size plus a block) with the file key and a zero
// vector, padding removed; gives the plaintext length.
std::size_t decryptWithOpenSSL(const Bytes& input, std::uint8_t* into) {
    static const unsigned char zeroVector[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int finalWritten = 0;
    if (EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, fileKey().data(), zeroVector) != 1 ||
        EVP_DecryptUpdate(context, into, &written, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_DecryptFinal_ex(context, into + written, &finalWritten) != 1) {
        EVP_CIPHER_CTX_free(context);
        throw std::runtime_error("OpenSSL decryption failed");
    }
    EVP_CIPHER_CTX_free(context);
    return static_cast<std::size_t>(written + finalWritten);
}

void OpenSSLBaseline(benchmark::State& state) {
    const Bytes& input = ciphertext();
    for (auto _ : state) {
        // Fresh pages as the decryptor gets them, without a zero-fill that it never pays for.
        const std::unique_ptr<std::uint8_t[]> plaintext(new std::uint8_t[input.size() + 16]);
        benchmark::DoNotOptimize(decryptWithOpenSSL(input, plaintext.get()));
        benchmark::DoNotOptimize(plaintext.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The same with the output buffer made once and reused, the baseline of the streaming path.
void OpenSSLIntoReusedBuffer(benchmark::State& state) {
    const Bytes& input = ciphertext();
    Bytes plaintext(input.size() + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decryptWithOpenSSL(input, plaintext.data()));
        benchmark::DoNotOptimize(plaintext.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void FileDecryptorInMemory(benchmark::State& state) {
    const Bytes& input = ciphertext();
    const backupkit::FileDecryptor decryptor(
        backupkit::FileCipher::aes256CBC(backupkit::SecureBytes::copyOf(fileKey())));
    for (auto _ : state) {
        auto result = decryptor.decrypt(input, kPlaintextSize);
        if (!result.outcome.isIntact()) throw std::runtime_error("decryption not intact");
        benchmark::DoNotOptimize(result.plaintext.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The path a sink or the chunk sequence takes: 1 MiB pieces through the stream, nothing kept.
void DecryptingStreamInChunks(benchmark::State& state) {
    const Bytes& input = ciphertext();
    const auto cipher = backupkit::FileCipher::aes256CBC(backupkit::SecureBytes::copyOf(fileKey()));
    const auto chunk = static_cast<std::size_t>(backupkit::FileDecryptor::defaultChunkSize);
    for (auto _ : state) {
        backupkit::DecryptingStream stream(cipher);
        for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
            auto plaintext = stream.update(std::span(input).subspan(offset, std::min(chunk, input.size() - offset)));
            benchmark::DoNotOptimize(plaintext.data());
        }
        benchmark::DoNotOptimize(stream.finish().tail.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(OpenSSLBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(OpenSSLIntoReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(FileDecryptorInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(DecryptingStreamInChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
    ciphertext();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const std::pair<const char*, const char*> pairs[] = {
        {"FileDecryptorInMemory", "OpenSSLBaseline"},
        {"DecryptingStreamInChunks", "OpenSSLIntoReusedBuffer"},
    };
    for (const auto& [measured, baseline] : pairs) {
        const auto* ours = reporter.find(measured);
        const auto* theirs = reporter.find(baseline);
        if (ours == nullptr || theirs == nullptr) continue;
        std::printf("throughput ratio %s / %s: %.3f (target >= 0.7)\n", measured, baseline,
                    theirs->cpuTime / ours->cpuTime);
    }
    return 0;
}
