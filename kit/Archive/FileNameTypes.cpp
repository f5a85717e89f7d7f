/*
 * Finds a type identifier by cutting a file name down to the text after its last dot, lowering its
 * ASCII letters and scanning a constant table from the top.
 */
#include "Archive/FileNameTypes.h"

#include <string>

namespace cobaltmere::archive::FileNameTypes {

namespace {

struct SuffixRow {
    std::string_view suffix;
    std::string_view identifier;
};

// Keep suffixes in lower case and without the dot, since the lookup lowers only the name's side.
constexpr SuffixRow kSuffixes[] = {
    {"jpg", "public.jpeg"},
    {"jpeg", "public.jpeg"},
    {"png", "public.png"},
    {"heic", "public.heic"},
    {"heif", "public.heif"},
    {"gif", "com.compuserve.gif"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"webp", "org.webmproject.webp"},
    {"mov", "com.apple.quicktime-movie"},
    {"qt", "com.apple.quicktime-movie"},
    {"mp4", "public.mpeg-4"},
    {"avi", "public.avi"},
    {"3gp", "public.3gpp"},
    {"caf", "com.apple.coreaudio-format"},
    {"m4a", "com.apple.m4a-audio"},
    {"mp3", "public.mp3"},
    {"aif", "public.aiff-audio"},
    {"aiff", "public.aiff-audio"},
    {"wav", "com.microsoft.waveform-audio"},
    {"amr", "org.3gpp.adaptive-multi-rate-audio"},
    {"pdf", "com.adobe.pdf"},
    {"vcf", "public.vcard"},
    {"txt", "public.plain-text"},
    {"json", "public.json"},
    {"plist", "com.apple.property-list"},
};

}  // namespace

std::optional<std::string_view> typeIdentifier(std::string_view fileName) {
    // Folders go first so that their dots do not count: "a.b/c" becomes "c", which has no suffix.
    const auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    // A trailing dot, as in "photo.", counts as no suffix, while ".png" still gives "png".
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return std::nullopt;
    std::string suffix(fileName.substr(dot + 1));
    for (char& character : suffix) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    for (const SuffixRow& row : kSuffixes) {
        // The view points at a string literal, so it outlives the caller's name.
        if (row.suffix == suffix) return row.identifier;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::archive::FileNameTypes
