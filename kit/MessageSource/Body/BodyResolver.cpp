/*
 * Turns a message's text column and archived body into one text, its parts, links and a hash, with
 * findings where the two disagree or cannot be read. BodyResolver::resolve decodes the body,
 * chooses between the sources and hands the chosen one to PartExtractor, which cuts it at the
 * placeholder characters and ties attachments to them. Part offsets count UTF-16 units of the text
 * with its placeholders, while comparison, display and link detection use copies without them.
 * DeletedPartResolver reads a single deleted part and calls the typedstream decoder directly.
 */
#include "MessageSource/Body/BodyResolver.h"

#include "MessageSource/UnicodeText.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <set>

namespace cobaltmere::messagesource {

namespace {

// toText indexes this by the numeric value of the state, so the order must follow the enum.
// from_json reads the same words back, so changing one makes JSON written earlier unreadable.
constexpr std::array<std::string_view, 4> bodyStateWords = {"ok", "empty", "undecodable", "no_body"};

// White space and newlines: space separators, line and paragraph separators, tab through
// carriage return, and the next-line control.
bool isWhitespaceOrNewline(char16_t unit) {
    // By Unicode category these are control characters, which the category test below would miss.
    if ((unit >= 0x09 && unit <= 0x0D) || unit == 0x85) return true;
    const int8_t type = u_charType(unit);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Works unit by unit; half of a surrogate pair is not white space, so a pair is never split. Text
// of white space alone gives an empty string.
std::u16string trimmed(std::u16string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isWhitespaceOrNewline(text[start])) ++start;
    while (end > start && isWhitespaceOrNewline(text[end - 1])) --end;
    return std::u16string(text.substr(start, end - start));
}

// Equal under canonical equivalence: a precomposed and a decomposed accent are the same text.
bool canonicallyEqual(const std::u16string& left, const std::u16string& right) {
    if (left == right) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // When ICU fails, the texts count as different; resolve then falls to its branches for unequal
    // texts.
    if (U_FAILURE(status)) return false;
    // Both are read-only aliases of the strings' storage, not copies; false means that no
    // terminator is promised.
    const icu::UnicodeString a(false, left.data(), static_cast<int32_t>(left.size()));
    const icu::UnicodeString b(false, right.data(), static_cast<int32_t>(right.size()));
    const icu::UnicodeString normalA = nfd->normalize(a, status);
    const icu::UnicodeString normalB = nfd->normalize(b, status);
    return U_SUCCESS(status) && normalA == normalB;
}

// Two lowercase digits per byte, the high half first, so 0x0A becomes "0a"; 64 digits in all.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    for (unsigned int i = 0; i < length; ++i) {
        result.push_back(hex[digest[i] >> 4]);
        result.push_back(hex[digest[i] & 0x0F]);
    }
    return result;
}

// Absent when the attribute is missing or not a number; a string such as "1" is not parsed.
std::optional<std::int64_t> partNumberAt(const AttributedString& body, std::size_t offset) {
    const ArchivedObject* value = body.attribute(BodyResolver::messagePartKey, offset);
    if (value == nullptr) return std::nullopt;
    switch (value->kind()) {
        case ArchivedObject::Kind::integer:
        case ArchivedObject::Kind::real:
        case ArchivedObject::Kind::boolean: return value->integerValue();
        default: return std::nullopt;
    }
}

// Only a string counts, although text() would also answer for a url or other object. The pointer
// leads into the body's own content, so the body must outlive its use.
const std::string* transferGUIDAt(const AttributedString& body, std::size_t offset) {
    const ArchivedObject* value = body.attribute(BodyResolver::fileTransferGUIDKey, offset);
    if (value == nullptr || value->kind() != ArchivedObject::Kind::string) return nullptr;
    return value->text();
}

ClassifierFinding finding(ClassifierFinding::Severity severity, std::string reason) {
    return ClassifierFinding{severity, std::move(reason)};
}

}  // namespace

std::string_view toText(BodyState state) { return bodyStateWords[static_cast<std::size_t>(state)]; }

std::optional<BodyState> bodyStateFromText(std::string_view word) {
    for (const BodyState state : kAllBodyStates)
        if (toText(state) == word) return state;
    return std::nullopt;
}

void to_json(nlohmann::json& json, BodyState state) { json = std::string(toText(state)); }

// An unknown word throws and leaves state as it was; a JSON value that is not a string already
// throws in get.
void from_json(const nlohmann::json& json, BodyState& state) {
    const std::optional<BodyState> decoded = bodyStateFromText(json.get<std::string>());
    if (!decoded) throw DataCorruptedError("not a body state");
    state = *decoded;
}

std::string_view toText(MessagePart::Kind kind) { return kind == MessagePart::Kind::text ? "text" : "attachment"; }

// An absent text stays absent, but a text of placeholders alone becomes an empty string.
std::optional<std::u16string> ResolvedBody::displayText() const {
    if (!text) return std::nullopt;
    return BodyResolver::removingPlaceholders(*text);
}

std::u16string BodyResolver::removingPlaceholders(std::u16string_view text) {
    std::u16string result;
    result.reserve(text.size());
    for (const char16_t unit : text)
        if (unit != placeholder) result.push_back(unit);
    return result;
}

// Hashes the UTF-8 form of the text, placeholders included, and falls back to the raw archived
// bytes, so an undecodable body still has a hash that follows its content. With neither, the
// result is the hash of zero bytes, the same as for an empty text.
std::string BodyResolver::textHash(const std::optional<std::u16string>& text, const std::optional<Bytes>& attributedBody) {
    if (text) {
        const std::string utf8 = toUTF8(*text);
        return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
    }
    if (attributedBody) return sha256Hex(*attributedBody);
    return sha256Hex({});
}

ResolvedBody BodyResolver::resolve(const std::optional<std::u16string>& text, const std::optional<Bytes>& attributedBody,
                                   MessageKind kind, const std::vector<AttachmentGUID>& attachmentGUIDs, bool isRetracted,
                                   std::int64_t itemType, const Decoder& decode) {
    // At most one of these two is set, and neither when there is no archived body; the branches
    // below tell the three cases apart.
    std::optional<AttributedString> decoded;
    std::optional<std::string> reason;
    if (attributedBody) {
        TypedstreamDecoder::Result result = decode(*attributedBody);
        if (const AttributedString* body = result.attributedString())
            decoded = *body;
        else
            reason = result.reason();
    }

    ResolvedBody resolved;
    const AttributedString* partsSource = nullptr;
    // Declared out here because partsSource may point to it until the parts are extracted, long
    // after the branch that fills it.
    std::optional<AttributedString> plain;
    if (text) {
        resolved.state = BodyState::ok;
        const std::u16string trimmedText = trimmed(removingPlaceholders(*text));
        if (decoded) {
            const std::u16string trimmedDecoded = trimmed(removingPlaceholders(decoded->text()));
            // Outer white space and placeholders do not count: "Hi " in the column matches a body
            // of a placeholder and "Hi". The decoded text is then preferred, since it brings the
            // attributes and placeholder positions that the parts are made from.
            if (canonicallyEqual(trimmedText, trimmedDecoded)) {
                resolved.text = decoded->text();
                partsSource = &*decoded;
            } else if (trimmedText.empty()) {
                // The decoded text has visible content here, because two empty texts were already
                // equal above.
                resolved.text = decoded->text();
                partsSource = &*decoded;
                resolved.findings.push_back(finding(ClassifierFinding::Severity::info,
                                                    "text column is empty but attributedBody has " +
                                                        std::to_string(trimmedDecoded.size()) +
                                                        " characters; the decoded body is used"));
            } else {
                // Leaves partsSource null, so the parts are cut from the column's text and not
                // from a body that says something else.
                resolved.text = *text;
                resolved.findings.push_back(finding(ClassifierFinding::Severity::info,
                                                    "text (" + std::to_string(trimmedText.size()) +
                                                        " characters) and attributedBody (" +
                                                        std::to_string(trimmedDecoded.size()) +
                                                        " characters) disagree; text is kept"));
            }
        } else {
            resolved.text = *text;
            if (reason)
                resolved.findings.push_back(finding(ClassifierFinding::Severity::warning,
                                                    "attributedBody could not be decoded (" + *reason +
                                                        "); the text column is used and the raw bytes are kept"));
        }
        if (partsSource == nullptr) {
            // Reached when the bodies disagree or there is no decoded one. Without attributes the
            // parts have no part numbers, and placeholders receive the attachments in list order.
            plain.emplace(*text);
            partsSource = &*plain;
        }
    } else if (decoded) {
        resolved.state = BodyState::ok;
        resolved.text = decoded->text();
        partsSource = &*decoded;
    } else if (reason) {
        // The text stays absent, so the hash below is taken from the raw bytes.
        resolved.state = BodyState::undecodable;
        resolved.findings.push_back(finding(ClassifierFinding::Severity::warning,
                                            "attributedBody could not be decoded: " + *reason + "; the raw bytes are kept"));
    } else if (kind == MessageKind::system || kind == MessageKind::tapback || isRetracted || itemType != 0) {
        // These messages may rightly have no content, so their empty state adds no finding.
        resolved.state = BodyState::empty;
    } else {
        resolved.state = BodyState::noBody;
        resolved.findings.push_back(
            finding(ClassifierFinding::Severity::error, "the message has neither text nor attributedBody in the backup"));
    }

    // Without any text the attachments still become parts, numbered from 0 and without a range.
    resolved.parts = partsSource != nullptr ? PartExtractor::parts(*partsSource, attachmentGUIDs)
                                            : PartExtractor::trailingAttachments(attachmentGUIDs, 0);
    if (resolved.text) resolved.links = LinkDetector::links(removingPlaceholders(*resolved.text));
    // Must follow the choice of text: it hashes the resolved text, which can differ from the
    // column.
    resolved.textHash = textHash(resolved.text, attributedBody);
    return resolved;
}

// Walks the text once, collecting text runs and emitting an attachment part at each placeholder,
// then appends the attachments that found no place. For "A", a placeholder and "B" with
// attachments x and y, none named in the body, the parts are text at 0, x at 1, text at 2, and y
// as index 3 without a range.
std::vector<MessagePart> PartExtractor::parts(const AttributedString& body, const std::vector<AttachmentGUID>& attachmentGUIDs) {
    const std::u16string& units = body.text();
    const std::size_t length = units.size();

    // Attachments that the body names are kept out of the spares, so an unnamed placeholder cannot
    // take one that belongs elsewhere. With x and y listed and only the second placeholder naming
    // x, the first receives y.
    std::set<std::string> referenced;
    for (const auto& span : body.spans(BodyResolver::fileTransferGUIDKey))
        if (span.value.kind() == ArchivedObject::Kind::string) referenced.insert(*span.value.text());
    std::vector<AttachmentGUID> spare;
    for (const AttachmentGUID& guid : attachmentGUIDs)
        if (!referenced.contains(guid.rawValue())) spare.push_back(guid);
    std::size_t nextSpare = 0;

    std::vector<MessagePart> parts;
    std::set<std::string> used;
    // The open run of text: where it started and the part number it carries.
    bool runIsOpen = false;
    std::size_t runStart = 0;
    std::optional<std::int64_t> runPartNumber;
    // The index is the number of parts so far, so text and attachment parts share one numbering in
    // text order.
    const auto closeRun = [&](std::size_t at) {
        if (runIsOpen && runStart < at) {
            parts.push_back(MessagePart{static_cast<int>(parts.size()), MessagePart::Kind::text, static_cast<int>(runStart),
                                        static_cast<int>(at - runStart), std::nullopt, runPartNumber});
        }
        runIsOpen = false;
    };
    const auto openRun = [&](std::size_t at, std::optional<std::int64_t> partNumber) {
        runIsOpen = true;
        runStart = at;
        runPartNumber = partNumber;
    };

    for (std::size_t i = 0; i < length; ++i) {
        if (units[i] == BodyResolver::placeholder) {
            closeRun(i);
            std::optional<AttachmentGUID> guid;
            if (const std::string* named = transferGUIDAt(body, i)) {
                // The name is taken as it stands, even if attachmentGUIDs does not list it.
                guid = AttachmentGUID(*named);
            } else if (nextSpare < spare.size()) {
                // Once the spares run out, the placeholder still becomes a part, with no GUID.
                guid = spare[nextSpare++];
            }
            if (guid) used.insert(guid->rawValue());
            parts.push_back(MessagePart{static_cast<int>(parts.size()), MessagePart::Kind::attachment, static_cast<int>(i), 1,
                                        guid, partNumberAt(body, i)});
            continue;
        }
        const std::optional<std::int64_t> partNumber = partNumberAt(body, i);
        if (!runIsOpen) {
            openRun(i, partNumber);
        } else if (runPartNumber != partNumber) {
            // Only a change of part number splits text, and present against absent counts as a
            // change; other attributes do not matter. If units 0 to 1 carry number 0 and units 2
            // to 4 number 1, two parts result.
            closeRun(i);
            openRun(i, partNumber);
        }
    }
    // Emits the text after the last placeholder, which no later unit would close.
    closeRun(length);

    // Tests against used, not referenced: an attachment named only on an ordinary character was
    // held back from the spares but never placed, and it must not be lost.
    std::vector<AttachmentGUID> rest;
    for (const AttachmentGUID& guid : attachmentGUIDs)
        if (!used.contains(guid.rawValue())) rest.push_back(guid);
    std::vector<MessagePart> trailing = trailingAttachments(rest, static_cast<int>(parts.size()));
    parts.insert(parts.end(), trailing.begin(), trailing.end());
    return parts;
}

// These parts have neither range nor part number; startingAt continues the numbering of the parts
// before them.
std::vector<MessagePart> PartExtractor::trailingAttachments(const std::vector<AttachmentGUID>& attachmentGUIDs, int startingAt) {
    std::vector<MessagePart> parts;
    for (std::size_t k = 0; k < attachmentGUIDs.size(); ++k)
        parts.push_back(MessagePart{startingAt + static_cast<int>(k), MessagePart::Kind::attachment, std::nullopt,
                                    std::nullopt, attachmentGUIDs[k], std::nullopt});
    return parts;
}

DeletedPartResolver::Resolved DeletedPartResolver::resolve(std::span<const std::uint8_t> partText) {
    Resolved resolved;
    // Empty input is not handed to the decoder; the result keeps its default values.
    if (partText.empty()) return resolved;
    const TypedstreamDecoder::Result result = TypedstreamDecoder::decode(partText);
    const AttributedString* body = result.attributedString();
    if (body == nullptr) {
        // The text stays absent and the decoder's reason goes into failure, so the caller can tell
        // this from an empty part.
        resolved.state = BodyState::undecodable;
        resolved.failure = result.reason();
        return resolved;
    }
    if (body->length() >= 1) {
        // The first span with a non-empty string wins; later ones are ignored, since a deleted
        // part yields at most one attachment.
        for (const auto& span : body->spans(BodyResolver::fileTransferGUIDKey)) {
            if (span.value.kind() == ArchivedObject::Kind::string && !span.value.text()->empty()) {
                resolved.attachmentGUID = AttachmentGUID(*span.value.text());
                break;
            }
        }
    }
    resolved.text = body->text();
    // The length includes placeholders, so a part that is only an attachment's placeholder counts
    // as ok, not empty.
    resolved.state = body->length() > 0 ? BodyState::ok : BodyState::empty;
    return resolved;
}

}  // namespace cobaltmere::messagesource
