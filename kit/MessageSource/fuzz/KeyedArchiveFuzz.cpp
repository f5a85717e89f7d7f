// Any bytes through the keyed-archive view, following every UID and class the way the backup
// reader's file records do: it refuses with a reason or resolves every reference to one of
// the archive's objects; crashes and runaway work are not allowed.
#include "MessageSource/PropertyList/KeyedArchive.h"

#include "FuzzFields.h"
#include "PropertyListChecks.h"

#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

void visit(const KeyedArchive& archive, const PropertyListValue& value, int depth) {
    if (depth > 8) return;
    const PropertyListValue resolved = archive.resolve(value);
    if (const auto index = value.uidValue()) {
        // A reference resolves to the object it numbers, never to another UID.
        if (*index >= archive.objects().size()) fail("a resolved UID is inside the object table");
        if (!sameValue(resolved, archive.objects()[*index])) fail("a UID resolves to the object it numbers");
    } else if (!sameValue(resolved, value)) {
        fail("a value that is not a UID resolves to itself");
    }
    if (const auto* dictionary = resolved.dictionaryValue()) {
        if (const std::optional<std::string> name = archive.className(*dictionary); name && !isValidUTF8(*name))
            fail("a class name is well-formed UTF-8");
        for (const auto& [key, member] : *dictionary) visit(archive, member, depth + 1);
    } else if (const auto* array = resolved.arrayValue()) {
        for (const auto& member : *array) visit(archive, member, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const KeyedArchive archive(std::span<const std::uint8_t>(data, size));
        visit(archive, archive.rootObject(), 0);
    } catch (const PropertyListError& error) {
        if (error.reason().empty()) fail("a refusal has a reason");
    }
    return 0;
}
