#pragma once

#include "Archive/Search/SearchHit.h"

#include <QFont>
#include <QPalette>
#include <QString>
#include <QTextLayout>

#include <vector>

class QPainter;

namespace cobaltmere::app {

// One found message in the results list: who sent it and which way it went, when, and its
// excerpt with the matching words marked. Painted by the results list's delegate; nothing here
// holds state. GUI thread (it measures text).
namespace SearchHitRow {

inline constexpr int kLeadingInset = 32;
inline constexpr int kTrailingInset = 12;
inline constexpr int kVerticalInset = 5;
inline constexpr int kMaximumExcerptLines = 3;

// The excerpt: the snippet's parts run together with line breaks as blanks, each match's range
// given; or the placeholder word when the snippet is empty.
struct Excerpt {
    QString text;
    std::vector<std::pair<int, int>> matches;  // start and length, in UTF-16 units of `text`
};
Excerpt excerpt(const search::SearchHit& hit);
// The word for a hit without text ("Sticker", "Audio message", …).
QString placeholder(const search::SearchHit& hit);
// "From Sam, Mar 3, 2024 at 9:41 AM, see you at dinner" ("Sent, …" for the owner's own).
QString accessibleLabel(const search::SearchHit& hit, const QString& sender);
// The hit's date as the header line shows it.
QString dateText(const search::SearchHit& hit);

QFont headerFont(const QFont& base);
QFont excerptFont(const QFont& base);

// The row's height at `width` with `base` as the list's font.
int height(const search::SearchHit& hit, int width, const QFont& base);
// Draws the row into `rect`; `selected` draws it in the selection's text colours.
void paint(QPainter& painter, const QRect& rect, const search::SearchHit& hit, const QString& sender,
           const QPalette& palette, const QFont& base, bool selected);

}  // namespace SearchHitRow

}  // namespace cobaltmere::app
