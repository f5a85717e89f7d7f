// Any bytes found in a message's summary either give an edit history or none, never a crash;
// every date given is a finite time.
#include "Archive/Reader/ArchiveReader.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using namespace cobaltmere::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const PhoneEditRecord& edit : ArchiveReader::phoneEdits(std::span(data, size))) {
        if (edit.date && !std::isfinite(secondsSince1970(*edit.date))) {
            std::fprintf(stderr, "an edit date is not finite\n");
            std::abort();
        }
    }
    return 0;
}
