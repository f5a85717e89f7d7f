// The update feed as it arrives from the network: the first line is taken as the signature, the
// rest as the feed. Parsing and verifying must refuse whatever they cannot use, never crash.
#include "Updates/UpdateFeed.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::app;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view signature = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    const std::string_view feed = newline == std::string_view::npos ? input : input.substr(newline + 1);
    try {
        UpdateFeed::verify(feed, signature, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    } catch (const UpdateFeed::Refused&) {
    }
    try {
        const UpdateFeed::Item item = UpdateFeed::parse(feed);
        (void)UpdateFeed::fileNameFor(item);
        (void)UpdateFeed::compareVersions(item.version, "0.1.0");
    } catch (const UpdateFeed::Refused&) {
    }
    (void)UpdateFeed::compareVersions(feed, signature);
    return 0;
}
