#pragma once

// What the property list fuzz targets (here and in the backup reader) check of a value.
#include "MessageSource/PropertyList/PropertyListValue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace cobaltmere::messagesource::fuzzing {

// Equality in which a NaN equals a NaN: a value read twice, or a copy of it, must compare
// equal, and the value's own operator follows floating-point rules.
inline bool sameValue(const PropertyListValue& left, const PropertyListValue& right) {
    if (left.kind() != right.kind()) return false;
    if (const auto real = left.realValue()) return std::isnan(*real) ? std::isnan(*right.realValue()) : left == right;
    if (const auto date = left.dateValue()) return std::isnan(*date) ? std::isnan(*right.dateValue()) : left == right;
    if (const auto* array = left.arrayValue()) {
        const auto* other = right.arrayValue();
        if (array->size() != other->size()) return false;
        for (std::size_t i = 0; i < array->size(); ++i)
            if (!sameValue((*array)[i], (*other)[i])) return false;
        return true;
    }
    if (const auto* dictionary = left.dictionaryValue()) {
        const auto* other = right.dictionaryValue();
        if (dictionary->size() != other->size()) return false;
        for (auto a = dictionary->begin(), b = other->begin(); a != dictionary->end(); ++a, ++b)
            if (a->first != b->first || !sameValue(a->second, b->second)) return false;
        return true;
    }
    return left == right;
}

// Levels of containers below the value itself (0 for a value that holds none).
inline int nestingDepth(const PropertyListValue& value) {
    int deepest = 0;
    if (const auto* array = value.arrayValue()) {
        for (const PropertyListValue& member : *array) deepest = std::max(deepest, 1 + nestingDepth(member));
    } else if (const auto* dictionary = value.dictionaryValue()) {
        for (const auto& [key, member] : *dictionary) deepest = std::max(deepest, 1 + nestingDepth(member));
    }
    return deepest;
}

}  // namespace cobaltmere::messagesource::fuzzing
