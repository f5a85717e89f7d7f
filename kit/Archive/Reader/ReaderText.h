#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text rules of the archive reader: how names are ordered, how a filter finds a name, how
// a list of names is joined. UTF-8 in and out; ill-formed sequences count as U+FFFD. Every
// function is pure and safe to call from any thread; they only fail (std::runtime_error) when
// ICU's data is missing.
namespace cobaltmere::archive::ReaderText {

// The ordering of names in lists the owner browses, like file names in a file browser: the
// current locale's collation with runs of digits compared by their numeric value ("Chat 2"
// before "Chat 10"). Negative, zero or positive, as for strcmp.
int localizedStandardCompare(std::string_view left, std::string_view right);

// A byte string whose plain byte order (std::string's <) is the order of
// localizedStandardCompare, and which compares equal exactly when the texts do: for sorting
// many names, where each text is then converted once instead of at every comparison.
std::string localizedSortKey(std::string_view text);

// Code-point order after canonical composition: case-sensitive, independent of the locale.
bool plainTextLess(std::string_view left, std::string_view right);

// The canonical composition (NFC) of the text.
std::string canonicallyComposed(std::string_view text);

// Whether `needle` occurs in `text` when letter case, diacritics and character width are
// ignored, with no locale: both sides pass through the search folding. An empty needle occurs
// in every text.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle);

// The text without white space and line breaks (Unicode White_Space) at either end.
std::string trimmedWhitespace(std::string_view text);

// The characters of the text that are numbers (any Unicode numeric type), in order.
std::string numberCharacters(std::string_view text);
// How many characters (code points) the text holds.
std::size_t characterCount(std::string_view text);

// The items joined as the current locale joins a list ("A, B, and C" in English).
std::string localizedList(const std::vector<std::string>& items);

}  // namespace cobaltmere::archive::ReaderText
