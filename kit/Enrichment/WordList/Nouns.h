#pragma once

#include <optional>
#include <string_view>

// What the nouns of the English language name, as WordNet's noun database (Debian's
// wordnet-base) sorts them, compiled into the program at build time as the word lists are
// (WordList.h): a shipped program reads no database from the disk. Safe from any thread.
namespace cobaltmere::enrichment::WordList {

// WordNet's lexicographer files of nouns, by their numbers.
enum class NounClass {
    top = 3, act, animal, artifact, attribute, body, cognition, communication, event, feeling, food, group,
    location, motive, object, person, phenomenon, plant, possession, process, quantity, relation, shape, state,
    substance, time
};

struct Noun {
    // The class of its most frequent sense.
    NounClass first = NounClass::top;
    // One of its senses is a kind of weather ("snow", "frost", "gale").
    bool weather = false;
    // One of its senses is a place of business ("shop", "office", a "garage" that repairs cars).
    bool business = false;
    // Every sense is a named place or natural object ("Lisbon", "Florence"): a place's name only.
    bool placeName = false;
    // One of its senses is a person or a kind of person.
    bool person = false;
    // One of its senses is a facility, an establishment or an institution, where people work
    // ("library", "museum", "station", "clinic").
    bool workplace = false;
    // One of its senses is a shop or a market, which sells things ("deli", "market", "bakery").
    bool shop = false;
};

// The noun `lowercasedWord`, or its singular ("kids", "harbours", "children"); nothing when
// WordNet holds no noun of that form.
std::optional<Noun> noun(std::string_view lowercasedWord);

}  // namespace cobaltmere::enrichment::WordList
