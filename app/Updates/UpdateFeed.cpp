/*
 * Checks the detached signature of an update feed, turns the feed's JSON into an Item and derives
 * versions, file names and addresses from such data, with no state kept between calls. verify and
 * parse do not call each other: parse looks only at shape and ranges, so a caller has to pass the
 * same bytes through verify first and stop when it throws. Both answer bad input with Refused. The
 * fallback file name is built from a version that parse has limited to digits and dots.
 */
#include "Updates/UpdateFeed.h"

#include <QUrl>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::app::UpdateFeed {

namespace {

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Strict base64 of exactly `size` bytes; nullopt otherwise.
std::optional<std::vector<unsigned char>> base64Bytes(std::string_view text, std::size_t size) {
    text = trimmed(text);
    // Base64 spends four characters on each started group of three bytes: 32 bytes need 44
    // characters and 64 need 88. The upper limit also keeps the later cast to int in range.
    if (text.size() != 4 * ((size + 2) / 3) || text.size() > 4096) return std::nullopt;
    // EVP_DecodeBlock itself skips some white space at the ends, so the alphabet is checked here
    // first.
    for (const char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 1);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. A 32-byte key decodes to 33 with one
    // "=", a 64-byte signature to 66 with two, so the padding is subtracted before the size is
    // compared.
    const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    if (static_cast<std::size_t>(decoded) < padding || static_cast<std::size_t>(decoded) - padding != size) {
        return std::nullopt;
    }
    // Drops the zero bytes that stand for padding, and the spare byte of the buffer.
    bytes.resize(size);
    return bytes;
}

bool isVersion(const std::string& text) {
    // Refusing a leading dot here is also what makes text[i - 1] below valid, since a dot can then
    // only be met at index 1 or later. "0.2.0" passes; ".1", "1." and "1..2" do not.
    if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (text[i - 1] == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isHTTPSAddress(const std::string& text) {
    static constexpr std::string_view scheme = "https://";
    if (text.size() > 2048 || !text.starts_with(scheme)) return false;
    const std::string_view rest = std::string_view(text).substr(scheme.size());
    // Without a path, query or fragment this is npos, and substr then takes the whole rest as the
    // host.
    const std::size_t hostEnd = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, hostEnd);
    // In "user@host" the real host comes after the "@", so an address with user information is
    // refused.
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    // Leaves printable ASCII without the space. Bytes from 0x80 up fail whether char is signed or
    // not.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

// Returning normally is the only sign of success. The key is decoded before the signature, so a
// bad key gets its own sentence even when the signature is bad too.
void verify(std::string_view feed, std::string_view signatureText, std::string_view publicKey) {
    const auto key = base64Bytes(publicKey, 32);
    if (!key) throw Refused("The update key of this build is not a valid Ed25519 key.");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    if (!pkey) throw Refused("The update key of this build is not a valid Ed25519 key.");
    const auto signature = base64Bytes(signatureText, 64);
    if (!signature) throw Refused("The update feed's signature does not match it.");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named and the whole feed goes in with one
    // call. OpenSSL may return 0 or a negative number on failure, hence the comparison with 1.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(feed.data()), feed.size()) != 1) {
        throw Refused("The update feed's signature does not match it.");
    }
}

Item parse(std::string_view feed) {
    const Refused unreadable("The update feed could not be read.");
    if (feed.size() > kMaximumFeedBytes) throw unreadable;
    // With exceptions turned off, malformed JSON gives a discarded value, which the object test
    // below refuses.
    const nlohmann::json value = nlohmann::json::parse(feed, nullptr, false);
    if (!value.is_object()) throw unreadable;
    // A missing optional key reads as empty text, but a key that is present with another type is
    // refused even when optional.
    const auto text = [&](const char* key, bool required) -> std::string {
        const auto found = value.find(key);
        if (found == value.end()) {
            if (required) throw unreadable;
            return {};
        }
        if (!found->is_string()) throw unreadable;
        return found->get<std::string>();
    };
    Item item;
    item.version = text("version", true);
    item.build = text("build", false);
    item.notes = text("notes", false);
    item.url = text("url", true);
    item.sha256 = text("sha256", true);
    const auto length = value.find("length");
    // Negative numbers, fractions and integers too large for 64 bits are not stored as unsigned,
    // so the conversion below cannot change the value.
    if (length == value.end() || !length->is_number_unsigned()) throw unreadable;
    item.length = length->get<std::uint64_t>();
    if (!isVersion(item.version) || item.build.size() > 32 || item.notes.size() > 64 * 1024 ||
        !isHTTPSAddress(item.url) || item.length == 0 || item.length > kMaximumPackageBytes ||
        item.sha256.size() != 64 || item.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw unreadable;
    }
    return item;
}

// Each round takes one number from both texts, and a text that has run out gives 0, so "1.2"
// equals "1.2.0". For "0.10" and "0.9" the first round ties at 0 and the second finds 10 above 9,
// giving 1.
int compareVersions(std::string_view first, std::string_view second) {
    auto next = [](std::string_view& text) -> std::uint64_t {
        std::uint64_t number = 0;
        while (!text.empty() && text.front() != '.') {
            // The cap of 2^60 leaves room for another multiplication by ten plus a digit within 64
            // bits. Numbers beyond the cap compare as equal, and characters other than digits are
            // passed over.
            if (text.front() >= '0' && text.front() <= '9') number = std::min<std::uint64_t>(number * 10 + (text.front() - '0'), 1ull << 60);
            text.remove_prefix(1);
        }
        if (!text.empty()) text.remove_prefix(1);
        return number;
    };
    while (!first.empty() || !second.empty()) {
        const std::uint64_t a = next(first), b = next(second);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

std::string fileNameFor(const Item& item) {
    std::string_view path = item.url;
    // The query goes first, because it may hold slashes of its own: "/a/b.deb?x=c/d" must give
    // "b.deb", not "d".
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Refusing a leading dot rules out "." and "..", and the allowed characters include no path
    // separator, so the name cannot point to another directory.
    const bool plain = !last.empty() && last.size() <= 128 && last.front() != '.' &&
                       std::all_of(last.begin(), last.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
                                  c == '+' || c == '~';
                       });
    return plain ? std::string(last) : "Cobaltmere-" + item.version + ".deb";
}

std::string signatureURL(const std::string& feedURL) {
    QUrl url(QString::fromStdString(feedURL), QUrl::StrictMode);
    if (!url.isValid()) return feedURL + ".sig";
    // The path is read and set in encoded form, so an escape such as "%2F" stays as it is.
    // "/feed.json?c=1" becomes "/feed.json.sig?c=1".
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace cobaltmere::app::UpdateFeed
