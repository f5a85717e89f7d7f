#include "Enrichment/Network/Secret.h"

#include <openssl/crypto.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <ostream>
#include <vector>

namespace cobaltmere::enrichment {

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kShortestSearched = 4;

// The text cut into user-perceived characters, each in its composed form so that canonically
// equivalent spellings compare equal; `starts` holds each character's byte offset in the
// UTF-8 text, with the text's length last.
struct Characters {
    std::vector<std::u16string> composed;
    std::vector<std::size_t> starts;
};

Characters characters(std::string_view utf8) {
    Characters result;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return result;
    breaks->setText(text);
    std::size_t byteOffset = 0;
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        const icu::UnicodeString piece = text.tempSubStringBetween(start, end);
        UErrorCode pieceStatus = U_ZERO_ERROR;
        const icu::UnicodeString normal = nfc->normalize(piece, pieceStatus);
        const icu::UnicodeString& kept = U_SUCCESS(pieceStatus) ? normal : piece;
        result.starts.push_back(byteOffset);
        result.composed.emplace_back(reinterpret_cast<const char16_t*>(kept.getBuffer()), static_cast<std::size_t>(kept.length()));
        std::string bytes;
        piece.toUTF8String(bytes);
        byteOffset += bytes.size();
    }
    result.starts.push_back(byteOffset);
    return result;
}

// A secret whose last character a following combining mark extends is not the same sequence of
// characters, yet its bytes are all there; those go as well.
std::string replaceBytes(std::string_view text, std::string_view secret) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, from)) {
        out.append(text.substr(from, found - from));
        out.append(kRedacted);
        from = found + secret.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

struct Secret::Storage {
    explicit Storage(std::string_view text) : bytes(new char[text.size() + 1]), size(text.size()) {
        text.copy(bytes.get(), text.size());
        bytes[size] = '\0';
    }
    ~Storage() { OPENSSL_cleanse(bytes.get(), size + 1); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

Secret::Secret(std::string value) : storage_(std::make_shared<const Storage>(value)) {
    // The caller's copy dies with this parameter; its characters should not outlive it. The
    // whole capacity is wiped, so a short text kept inside the string object goes too.
    value.resize(value.capacity());
    OPENSSL_cleanse(value.data(), value.size());
}

std::string_view Secret::exposed() const { return {storage_->bytes.get(), storage_->size}; }

bool Secret::isEmpty() const { return storage_->size == 0; }

std::string Secret::redact(std::string_view text) const {
    const std::string_view secret = exposed();
    const Characters wanted = characters(secret);
    if (wanted.composed.size() < kShortestSearched) return std::string(text);

    const Characters have = characters(text);
    const std::size_t count = wanted.composed.size();
    std::string out;
    std::size_t copiedUpTo = 0;  // byte offset in `text`
    for (std::size_t i = 0; i + count <= have.composed.size();) {
        bool match = true;
        for (std::size_t k = 0; k < count && match; ++k) match = have.composed[i + k] == wanted.composed[k];
        if (!match) {
            ++i;
            continue;
        }
        out.append(replaceBytes(text.substr(copiedUpTo, have.starts[i] - copiedUpTo), secret));
        out.append(kRedacted);
        copiedUpTo = have.starts[i + count];
        i += count;
    }
    out.append(replaceBytes(text.substr(copiedUpTo), secret));
    return out;
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kRedacted; }

void PrintTo(const Secret&, std::ostream* out) { *out << kRedacted; }

}  // namespace cobaltmere::enrichment
