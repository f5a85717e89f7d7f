/*
 * Adds a header and a page label to each page of a printed PDF and puts the result at its
 * destination. The page sizes are read first, a second PDF with one matching page of stamps is
 * painted beside the input, and each of those pages is then laid over its printed page as a form.
 * The result goes to a hidden file next to the destination and is renamed only after the caller's
 * last consent. Errors leave as PDFStampError, with the partial file removed.
 */
#include "Views/Transcript/PDFStamp.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QUuid>

// qpdf 11 asks which PointerHolder it is to be; this file uses none.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

// The baseline of both texts, measured down from the top edge in points.
constexpr double stampLineFromTop = 30;
constexpr double stampInset = 40;
constexpr int stampGreyLevel = 115;  // white level 0.45

// Width and height only, in points; where the page's media box starts is dropped here and taken up
// again when the stamp is placed.
struct PageBox {
    double width;
    double height;
};

// One page of stamps per printed page, each the size of its page, in a PDF of its own.
// Drawn beside the printed file, in its private folder: the file is made 0600 first, and the
// writer that opens it again keeps that mode.
std::string stampPages(const std::vector<PageBox>& boxes, const QString& header, const fs::path& folder) {
    const fs::path file =
        folder / ("cobaltmere-stamp-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".pdf");
    // Exclusive creation fails if the name already exists, so an existing file or link is never
    // written through.
    const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) throw PDFStampError("the page stamps could not be written");
    ::close(made);
    {
        QPdfWriter writer(QString::fromStdString(file.string()));
        // At 72 dots per inch one painter unit is one point, so the constants and page sizes can
        // be used unconverted.
        writer.setResolution(72);
        writer.setCreator(QString());
        const auto layoutOf = [](const PageBox& box) {
            // An exact match keeps an unusual size as it is instead of snapping it to a near
            // standard paper.
            return QPageLayout(QPageSize(QSizeF(box.width, box.height), QPageSize::Point, QString(),
                                         QPageSize::ExactMatch),
                               QPageLayout::Portrait, QMarginsF());
        };
        // Set before the painter begins, because beginning opens the first page. The list must not
        // be empty, which the caller has checked.
        writer.setPageLayout(layoutOf(boxes.front()));
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSizeF(9);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(QColor(stampGreyLevel, stampGreyLevel, stampGreyLevel));
        const QFontMetricsF metrics(font, &writer);
        for (std::size_t index = 0; index < boxes.size(); ++index) {
            if (index > 0) {
                // The layout applies to pages begun after it, so it has to precede the new page.
                writer.setPageLayout(layoutOf(boxes[index]));
                writer.newPage();
            }
            const QString label = pageLabel(static_cast<int>(index + 1), static_cast<int>(boxes.size()));
            painter.drawText(QPointF(stampInset, stampLineFromTop), header);
            // Right-aligned by its measured width: on a page 595 wide, a label 30 wide starts at
            // 595 - 40 - 30 = 525.
            painter.drawText(QPointF(boxes[index].width - stampInset - metrics.horizontalAdvance(label),
                                     stampLineFromTop),
                             label);
        }
    }
    return file.string();
}

}  // namespace

QString pageLabel(int page, int count) { return QString::number(page) + QStringLiteral(" of ") + QString::number(count); }

int stampPDF(const fs::path& input, const fs::path& output, const QString& header,
             const std::function<bool()>& mayReplace) {
    // Kept in the destination's own folder so that the rename stays within one file system. For
    // a.pdf the name is .a.pdf.<uuid>.partial.
    const fs::path partial =
        output.parent_path() / ("." + output.filename().string() + "." +
                                QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".partial");
    std::string stampFile;
    try {
        QPDF printed;
        printed.processFile(input.c_str());
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(printed).getAllPages();
        if (pages.empty()) throw PDFStampError("the printed PDF has no page");
        std::vector<PageBox> boxes;
        for (QPDFPageObjectHelper& page : pages) {
            const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
            // A box of [10 20 605 862] gives 595 by 842, the same as one starting at the origin.
            boxes.push_back({box.urx - box.llx, box.ury - box.lly});
        }
        stampFile = stampPages(boxes, header, input.parent_path());

        QPDF stamps;
        stamps.processFile(stampFile.c_str());
        std::vector<QPDFPageObjectHelper> stampPagesRead = QPDFPageDocumentHelper(stamps).getAllPages();
        if (stampPagesRead.size() != pages.size()) throw PDFStampError("the stamps do not match the pages");
        for (std::size_t index = 0; index < pages.size(); ++index) {
            QPDFPageObjectHelper& page = pages[index];
            // An object belongs to the document it was read from, so the form has to be copied
            // into the printed one before a page can refer to it.
            QPDFObjectHandle form = printed.copyForeignObject(stampPagesRead[index].getFormXObjectForPage());
            // Asks for a private copy when the resources are shared, so that adding a stamp to one
            // page does not alter the others.
            QPDFObjectHandle resources = page.getAttribute("/Resources", true);
            if (!resources.isDictionary()) {
                resources = QPDFObjectHandle::newDictionary();
                page.getObjectHandle().replaceKey("/Resources", resources);
            }
            if (!resources.hasKey("/XObject")) resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
            int suffix = 0;
            // Takes the first free number from 0: Stamp0, or Stamp1 if the page already uses that
            // name.
            const std::string name = resources.getUniqueResourceName("/Stamp", suffix);
            resources.getKey("/XObject").replaceKey(name, form);
            const std::string placement =
                page.placeFormXObject(form, name, page.getMediaBox().getArrayAsRectangle(), true, true, true);
            // The page's own drawing is wrapped so that no state it leaves behind moves the stamp.
            page.addPageContents(QPDFObjectHandle::newStream(&printed, "q\n"), true);
            // The leading newline keeps the restoring Q from running into the last token of the
            // page's own content.
            page.addPageContents(QPDFObjectHandle::newStream(&printed, "\nQ\n" + placement + "\n"), false);
        }

        QPDFObjectHandle info = printed.getTrailer().getKey("/Info");
        if (info.isDictionary()) {
            info.removeKey("/Title");
            info.removeKey("/Author");
        }
        printed.getRoot().removeKey("/Metadata");

        QPDFWriter writer(printed, partial.c_str());
        writer.write();
        ::unlink(stampFile.c_str());
        // Asked after all the slow work and right before the rename. A yes moves a print job to
        // placing, where its time limit no longer counts, so nothing lengthy belongs between the
        // two.
        if (mayReplace && !mayReplace()) throw PDFStampError("the print was abandoned");
        if (std::rename(partial.c_str(), output.c_str()) != 0) throw PDFStampError("the PDF could not be renamed");
        return static_cast<int>(pages.size());
    } catch (const PDFStampError&) {
        // Still empty if the failure came before the stamps were made. If they were already
        // removed above, the second unlink does nothing.
        if (!stampFile.empty()) ::unlink(stampFile.c_str());
        ::unlink(partial.c_str());
        throw;
    } catch (const std::exception& error) {
        if (!stampFile.empty()) ::unlink(stampFile.c_str());
        ::unlink(partial.c_str());
        // Errors from qpdf and the standard library are turned into the one type, keeping their
        // message.
        throw PDFStampError(error.what());
    }
}

}  // namespace cobaltmere::app
