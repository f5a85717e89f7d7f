// Any bytes through the binary property list reader: it may refuse, never crash or run away.
#include "MessageSource/PropertyList/BinaryPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::messagesource;
    try {
        const BinaryPropertyList list(std::span<const std::uint8_t>(data, size));
        list.root();
    } catch (const PropertyListError&) {
    }
    return 0;
}
