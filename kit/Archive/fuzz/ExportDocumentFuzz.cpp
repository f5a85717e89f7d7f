// Any bytes handed to the conversation document's reader either decode or fail with the
// document error; a document that decodes writes a text that decodes to the same document.
#include "Archive/Export/ExportDocument.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace cobaltmere::archive;
namespace Exporter = cobaltmere::archive::ConversationExporter;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::optional<Exporter::Document> decoded(std::string_view text) {
    try {
        return Exporter::decode(text);
    } catch (const Exporter::DocumentError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Exporter::Document> document = decoded(text);
    if (!document) return 0;
    std::string written;
    try {
        written = Exporter::jsonData(*document);
    } catch (const Exporter::DocumentError&) {
        // A number too large for a double reads as infinity, which is never written.
        return 0;
    }
    const std::optional<Exporter::Document> again = decoded(written);
    if (!again) fail("a written document does not decode");
    if (!(*again == *document)) fail("a written document decodes to another document");
    return 0;
}
