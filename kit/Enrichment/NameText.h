#pragma once

#include "Enrichment/PersonalNameTagger.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The text rules every place applies to names: how a name splits into comparable tokens, when
// two written forms can name the same person, whether a text is plausible as a name at all,
// whether a tagger confirms a name inside a message, and how a text is quoted in evidence.
// UTF-8 in and out (ill-formed sequences count as U+FFFD). Letters are the Unicode categories
// L* and M*, digits Nd; lengths are counted in user-perceived characters (grapheme clusters).
// Every function is pure and safe to call from any thread at the same time.
namespace cobaltmere::enrichment::NameText {

// A name from outside (an address book, a contact card, a mail, a message, a language model) as
// it may be stored or shown: messagesource::cleanedName (MessageSource/UnicodeText.h), the one
// rule the archive's exports follow too. Empty when nothing is left: then it is no name.
std::string cleanedName(std::string_view name);

// The name folded for case, diacritics and width with the shared search folding, lower-cased,
// and split at every character that is neither a letter nor a decimal digit; empty pieces
// dropped, order and repeats kept. "José O'Brien-Smith" gives jose, o, brien, smith.
std::vector<std::string> tokens(std::string_view name);

// The distinct tokens of the name, sorted: the form in which names are compared.
std::vector<std::string> tokenSet(std::string_view name);
// Whether two token sets (as tokenSet gives them) can name the same person: both hold a token
// and one contains the other.
bool compatibleTokenSets(const std::vector<std::string>& left, const std::vector<std::string>& right);

// The token sets of many names in one buffer, so that the names of thousands of addresses can
// be compared without storage of their own for each name. Sets are numbered in the order they
// were added; clear() forgets them and keeps the buffer. Not safe to share between threads.
class TokenSets {
public:
    // Adds the token set of `name`, as tokenSet gives it; returns its number.
    std::size_t add(std::string_view name);
    // Whether the set numbered `set` holds no token.
    bool empty(std::size_t set) const { return setStarts_[set] == setStarts_[set + 1]; }
    // compatibleTokenSets of two sets of this buffer.
    bool compatible(std::size_t left, std::size_t right) const;
    void clear();

private:
    struct Token {
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string_view text(Token token) const { return std::string_view(characters_).substr(token.offset, token.length); }
    // Whether every token of set `smaller` is in set `larger`.
    bool includes(std::size_t larger, std::size_t smaller) const;

    std::string characters_;
    std::vector<Token> tokens_;
    // Set n is tokens_[setStarts_[n], setStarts_[n + 1]).
    std::vector<std::size_t> setStarts_{0};
};

// Whether two names can name the same person: both have a token and the token set of one
// contains that of the other ("Anna" and "Anna Berg"; "Berg, Anna" and "Anna Berg").
bool compatible(std::string_view left, std::string_view right);

// Lower-case words never accepted as a name or a word of a name (days, months, pronouns,
// greetings, family words, brands, mail headers…), written as the joined tokens of one word
// ("tmobile"). Built once.
const std::unordered_set<std::string>& notNames();

// Whether the text can be a person's name: trimmed of white space and line breaks, 2 to 60
// characters, no character that is a number, no "@", 1 to 4 words split at spaces, every word
// passes isPlausibleNameWord, and one word at least is no title ("Dr", "Mrs.", "Coach" alone
// name nobody; "Dr. Ada Lovelace" and "Tom Reyes Jr" are names). Names in scripts without
// letter case are never plausible: in free text the capital is what marks a name.
bool isPlausibleName(std::string_view text);

// Whether a text given as a name, not found in free text (a language model's answer), can be a
// person's name: the rules of isPlausibleName, except that a word may also begin with a letter
// of a script without letter case (Hebrew, Arabic, Chinese, Thai…), where no capital can mark
// it: "דוד לוי", "王芳" and "מרים Cohen" are names, "anna berg" is still none.
bool isPlausibleStatedName(std::string_view text);

// Whether the word, with or without a full stop after it, is a courtesy or professional title
// written before a name ("Dr", "Mrs.", "Prof", "Rev", "Capt", "Officer", "Coach") or a
// generation after one ("Jr", "Sr"). Case is not looked at.
bool isTitle(std::string_view word);

// The name without its titles: the words split at spaces that are no title, joined by single
// spaces ("Dr. Lena Okafor" gives "Lena Okafor", "Tom Reyes Jr" gives "Tom Reyes").
std::string withoutTitles(std::string_view name);

// The rule for one word of a name: its first character is upper-case, it holds no number and
// no "@", and its tokens, joined, are not empty and not in notNames ("O'Brien" is, "T-Mobile"
// is not).
bool isPlausibleNameWord(std::string_view word);

// How a capitalised word of a message reads as a word of a person's name, by Debian's word
// lists (compiled in, see WordList) and the program's own short lists:
//   - notName: a listed word (notNames; holidays, places, brands, words of endearment and
//     languages the word lists write with a capital; the words of organisations; words of chat
//     and contractions written without their apostrophe: "Im", "Youre", "Dont"), or a
//     possessive ("Lane's", "Jones'");
//   - ordinary: a word the lists write only in lower case ("Outside", "Vegan", "Sweetie");
//   - common: a word the lists write both ways, often a given name too ("Mark", "Rose", "Will");
//   - proper: a word the lists write only with a capital ("Anna"), or do not hold ("Oskar").
// The word's case is not looked at; callers test isPlausibleNameWord first.
enum class WordReading { notName, ordinary, common, proper };
WordReading wordReading(std::string_view word);

// Whether the word ends in a possessive: "'s", "’s" or a lone apostrophe ("Lane's", "Jones’").
bool isPossessive(std::string_view word);

// Whether a word can stand in a person's name found in free text: isPlausibleNameWord and read
// as common or proper.
bool isNameShapedWord(std::string_view word);

// Whether a line reads as an organisation rather than a person: one of its words names a kind
// of business ("Dental", "Clinic", "Inc", "LLC", "GmbH", "Bank", "Pharmacy", "Support", "Team"…),
// or it is written in capitals (two capital letters or more, no lower-case letter).
bool readsAsOrganisation(std::string_view text);

// The number of words at the front of `words` (capitalised words written one after another)
// that form the name a strong introduction gives ("my name is", a full name followed by the
// writer's relation to the owner, "I'm" and a full name that ends the phrase). There a word of
// the language, or of the program's lists of places, brands, holidays and surnames that name
// businesses too ("Willow", "Paris Hilton", "Charlotte Church", "Mohamed Eid"), stays in the
// name; a stop word, a chat word or a word that only names a business ("Dental", "Inc") ends
// it, and a possessive gives none. Titles before the name ("Dr.", "Coach") are kept in it but
// count for nothing. None when every word kept is a listed one or a title ("Paris", "Dr"), when
// they name a character ("Santa Claus"), or, for a `fullName`, when fewer than two are kept
// (one after a title: "Dr. Okafor") or all of them are ordinary words of the language ("Super
// Excited").
std::size_t introducedNameLength(const std::vector<std::string_view>& words, bool fullName);

// Whether the text right after a name says who the writer is to the owner: a comma or a dash,
// then "your" or a possessive, and a relation ("your landlord's daughter", "your new
// neighbour", "Lin's cousin") that ends the phrase.
bool opensRelation(std::string_view after);

// Whether the text right after a name opens a business's notice about the owner's dealings
// ("Spectrum Mobile, your bill is ready", "… . Your technician will arrive").
bool opensServiceNotice(std::string_view after);

// Whether the text right after a one-word name that follows "this is" makes the sentence the
// caption of a picture rather than the writer's introduction. "from", "at", "with" or "in" must
// follow the name, and what they name decides, by the head of the words after them (WordNet's
// class of its most frequent sense, WordList/Nouns.h, and the program's words of organisations):
//   - an organisation, a business or a group the writer belongs to, a counter where staff meet
//     the public, or where a neighbour lives, is an introduction ("from the bike shop", "from the
//     leasing office", "from the PTA", "from book club", "at the front desk", "at Riverside
//     Dental", "with Acme", "from next door", "from number 12", "from 4B");
//   - a place, a natural thing, a plant, an animal, a time, the weather, a number after "at" or
//     "in" (an age, a time of day), the writer's own or a point of view ("from the harbour", "at 3 months", "at 6am",
//     "in spring", "from our balcony", "with her puppy", "with the kids") is a caption, and so
//     are a holiday and a place's name after "at", "with" or "in" ("at Christmas", "in Lisbon");
//   - a made thing, an occasion or a visit ("from the garden", "at the wedding", "at the vet's"),
//     and an activity after "at" or "in" ("at work"), are a caption unless the writer greeted the
//     owner first (`greeted`) or the words that follow speak to them ("…, your table is ready");
//     an activity after "from" or "with" ("from yoga") is an introduction.
bool opensCaption(std::string_view after, bool greeted = false);

// Whether a one-word name is something else before it is a name, so that one weak cue does not
// make it one: a kind of weather that the word lists write in lower case too ("Snow", "Frost"),
// or only a place's name ("Lisbon", "Sydney"), by WordNet's senses of the word.
bool needsASecondCue(std::string_view word);

// Whether a one-word name, which the word lists write in lower case too, names first a thing of
// the world one can report from where one is: a place, a natural thing, a plant, an animal, a
// time, the weather ("Snow", "Summer", "Sun"); or only a place's name.
bool namesAThingFirst(std::string_view word);

// Evidence, in the words right after a name that "this is", "it's" or "<Name> here" gives, of
// whether the writer speaks as that name to the owner. None of them is the rule; the place weighs
// them (MessageTextSource).
// For: the writer's role after a mark, or their relation to the owner (opensRelation): "…, the
// plumber", "…, the new piano teacher", "… btw, captain of the team", "…, your landlord".
bool opensRole(std::string_view after);
// For: "from", "at", "with" or "in" and what opensCaption reads as the writer's organisation or
// place of work ("from the library", "at Riverside Dental", "from yoga", "from next door").
bool opensWorkplace(std::string_view after);
// Whether the place of work that follows (opensWorkplace) is a building ("from the market",
// "from the museum"), or with `sellingThings` a place of business that sells things ("from the
// new deli"): a thing named after the lead may be shown from there as well as a person work there.
bool opensWorkplaceBuilding(std::string_view after, bool sellingThings);
// Whether the text speaks to the owner: a word of the second person ("…, your table is ready",
// "see you at 6").
bool speaksToTheOwner(std::string_view text);
// Whether a one-word name names first a thing one can carry or show: a made thing, a food, a
// plant, a substance, a natural object or an animal ("Jade", "Olive", "Daisy"), by WordNet.
bool namesAThingCarried(std::string_view word);
// Against: the words describe the one named rather than speak as them: an age, a weight, a size
// or a birth's time in the first words ("…, 7 lbs 4 oz", "… at 8 weeks", "…, 120k miles", "…
// born at 4:12"); a description after a mark that is no role or relation ("…, our new rescue",
// "…, the Mustang from the movie", "…, my husband"); and when `thirdPersonCounts`, a third
// person before anyone else is named ("… with her new collar", "… he failed"; not "…, Marco's
// brother. He said …").
bool describesTheNamed(std::string_view after, bool thirdPersonCounts);
// For: the words after the name tie the writer to the owner: first person and second person
// ("I got your number from Sam", "we met at …, remember me?"), a clause whose subject, the
// writer, is left out and that speaks to the owner ("returning your call", "got your message"),
// or "new number" / "new phone". With `eitherPerson` (after "<Name> here", which is already
// spoken in the first person), first or second person or such a clause alone suffices.
bool tiesWriterToOwner(std::string_view after, bool eitherPerson);

// Whether the words name a character of stories, films or holidays ("Doctor Who", "Santa Claus").
bool isCharacterName(std::string_view name);

// Whether a name found in free text (a message, a mail's signature) reads as a person's:
// isPlausibleName, every word name-shaped, and not an organisation.
bool readsAsPersonalName(std::string_view name);

// Whether `tagger` confirms `name` as a personal name where it first occurs in `text` (plain,
// case-sensitive search): every token of the name must be among the tokens of the tagged spans
// that overlap that occurrence. False when the name has no token or does not occur.
bool taggedAsPersonalName(std::string_view name, std::string_view text, const PersonalNameTagger& tagger);

// The texts of the spans `tagger` marks in `text`, in the order of the text, repeats kept.
std::vector<std::string> personalNames(std::string_view text, const PersonalNameTagger& tagger);

// A one-line excerpt for an evidence sentence: the text's non-empty lines joined by one space,
// without the characters cleanedName drops (so that nothing in it reorders the sentence around
// it), trimmed of spaces and tabs; longer than `limit` characters, its first `limit` - 3 characters
// followed by "...". A limit below 3 counts as 3.
std::string quote(std::string_view text, std::size_t limit);

}  // namespace cobaltmere::enrichment::NameText
