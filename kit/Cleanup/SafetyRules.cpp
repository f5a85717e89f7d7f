/*
 * Reduces the seven facts about a chat to one verdict on deleting it from the phone, and prints
 * them as a line of text.
 */
#include "Cleanup/SafetyRules.h"

namespace cobaltmere::cleanup {

namespace {

const char* word(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string SafetyFacts::description() const {
    // Starting with a std::string makes each + join text; two string literals cannot be added.
    return std::string("archived=") + word(allArchived) + " verified=" + word(allVerified) + " missing=" +
           word(hasMissing) + " noBody=" + word(hasNoBody) + " stale=" + word(stale) + " latestCompleted=" +
           word(latestImportCompleted) + " onPhone=" + word(hasMessagesOnPhone);
}

std::ostream& operator<<(std::ostream& out, const SafetyFacts& facts) { return out << facts.description(); }

bool SafetyRules::isSafe(const SafetyFacts& facts) {
    // A default SafetyFacts fails at once, because allArchived starts false.
    return facts.allArchived && facts.allVerified && !facts.hasMissing && !facts.hasNoBody && !facts.stale &&
           facts.latestImportCompleted && facts.hasMessagesOnPhone;
}

}  // namespace cobaltmere::cleanup
