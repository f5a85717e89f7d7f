#pragma once

#include <QString>

#include <filesystem>
#include <functional>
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
// The stamps are drawn into a file of mode 0600 beside `input`, removed before the call returns.
// `mayReplace`, when given, is asked once just before the rename: false leaves `output` as it was.
//
// Returns the number of pages. Throws PDFStampError when the input has no page or cannot be
// read, the output cannot be written, or `mayReplace` said no (the temporary file is removed
// then). Any thread: it touches no widget (QPdfWriter draws with the GUI module, which needs a
// QGuiApplication).
int stampPDF(const std::filesystem::path& input, const std::filesystem::path& output, const QString& header,
             const std::function<bool()>& mayReplace = {});

// "3 of 12": decimal digits without grouping.
QString pageLabel(int page, int count);

}  // namespace cobaltmere::app
