// A full unlock of an encrypted backup's keybag (parse, derive the password key in two stages,
// unwrap every class key) against the bare cost of the two PBKDF2 stages with the same
// parameters, straight from OpenSSL. Prints the ratio; the target is at most 1.05.
#include "BackupKit/ClassKeys.h"
#include "BackupKit/Keybag.h"
#include "TestSupport/BackupCrypto.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using cobaltmere::testsupport::Bytes;
namespace backupkit = cobaltmere::backupkit;

constexpr int kRepetitions = 7;

using cobaltmere::bench::fastest;

// Built on the first call and shared from then on, so both benchmarks derive from the same
// password, salts and iteration counts; a change here moves both sides of the ratio.
const cobaltmere::testsupport::KeybagFixture& fixture() {
    static const cobaltmere::testsupport::KeybagFixture value = [] {
        auto made = cobaltmere::testsupport::sampleKeybagFixture("correct horse battery staple");
        made.dataProtectionIterations = 100'000;
        made.iterations = 10'000;
        // Adds six classes, 6 to 11, each with its own key pattern. They count towards the 10 that
        // FullUnlock expects, so a change to this range must change that check too.
        for (std::uint32_t protectionClass = 6; protectionClass <= 11; ++protectionClass) {
            made.classes.push_back({protectionClass, 3, cobaltmere::testsupport::patternBytes(32, protectionClass)});
        }
        return made;
    }();
    return value;
}

const Bytes& keybagBytes() {
    static const Bytes bytes = cobaltmere::testsupport::buildKeybag(fixture());
    return bytes;
}

// Chains the two stages by hand: the 32 bytes from the SHA-256 stage are the password of the SHA-1
// stage. SHA-1 yields 20 bytes a block, so a 32-byte key takes two blocks and the 10,000
// iterations are run twice, 20,000 in all beside the 100,000 of the first stage.
void BarePBKDF2(benchmark::State& state) {
    const auto& parameters = fixture();
    for (auto _ : state) {
        unsigned char intermediate[32];
        unsigned char key[32];
        if (PKCS5_PBKDF2_HMAC(parameters.password.data(), static_cast<int>(parameters.password.size()),
                              parameters.dataProtectionSalt->data(), static_cast<int>(parameters.dataProtectionSalt->size()),
                              static_cast<int>(*parameters.dataProtectionIterations), EVP_sha256(), 32, intermediate) != 1 ||
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(intermediate), 32, parameters.salt.data(),
                              static_cast<int>(parameters.salt.size()), static_cast<int>(parameters.iterations),
                              EVP_sha1(), 32, key) != 1) {
            throw std::runtime_error("PBKDF2 failed");
        }
        benchmark::DoNotOptimize(key);
    }
}

// Keybag, password and class keys are made anew in each iteration, so parsing and unwrapping are
// timed along with the derivation.
void FullUnlock(benchmark::State& state) {
    for (auto _ : state) {
        const backupkit::Keybag keybag(keybagBytes());
        const auto password = backupkit::SecureBytes::utf8(fixture().password);
        const auto keys = backupkit::ClassKeys::unlock(keybag, *password);
        // An unlock that yields another number of classes did different work, so it stops the run
        // instead of giving a time.
        if (keys->protectionClasses().size() != 10) throw std::runtime_error("unexpected class keys");
        benchmark::DoNotOptimize(keys.get());
    }
}

BENCHMARK(BarePBKDF2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(FullUnlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("BarePBKDF2");
    const auto* full = reporter.find("FullUnlock");
    // Without both results no ratio is printed. With bare at 40 ms and full at 42 ms it is 1.050;
    // a higher one still exits with 0.
    if (bare != nullptr && full != nullptr) {
        std::printf("time ratio FullUnlock / BarePBKDF2: %.3f (target <= 1.05)\n", full->cpuTime / bare->cpuTime);
    }
    return 0;
}
