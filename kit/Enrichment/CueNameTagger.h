#pragma once

#include "Enrichment/PersonalNameTagger.h"

#include <memory>

namespace cobaltmere::enrichment {

// The program's own personal-name tagger. It marks a run of one to three name-shaped words
// (NameText::isNameShapedWord: capitalised, no possessive, no ordinary or listed word of the
// language, so "Outside", "Vegan", "Christmas" and "Lane's" never are), separated by single
// spaces, when evidence other than the phrase a caller judges stands beside it:
//   - a strong introduction: "my name is", "my name's", "call me"; after "my name is" and
//     "my name's" a word of the language or of the program's lists stays in the name
//     (NameText::introducedNameLength: "My name is Willow Grant", "… Charlotte Church");
//   - a weak introduction ("this is", "I'm", "I am", "it's", "it is") or a greeting with a comma
//     ("Hi Anna Berg,"), only before a name of two or three words, the phrase ending after an
//     introduction's name and no business's notice following ("… Your technician will
//     arrive"); a lone word after them is no name. Words of the language stay in such a full
//     name when the writer's relation to the owner follows ("It's Marnie Cross, your
//     landlord's daughter"), or after "I'm" when the phrase ends ("I'm Harmony Lee.");
//   - a full name and "here" opening the line or a sentence ("Hi, Lena Park here"), never
//     before a question mark ("Will Turner here?" asks after someone);
//   - a sign-off closing a line below the first ("Thanks, Anna"), or a line holding only the
//     name under a line that holds only a sign-off ("Cheers," then "Anna");
//   - a signature line: a line holding only the name, after a dash ("-- Anna", "— Anna"), or as
//     the last of several lines under one that ends a sentence ("See you at six." then "Anna");
//     or a name of two or three words opening a line that holds nothing else but a number
//     ("— Oskar Lindqvist, mobile +1 774 437 1821"); never a line that reads as an organisation
//     (NameText::readsAsOrganisation);
//   - the same words marked by one of the cues above elsewhere in the text.
// A title (NameText::isTitle: "Dr.", "Mrs", "Coach") is never marked alone. Right before a run
// it is marked with it and counts as one of its words: "I'm Dr. Okafor." marks "Dr. Okafor" as
// "I'm Lena Okafor." marks "Lena Okafor", and "Dear Mr Okafor," marks "Mr Okafor".
// A character of a story ("Santa Claus") is never marked. A capitalised word without a cue is
// never marked; a contraction ("I'm", "It's", or "Im" and "Youre" written without the
// apostrophe) is never part of a name, a run followed by a possessive ("Dee Lane's phone") is
// none, and a run of four or more words is not a name. It favours precision: a name it misses costs a suggestion, a place
// it marks costs the owner a wrong one.
class CueNameTagger final : public PersonalNameTagger {
public:
    std::vector<PersonalNameSpan> personalNames(std::string_view text) const override;
};

// The tagger places use unless given another: a shared CueNameTagger.
std::shared_ptr<const PersonalNameTagger> defaultPersonalNameTagger();

}  // namespace cobaltmere::enrichment
