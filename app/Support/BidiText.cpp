/*
 * Cleans and isolates outside text by building new strings; the input is left as it is.
 * storedSentence walks the cleaned text once and cuts it into quoted and plain runs: quoted pieces
 * go through shortened and isolated, plain runs through withNumbersIsolated, so a number inside
 * quotation marks is not isolated a second time. lineOf works later, on text that already holds
 * isolates, and balances them again for one line.
 */
#include "Support/BidiText.h"

#include "Enrichment/NameText.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace cobaltmere::app::BidiText {

namespace {

constexpr QChar kLeftToRightIsolate(0x2066);
constexpr QChar kPopDirectionalIsolate(0x2069);

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool isDirectionControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// Drops the embeddings and overrides (U+202A to U+202E) and the isolates (U+2066 to U+2069).
// Direction marks such as U+200E are outside both ranges and stay.
QString withoutDirectionControls(const QString& piece) {
    QString out;
    out.reserve(piece.size());
    for (const QChar c : piece)
        if (!isDirectionControl(c)) out += c;
    return out;
}

// Phone numbers outside quotation marks isolated left to right.
QString withNumbersIsolated(const QString& text) {
    // The match ends on a digit, so a space or full stop after the number stays outside the
    // isolate.
    static const QRegularExpression number(QStringLiteral(R"(\+?\(?\d[\d ().\-]*\d)"));
    QString out;
    qsizetype at = 0;
    auto match = number.globalMatch(text);
    while (match.hasNext()) {
        const auto found = match.next();
        const QString digits = found.captured();
        qsizetype count = 0;
        for (const QChar c : digits) count += c.isDigit() ? 1 : 0;
        // `at` does not move for a skipped match, so its text is copied with the next run:
        // "2024-05" has 6 digits and stays plain.
        if (count < 7) continue;
        out += text.mid(at, found.capturedStart() - at);
        out += isolatedNumber(digits);
        at = found.capturedEnd();
    }
    return out + text.mid(at);
}

// The piece cut in its middle to at most `longest` characters (grapheme clusters), the cut
// marked by "…".
QString shortened(const QString& piece, qsizetype longest) {
    longest = std::max<qsizetype>(longest, 5);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, piece);
    std::vector<qsizetype> boundaries;
    for (qsizetype at = 0; at >= 0; at = characters.toNextBoundary()) boundaries.push_back(at);
    const qsizetype count = static_cast<qsizetype>(boundaries.size()) - 1;
    if (count <= longest) return piece;
    // One place goes to "…" and about two thirds of the rest to the start: for 60, 59 are left, 39
    // at the head and 20 at the tail.
    const qsizetype head = (longest - 1) * 2 / 3;
    const qsizetype tail = longest - 1 - head;
    return piece.left(boundaries[static_cast<std::size_t>(head)]) + QChar(0x2026) +
           piece.mid(boundaries[static_cast<std::size_t>(count - tail)]);
}

QChar closingMark(QChar opening) {
    switch (opening.unicode()) {
    case u'"': return u'"';
    case 0x201C: return QChar(0x201D);
    default: return {};
    }
}

}  // namespace

QString name(std::string_view stored) { return qt(enrichment::NameText::cleanedName(stored)); }

QString isolated(const QString& piece) {
    return kLeftToRightIsolate + withoutDirectionControls(piece) + kPopDirectionalIsolate;
}

QString isolatedNumber(const QString& piece) {
    return kLeftToRightIsolate + withoutDirectionControls(piece) + kPopDirectionalIsolate;
}

QString isolatedName(std::string_view stored) { return isolated(name(stored)); }

QString storedSentence(std::string_view stored, qsizetype longestPiece) {
    const QString text = qt(enrichment::NameText::cleanedName(stored));
    QString out;
    qsizetype plain = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar closing = closingMark(text[at]);
        if (closing.isNull()) continue;
        const qsizetype end = text.indexOf(closing, at + 1);
        // An opening mark without a partner ends the search, and the rest of the sentence is
        // treated as plain text.
        if (end < 0) break;
        out += withNumbersIsolated(text.mid(plain, at + 1 - plain));
        out += isolated(shortened(text.mid(at + 1, end - at - 1), longestPiece));
        // The closing mark starts the next plain run and is stepped over by the loop, so a
        // straight quotation mark that closes one piece is not taken as the opening of another.
        plain = end;
        at = end;
    }
    return out + withNumbersIsolated(text.mid(plain));
}

QString lineOf(const QString& text, qsizetype start, const QString& line) {
    QString opened;
    // `opened` serves as a stack: each U+2069 before `start` removes the latest isolate still
    // open.
    for (qsizetype at = 0; at < start && at < text.size(); ++at) {
        const char16_t u = text[at].unicode();
        if (u >= 0x2066 && u <= 0x2068) opened += text[at];
        else if (u == 0x2069 && !opened.isEmpty()) opened.chop(1);
    }
    QString out = opened + line;
    // Counted on the finished line, since eliding may have cut a closing mark away. A U+2069 with
    // nothing open is not counted, so the number cannot fall below zero.
    qsizetype open = 0;
    for (const QChar c : out) {
        const char16_t u = c.unicode();
        if (u >= 0x2066 && u <= 0x2068) ++open;
        else if (u == 0x2069 && open > 0) --open;
    }
    return out + QString(open, kPopDirectionalIsolate);
}

}  // namespace cobaltmere::app::BidiText
