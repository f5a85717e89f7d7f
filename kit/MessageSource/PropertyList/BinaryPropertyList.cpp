/*
 * Decodes a binary property list into a tree of values. The constructor checks the header and the
 * trailer at the end of the buffer, then stores the widths, counts and table position that later
 * reads rely on. A walk starts at the top object: a reference selects an offset table entry, the
 * entry gives the position of a marker byte, and the marker's high half picks the decoder.
 * Containers recurse through the same path for their members, sharing one budget and one cache of
 * strings and data, while failures leave as exceptions.
 */
#include "MessageSource/PropertyList/BinaryPropertyList.h"

#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

namespace cobaltmere::messagesource {

namespace {

// Also the lowest position at which an object or the offset table may start.
constexpr std::size_t headerSize = 8;
constexpr std::size_t trailerSize = 32;

[[noreturn]] void failList(const std::string& reason) { throw PropertyListError(reason); }

// Big-endian: the bytes 01 02 give 258. The caller has already checked that width bytes are
// present, and passes at most 8, since a ninth would push the first out of the result.
std::uint64_t readUnsigned(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

BinaryPropertyList::BinaryPropertyList(std::span<const std::uint8_t> data)
    : bytes_(data.begin(), data.end()) {
    const std::size_t size = bytes_.size();
    // Must come first: the header comparison and the trailer pointer below both assume at least 40
    // bytes.
    if (size < headerSize + trailerSize) failList("not a binary property list");
    if (std::memcmp(bytes_.data(), "bplist00", headerSize) != 0) failList("not a binary property list");

    const std::uint8_t* trailer = bytes_.data() + size - trailerSize;
    const int offsetSize = trailer[6];
    const int referenceSize = trailer[7];
    const std::uint64_t objectCount = readUnsigned(trailer + 8, 8);
    const std::uint64_t topObject = readUnsigned(trailer + 16, 8);
    const std::uint64_t offsetTableStart = readUnsigned(trailer + 24, 8);
    const std::uint64_t roomBeforeTrailer = size - trailerSize;

    // The order matters. Capping objectCount at the file size keeps its product with offsetSize
    // from wrapping, and offsetTableStart <= roomBeforeTrailer keeps the subtraction from going
    // below zero. In a 50-byte file with one object and one-byte offsets, room is 18, so a table
    // at 17 just fits and one at 18 is refused.
    const bool consistent = offsetSize >= 1 && offsetSize <= 8 && referenceSize >= 1 && referenceSize <= 8 &&
                            objectCount != 0 && objectCount <= size && topObject < objectCount &&
                            offsetTableStart >= headerSize && offsetTableStart <= roomBeforeTrailer &&
                            roomBeforeTrailer - offsetTableStart >= objectCount * static_cast<std::uint64_t>(offsetSize);
    if (!consistent) failList("trailer is inconsistent");

    offsetSize_ = offsetSize;
    referenceSize_ = referenceSize;
    objectCount_ = objectCount;
    topObject_ = topObject;
    offsetTableStart_ = offsetTableStart;
}

// One walk over the tree: holds the shared budget, and keeps each string and data object it
// has read so that a blob referenced from many places is held once, not copied per reference.
class BinaryPropertyList::TreeReader {
public:
    explicit TreeReader(const BinaryPropertyList& list)
        : list_(list), bytes_(list.bytes_), budget_(std::max<std::int64_t>(1000, 8 * static_cast<std::int64_t>(list.objectCount_))) {}

    // Depth 32 is still read and 33 throws, which also ends an array that contains itself. The
    // budget is charged per reference followed, not per distinct object, so a container reached by
    // two paths is read and paid for twice, and a cached string still costs one.
    PropertyListValue object(std::uint64_t reference, int depth) {
        if (depth > maximumDepth) failList("nesting too deep");
        if (--budget_ < 0) failList("too many objects");
        const std::uint64_t position = offset(reference);
        const std::uint8_t marker = read(position, 1)[0];
        const int high = marker >> 4;
        const int low = marker & 0x0F;
        switch (high) {
            // Markers other than these three throw; failList does not return, so control cannot
            // fall into the integer case.
            case 0x0:
                if (marker == 0x00) return PropertyListValue();
                if (marker == 0x08) return PropertyListValue::boolean(false);
                if (marker == 0x09) return PropertyListValue::boolean(true);
                failList("unknown simple value");
            case 0x1: return integer(position, low);
            case 0x2: return real(position, low);
            case 0x3: {
                if (marker != 0x33) failList("bad date marker");
                return PropertyListValue::date(std::bit_cast<double>(readUnsigned(read(position + 1, 8), 8)));
            }
            case 0x4:
            case 0x5:
            case 0x6: return cachedLeaf(reference, position, marker);
            case 0x8: {
                // The low half stores the width minus one, so 0x81 announces two bytes. The last
                // eight bytes, the low-order ones, are what a 64-bit index can hold.
                const std::size_t width = static_cast<std::size_t>(low) + 1;
                const std::uint8_t* content = read(position + 1, width);
                const std::size_t kept = std::min<std::size_t>(width, 8);
                return PropertyListValue::uid(readUnsigned(content + width - kept, kept));
            }
            // Both container markers become an array with members in file order, duplicates
            // included.
            case 0xA:
            case 0xC: {
                const auto [count, start] = length(marker, position);
                const std::vector<std::uint64_t> members = references(start, count);
                PropertyListValue::Array array;
                array.reserve(members.size());
                for (const std::uint64_t member : members) array.push_back(object(member, depth + 1));
                return PropertyListValue::array(std::move(array));
            }
            case 0xD: {
                const auto [count, start] = length(marker, position);
                // references() applies the same limit to 2 * count, so the effective maximum is
                // objectCount_ entries: with 5 objects, 6 entries need 12 references against a
                // limit of 10 and fail.
                if (count > 2 * list_.objectCount_) failList("collection too large");
                // The keys come first as one run, then the values in the same order. With 3
                // entries, the key in slot 1 belongs to the value in slot 4.
                const std::vector<std::uint64_t> keysThenValues = references(start, 2 * count);
                PropertyListValue::Dictionary dictionary;
                for (std::uint64_t entry = 0; entry < count; ++entry) {
                    PropertyListValue key = object(keysThenValues[entry], depth + 1);
                    // Points into key, which therefore has to stay alive until the insertion
                    // below. When a key repeats, the later value replaces the earlier one.
                    const std::string* keyText = key.stringValue();
                    if (keyText == nullptr) failList("dictionary key is not a string");
                    dictionary.insert_or_assign(*keyText, object(keysThenValues[count + entry], depth + 1));
                }
                return PropertyListValue::dictionary(std::move(dictionary));
            }
            default: failList("unknown object type " + std::to_string(high));
        }
    }

private:
    // Checking the reference first keeps the table read inside the area the constructor validated.
    // With two-byte offsets and a table at 100, reference 3 reads bytes 106 and 107. The position
    // found must lie after the header and before the table.
    std::uint64_t offset(std::uint64_t reference) const {
        if (reference >= list_.objectCount_) {
            failList("object reference " + std::to_string(reference) + " out of range");
        }
        const std::size_t width = static_cast<std::size_t>(list_.offsetSize_);
        const std::uint64_t position = readUnsigned(read(list_.offsetTableStart_ + reference * width, width), width);
        if (position < headerSize || position >= list_.offsetTableStart_) failList("object offset out of range");
        return position;
    }

    // Compares count with the bytes remaining rather than adding it to position, since that sum
    // could wrap. The pointer leads into the list's own buffer and is valid as long as the list.
    const std::uint8_t* read(std::uint64_t position, std::uint64_t count) const {
        const std::uint64_t size = bytes_.size();
        if (position > size || count > size - position) failList("value runs past the end");
        return bytes_.data() + position;
    }

    // Returns the element count and the position where the content starts. A low half of 0 to 14
    // is the count itself; 15 means an integer marker and its bytes follow. For 5F 10 14 the count
    // is 20 and the content starts at position + 3. The cap at the file size keeps the callers'
    // multiplications from wrapping.
    std::pair<std::uint64_t, std::uint64_t> length(std::uint8_t marker, std::uint64_t position) const {
        const int low = marker & 0x0F;
        if (low != 0x0F) return {static_cast<std::uint64_t>(low), position + 1};
        const std::uint8_t lengthMarker = read(position + 1, 1)[0];
        if ((lengthMarker & 0xF0) != 0x10) failList("bad length marker");
        const int power = lengthMarker & 0x0F;
        if (power > 3) failList("length too wide");
        const std::size_t width = std::size_t{1} << power;
        const std::uint64_t count = readUnsigned(read(position + 2, width), width);
        if (count > bytes_.size()) failList("length out of range");
        return {count, position + 2 + width};
    }

    std::vector<std::uint64_t> references(std::uint64_t position, std::uint64_t count) const {
        if (count > 2 * list_.objectCount_) failList("collection too large");
        const std::size_t width = static_cast<std::size_t>(list_.referenceSize_);
        const std::uint8_t* run = read(position, count * width);
        // Allocated only after read() has shown that the bytes exist, so a false count cannot
        // cause a large allocation.
        std::vector<std::uint64_t> result(count);
        for (std::uint64_t i = 0; i < count; ++i) result[i] = readUnsigned(run + i * width, width);
        return result;
    }

    // One, two and four bytes are unsigned, so a single FF is 255. Eight bytes are two's
    // complement, so eight FF bytes give -1.
    PropertyListValue integer(std::uint64_t position, int low) const {
        switch (low) {
            case 0:
            case 1:
            case 2: {
                const std::size_t width = std::size_t{1} << low;
                return PropertyListValue::integer(static_cast<std::int64_t>(readUnsigned(read(position + 1, width), width)));
            }
            case 3: return PropertyListValue::integer(static_cast<std::int64_t>(readUnsigned(read(position + 1, 8), 8)));
            case 4: {
                const std::uint8_t* content = read(position + 1, 16);
                const std::uint64_t lowHalf = readUnsigned(content + 8, 8);
                // A larger low half would turn negative in the cast below.
                if (lowHalf > static_cast<std::uint64_t>(INT64_MAX)) failList("integer too large");
                return PropertyListValue::integer(static_cast<std::int64_t>(lowHalf));
            }
            default: failList("integer width " + std::to_string(std::uint64_t{1} << low));
        }
    }

    // The bounds check precedes the width check, so an unsupported width that also overruns the
    // buffer is reported as running past the end.
    PropertyListValue real(std::uint64_t position, int low) const {
        const std::uint64_t width = std::uint64_t{1} << low;
        const std::uint8_t* content = read(position + 1, width);
        if (low == 2) return PropertyListValue::real(std::bit_cast<float>(static_cast<std::uint32_t>(readUnsigned(content, 4))));
        if (low == 3) return PropertyListValue::real(std::bit_cast<double>(readUnsigned(content, 8)));
        failList("real width " + std::to_string(width));
    }

    // The key is the reference number, not the position, so two references with the same offset
    // get separate entries. A leaf that fails to decode throws before it is stored.
    PropertyListValue cachedLeaf(std::uint64_t reference, std::uint64_t position, std::uint8_t marker) {
        if (const auto found = leaves_.find(reference); found != leaves_.end()) return found->second;
        PropertyListValue value = leaf(position, marker);
        leaves_.emplace(reference, value);
        return value;
    }

    PropertyListValue leaf(std::uint64_t position, std::uint8_t marker) const {
        const auto [count, start] = length(marker, position);
        switch (marker >> 4) {
            case 0x4: {
                const std::uint8_t* content = read(start, count);
                return PropertyListValue::data(PropertyListValue::Bytes(content, content + count));
            }
            case 0x5: {
                const std::uint8_t* content = read(start, count);
                // Pure ASCII is already valid UTF-8, so the bytes can be taken over without
                // conversion.
                if (std::any_of(content, content + count, [](std::uint8_t byte) { return byte >= 0x80; }))
                    failList("non-ASCII in ASCII string");
                return PropertyListValue::string(std::string(reinterpret_cast<const char*>(content), count));
            }
            default: {
                // Here count is in 16-bit units, two bytes each. They are joined high byte first,
                // so 20 AC becomes U+20AC.
                if (count > bytes_.size() / 2) failList("string too long");
                const std::uint8_t* content = read(start, 2 * count);
                std::u16string units(count, u'\0');
                for (std::uint64_t i = 0; i < count; ++i)
                    units[i] = static_cast<char16_t>((content[2 * i] << 8) | content[2 * i + 1]);
                return PropertyListValue::string(toUTF8(units));
            }
        }
    }

    // Borrowed, as is the buffer below: the reader must not outlive the list.
    const BinaryPropertyList& list_;
    const std::vector<std::uint8_t>& bytes_;
    std::int64_t budget_;
    std::unordered_map<std::uint64_t, PropertyListValue> leaves_;
};

// The reader lives for this call alone, so the list itself stays unchanged and repeated or
// concurrent calls share no budget or cache.
PropertyListValue BinaryPropertyList::root() const {
    TreeReader reader(*this);
    return reader.object(topObject_, 0);
}

}  // namespace cobaltmere::messagesource
