// Info.plist, Status.plist and Manifest.plist come from the backup folder, in XML or binary;
// any bytes must give a value or nothing, never a crash; the same bytes give the same value,
// nested no deeper than the binary reader allows.
#include "BackupKit/PropertyListFile.h"
#include "MessageSource/PropertyList/BinaryPropertyList.h"
#include "MessageSource/fuzz/PropertyListChecks.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::messagesource;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto first = cobaltmere::backupkit::parsePropertyList(bytes);
    const auto second = cobaltmere::backupkit::parsePropertyList(bytes);
    if (first.has_value() != second.has_value()) fail("the same bytes are read or refused both times");
    if (!first) return 0;
    if (!fuzzing::sameValue(*first, *second)) fail("the same bytes give the same value");
    if (fuzzing::nestingDepth(*first) > BinaryPropertyList::maximumDepth) fail("nesting stays within the binary reader's limit");
    return 0;
}
