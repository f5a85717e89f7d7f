// Help texts through the topic splitter, the search, the link router, the callout cutter and the
// renderer. Texts are our own resources, but the renderer must survive any Markdown all the same.
#include "Help/HelpContent.h"
#include "Help/HelpGuide.h"
#include "Help/HelpMarkdown.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::app;
    if (size > 64 * 1024) return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::vector<HelpTopic> topics = HelpGuide::parse(HelpGuideKind::help, text, 0);
    HelpMarkdownTheme theme;
    theme.text = Qt::black;
    theme.link = Qt::blue;
    int images = 0;
    const HelpMarkdown::ImageProvider provider = [&images](const QUrl&, const QString&, bool alone) {
        // Every other image gets a picture, so both paths run.
        return (++images % 2 == 0 || alone) ? QImage(4, 3, QImage::Format_ARGB32) : QImage();
    };
    for (const HelpTopic& topic : topics) {
        (void)HelpGuide::topicFor(topic.slug, topics);
        (void)HelpContent::symbolFor(topic);
        for (const HelpBlock& block : HelpContent::blocks(topic.body)) {
            QTextDocument document;
            HelpMarkdown::render(block.text, document, theme, provider);
            document.setTextWidth(300);
            (void)document.size();
        }
    }
    // The whole text at once too, as a link and as a query.
    QTextDocument whole;
    HelpMarkdown::render(text, whole, theme, provider);
    whole.setTextWidth(200);
    (void)whole.size();
    (void)HelpGuide::destinationFor(text.left(200), topics);
    (void)HelpGuide::ranked(topics, text.left(100));
    return 0;
}
