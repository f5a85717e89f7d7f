/*
 * Turns two command-line options into the message a transcript opens at and the terms marked in
 * it, and hands that out at most once per process. The consume() without parameters owns the
 * static flag and gathers the arguments and launch facts; the overload it calls decides whether
 * the flag is spent, and fromArguments() does the parsing. A missing or malformed id yields no
 * anchor even when highlight words are given.
 */
#include "Views/Transcript/TranscriptLaunchAnchor.h"

#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"

#include <QCoreApplication>

#include <charconv>

namespace cobaltmere::app::TranscriptLaunchAnchor {

namespace {

// Takes the following argument as it stands, even if it looks like another option itself.
std::optional<std::string> valueOf(const std::vector<std::string>& arguments, std::string_view option) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] != option) continue;
        if (index + 1 >= arguments.size()) return std::nullopt;
        return arguments[index + 1];
    }
    return std::nullopt;
}

std::optional<std::int64_t> parsedDecimal(std::string_view text) {
    // std::from_chars accepts a minus but no plus, so one plus is stripped: "+5" gives 5, while
    // "++5" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "12x" parses as 12 without an error but stops before the x, and
    // overflow reports an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "--5" and "-+5" are not numbers; from_chars takes a single leading minus only.
    return value;
}

}  // namespace

std::optional<Anchor> fromArguments(const std::vector<std::string>& arguments) {
    const auto text = valueOf(arguments, anchorOption);
    if (!text) return std::nullopt;
    const auto id = parsedDecimal(*text);
    if (!id) return std::nullopt;
    std::vector<search::FTSQuerySanitizer::HighlightTerm> terms;
    if (const auto highlight = valueOf(arguments, highlightOption))
        terms = search::FTSQuerySanitizer::highlightTerms(*highlight);
    return Anchor{archive::TranscriptAnchor::message(*id), std::move(terms)};
}

std::optional<Anchor> consume(bool& consumed, bool isProbeLaunch, bool isTesting,
                              const std::vector<std::string>& arguments) {
    if (consumed || !isProbeLaunch || isTesting) return std::nullopt;
    consumed = true;
    return fromArguments(arguments);
}

std::optional<Anchor> consume() {
    static bool consumed = false;
    // Spares later calls the copying of the arguments; the overload would return nothing as well.
    if (consumed) return std::nullopt;
    std::vector<std::string> arguments;
    if (QCoreApplication::instance())
        for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
    return consume(consumed, CobaltmereStorage::current().isProbeLaunch(), CobaltmereEnvironment::isTesting(),
                   arguments);
}

}  // namespace cobaltmere::app::TranscriptLaunchAnchor
