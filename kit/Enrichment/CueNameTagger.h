#pragma once

#include "Enrichment/PersonalNameTagger.h"

#include <memory>

namespace cobaltmere::enrichment {

// The program's own personal-name tagger: it marks a run of one to three capitalised words,
// each passing NameText::isPlausibleNameWord and separated by single spaces, when a cue
// stands right before it:
//   - an introduction: "I'm", "I am", "this is", "it's", "my name is", "my name's", "call me";
//   - a greeting with a comma: "Hi Anna," "Hello, Anna" (hi, hey, hello, hiya, dear, morning,
//     afternoon, evening);
//   - a sign-off: "Thanks, Anna" at the end of a line, or a line holding only the name under a
//     line that holds only a sign-off ("Cheers," then "Anna");
//   - a signature line: a line holding only the name, after a dash ("-- Anna"), or as the last
//     of several lines under one that ends a sentence ("See you at six." then "Anna").
// A capitalised word without a cue, at a sentence start or anywhere else, is never marked; a
// contraction ("I'm", "It's") is never part of a name, and a run of four or more capitalised
// words is not a name. It favours precision: a name it
// misses costs a suggestion, a place it marks costs the owner a wrong one.
class CueNameTagger final : public PersonalNameTagger {
public:
    std::vector<PersonalNameSpan> personalNames(std::string_view text) const override;
};

// The tagger places use unless given another: a shared CueNameTagger.
std::shared_ptr<const PersonalNameTagger> defaultPersonalNameTagger();

}  // namespace cobaltmere::enrichment
