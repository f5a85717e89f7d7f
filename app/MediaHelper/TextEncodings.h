#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Which encoding a text file without a byte-order mark that is not UTF-8 was written in, judged
// by what each encoding would make of it.
namespace cobaltmere::app::media {

struct Reading {
    // ICU's name of the encoding the text was read in ("Shift_JIS", "windows-1252").
    std::string encoding;
    QString text;
    // Another of the Chinese, Japanese and Korean encodings whose reading is as plausible (GB18030
    // and Big5 share most of their bytes); empty when the reading is clear.
    std::string otherEncoding;
};

// The reading of `bytes` in the encoding that makes the likeliest text of them, among those that
// decode them without an error: UTF-16 and UTF-32 without a mark where their NULs say so, the
// Japanese, Chinese and Korean sets, and the single-byte sets of Europe, Cyrillic, Greek, Hebrew,
// Arabic and Turkish. A text is judged by its first kJudgedBytes: letters of one script, or of
// scripts written together, with the punctuation that goes with them; not the signs of a reading
// in the wrong encoding (controls, letters of unrelated scripts within a word, symbols between
// letters, rare ideographs, private-use and unassigned characters). The chosen encoding must
// decode all of `bytes`; when the file goes on past them, a character they end inside is left
// out. Nothing when no encoding makes a plausible text of them. Any thread.
std::optional<Reading> likeliestReading(std::string_view bytes, bool goesOn);

// How many bytes of a text are judged.
inline constexpr std::size_t kJudgedBytes = 64 * 1024;

// Whether `text` holds no text: a quarter or more of its characters (spaces aside), and more than
// a few, are controls, replacement characters, unassigned or non-characters, as a file of other
// bytes read as text gives and no one writes.
bool holdsNoText(QStringView text);

}  // namespace cobaltmere::app::media
