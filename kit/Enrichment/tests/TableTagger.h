#pragma once

#include "Enrichment/PersonalNameTagger.h"

#include <map>
#include <string>
#include <vector>

namespace cobaltmere::enrichment::testing {

// A tagger that answers from a table: the spans listed for a text, none for any other.
class TableTagger final : public PersonalNameTagger {
public:
    explicit TableTagger(std::map<std::string, std::vector<PersonalNameSpan>> table) : table_(std::move(table)) {}

    std::vector<PersonalNameSpan> personalNames(std::string_view text) const override {
        const auto found = table_.find(std::string(text));
        return found == table_.end() ? std::vector<PersonalNameSpan>{} : found->second;
    }

private:
    std::map<std::string, std::vector<PersonalNameSpan>> table_;
};

}  // namespace cobaltmere::enrichment::testing
