// Any bytes through the binary property list reader: it refuses with a reason, or gives a tree
// that keeps the reader's promises (nesting within its limit, text in well-formed UTF-8, the
// same tree every time it is read).
#include "MessageSource/PropertyList/BinaryPropertyList.h"

#include "FuzzFields.h"
#include "PropertyListChecks.h"

#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

// Walks the tree depth first, counting the root as 0, so a value exactly at maximumDepth passes
// and one level further down fails. Kinds other than strings, arrays and dictionaries have their
// depth checked and nothing else.
void check(const PropertyListValue& value, int depth) {
    if (depth > BinaryPropertyList::maximumDepth) fail("nesting stays within the reader's limit");
    if (const std::string* text = value.stringValue()) {
        if (!isValidUTF8(*text)) fail("a string is well-formed UTF-8");
    } else if (const auto* array = value.arrayValue()) {
        for (const PropertyListValue& member : *array) check(member, depth + 1);
    } else if (const auto* dictionary = value.dictionaryValue()) {
        for (const auto& [key, member] : *dictionary) {
            if (!isValidUTF8(key)) fail("a dictionary key is well-formed UTF-8");
            check(member, depth + 1);
        }
    }
}

void checkRefusal(const PropertyListError& error) {
    if (error.reason().empty()) fail("a refusal has a reason");
    // The whole message is compared, so a change to the prefix in PropertyListError must be made
    // here too.
    if (std::string(error.what()) != "property list malformed: " + error.reason())
        fail("a refusal reads \"property list malformed: \" and its reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An optional lets the list be built inside the try block, where its constructor may refuse
    // the bytes, and still be used after it.
    std::optional<BinaryPropertyList> list;
    try {
        list.emplace(std::span<const std::uint8_t>(data, size));
    } catch (const PropertyListError& error) {
        checkRefusal(error);
        return 0;
    }
    if (list->topObject() >= list->objectCount()) fail("the top object is one of the list's objects");
    std::optional<PropertyListValue> root;
    // Accepting the bytes in the constructor does not settle the matter: reading the tree may
    // still refuse them, and that refusal must then repeat with the same reason.
    try {
        root = list->root();
    } catch (const PropertyListError& error) {
        checkRefusal(error);
        try {
            list->root();
            fail("a list refused once is refused again");
        } catch (const PropertyListError& again) {
            if (again.reason() != error.reason()) fail("a list is refused for the same reason twice");
        }
        return 0;
    }
    check(*root, 0);
    // Uses sameValue because a NaN real or date in the tree would make == report a difference
    // between two identical reads.
    if (!sameValue(list->root(), *root)) fail("a list reads the same twice");
    return 0;
}
