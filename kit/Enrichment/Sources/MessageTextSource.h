#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/PersonalNameTagger.h"
#include "Enrichment/Sources/ArchiveCorpus.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// One observation of a name in the archive's own texts.
struct TextFinding {
    enum class Kind { introduction, signOff, addressed, chatName };

    Kind kind = Kind::introduction;
    // Already trimmed by TextHeuristics::trimmedName.
    std::string name{};
    // The words that show it: a short quote of the message, or a sentence made here.
    std::string quote{};
    double confidence = 0;

    friend bool operator==(const TextFinding&, const TextFinding&) = default;
};

std::string_view rawValue(TextFinding::Kind kind);
std::optional<TextFinding::Kind> textFindingKindFromRawValue(std::string_view word);
// "Introduced themselves", "Signed a message", "Addressed by name", "Conversation name".
std::string_view label(TextFinding::Kind kind);
std::ostream& operator<<(std::ostream& out, const TextFinding& finding);

// The fixed patterns and the rules that read one message. The patterns are ICU regular
// expressions compiled once per process; each match runs under a time limit, and a message
// that reaches it gives no further match. Safe from any thread.
namespace TextHeuristics {

extern const std::string_view introductionPattern;
extern const std::string_view closingLinePattern;
extern const std::string_view dashSignOffPattern;
extern const std::string_view bareNamePattern;
extern const std::string_view addressedPattern;
extern const std::string_view hereIntroductionPattern;
extern const std::string_view lowerCaseIntroductionPattern;

// Whether the lowercased lead is one of "this is", "my name is", "my name's", "my name’s".
bool isStrongLead(std::string_view lead);

// The captured words up to the first stop word, ordinary word of the language or listed word
// (NameText::wordReading), when what remains is a plausible name; nothing when a possessive
// ("Lane's", "Dr. Okafor's office") comes first. Titles that open the name stay in it as
// written ("Dr. Okafor", "Coach Reyes"); a title alone is no name.
std::optional<std::string> trimmedName(std::string_view captured);

// Whether the phrase ends right after `name` standing at UTF-16 offset `nameStart` of `text`.
bool endsPhrase(std::string_view name, std::u16string_view text, std::size_t nameStart);

// Every introduction ("this is Anna", "I'm Tom from the school") of one message, in order. Its
// quote runs from the introduction's first word (a greeting before the lead is one) to the end
// of the name or of the phrase that says where the writer is from. A single word after a strong
// lead that is cried out ("This is Sparta!!!") and that the tagger does not confirm is a
// catchphrase as often as a name: it gives no introduction. Nor does someone else's: one between
// quotation marks ("\"Hi this is Greg\" lol", “…”, „…“, «…», ‘…’), on a line quoted with ">",
// or after words that say the text is forwarded or quoted ("Forwarded:", "Fwd:", "Anna wrote:").
// "This is" or "it's" and one word that a caption follows ("This is Grace at its finest", "… from
// the harbour", "… at 3 months", NameText::opensCaption) introduces nobody. "<Name> here" is
// someone else's name when a question mark follows it ("Will here??"), when an answer about a third
// person follows ("No, he left"), or when `ownersWordsBefore`, the owner's message just before,
// asked about that name ("Is Will there?"); a thing of the world is what is here when the same is
// asked back of the owner ("Snow here! How about you?"). A kind of weather or a place's name
// (NameText::needsASecondCue: "Snow here.", "This is Crete.") is a name only with a second cue: the
// tagger's, words of where the writer is from, their relation, or the owner asking who writes.
std::vector<TextFinding> introductions(std::string_view message, const PersonalNameTagger& tagger,
                                       std::string_view ownersWordsBefore = {}, bool pictureBeside = false);
// The name a message ends with, after a dash (one, or a run of hyphens: "-- Anna") or under a
// closing line; nothing when the last line reads as an organisation, or when the message says it
// is forwarded or quoted (the name is its first writer's).
std::optional<TextFinding> signOff(std::string_view message);
// The name addressed at the start of the message's first non-empty line ("Hi Anna, …").
std::optional<std::string> addressedName(std::string_view message);

}  // namespace TextHeuristics

// The place "text": names the archive's own conversations give for an address: people
// introducing themselves or signing off, the owner addressing them by name, and the names of
// one-to-one conversations. Always ran, no requests; never waits on anything.
class MessageTextSource final : public ContactSource {
public:
    // Keeps the owner names that have a token; the tagger defaults to the program's own.
    MessageTextSource(TextCorpus corpus, const std::vector<std::string>& ownerNames,
                      std::shared_ptr<const PersonalNameTagger> tagger = nullptr);

    ContactSourceID id() const override { return ContactSourceID::messageText; }
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

    // The ceiling of a kind's merged confidence.
    static double cap(TextFinding::Kind kind);

    // Merges one address's findings into candidates: the owner's own names are dropped, the
    // rest sorted by confidence then length and grouped by compatible names.
    std::vector<NameCandidate> aggregate(const std::vector<TextFinding>& findings, const std::string& handleKey) const;

    const std::vector<std::string>& ownerNames() const { return ownerNames_; }

private:
    TextCorpus corpus_;
    std::vector<std::string> ownerNames_;
    std::shared_ptr<const PersonalNameTagger> tagger_;
};

}  // namespace cobaltmere::enrichment
