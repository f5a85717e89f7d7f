// Any bytes through the keyed-archive view, following every UID and class the way the backup
// reader's file records do: refusals are fine, crashes and runaway work are not.
#include "MessageSource/PropertyList/KeyedArchive.h"

#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;

namespace {

void visit(const KeyedArchive& archive, const PropertyListValue& value, int depth) {
    if (depth > 8) return;
    const PropertyListValue resolved = archive.resolve(value);
    if (const auto* dictionary = resolved.dictionaryValue()) {
        archive.className(*dictionary);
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
    } catch (const PropertyListError&) {
    }
    return 0;
}
