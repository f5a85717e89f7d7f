#include "Views/Attachments/PreviewText.h"

#include <QLocale>
#include <QTextBoundaryFinder>

namespace cobaltmere::app {

namespace {

// What ends a line of the text.
bool endsLine(QChar character) {
    const char16_t unit = character.unicode();
    return unit == u'\n' || unit == u'\r' || unit == QChar::ParagraphSeparator || unit == QChar::LineSeparator;
}

// `written` with every character longer than kLongestCharacter code points cut to that many.
QString cutLongCharacters(const QString& written, int& cut, qsizetype& longest) {
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, written);
    QString shown;
    qsizetype copied = 0;
    for (qsizetype start = 0, end = 0; start < written.size(); start = end) {
        end = characters.toNextBoundary();
        if (end < 0) end = written.size();
        // Code units are at most twice the code points: only a character that long is counted.
        if (end - start <= kLongestCharacter) continue;
        const QStringView character = QStringView(written).sliced(start, end - start);
        qsizetype points = 0;
        qsizetype kept = 0;
        for (qsizetype at = 0; at < character.size(); ++points) {
            const qsizetype width = character[at].isHighSurrogate() && at + 1 < character.size() &&
                                            character[at + 1].isLowSurrogate()
                                        ? 2
                                        : 1;
            at += width;
            if (points < kLongestCharacter) kept = at;
        }
        if (points <= kLongestCharacter) continue;
        if (shown.isEmpty()) shown.reserve(written.size());
        shown.append(QStringView(written).sliced(copied, start + kept - copied));
        copied = end;
        ++cut;
        longest = std::max(longest, points);
    }
    if (copied == 0) return written;
    shown.append(QStringView(written).sliced(copied));
    return shown;
}

}  // namespace

PreviewText previewTextOf(const QString& written) {
    PreviewText text;
    text.shown = cutLongCharacters(written, text.cutCharacters, text.longestCut);
    const QString& shown = text.shown;
    QTextBoundaryFinder lineBreaks(QTextBoundaryFinder::Line, shown);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, shown);
    const auto isCharacterBoundary = [&characters](qsizetype place) {
        characters.setPosition(place);
        return characters.isAtBoundary();
    };
    const auto addPiece = [&text](qsizetype start, qsizetype end) { text.pieces.push_back({start, end - start}); };
    qsizetype pieceStart = 0;
    for (qsizetype at = 0; at < shown.size(); ++at) {
        if (endsLine(shown[at])) {
            addPiece(pieceStart, at);
            // "\r\n" ends one line.
            if (shown[at] == u'\r' && at + 1 < shown.size() && shown[at + 1] == u'\n') ++at;
            pieceStart = at + 1;
            continue;
        }
        if (at - pieceStart < kLongestPiece) continue;
        // The piece [pieceStart, at] would be too long: it ends at the last place within it where
        // a line may break, unless that leaves it short, else between the last two characters.
        const qsizetype limit = at;
        qsizetype end = limit;
        while (end > pieceStart + kLongestPiece / 2) {
            lineBreaks.setPosition(end);
            if (lineBreaks.isAtBoundary() && isCharacterBoundary(end)) break;
            --end;
        }
        if (end <= pieceStart + kLongestPiece / 2) {
            end = limit;
            while (end > pieceStart + 1 && !isCharacterBoundary(end)) --end;
            // Never inside a pair of surrogates, whatever the text holds.
            if (end <= pieceStart + 1) end = shown[limit - 1].isHighSurrogate() ? limit - 1 : limit;
        }
        addPiece(pieceStart, end);
        pieceStart = end;
        at = end - 1;
    }
    addPiece(pieceStart, shown.size());
    return text;
}

QString cutCharactersNote(const PreviewText& text) {
    if (text.cutCharacters == 0) return {};
    const QLocale locale;
    if (text.cutCharacters == 1) {
        return QStringLiteral("A character in this text is made of %1 parts, more than any writing uses; it is shown "
                              "with its first %2 only.")
            .arg(locale.toString(text.longestCut), locale.toString(kLongestCharacter));
    }
    return QStringLiteral("%1 characters in this text are made of more parts than any writing uses (up to %2); each is "
                          "shown with its first %3 only.")
        .arg(locale.toString(text.cutCharacters), locale.toString(text.longestCut), locale.toString(kLongestCharacter));
}

}  // namespace cobaltmere::app
