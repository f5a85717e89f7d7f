#include "Enrichment/NameText.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Archive/Search/SearchFolding.h"
#include "Enrichment/WordList/Nouns.h"
#include "Enrichment/WordList/WordList.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>

namespace cobaltmere::enrichment::NameText {

namespace {

using messagesource::toUTF16;
using messagesource::toUTF8;

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

bool isTokenCharacter(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

void appendUTF8(std::string& out, UChar32 c) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(bytes, static_cast<std::size_t>(length));
}

// Calls `visit(token)` for each token, in order; `visit` may move the token out.
template <typename Visit>
void forEachToken(std::string_view name, Visit&& visit) {
    std::string token;
    // Names are mostly ASCII, for which folding is lower-casing and the letters and digits
    // are a-z and 0-9; this path skips the round trip through UTF-16.
    if (isASCII(name)) {
        for (char byte : name) {
            if (byte >= 'A' && byte <= 'Z') {
                token.push_back(static_cast<char>(byte - 'A' + 'a'));
            } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
                token.push_back(byte);
            } else if (!token.empty()) {
                visit(token);
                token.clear();
            }
        }
    } else {
        const std::u16string folded = search::foldForSearch(toUTF16(name));
        for (std::size_t i = 0; i < folded.size();) {
            UChar32 c;
            U16_NEXT(folded.data(), i, folded.size(), c);
            if (isTokenCharacter(c)) {
                appendUTF8(token, u_tolower(c));
            } else if (!token.empty()) {
                visit(token);
                token.clear();
            }
        }
    }
    if (!token.empty()) visit(token);
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Upper-case by the usual test for a character: one scalar with the Uppercase property, or a
// cased character that upper-casing leaves unchanged.
bool isUppercaseCharacter(std::u16string_view character) {
    if (character.empty()) return false;
    UChar32 first;
    std::size_t i = 0;
    U16_NEXT(character.data(), i, character.size(), first);
    const bool single = i == character.size();
    if (single && u_hasBinaryProperty(first, UCHAR_UPPERCASE)) return true;
    const icu::UnicodeString text(false, character.data(), static_cast<int32_t>(character.size()));
    icu::UnicodeString upper(text);
    upper.toUpper(icu::Locale::getRoot());
    icu::UnicodeString lower(text);
    lower.toLower(icu::Locale::getRoot());
    const bool unchangedByUpper = upper == text;
    const bool cased = (single && u_hasBinaryProperty(first, UCHAR_CASED)) || !unchangedByUpper || lower != text;
    return unchangedByUpper && cased;
}

std::string joinedTokens(std::string_view word) {
    std::string joined;
    forEachToken(word, [&](std::string& token) { joined += token; });
    return joined;
}

}  // namespace

std::string cleanedName(std::string_view name) { return messagesource::cleanedName(name); }

std::vector<std::string> tokens(std::string_view name) {
    std::vector<std::string> result;
    forEachToken(name, [&](std::string& token) { result.push_back(std::move(token)); });
    return result;
}

std::vector<std::string> tokenSet(std::string_view name) {
    std::vector<std::string> set = tokens(name);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

bool compatibleTokenSets(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    if (left.empty() || right.empty()) return false;
    if (left.size() <= right.size()) return std::includes(right.begin(), right.end(), left.begin(), left.end());
    return std::includes(left.begin(), left.end(), right.begin(), right.end());
}

std::size_t TokenSets::add(std::string_view name) {
    const std::size_t start = tokens_.size();
    forEachToken(name, [&](const std::string& token) {
        tokens_.push_back({static_cast<std::uint32_t>(characters_.size()), static_cast<std::uint32_t>(token.size())});
        characters_ += token;
    });
    const auto begin = tokens_.begin() + static_cast<std::ptrdiff_t>(start);
    const auto less = [&](Token left, Token right) { return text(left) < text(right); };
    std::sort(begin, tokens_.end(), less);
    tokens_.erase(std::unique(begin, tokens_.end(), [&](Token left, Token right) { return text(left) == text(right); }),
                  tokens_.end());
    setStarts_.push_back(tokens_.size());
    return setStarts_.size() - 2;
}

bool TokenSets::includes(std::size_t larger, std::size_t smaller) const {
    const auto set = [&](std::size_t n) {
        return std::pair(tokens_.begin() + static_cast<std::ptrdiff_t>(setStarts_[n]),
                         tokens_.begin() + static_cast<std::ptrdiff_t>(setStarts_[n + 1]));
    };
    const auto [largerBegin, largerEnd] = set(larger);
    const auto [smallerBegin, smallerEnd] = set(smaller);
    return std::includes(largerBegin, largerEnd, smallerBegin, smallerEnd,
                         [&](Token left, Token right) { return text(left) < text(right); });
}

bool TokenSets::compatible(std::size_t left, std::size_t right) const {
    if (empty(left) || empty(right)) return false;
    const std::size_t leftSize = setStarts_[left + 1] - setStarts_[left];
    const std::size_t rightSize = setStarts_[right + 1] - setStarts_[right];
    return leftSize <= rightSize ? includes(right, left) : includes(left, right);
}

void TokenSets::clear() {
    characters_.clear();
    tokens_.clear();
    setStarts_.assign(1, 0);
}

bool compatible(std::string_view left, std::string_view right) {
    return compatibleTokenSets(tokenSet(left), tokenSet(right));
}

const std::unordered_set<std::string>& notNames() {
    static const std::unordered_set<std::string> words{
        "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february",
        "march", "april", "may", "june", "july", "august", "september", "october", "november", "december",
        "today", "tomorrow", "tonight", "yesterday", "me", "you", "him", "her", "them", "us", "we", "they", "he",
        "she", "it", "i", "your", "my", "our", "their", "this", "that", "there", "here", "home", "back", "out",
        "in", "on", "at", "the", "a", "an", "so", "just", "not", "no", "yes", "ok", "okay", "sorry", "fine",
        "good", "great", "done", "going", "almost", "still", "also", "actually", "really", "busy", "late",
        "early", "free", "ready", "sure", "all", "everyone", "everybody", "guys", "team", "mom", "mum", "dad",
        "mother", "father", "babe", "baby", "honey", "love", "dear", "man", "buddy", "mate", "bro", "sis",
        "dude", "sir", "madam", "hi", "hey", "hello", "thanks", "thank", "cheers", "regards", "best", "sent",
        "iphone", "whatsapp", "google", "apple", "amazon", "verizon", "att", "tmobile", "confirmation", "code",
        "reminder", "appointment", "order", "delivery", "account", "customer", "service", "from", "to", "cc",
        "bcc", "subject", "date", "mobile", "phone", "cell", "office", "tel",
    };
    return words;
}

namespace {

// A letter of a script without letter case: no capital can mark a name written in it.
bool isCaselessLetter(std::u16string_view character) {
    if (character.empty()) return false;
    UChar32 first;
    std::size_t i = 0;
    U16_NEXT(character.data(), i, character.size(), first);
    return (U_GET_GC_MASK(first) & U_GC_L_MASK) != 0 && !u_hasBinaryProperty(first, UCHAR_CASED);
}

bool isPlausibleWord(std::string_view word, bool caselessOpens) {
    if (word.find('@') != std::string_view::npos) return false;
    const std::u16string text = toUTF16(word);
    const std::vector<search::TextRange> characters = search::characterRanges(text);
    if (characters.empty()) return false;
    const auto character = [&](const search::TextRange& range) {
        return std::u16string_view(text).substr(range.location, range.length);
    };
    const std::u16string_view opening = character(characters.front());
    if (!isUppercaseCharacter(opening) && !(caselessOpens && isCaselessLetter(opening))) return false;
    for (const search::TextRange& range : characters) {
        if (search::isNumber(character(range))) return false;
    }
    const std::string joined = joinedTokens(word);
    return !joined.empty() && !notNames().contains(joined);
}

bool isPlausible(std::string_view text, bool caselessOpens) {
    const std::string trimmed = archive::ReaderText::trimmedWhitespace(text);
    const std::size_t length = search::characterRanges(toUTF16(trimmed)).size();
    if (length < 2 || length > 60) return false;
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < trimmed.size();) {
        const std::size_t end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) words.push_back(std::string_view(trimmed).substr(start, end - start));
        start = end + 1;
    }
    if (words.empty() || words.size() > 4) return false;
    return std::all_of(words.begin(), words.end(),
                       [caselessOpens](std::string_view word) { return isPlausibleWord(word, caselessOpens); }) &&
           !std::all_of(words.begin(), words.end(), [](std::string_view word) { return isTitle(word); });
}

}  // namespace

bool isPlausibleNameWord(std::string_view word) { return isPlausibleWord(word, false); }

bool isPlausibleName(std::string_view text) { return isPlausible(text, false); }

bool isPlausibleStatedName(std::string_view text) { return isPlausible(text, true); }

bool isTitle(std::string_view word) {
    // Written without their full stop; the common abbreviations, and the words that open a
    // name as a title does. "Sir", "Madam" and "Father" are listed words already.
    static const std::unordered_set<std::string_view> titles{
        "mr",       "mrs",      "ms",        "mx",     "miss",    "mister",   "missus",  "messrs",    "dr",
        "doc",      "doctor",   "prof",      "professor", "rev",  "revd",     "reverend", "pastor",   "fr",
        "sr",       "jr",       "snr",       "jnr",    "capt",    "captain",  "sgt",     "sergeant",  "lt",
        "lieutenant", "col",    "colonel",   "cmdr",   "commander", "det",    "detective", "insp",    "inspector",
        "supt",     "officer",  "constable", "coach",  "nurse",   "dame",     "cllr",    "councillor", "hon",
        "mme",      "mlle",     "sra",       "srta",   "dra",     "rabbi",    "imam"};
    if (word.empty() || word.size() > 12) return false;
    std::string key;
    for (char c : word) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (key.ends_with('.')) key.pop_back();
    return titles.contains(key);
}

std::string withoutTitles(std::string_view name) {
    std::string kept;
    for (std::size_t start = 0; start < name.size();) {
        const std::size_t end = std::min(name.find(' ', start), name.size());
        const std::string_view word = name.substr(start, end - start);
        if (!word.empty() && !isTitle(word)) kept += (kept.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    return kept;
}

namespace {

// Words the word lists write with a capital that are no person's name: holidays, places,
// brands, words of endearment, languages and peoples that messages name often. The lists
// cannot tell these from given names; a short list of the frequent ones does.
const std::unordered_set<std::string_view>& capitalisedNotNames() {
    static const std::unordered_set<std::string_view> words{
        // Holidays and seasons of the year.
        "christmas", "xmas", "easter", "halloween", "thanksgiving", "hanukkah", "chanukah", "diwali", "ramadan",
        "eid", "passover", "kwanzaa", "valentine", "valentines", "advent", "lent", "pentecost", "yom", "kippur",
        "purim", "yule", "boxing", "memorial", "independence", "labor", "labour", "mardi", "gras", "nye",
        "hogmanay", "juneteenth", "mothers", "fathers", "bank",
        // Short forms of days and months.
        "mon", "tue", "tues", "wed", "weds", "thu", "thur", "thurs", "fri", "sat", "sun", "feb", "mar",
        "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
        // Places.
        "america", "england", "britain", "scotland", "wales", "ireland", "europe", "asia", "africa", "canada",
        "mexico", "australia", "germany", "france", "spain", "italy", "portugal", "china", "japan", "india",
        "london", "paris", "berlin", "rome", "madrid", "lisbon", "dublin", "amsterdam", "tokyo", "toronto", "vancouver", "york", "brooklyn", "manhattan", "queens", "boston", "chicago", "seattle",
        "angeles", "francisco", "vegas", "atlanta", "denver", "houston", "miami", "portland",
        "california", "texas", "florida", "hawaii", "brighton", "manchester", "edinburgh", "lagos",
        "heathrow", "gatwick", "jfk", "disney", "disneyland",
        // Brands and services.
        "netflix", "uber", "lyft", "spotify", "starbucks", "samsung", "pixel", "facebook", "instagram", "twitter",
        "tiktok", "youtube", "microsoft", "outlook", "gmail", "yahoo", "paypal", "venmo", "zelle", "fedex", "ups",
        "usps", "dhl", "walmart", "costco", "ikea", "tesco", "nike", "adidas", "android", "ios", "zoom", "skype",
        "slack", "etsy", "ebay", "airbnb", "doordash", "deliveroo", "visa", "mastercard", "amex", "tesla", "toyota", "honda", "lego", "nintendo", "playstation", "xbox", "mcdonalds", "subway",
        "comcast", "xfinity", "spectrum", "sprint", "vodafone", "telstra", "optus", "lebara", "lycamobile",
        "metropcs", "centurylink", "directv", "hulu", "geico", "allstate", "barclays", "hsbc", "lloyds",
        "santander", "natwest", "monzo", "revolut", "citibank", "dominos", "grubhub", "instacart", "postmates",
        "kroger", "safeway", "walgreens", "cvs", "argos", "asda", "sainsburys", "ocado", "hermes", "evri",
        "royal", "wells", "fargo", "openreach", "octopus", "bupa", "kaiser", "peloton", "verizon",
        // Characters of stories, films and holidays, who sign greetings and jokes.
        "santa", "batman", "superman", "spiderman", "shrek", "elmo", "yoda", "pikachu", "gandalf", "grinch",
        "scrooge", "dracula", "frankenstein", "zorro", "tarzan", "barbie", "rudolph",
        // Words of endearment and of family that greetings use as names.
        "darling", "sweetheart", "sweetie", "sugar", "hun", "hon", "bae", "boo", "bestie", "kiddo", "champ",
        "mama", "papa", "mommy", "daddy", "granny", "grandma", "grandpa", "auntie", "aunt", "uncle", "cuz",
        // Languages, peoples and faiths.
        "english", "american", "british", "french", "german", "spanish", "italian", "chinese", "japanese",
        "canadian", "irish", "scottish", "welsh", "european", "jewish", "muslim", "catholic",
        "god", "jesus", "christ", "lord", "allah", "buddha",
    };
    return words;
}

// Words that name a kind of organisation, or its part that writes to customers.
const std::unordered_set<std::string_view>& organisationWords() {
    static const std::unordered_set<std::string_view> words{
        "dental", "dentist", "dentists", "dentistry", "orthodontics", "clinic", "clinics", "medical", "health",
        "healthcare", "hospital", "surgery", "pharmacy", "chemist", "optical", "opticians", "veterinary", "vets",
        "physio", "physiotherapy", "chiropractic", "therapy", "inc", "llc", "ltd", "limited", "gmbh", "corp",
        "corporation", "company", "plc", "llp", "ag", "bv", "sarl", "pty", "bank", "banking", "credit", "insurance",
        "support", "team", "helpdesk", "services", "service", "solutions", "group", "associates", "partners", "law",
        "legal", "salon", "spa", "studio", "studios", "school", "academy", "university", "college", "church",
        "center", "centre", "restaurant", "cafe", "bistro", "pizza", "pizzeria", "hotel", "store", "shop",
        "market", "pharma", "auto", "motors", "garage", "realty", "properties", "property", "management",
        "agency", "foundation", "institute", "department", "dept", "customer", "sales", "billing", "reception",
        "fitness", "gym", "club", "labs", "technologies", "tech", "systems", "international", "global",
        "industries", "enterprises", "holdings", "consulting", "trust", "capital", "financial", "finance",
        "cleaners", "cleaning", "plumbing", "electric", "electrical", "roofing", "logistics", "delivery",
        "noreply", "admin", "office", "headquarters", "hq", "council", "ministry", "association", "society",
    };
    return words;
}

// Words of chat that are no names, written alone or capitalised at a sentence's start.
const std::unordered_set<std::string_view>& chatWords() {
    static const std::unordered_set<std::string_view> words{
        "lol",  "lmao", "lmfao", "rofl", "omg",  "omfg", "idk",  "tbh",   "btw",    "brb", "ttyl", "thx", "pls",
        "plz",  "ur",   "u",     "ya",   "yeah", "yep",  "yup",  "nope",  "nah",    "haha", "hahaha", "hehe",
        "gonna", "wanna", "gotta", "kinda", "sorta", "tho", "rn", "asap", "fyi",   "imo", "np",  "ty",  "tmrw",
        "tmr",  "tomoz", "soz",  "xoxo", "xx",   "xxx",  "ok",   "okie",  "kk",     "k",
        // Contractions written without their apostrophe ("Im here", "Youre late"). Some are
        // words or surnames too ("Ill", "Shell", "Ive", "Im"): in a message they are far more
        // often the contraction, and a name found in one loses such a word at worst.
        "im", "ive", "id", "ill", "youre", "youve", "youll", "youd", "hes", "hed", "hell", "shes", "shed", "shell",
        "its", "itd", "itll", "were", "weve", "well", "wed", "theyre", "theyve", "theyll", "theyd", "thats",
        "thatll", "thatd", "whats", "whatll", "whatd", "whos", "wholl", "whod", "whove", "wheres", "whered", "whens",
        "whys", "hows", "howd", "theres", "therell", "thered", "heres", "lets", "yall", "dont", "doesnt", "didnt",
        "cant", "wont", "wouldnt", "couldnt", "shouldnt", "isnt", "arent", "wasnt", "werent", "hasnt",
        "havent", "hadnt", "aint", "mustnt", "neednt", "mightnt", "shant", "wouldve", "couldve", "shouldve",
        "mightve", "mustve"};
    return words;
}

// Words of a business's name that are surnames too ("Charlotte Church", "Jude Law"): they name a
// business only where nothing says a person is meant.
const std::unordered_set<std::string_view>& surnameOrganisationWords() {
    static const std::unordered_set<std::string_view> words{"church", "law", "bank", "trust", "college", "market"};
    return words;
}

// Characters whose name is two words or more, written as their lower-case words joined by spaces.
const std::unordered_set<std::string_view>& characterNames() {
    static const std::unordered_set<std::string_view> names{
        "doctor who",      "dr who",        "santa claus",     "father christmas", "mother christmas",
        "easter bunny",    "tooth fairy",   "mickey mouse",    "minnie mouse",     "donald duck",
        "harry potter",    "darth vader",   "sherlock holmes", "james bond",       "peter pan",
        "spider man",      "iron man",      "wonder woman",    "captain america",  "buzz lightyear",
        "bugs bunny",      "homer simpson", "bart simpson",    "mary poppins",     "willy wonka",
        "luke skywalker",  "han solo",      "indiana jones",   "jack frost",       "saint nick",
        "st nick",         "kris kringle",  "mr bean",         "paw patrol",       "peppa pig",
        "ronald mcdonald", "sponge bob",    "spongebob squarepants"};
    return names;
}

// The word lower-cased (ASCII without ICU), with the typographic apostrophe written plainly.
std::string lookupKey(std::string_view word) {
    std::string key;
    if (isASCII(word)) {
        key.reserve(word.size());
        for (char byte : word) key.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte);
        return key;
    }
    const std::string lowered = search::lowercased(word);
    constexpr std::string_view typographic = "\u2019";
    for (std::size_t at = 0; at < lowered.size();) {
        if (std::string_view(lowered).substr(at, typographic.size()) == typographic) {
            key.push_back('\'');
            at += typographic.size();
        } else {
            key.push_back(lowered[at++]);
        }
    }
    return key;
}

bool isOrganisationWord(std::string_view token) { return organisationWords().contains(token); }

// The word lower-cased with its letters kept as written ("Jesús" stays jesús, unlike its token
// jesus) and its apostrophes and hyphens dropped: the key of the program's own lists, which name
// English words, so that an accented name is not taken for one of them.
std::string listKey(std::string_view word) {
    std::string key = lookupKey(word);
    std::erase_if(key, [](char c) { return c == '\'' || c == '-' || c == '.'; });
    return key;
}

bool isListedWord(std::string_view key) {
    return capitalisedNotNames().contains(key) || isOrganisationWord(key) || chatWords().contains(key);
}

// The lower-case words of a text, split at anything but letters and apostrophes, at most `limit`.
struct NextWord {
    std::string word;
    // What follows the word up to the next one.
    std::string_view after;
};
std::vector<NextWord> nextWords(std::string_view text, std::size_t limit) {
    std::vector<NextWord> words;
    std::size_t at = 0;
    const auto isLetter = [&](std::size_t offset, std::size_t* next) {
        int32_t i = static_cast<int32_t>(offset);
        UChar32 c;
        U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        *next = static_cast<std::size_t>(i);
        return c >= 0 && ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0 || c == '\'' || c == 0x2019);
    };
    while (at < text.size() && words.size() < limit) {
        std::size_t next = 0;
        std::size_t begin = at;
        while (begin < text.size() && !isLetter(begin, &next)) begin = next;
        if (begin >= text.size()) break;
        std::size_t end = begin;
        while (end < text.size() && isLetter(end, &next)) end = next;
        std::size_t following = end;
        while (following < text.size() && !isLetter(following, &next)) following = next;
        if (!words.empty()) words.back().after = text.substr(at, begin - at);
        words.push_back({lookupKey(text.substr(begin, end - begin)), text.substr(end, following - end)});
        at = end;
    }
    return words;
}

bool isPossessiveKey(std::string_view key) { return key.ends_with("'s") || key.ends_with("'"); }

std::string_view withoutPossessive(std::string_view key) {
    if (key.ends_with("'s")) return key.substr(0, key.size() - 2);
    if (key.ends_with("'")) return key.substr(0, key.size() - 1);
    return key;
}

// Who a writer is to the owner.
const std::unordered_set<std::string_view>& relations() {
    static const std::unordered_set<std::string_view> words{
        "landlord", "landlady", "neighbour", "neighbor", "plumber", "electrician", "builder", "cleaner", "nanny",
        "babysitter", "sitter", "tutor", "teacher", "coach", "trainer", "nurse", "doctor", "dentist", "vet",
        "mechanic", "driver", "roommate", "flatmate", "housemate", "tenant", "colleague", "coworker", "boss",
        "manager", "friend", "cousin", "sister", "brother", "mum", "mom", "mother", "dad", "father", "aunt",
        "auntie", "uncle", "niece", "nephew", "daughter", "son", "wife", "husband", "partner", "girlfriend",
        "boyfriend", "grandson", "granddaughter", "grandma", "grandpa", "stepmom", "stepmum", "stepdad",
        "realtor", "agent", "therapist", "hairdresser", "stylist", "barber", "contractor", "gardener", "carer",
        "caregiver", "midwife", "physio", "pastor", "vicar", "priest", "rabbi", "imam", "classmate", "teammate",
        "fiance", "fianc\u00e9", "fianc\u00e9e", "walker", "host", "guide", "instructor", "advisor", "adviser",
        "accountant", "lawyer", "solicitor", "mentor", "supervisor", "technician", "caretaker", "handyman",
        "student", "pupil", "parent", "godmother", "godfather", "ex"};
    return words;
}

// What a business writes to its customers about ("your bill", "your technician will arrive").
const std::unordered_set<std::string_view>& serviceNouns() {
    static const std::unordered_set<std::string_view> words{
        "order", "orders", "bill", "bills", "technician", "engineer", "appointment", "package", "parcel",
        "delivery", "payment", "account", "prescription", "subscription", "plan", "booking", "reservation",
        "statement", "device", "repair", "installation", "service", "balance", "invoice", "code", "claim",
        "refund", "ticket", "tickets", "application", "policy", "membership", "card", "loan", "shipment",
        "item", "items", "verification", "pin", "password", "login", "visit", "estimate", "quote", "contract",
        "upgrade", "renewal", "trial", "return", "exchange", "table", "ride", "room", "stay", "flight", "car",
        "vehicle", "test", "results", "request", "case", "complaint", "enquiry", "inquiry", "internet",
        "broadband", "connection", "router", "phone", "line", "number", "data", "usage", "meter", "reading",
        "energy", "electricity", "gas", "water", "premium", "free"};
    return words;
}

// Whether a phrase ends before the word list's element `index`: nothing follows, punctuation or
// a line break does, or a word that ends a phrase.
bool phraseEndsAt(const std::vector<NextWord>& words, std::size_t index) {
    const std::string_view gap = words[index].after;
    const bool last = index + 1 == words.size();
    if (std::any_of(gap.begin(), gap.end(), [](char c) { return c != ' ' && c != '\t'; })) return true;
    if (last) return true;
    static const std::array<std::string_view, 12> enders{"from", "for", "at", "with", "here", "and", "in", "on",
                                                         "who", "next", "since", "upstairs"};
    return std::find(enders.begin(), enders.end(), words[index + 1].word) != enders.end();
}

// Skips spaces and tabs, then requires one of the characters of `marks` (UTF-8 dashes too when
// `dashes`) and returns the rest, or nothing.
std::optional<std::string_view> afterMark(std::string_view text, std::string_view marks, bool dashes) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::string_view rest = text.substr(at);
    if (!rest.empty() && marks.find(rest.front()) != std::string_view::npos) return rest.substr(1);
    if (dashes && (rest.starts_with("\u2013") || rest.starts_with("\u2014"))) return rest.substr(3);
    return std::nullopt;
}

}  // namespace

std::size_t introducedNameLength(const std::vector<std::string_view>& words, bool fullName) {
    std::size_t kept = 0;
    std::size_t titles = 0;
    bool anyUnlisted = false;
    bool anyNameWord = false;
    for (std::string_view word : words) {
        if (isPossessive(word)) return 0;
        if (!isPlausibleNameWord(word)) break;
        if (kept == titles && isTitle(word)) {
            ++titles;
            ++kept;
            continue;
        }
        const std::string key = listKey(word);
        const bool listed = isListedWord(key);
        if (listed && ((isOrganisationWord(key) && !surnameOrganisationWords().contains(key)) ||
                       chatWords().contains(key))) {
            break;
        }
        if (!listed) {
            anyUnlisted = true;
            if (WordList::written(lookupKey(word)) != WordList::Written::lowerOnly) anyNameWord = true;
        }
        ++kept;
    }
    if (kept == titles || !anyUnlisted) return 0;
    if (fullName && (kept - titles < (titles > 0 ? 1u : 2u) || !anyNameWord)) return 0;
    std::string name;
    for (std::size_t k = 0; k < kept; ++k) name += (k ? " " : "") + std::string(words[k]);
    return isCharacterName(name) ? 0 : kept;
}

bool opensRelation(std::string_view after) {
    const std::optional<std::string_view> rest = afterMark(after, ",-", true);
    if (!rest) return false;
    const std::vector<NextWord> words = nextWords(*rest, 7);
    if (words.empty()) return false;
    std::size_t from = 0;
    if (words[0].word == "your" || words[0].word == "ur" || words[0].word == "yr") {
        from = 1;
    } else if (isPossessiveKey(words[0].word)) {  // "Lin's cousin"
        from = 1;
    } else {
        return false;
    }
    // Up to two words may describe the relation ("your new", "your old school").
    for (std::size_t k = from; k < words.size() && k < from + 4; ++k) {
        const std::string_view word = words[k].word;
        if (relations().contains(withoutPossessive(word))) {
            if (isPossessiveKey(word)) continue;  // "your landlord's daughter"
            return phraseEndsAt(words, k);
        }
        if (k - from >= 2 && !isPossessiveKey(word)) return false;
    }
    return false;
}

bool opensServiceNotice(std::string_view after) {
    const std::optional<std::string_view> rest = afterMark(after, ",.!:;-", true);
    if (!rest) return false;
    const std::vector<NextWord> words = nextWords(*rest, 4);
    if (words.empty() || (words[0].word != "your" && words[0].word != "ur")) return false;
    for (std::size_t k = 1; k < words.size() && k <= 3; ++k) {
        if (serviceNouns().contains(words[k].word)) return true;
    }
    return false;
}

namespace {

using WordList::NounClass;

// What the words after "from", "at", "with" or "in" name, by their head noun.
enum class Whereabouts {
    organisation,  // a business, an institution, a group the writer belongs to: "the bike shop", "the PTA"
    scene,         // a place, a natural thing, a plant, an animal, a time, the weather: "the harbour", "night"
    thing,         // a made thing, an occasion or a state, shown or worked at: "the front desk", "the wedding"
    other,         // an activity or an idea: "yoga", "work", "practice"
};

Whereabouts whereaboutsOf(const WordList::Noun& noun) {
    if (noun.business || noun.workplace) return Whereabouts::organisation;
    switch (noun.first) {
    case NounClass::group: return Whereabouts::organisation;
    case NounClass::location:
    case NounClass::object:
    case NounClass::plant:
    case NounClass::animal:
    case NounClass::time:
    case NounClass::phenomenon:
    case NounClass::food:
    case NounClass::substance:
    case NounClass::body:
    case NounClass::shape: return Whereabouts::scene;
    case NounClass::artifact:
    case NounClass::person:
    case NounClass::event:
    case NounClass::state:
    case NounClass::feeling:
    case NounClass::attribute: return Whereabouts::thing;
    default: return Whereabouts::other;
    }
}

}  // namespace

bool speaksToTheOwner(std::string_view text) {
    static const std::unordered_set<std::string_view> second{"you", "your", "yours", "you're", "you'll", "you've",
                                                             "you'd", "ur", "u", "ya", "yall", "y'all"};
    for (const NextWord& word : nextWords(text, 16)) {
        if (second.contains(word.word)) return true;
    }
    return false;
}

namespace {

// The first word of `text` up to a space or punctuation, as written.
std::string_view leadingWord(std::string_view text) {
    return text.substr(0, std::min(text.find_first_of(" \t,.!?;:)(\""), text.size()));
}

// Whether a capitalised word after the preposition names a place rather than the writer's
// organisation: a listed word (a holiday, a place, a brand), or a place's name only.
bool namesAPlace(std::string_view word) {
    if (wordReading(word) == WordReading::notName) return !isOrganisationWord(listKey(word));
    const std::optional<WordList::Noun> noun = WordList::noun(lookupKey(word));
    return noun && noun->placeName;
}

}  // namespace

bool opensCaption(std::string_view after, bool greeted) {
    const std::size_t start = after.find_first_not_of(" \t");
    if (start == std::string_view::npos || start == 0) return false;
    // The preposition must follow the name directly: "Grace, at last" is another sentence.
    const std::string_view written = leadingWord(after.substr(start));
    const std::string lead = lookupKey(written);
    if (lead != "at" && lead != "from" && lead != "with" && lead != "in") return false;
    std::string_view rest = after.substr(start + written.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return false;
    const auto skipBlanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skipBlanks();
    if (rest.empty()) return false;
    // A number: an age or a time of day ("at 3 months", "at 6am", "in 2019"); after "from" a
    // flat or a house ("from 4B").
    if (rest.front() >= '0' && rest.front() <= '9') return lead == "at" || lead == "in";
    // What the writer's comment says beside the words: one spoken to the owner ("…, your table is
    // ready"), or a greeting before the lead, makes a thing or an occasion the writer's place.
    const bool toOwner = greeted || speaksToTheOwner(after);
    static const std::unordered_set<std::string_view> determiners{"the", "a", "an", "this", "that", "these",
                                                                   "those", "some", "one"};
    static const std::unordered_set<std::string_view> owners{"our", "my", "his", "her", "their", "its"};
    static const std::unordered_set<std::string_view> pointers{"me", "us", "him", "them", "here", "there",
                                                                "above", "below", "afar", "up", "down",
                                                                "inside", "outside", "behind"};
    bool owned = false;
    for (;;) {
        const std::string_view word = leadingWord(rest);
        const std::string key = lookupKey(word);
        if (word.empty() || !(determiners.contains(key) || owners.contains(key))) break;
        owned = owned || owners.contains(key);
        rest.remove_prefix(word.size());
        skipBlanks();
    }
    if (rest.empty()) return owned;
    int32_t i = 0;
    UChar32 first;
    U8_NEXT(rest.data(), i, static_cast<int32_t>(rest.size()), first);
    if (first >= 0 && u_isupper(first)) {
        // A capitalised name after the preposition is an organisation or a place of work ("Acme",
        // "the PTA", "Riverside Dental"), unless it names a place or a holiday ("Lisbon", "Christmas").
        const std::string_view word = leadingWord(rest);
        if (readsAsOrganisation(word) || isOrganisationWord(listKey(word))) return false;
        if (!namesAPlace(word)) return owned;
        return lead == "from" ? !toOwner : true;
    }
    // The noun phrase up to punctuation or a word that ends it; its last word is its head ("the
    // bike shop", "the front desk", "the top of the hill").
    static const std::unordered_set<std::string_view> enders{
        "of", "in", "at", "on", "with", "from", "for", "and", "or", "to", "by", "near", "yesterday", "today",
        "tonight", "now", "again", "lol", "this", "that", "last", "before", "after", "when", "is", "was"};
    const std::vector<NextWord> words = nextWords(rest, 4);
    if (words.empty()) return owned;
    if (pointers.contains(words[0].word)) return true;  // "from up here", "with me"
    // Where a neighbour lives is a relation to the owner ("from next door", "from upstairs").
    static const std::unordered_set<std::string_view> neighbours{"upstairs", "downstairs", "opposite", "across"};
    if (!owned && (neighbours.contains(words[0].word) ||
                   (words[0].word == "next" && words.size() > 1 && words[1].word == "door"))) {
        return false;
    }
    std::vector<std::string_view> phrase;
    for (const NextWord& word : words) {
        if (enders.contains(word.word)) break;
        phrase.push_back(word.word);
        if (phrase.size() == 3 || word.after.find_first_not_of(" \t") != std::string_view::npos) break;
    }
    if (phrase.empty()) return owned;
    const std::string_view head = phrase.back();
    // A place by its number is an address ("from number 12", "from flat 3").
    const std::string_view gap = words[phrase.size() - 1].after;
    const std::size_t mark = gap.find_first_not_of(" \t");
    if (lead == "from" && !owned && mark != std::string_view::npos && mark > 0 && gap[mark] >= '0' &&
        gap[mark] <= '9') {
        return false;
    }
    // Who the writer is with in a picture ("with the kids", "with the family").
    static const std::unordered_set<std::string_view> company{
        "friends", "family", "mum", "mom", "dad", "grandma", "grandpa", "nan", "nana", "granny", "baby", "kids",
        "dog", "cat", "dogs", "cats", "puppy", "kitten", "girls", "boys", "grandkids", "cousins"};
    if (lead == "with" && company.contains(head)) return true;
    if (owned) return true;
    // Where staff meet the public is a place of work ("the front desk", "the counter").
    static const std::unordered_set<std::string_view> staffed{"desk", "counter", "checkout", "till", "kiosk"};
    Whereabouts where = Whereabouts::other;
    if (isPossessiveKey(head)) {
        // "at the vet's", "at the dentist's": the writer's work, or a visit.
        where = Whereabouts::thing;
    } else if (isOrganisationWord(listKey(head)) || staffed.contains(head)) {
        where = Whereabouts::organisation;
    } else if (const std::optional<WordList::Noun> noun = WordList::noun(head)) {
        where = whereaboutsOf(*noun);
        if (lead == "with" && (noun->first == NounClass::person || noun->first == NounClass::animal)) return true;
    }
    if (where == Whereabouts::organisation) return false;
    if (where == Whereabouts::scene) return true;
    if (where == Whereabouts::thing) return !toOwner;
    // An activity: "from yoga" says where the writer is from; "at work" may be either.
    return lead == "from" || lead == "with" ? false : !toOwner;
}

bool needsASecondCue(std::string_view word) {
    if (word.find_first_of(" \t") != std::string_view::npos) return false;
    const std::string key = lookupKey(word);
    const std::optional<WordList::Noun> noun = WordList::noun(key);
    if (!noun) return false;
    if (noun->placeName) return true;
    return noun->weather && WordList::written(key) != WordList::Written::capitalOnly;
}

bool namesAThingFirst(std::string_view word) {
    if (word.find_first_of(" \t") != std::string_view::npos) return false;
    const std::string key = lookupKey(word);
    if (WordList::written(key) == WordList::Written::capitalOnly) return false;
    const std::optional<WordList::Noun> noun = WordList::noun(key);
    return noun && (noun->weather || noun->placeName || whereaboutsOf(*noun) == Whereabouts::scene);
}

namespace {

// Whether the word, as written in `text` at `offset`, opens with a capital letter.
bool capitalisedAt(std::string_view text, std::size_t offset) {
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c >= 0 && (u_isupper(c) || u_istitle(c));
}

// Where each word of `words` (from nextWords over `text`) begins in `text`; the first word's
// begin is not known from the list and is given as npos.
std::vector<std::size_t> wordBegins(std::string_view text, const std::vector<NextWord>& words) {
    std::vector<std::size_t> begins(words.size(), std::string_view::npos);
    // The first word begins at the first character that is no space or punctuation.
    if (!words.empty()) {
        const std::size_t first = text.find_first_not_of(" \t\n,.!?;:-\"'()");
        if (first != std::string_view::npos) begins[0] = first;
    }
    for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string_view gap = words[k - 1].after;
        begins[k] = static_cast<std::size_t>(gap.data() - text.data()) + gap.size();
    }
    return begins;
}

// Whether the gap between two words ends a clause: a full stop, a question or exclamation
// mark, a comma, a colon, a semicolon, a dash or a line break.
bool endsClause(std::string_view gap) {
    return gap.find_first_of(".!?,;:\n-") != std::string_view::npos || gap.find("\u2013") != std::string_view::npos ||
           gap.find("\u2014") != std::string_view::npos;
}

bool isPersonNoun(std::string_view key) {
    if (relations().contains(withoutPossessive(key))) return true;
    const std::optional<WordList::Noun> noun = WordList::noun(withoutPossessive(key));
    return noun && noun->first == NounClass::person;
}

const std::unordered_set<std::string_view>& thirdPersonWords() {
    static const std::unordered_set<std::string_view> words{
        "he",     "she",    "him",     "his",      "her",      "hers",    "himself", "herself", "they",
        "them",   "their",  "theirs",  "themselves", "he's",   "she's",   "he'll",   "she'll",  "he'd",
        "she'd",  "they're", "they've", "they'll", "they'd",   "hes",     "shes",    "theyre"};
    return words;
}

const std::unordered_set<std::string_view>& firstPersonWords() {
    static const std::unordered_set<std::string_view> words{
        "i", "i'm", "im", "i've", "ive", "i'll", "i'd", "me", "my", "mine", "myself", "we", "we're", "we've",
        "we'll", "we'd", "us", "our"};
    return words;
}

const std::unordered_set<std::string_view>& secondPersonWords() {
    static const std::unordered_set<std::string_view> words{"you",  "your", "yours", "you're", "youre", "you'll",
                                                            "you've", "you'd", "u", "ur", "ya", "yall", "y'all"};
    return words;
}

// Units that measure a thing or a being: a weight, a size, a distance, an age.
const std::unordered_set<std::string_view>& measureUnits() {
    static const std::unordered_set<std::string_view> words{
        "lb",    "lbs",   "oz",     "kg",    "kilos", "g",     "grams",  "pounds", "ounces", "stone",  "in",
        "inch",  "inches", "cm",    "mm",    "ft",    "feet",  "foot",   "m",      "metres", "meters", "miles",
        "mi",    "km",    "k",      "mph",   "hp",    "yo",    "y",      "yr",     "yrs",    "years",  "year",
        "months", "month", "mos",   "mo",    "weeks", "week",  "wks",    "wk",     "days",   "day",    "old",
        "cc",    "litre", "liter",  "l",     "tons",  "tonnes", "acres", "sq",     "sqft",   "bhp",    "ply"};
    return words;
}

// Whether a number in the first few words after the name measures the one named: "Ella, 7 lbs
// 4 oz", "Sally, 120k miles", "Max, 2 yrs old", or a birth's time ("born 4:12am").
bool measuresTheNamed(std::string_view after) {
    // The first clause, as far as three words of it.
    std::size_t at = after.find_first_not_of(" \t,\u2013\u2014-:(");
    if (at == std::string_view::npos) return false;
    std::string_view clause = after.substr(at, 60);
    clause = clause.substr(0, std::min(clause.find_first_of(".!?\n"), clause.size()));
    std::size_t words = 0;
    for (std::size_t k = 0; k < clause.size() && words < 4;) {
        while (k < clause.size() && (clause[k] == ' ' || clause[k] == '\t' || clause[k] == ',')) ++k;
        if (k >= clause.size()) break;
        std::size_t end = k;
        while (end < clause.size() && clause[end] != ' ' && clause[end] != '\t' && clause[end] != ',') ++end;
        const std::string_view word = clause.substr(k, end - k);
        ++words;
        const std::string key = lookupKey(word);
        if (key == "born" || key == "weighing" || key == "aged") return true;
        if (word.front() >= '0' && word.front() <= '9') {
            // "7lbs", "120k", "10cm": the unit written on; else the next word is the unit.
            std::size_t digits = 0;
            while (digits < word.size() &&
                   ((word[digits] >= '0' && word[digits] <= '9') || word[digits] == '.' || word[digits] == '\'' ||
                    word[digits] == '"' || word[digits] == '/')) {
                ++digits;
            }
            std::string unit = lookupKey(word.substr(digits));
            std::erase_if(unit, [](char c) { return c == '.' || c == ')'; });
            if (!unit.empty() && measureUnits().contains(unit)) return true;
            if (digits < word.size() && word[digits] == '\'') return true;  // 6'2"
            if (unit.empty() && end < clause.size()) {
                std::size_t next = end;
                while (next < clause.size() && (clause[next] == ' ' || clause[next] == '\t')) ++next;
                std::size_t nextEnd = next;
                while (nextEnd < clause.size() && clause[nextEnd] != ' ' && clause[nextEnd] != '\t' &&
                       clause[nextEnd] != ',') {
                    ++nextEnd;
                }
                std::string following = lookupKey(clause.substr(next, nextEnd - next));
                std::erase_if(following, [](char c) { return c == '.' || c == ')'; });
                if (measureUnits().contains(following)) return true;
            }
        }
        k = end;
    }
    return false;
}

}  // namespace

bool opensRole(std::string_view after) {
    if (opensRelation(after)) return true;
    std::string_view text = after;
    // "Ryo Takahashi btw, captain of the team", "Ines again - …": a word of chat before the mark.
    for (const std::string_view aside : {" btw", " again", " here"}) {
        if (text.starts_with(aside)) text.remove_prefix(aside.size());
    }
    const std::optional<std::string_view> rest = afterMark(text, ",-:(", true);
    if (!rest) return false;
    const std::vector<NextWord> words = nextWords(*rest, 5);
    const std::vector<std::size_t> begins = wordBegins(*rest, words);
    std::size_t k = 0;
    if (!words.empty() && (words[0].word == "the" || words[0].word == "a" || words[0].word == "an" ||
                           words[0].word == "your" || words[0].word == "ur")) {
        k = 1;
    }
    // "the plumber", "the new piano teacher", "captain of the team", "the one picking up the couch".
    for (std::size_t first = k; k < words.size() && k < first + 3; ++k) {
        // A role is written in lower case: "the Ford from the film" names a car.
        const bool capitalised = begins[k] != std::string_view::npos && capitalisedAt(*rest, begins[k]);
        if (!capitalised && (isPersonNoun(words[k].word) || (k == first && words[k].word == "one" && first > 0))) {
            return true;
        }
        if (endsClause(words[k].after)) break;
    }
    return false;
}

bool opensWorkplace(std::string_view after) {
    // "Orlando, from the kennels": a comma may stand before "from".
    if (const std::optional<std::string_view> rest = afterMark(after, ",", true)) {
        const std::vector<NextWord> words = nextWords(*rest, 1);
        if (!words.empty() && words[0].word == "from") after = *rest;
    }
    const std::size_t start = after.find_first_not_of(" \t");
    if (start == std::string_view::npos || start == 0) return false;
    const std::string lead = lookupKey(leadingWord(after.substr(start)));
    if (lead != "at" && lead != "from" && lead != "with" && lead != "in") return false;
    if (opensCaption(after, false)) return false;
    // The phrase alone: what the writer adds after it ("…, wish you were here") tells nothing of
    // what it names.
    const std::string_view phrase = after.substr(0, std::min(after.find_first_of(",.!?;:\n("), after.size()));
    // Something in it must be known for a place of work, a group, an activity or an address:
    // "from the Duomo" or "from the riverboat" is as likely where a picture was taken.
    if (phrase.find_first_of("0123456789") != std::string_view::npos) return true;
    const std::vector<NextWord> words = nextWords(phrase.substr(start + lead.size()), 5);
    const std::vector<std::size_t> begins = wordBegins(phrase.substr(start + lead.size()), words);
    static const std::unordered_set<std::string_view> neighbours{"next", "upstairs", "downstairs", "opposite",
                                                                 "across"};
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string_view word = words[k].word;
        if (isPossessiveKey(word) || neighbours.contains(word) || isOrganisationWord(listKey(word))) return true;
        const std::optional<WordList::Noun> noun = WordList::noun(word);
        if (noun && (noun->business || noun->workplace || noun->first == NounClass::group ||
                     noun->first == NounClass::act || noun->first == NounClass::cognition)) {
            return true;
        }
        // A name no list knows, in capitals or beside a word of business ("at Riverside Dental").
        if (k < begins.size() && begins[k] != std::string_view::npos &&
            readsAsOrganisation(phrase.substr(start + lead.size()).substr(begins[k], word.size()))) {
            return true;
        }
    }
    return false;
}

bool opensWorkplaceBuilding(std::string_view after, bool sellingThings) {
    if (!opensWorkplace(after)) return false;
    // The head of the words after the preposition: a shop or a market sells things.
    const std::vector<NextWord> words = nextWords(after, 5);
    for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string_view word = words[k].word;
        if (word == "the" || word == "a" || word == "an" || word == "new" || word == "old" || word == "local") continue;
        const std::optional<WordList::Noun> noun = WordList::noun(word);
        if (noun && (sellingThings ? noun->shop
                                   : noun->first == NounClass::artifact && (noun->business || noun->workplace))) {
            return true;
        }
        if (endsClause(words[k].after)) break;
    }
    return false;
}

bool namesAThingCarried(std::string_view word) {
    if (word.find_first_of(" \t") != std::string_view::npos) return false;
    const std::string key = lookupKey(word);
    const std::optional<WordList::Noun> noun = WordList::noun(key);
    if (!noun) return false;
    switch (noun->first) {
    case NounClass::artifact:
    case NounClass::food:
    case NounClass::plant:
    case NounClass::substance:
    case NounClass::object:
    case NounClass::animal: return true;
    default: return false;
    }
}

bool describesTheNamed(std::string_view after, bool thirdPersonCounts) {
    if (measuresTheNamed(after)) return true;
    // A description after a mark that is no role or relation: "Luna, our new rescue", "Bella,
    // the Mustang from the movie"; "…, my husband" is someone else introduced.
    if (const std::optional<std::string_view> rest = afterMark(after, ",-:(", true)) {
        const std::vector<NextWord> words = nextWords(*rest, 4);
        if (!words.empty()) {
            static const std::unordered_set<std::string_view> others{"our", "my", "his", "her", "their", "its"};
            static const std::unordered_set<std::string_view> articles{"the", "a", "an", "this", "that"};
            const std::string_view first = words[0].word;
            if (others.contains(first)) {
                // "…, my new number" speaks of the writer's own phone.
                const bool ownNumber = std::any_of(words.begin(), words.end(), [](const NextWord& word) {
                    return word.word == "number" || word.word == "phone" || word.word == "cell" || word.word == "mobile";
                });
                if (!ownNumber) return true;
            } else if (articles.contains(first) && !opensRole(after)) {
                return true;
            }
        }
    }
    if (!thirdPersonCounts) return false;
    // A third person before anyone else is named refers back to the one named: "This is Ruby
    // with her new collar", "… he failed", "… they won". Someone named, a possessive or a person
    // between ("Marco's brother. He said …", "your grandpa asked me, he's fine") is whom it means.
    const std::vector<NextWord> words = nextWords(after, 30);
    const std::vector<std::size_t> begins = wordBegins(after, words);
    bool clauseStart = true;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string_view word = words[k].word;
        if (thirdPersonWords().contains(word)) return true;
        const bool named = !clauseStart && begins[k] != std::string_view::npos && capitalisedAt(after, begins[k]) &&
                           word != "i" && !word.starts_with("i'");
        if (named || (isPossessiveKey(word) && word != "it's" && word != "that's" && word != "what's" &&
                      word != "there's" && word != "here's" && word != "let's" && word != "who's") ||
            isPersonNoun(word)) {
            return false;
        }
        clauseStart = endsClause(words[k].after);
    }
    return false;
}

bool tiesWriterToOwner(std::string_view after, bool eitherPerson) {
    const std::vector<NextWord> words = nextWords(after, 40);
    bool first = false;
    bool second = false;
    bool elided = false;
    // Words that open a clause whose subject, the writer, is left out ("got your number",
    // "returning your call", "running late", "new number").
    static const std::unordered_set<std::string_view> selfOpeners{
        "just", "running", "returning", "calling", "texting", "writing", "checking", "following",
        "confirming", "sorry", "loved", "saw", "met", "heading", "leaving", "back", "subbing",
        "covering", "picking", "dropping", "reaching", "replying", "answering", "hoping", "wondering"};
    bool clauseStart = true;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string_view word = words[k].word;
        if (firstPersonWords().contains(word)) first = true;
        if (secondPersonWords().contains(word)) second = true;
        if (clauseStart && selfOpeners.contains(word)) elided = true;
        // "got your number", "got your message"; not "got you a present".
        if (clauseStart && word == "got" && k + 1 < words.size() && words[k + 1].word == "your") elided = true;
        // "I'm the new volunteer", "I'm your neighbour": the writer says who they are.
        if ((word == "i'm" || word == "im" || (word == "am" && k > 0 && words[k - 1].word == "i")) &&
            k + 1 < words.size() &&
            (words[k + 1].word == "the" || words[k + 1].word == "your" || words[k + 1].word == "a")) {
            return true;
        }
        // "we met", "I spoke to you": the writer and the owner have met.
        if ((word == "met" || word == "spoke" || word == "talked") && first) return true;
        // "new number", "new phone" alone say it is the writer's.
        if (word == "new" && k + 1 < words.size() &&
            (words[k + 1].word == "number" || words[k + 1].word == "phone")) {
            return true;
        }
        clauseStart = endsClause(words[k].after);
    }
    if (eitherPerson) return first || second || elided;
    return (first || elided) && second;
}

bool isCharacterName(std::string_view name) {
    // Most names checked are no character's: their first word tells.
    static const std::unordered_set<std::string> firstWords = [] {
        std::unordered_set<std::string> words;
        for (std::string_view character : characterNames()) words.emplace(character.substr(0, character.find(' ')));
        return words;
    }();
    const std::size_t start = name.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    const std::string_view first = name.substr(start, name.find_first_of(" \t", start) - start);
    if (!firstWords.contains(listKey(first))) return false;
    std::string joined;
    for (const NextWord& word : nextWords(name, 5)) joined += (joined.empty() ? "" : " ") + listKey(word.word);
    return characterNames().contains(joined);
}

bool isPossessive(std::string_view word) {
    const auto endsWith = [&](std::string_view tail) {
        return word.size() > tail.size() && word.substr(word.size() - tail.size()) == tail;
    };
    return endsWith("'s") || endsWith("'S") || endsWith("\u2019s") || endsWith("\u2019S") || endsWith("'") ||
           endsWith("\u2019");
}

WordReading wordReading(std::string_view word) {
    if (isPossessive(word)) return WordReading::notName;
    const std::string joined = joinedTokens(word);
    // For a word of plain letters the two keys agree.
    const bool plainLetters = std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (joined.empty() || notNames().contains(joined) || isListedWord(plainLetters ? joined : listKey(word))) {
        return WordReading::notName;
    }
    // Hyphenated and apostrophed words ("Anne-Marie", "O'Brien") are looked up whole; the
    // lists hold few such words, so they read as proper unless listed.
    switch (WordList::written(lookupKey(word))) {
    case WordList::Written::lowerOnly: return WordReading::ordinary;
    case WordList::Written::both: return WordReading::common;
    case WordList::Written::capitalOnly:
    case WordList::Written::unknown: break;
    }
    return WordReading::proper;
}

bool isNameShapedWord(std::string_view word) {
    if (!isPlausibleNameWord(word)) return false;
    const WordReading reading = wordReading(word);
    return reading == WordReading::common || reading == WordReading::proper;
}

bool readsAsOrganisation(std::string_view text) {
    bool anyToken = false;
    bool found = false;
    forEachToken(text, [&](const std::string& token) {
        anyToken = true;
        if (isOrganisationWord(token)) found = true;
    });
    if (found || !anyToken) return found;
    int capitals = 0;
    const std::u16string units = toUTF16(text);
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        if (u_islower(c)) return false;
        if (u_isupper(c)) ++capitals;
    }
    return capitals >= 2;
}

bool readsAsPersonalName(std::string_view name) {
    if (!isPlausibleName(name) || readsAsOrganisation(name)) return false;
    const std::string trimmed = archive::ReaderText::trimmedWhitespace(name);
    for (std::size_t start = 0; start < trimmed.size();) {
        const std::size_t end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start && !isNameShapedWord(std::string_view(trimmed).substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool taggedAsPersonalName(std::string_view name, std::string_view text, const PersonalNameTagger& tagger) {
    const std::vector<std::string> wanted = tokenSet(name);
    if (wanted.empty()) return false;
    const std::size_t occurrence = text.find(name);
    if (occurrence == std::string_view::npos) return false;
    const std::size_t occurrenceEnd = occurrence + name.size();

    std::vector<std::string> confirmed;
    for (const PersonalNameSpan& span : tagger.personalNames(text)) {
        // A tagger of someone else's making may hand back a span past the end of the text.
        const std::size_t begin = std::min(span.offset, text.size());
        const std::size_t end = begin + std::min(span.length, text.size() - begin);
        if (begin >= end || end <= occurrence || begin >= occurrenceEnd) continue;
        for (std::string& token : tokens(text.substr(begin, end - begin))) confirmed.push_back(std::move(token));
    }
    std::sort(confirmed.begin(), confirmed.end());
    return std::includes(confirmed.begin(), confirmed.end(), wanted.begin(), wanted.end());
}

std::vector<std::string> personalNames(std::string_view text, const PersonalNameTagger& tagger) {
    std::vector<std::string> names;
    for (const PersonalNameSpan& span : tagger.personalNames(text)) {
        const std::size_t begin = std::min(span.offset, text.size());
        const std::size_t end = begin + std::min(span.length, text.size() - begin);
        if (begin < end) names.emplace_back(text.substr(begin, end - begin));
    }
    return names;
}

std::string quote(std::string_view text, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 3);
    const std::u16string units = toUTF16(text);
    std::u16string joined;
    std::u16string line;
    const auto endLine = [&] {
        if (line.empty()) return;
        if (!joined.empty()) joined.push_back(u' ');
        joined += line;
        line.clear();
    };
    for (std::size_t i = 0; i < units.size();) {
        const std::size_t start = i;
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        if (isLineBreak(c)) {
            endLine();
        } else if (c == u'\t' || !messagesource::isDroppedFromNames(static_cast<char32_t>(c))) {
            line.append(units, start, i - start);
        }
    }
    endLine();

    const std::string trimmed = search::trimmingSpacesAndTabs(toUTF8(joined));
    const std::u16string trimmedUnits = toUTF16(trimmed);
    const std::vector<search::TextRange> characters = search::characterRanges(trimmedUnits);
    if (characters.size() <= limit) return trimmed;
    const std::size_t kept = limit - 3;
    const std::size_t keptUnits = kept == 0 ? 0 : characters[kept - 1].location + characters[kept - 1].length;
    return toUTF8(std::u16string_view(trimmedUnits).substr(0, keptUnits)) + "...";
}

}  // namespace cobaltmere::enrichment::NameText
