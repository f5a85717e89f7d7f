// Every place that reads a name from outside the program hands it on clean: no control
// character and nothing that changes the direction of the text around it, in the name and in
// the sentence that shows where it was found.
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Sources/AddressBookSources.h"
#include "Enrichment/Sources/LLMSource.h"
#include "Enrichment/Sources/M365Sources.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Enrichment/Sources/VCardSource.h"
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::enrichment::cleaning {
namespace {

using nlohmann::json;

// Used both as the handle looked up and as the number on the stored record in the phone-based
// places, so a match never hangs on the name under test.
constexpr const char* number = "+14155550100";
constexpr const char* mailAddress = "anna@berg.example";

// A Graph client with one answer for every request.
class OneAnswerGraph final : public GraphReading {
public:
    explicit OneAnswerGraph(json values) : values_(std::move(values)) {}
    std::string mailboxPath() const override { return "/me"; }
    std::int64_t requestCount() override { return requests_; }
    // Path, query and headers are ignored. The array goes under "value", the shape Graph uses for
    // a list, and no next-page link is added, so a reader that follows links is done after one
    // page.
    GraphJSON get(const std::string&, const QueryEncoding::Pairs&, const std::map<std::string, std::string>&) override {
        ++requests_;
        return GraphJSON{json{{"value", values_}}};
    }
    // Goes through get, so a followed link is counted as a request as well.
    GraphJSON getNextLink(const std::string&) override { return get({}, {}, {}); }

private:
    json values_;
    std::int64_t requests_ = 0;
};

// Key and address are the same text. The normalizer is built with the same argument as the one the
// test gives to the places, so both sides derive an identity in the same way, for a phone number
// and for a mail address.
EnrichmentHandle handleFor(const std::string& address) {
    const messagesource::PhoneNumberNormalizer normalizer("1");
    return EnrichmentHandle{.key = address, .address = address, .identity = normalizer.identity(address), .handleIDs = {1}};
}

std::string card(const std::string& name) {
    return testsupport::vCardText({.formattedName = name, .phones = {number}});
}

struct Place {
    std::string label;
    // Whether the place takes only names a capital marks (NameText::isPlausibleName), as the
    // places that read names out of text do.
    bool plausibleOnly;
    // Builds a new source for every call, so nothing a source keeps can pass from one case to the
    // next. The lambdas hold the test's locals by reference and must not outlive it.
    std::function<SourceOutcome(const std::string& name)> run;
};

// Whether the text holds a control character other than a tab, or one that changes the
// direction of text.
bool holdsDirectionOrControl(std::string_view text) {
    // U8_NEXT moves i past the whole character, which is why the loop header has no increment.
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U8_NEXT(text.data(), i, text.size(), c);
        // A negative c means broken UTF-8, so a character cut in half counts as a failure too. The
        // direction characters are listed by value because Unicode classes them as format
        // characters, which the U_CONTROL_CHAR test does not catch.
        if (c < 0 || (u_charType(c) == U_CONTROL_CHAR && c != '\t') || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C) {
            return true;
        }
    }
    return false;
}

// Crosses 12 names with 7 places, 84 lookups in all, and checks the candidates' names as well as
// their evidence.
TEST(NameCleaning, EveryPlaceHandsOnNamesWithoutControlsOrDirectionCharacters) {
    struct Case {
        std::string label;
        std::string name;
        std::string expected;  // empty: no name
        // Matters only together with Place::plausibleOnly: a name marked false is still expected
        // from the places that take any name.
        bool plausible = true;
    };
    // The NUL case gives its length, 10 (4 + 1 + 1 + 4), because a string built from the bare
    // literal would end at the NUL and hold just "Anna".
    const std::vector<Case> cases{
        {"a right-to-left override", "Anna\u202E Berg", "Anna Berg"},
        {"a left-to-right override and its end", "\u202DAnna Berg\u202C", "Anna Berg"},
        {"a right-to-left embedding", "\u202BAnna\u202C Berg", "Anna Berg"},
        {"the isolates", "\u2066Anna\u2069 \u2067Berg\u2069 \u2068Lund\u2069", "Anna Berg Lund"},
        {"a bell", "Anna\a Berg", "Anna Berg"},
        {"an escape", "Anna\x1B Berg", "Anna Berg"},
        {"a NUL", std::string("Anna\0 Berg", 10), "Anna Berg"},
        {"a DEL", "Anna Berg\x7F", "Anna Berg"},
        {"C1 controls", "Anna\u009B\u0090 Berg\u0080", "Anna Berg"},
        {"a line break and runs of white space", "Anna \t\u00A0 Berg", "Anna Berg"},
        {"nothing but controls", "\u202E\u2066\a\x1B\x7F\u0090", ""},
        // The card that reversed its evidence sentence: Arabic has no letter case, so the places
        // that need a capital to mark a name do not give it; the others do.
        {"a mark and an override in a right-to-left name", "\u200F\u0645\u062D\u0645\u062F\u202E Smith",
         "\u0645\u062D\u0645\u062F Smith", false},
    };

    // The folder, normalizer, server, transport and log are declared before the places that
    // capture them, so they are destroyed after them.
    testsupport::TempDirectory folder;
    const messagesource::PhoneNumberNormalizer normalizer("1");
    testsupport::LoopbackHTTPServer server;
    const auto transport = std::make_shared<CurlTransport>(30.0);
    const auto log = std::make_shared<MemoryEnrichmentLog>();
    const std::vector<Place> places{
        {"the backup's address book", false,
         [&](const std::string& name) {
             BackupAddressBookSource place({ContactSnapshot{name, number, ContactKind::phone, 1}}, normalizer);
             return place.lookUp({handleFor(number)}, {});
         }},
        {"the contacts folder", false,
         [&](const std::string& name) {
             // One file name serves all cases, so the folder does not gather a card file per case.
             testsupport::writeFile(folder / "card.vcf", card(name));
             MacContactsSource place(std::make_shared<VCardFolderContactStore>(folder.path()), normalizer, false);
             return place.lookUp({handleFor(number)}, {});
         }},
        {"a contact card in a message", false,
         [&](const std::string& name) {
             // The raw name is in the file name as well as in the card, so evidence that quotes
             // the file name is tested too.
             VCardSource place({SentContactCard{card(name), name + ".vcf", number, number, {}}}, normalizer);
             return place.lookUp({handleFor(number)}, {});
         }},
        {"Microsoft 365 contacts", false,
         [&](const std::string& name) {
             const json contact{{"displayName", name}, {"mobilePhone", number}};
             M365ContactsSource place(std::make_shared<OneAnswerGraph>(json::array({contact})), normalizer);
             return place.lookUp({handleFor(number)}, {});
         }},
        {"Microsoft 365 mail", true,
         [&](const std::string& name) {
             const json mail{{"id", "m1"},
                             {"from", {{"emailAddress", {{"name", name}, {"address", mailAddress}}}}},
                             {"receivedDateTime", "2026-01-02T10:00:00Z"}};
             M365MailSource place(std::make_shared<OneAnswerGraph>(json::array({mail})), normalizer);
             return place.lookUp({handleFor(mailAddress)}, {});
         }},
        {"the conversation's name", true,
         [&](const std::string& name) {
             TextCorpus corpus;
             corpus.chatNames[number] = {name};
             MessageTextSource place(std::move(corpus), {"Sam Owner"});
             return place.lookUp({handleFor(number)}, {});
         }},
        {"the language model", false,
         [&](const std::string& name) {
             // The name is repeated in the justification, so evidence drawn from the model's own
             // words is tested with the same characters. The answer is dumped to a string and
             // placed inside the completion; dump escapes control characters, so the reply stays
             // valid JSON and parsing brings them back.
             const json answer{{"name", name}, {"justification", "They sign as " + name + "."}};
             const json completion{
                 {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", answer.dump()}}}}})}};
             server.answer("POST", "/v1/chat/completions", testsupport::LoopbackAnswer::json(200, completion.dump()));
             LLMSource place(LLMConfiguration(server.baseURL() + "/v1", "m", std::nullopt, 30),
                             {{number, {{false, "Hi"}, {true, "Hello"}}}}, transport, log);
             return place.lookUp({handleFor(number)}, {});
         }},
    };

    for (const Place& place : places) {
        for (const Case& c : cases) {
            const SourceOutcome outcome = place.run(c.name);
            // The right-to-left name has plausible set to false, so mail and the conversation's
            // name must give nothing for it, while the contacts folder must give the cleaned name.
            const std::string expected = c.plausible || !place.plausibleOnly ? c.expected : std::string();
            std::vector<std::string> names;
            for (const NameCandidate& candidate : outcome.candidates) {
                names.push_back(candidate.name);
                EXPECT_FALSE(holdsDirectionOrControl(candidate.evidence))
                    << place.label << ", " << c.label << ": " << candidate.evidence;
            }
            // Compares the whole list, so a second candidate fails as surely as a wrong name, and
            // an empty expectation means no candidate at all rather than one with an empty name.
            EXPECT_EQ(names, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
                << place.label << ", " << c.label;
        }
    }
}

}  // namespace
}  // namespace cobaltmere::enrichment::cleaning
