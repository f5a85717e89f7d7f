// A language model's answer is whatever the endpoint sent. Any justification must be read
// without a crash, and an answer is refused as naming another number only for something it
// wrote: a text without digits or an '@' names none.
#include "Enrichment/Sources/LLMSource.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace cobaltmere::enrichment;

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

std::string answerSaying(const std::string& justification) {
    const nlohmann::json content{{"name", "Ann Berg"}, {"justification", justification}};
    const nlohmann::json answer{
        {"choices",
         nlohmann::json::array(
             {{{"message", {{"role", "assistant"}, {"content", content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}}}})}};
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EnrichmentHandle phoneHandle(const std::string& e164) {
    return EnrichmentHandle{.key = e164,
                            .address = e164,
                            .identity = cobaltmere::messagesource::HandleIdentity::phone(e164),
                            .handleIDs = {1}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the number asked and the owner's country.
    static const std::array<const char*, 8> handles{"+442079460018", "+4930901820",   "+74951234567", "+36301234567",
                                                    "+390612345678", "+525512345678", "+4520304050",  "+14155550101"};
    static const std::array<const char*, 8> regions{"GB", "DE", "RU", "HU", "IT", "MX", "DK", "US"};
    const EnrichmentHandle handle = phoneHandle(handles[data[0] % handles.size()]);
    const auto owner = cobaltmere::messagesource::PhoneNumberNormalizer::forRegion(regions[(data[0] / 8) % regions.size()]);
    if (!owner) fail("every region of the list is known");
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The bytes as the whole body, and as the justification of an answer that gives a name.
    (void)LLMSource::namesAnotherAddress(text, handle, *owner);
    const bool refused = LLMSource::namesAnotherAddress(answerSaying(text), handle, *owner);
    const bool namesSomething = std::any_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '@'; });
    if (refused && !namesSomething) fail("a justification without digits or an address names no other number");
    return 0;
}
