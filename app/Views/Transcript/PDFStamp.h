#pragma once

#include <QString>

#include <filesystem>
#include <stdexcept>

namespace cobaltmere::app {

// A printed PDF that could not be read, stamped or written.
class PDFStampError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lays one line over the top of every page of a printed PDF: `header` from 40 points at the
// left, and "i of N" ending 40 points from the right, 30 points below the top edge, in a grey
// 9-point medium face. The stamps are drawn as real text (QPdfWriter) and laid over each page
// as a form (qpdf), so the page's own text stays as it was and every word stays extractable.
// The document's title and author are dropped. The result is written to a temporary file
// beside `output` and renamed over it, so `output` is either untouched or whole.
//
// Returns the number of pages. Throws PDFStampError when the input has no page or cannot be
// read, or the output cannot be written (the temporary file is removed then). Any thread: it
// touches no widget (QPdfWriter draws with the GUI module, which needs a QGuiApplication).
int stampPDF(const std::filesystem::path& input, const std::filesystem::path& output, const QString& header);

// "3 of 12": decimal digits without grouping.
QString pageLabel(int page, int count);

}  // namespace cobaltmere::app
