// Any text read back from the "imports" folder either decodes or fails with the decoding
// error; a report that decodes writes a text that decodes to the same report again.
#include "Archive/ImportReport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace cobaltmere::archive;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::optional<ImportReport> decoded(std::string_view text) {
    try {
        return ImportReport::decode(text);
    } catch (const ImportReportDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<ImportReport> report = decoded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!report) return 0;
    std::string written;
    try {
        written = report->json();
    } catch (const ImportReportEncodingError&) {
        return 0;  // refused as a whole, which is the promise
    }
    const std::optional<ImportReport> again = decoded(written);
    if (!again) fail("a written report does not read back", written);
    if (again->json() != written) fail("a report changed on its second round trip", written);
    return 0;
}
