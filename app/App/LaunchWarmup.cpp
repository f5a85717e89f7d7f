#include "App/LaunchWarmup.h"

#include "Logging/Log.h"
#include "Support/Symbols.h"
#include "Support/WorkerPools.h"

#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QFrame>
#include <QGlyphRun>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QRawFont>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cobaltmere::app::LaunchWarmup {

const std::array<std::u16string_view, 10> scriptSamples = {
    u"שלום", u"مرحبا", u"你好", u"こんにちは", u"안녕", u"Привет", u"Γειά", u"สวัสดี", u"नमस्ते",
    u"\U0001F600\u2B50\u2764\uFE0F\U0001F389",
};

const std::array<std::string_view, 16> symbolNames = {
    "arrow.up.forward.app", "arrowshape.turn.up.left", "chevron.up.chevron.down", "exclamationmark.circle",
    "iphone.slash",         "pencil",                  "play.circle.fill",        "safari",
    "sparkles",             "square.and.arrow.up",     "text.badge.xmark",        "text.bubble",
    "trash",                "trash.slash",             "waveform",                "clock.arrow.circlepath",
};

namespace {

using Clock = std::chrono::steady_clock;

// Touched on the GUI thread only.
bool isStarted = false;
Report processReport;
// First windows still waiting for their pass, and what waits for them: the font pass, which
// would otherwise hold the font database while the window lays out its first text.
int firstWindowsPending = 0;
std::vector<std::function<void()>> afterFirstWindows;

void whenFirstWindowsBuilt(std::function<void()> work) {
    if (firstWindowsPending == 0) {
        work();
        return;
    }
    afterFirstWindows.push_back(std::move(work));
}

void firstWindowBuilt() {
    if (--firstWindowsPending > 0) return;
    for (auto& work : std::exchange(afterFirstWindows, {})) work();
}

// The worker passes may still run while the GUI thread heads for the exit; it waits here.
struct BackgroundPass {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
BackgroundPass& backgroundPass() {
    static BackgroundPass pass;
    return pass;
}

void passBegins() {
    std::lock_guard lock(backgroundPass().mutex);
    ++backgroundPass().running;
}

void passEnded() {
    {
        std::lock_guard lock(backgroundPass().mutex);
        --backgroundPass().running;
    }
    backgroundPass().ended.notify_all();
}

const logging::Logger& warmupLog() {
    static const logging::Logger log("launch");
    return log;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Posts results to the GUI thread. A context of our own, never deleted, so that a pass ending
// while the application object is being torn down posts into nothing rather than into it.
QObject& guiContext() {
    static QObject* context = [] {
        auto* object = new QObject;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return *context;
}

// The UTF-16 length of the first character: a surrogate pair counts as one character.
int firstCharacterLength(const QString& text) {
    if (text.isEmpty()) return 0;
    return text.size() > 1 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate() ? 2 : 1;
}

// What tells one font face from another: its "name" table, which holds its PostScript name
// among the others. (Qt's family name of a fallback face can be missing altogether.) Empty for
// no face at all: the boxes drawn where no installed font has the character.
QByteArray fontIdentity(const QRawFont& font) { return font.isValid() ? font.fontTable("name") : QByteArray(); }

// Whether the sample's first character is drawn in another font than `base`; draws the sample's
// line into `bitmap` when there is one.
bool drawnWithFallback(const QString& sample, const QFont& base, const QByteArray& baseIdentity, QImage* bitmap) {
    QTextLayout layout(sample, base);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    bool fallback = false;
    if (line.isValid()) {
        // Typographic bounds, as a view measuring the line would ask.
        static_cast<void>(line.naturalTextRect());
        const QList<QGlyphRun> runs = layout.glyphRuns(0, firstCharacterLength(sample));
        if (!runs.isEmpty()) {
            const QByteArray drawnIn = fontIdentity(runs.front().rawFont());
            fallback = !drawnIn.isEmpty() && drawnIn != baseIdentity;
        }
        if (bitmap) {
            QPainter painter(bitmap);
            line.draw(&painter, QPointF(0, 0));
        }
    }
    return fallback;
}

bool rasterised(const QString& name) {
    if (!hasSymbol(name)) return false;
    QSvgRenderer renderer(QStringLiteral(":/symbols/") + name + QStringLiteral(".svg"));
    if (!renderer.isValid()) return false;
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return false;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, 16, 16));
    return true;
}

void startFontsAndSymbols() {
    passBegins();
    longWorkPool().start([] {
        QThread* thread = QThread::currentThread();
        const QThread::Priority previous = thread->priority();
        thread->setPriority(QThread::LowPriority);
        const FontsAndSymbols pass = warmFontsAndSymbols();
        // Pool threads are shared: the next task runs at the priority it expects.
        thread->setPriority(previous == QThread::InheritPriority ? QThread::NormalPriority : previous);
        QMetaObject::invokeMethod(&guiContext(), [pass] { recordFontsAndSymbols(pass); }, Qt::QueuedConnection);
        passEnded();
    });
}

void scheduleViews(std::chrono::milliseconds delay) {
    QTimer::singleShot(delay, &guiContext(), [] {
        // A popup menu or a modal dialog runs its own event loop: the pass waits for it to end,
        // so it never lands in the middle of the owner's own interaction.
        if (QApplication::activePopupWidget() || QApplication::activeModalWidget()) {
            scheduleViews(std::chrono::milliseconds(100));
            return;
        }
        warmViews();
    });
}

}  // namespace

std::string oneDecimal(double milliseconds) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::fixed, 1);
    if (result.ec != std::errc()) return "0.0";
    return std::string(buffer, result.ptr);
}

const Report& report() { return processReport; }

QFont baseFont(const QFont& desktopFont) {
    if (!desktopFont.family().isEmpty()) return desktopFont;
    QFont helvetica(QStringLiteral("Helvetica"));
    if (desktopFont.pointSizeF() > 0) helvetica.setPointSizeF(desktopFont.pointSizeF());
    return helvetica;
}

FontsAndSymbols warmFontsAndSymbols() {
    return warmFontsAndSymbols(baseFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont)), scriptSamples,
                               symbolNames);
}

FontsAndSymbols warmFontsAndSymbols(const QFont& base, std::span<const std::u16string_view> samples,
                                    std::span<const std::string_view> symbols) {
    const Clock::time_point start = Clock::now();
    FontsAndSymbols pass;
    pass.onMainThread = onMainThread();

    // The base font as the font database resolved it, which is what a fallback differs from.
    const QByteArray baseIdentity = fontIdentity(QRawFont::fromFont(base));
    QImage bitmap(64, 32, QImage::Format_ARGB32_Premultiplied);
    if (!bitmap.isNull()) bitmap.fill(Qt::transparent);
    for (const std::u16string_view sample : samples) {
        const QString text = QString::fromUtf16(sample.data(), static_cast<qsizetype>(sample.size()));
        if (drawnWithFallback(text, base, baseIdentity, bitmap.isNull() ? nullptr : &bitmap)) ++pass.fallbackFonts;
    }
    for (const std::string_view name : symbols) {
        if (rasterised(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))) ++pass.symbols;
    }
    pass.milliseconds = millisecondsSince(start);
    return pass;
}

void recordFontsAndSymbols(const FontsAndSymbols& pass) {
    processReport.backgroundMilliseconds = pass.milliseconds;
    processReport.backgroundOnMainThread = pass.onMainThread;
    processReport.fallbackFonts = pass.fallbackFonts;
    processReport.symbols = pass.symbols;
    warmupLog().notice("launch warm-up, off the main thread: {} ms, {} fallback fonts, {} symbols",
                       {logging::publicArgument(oneDecimal(pass.milliseconds)),
                        logging::publicArgument(pass.fallbackFonts), logging::publicArgument(pass.symbols)});
}

void warmViews() {
    const Clock::time_point start = Clock::now();
    {
        // The quote of a replied-to message, as the transcript draws it, at its widest.
        QFrame quote;
        quote.setFrameShape(QFrame::NoFrame);
        quote.setMaximumWidth(320);
        auto* layout = new QVBoxLayout(&quote);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(2);
        auto* sender = new QLabel(QStringLiteral("Cobaltmere"), &quote);
        QFont bold = sender->font();
        bold.setBold(true);
        sender->setFont(bold);
        auto* snippet = new QLabel(QStringLiteral("Cobaltmere"), &quote);
        snippet->setWordWrap(true);
        layout->addWidget(sender);
        layout->addWidget(snippet);
        // Never shown: polished and laid out only, with the application's style and palette.
        quote.ensurePolished();
        quote.setGeometry(0, 0, 320, 80);
        static_cast<void>(quote.sizeHint());
        layout->activate();
    }
    processReport.mainMilliseconds = millisecondsSince(start);
    processReport.mainOnMainThread = onMainThread();
    warmupLog().notice("launch warm-up, main thread: {} ms",
                       {logging::publicArgument(oneDecimal(processReport.mainMilliseconds.value_or(0)))});
}

void start() {
    if (isStarted) return;
    isStarted = true;
    const Clock::time_point start = Clock::now();
    guiContext();

    whenFirstWindowsBuilt(startFontsAndSymbols);

    scheduleViews(std::chrono::milliseconds(300));
    processReport.startMilliseconds = millisecondsSince(start);
}

void warmForFirstWindow() {
    // Qt finds an image's format by asking every format plugin whether it reads it, loading each
    // plugin the first time: a PNG of our own, read back, pays for that here.
    QByteArray png;
    {
        QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
        pixel.fill(Qt::transparent);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        pixel.save(&buffer, "PNG");
    }
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    static_cast<void>(reader.read());

    // The desktop font, as the window's labels and headings lay it out.
    QImage canvas(64, 32, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QFont font = baseFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    for (const bool bold : {false, true}) {
        font.setBold(bold);
        QTextLayout layout(QStringLiteral("Cobaltmere 0123456789"), font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        if (!line.isValid()) continue;
        QPainter painter(&canvas);
        line.draw(&painter, QPointF(0, 0));
    }
    static_cast<void>(rasterised(QStringLiteral("iphone.and.arrow.forward")));

    // Qt shares the drawing of large images with threads of a pool of its own, started on first
    // use: a smooth scale of a large image starts them here, not in the first paint.
    QImage large(1024, 512, QImage::Format_ARGB32_Premultiplied);
    if (!large.isNull()) {
        large.fill(Qt::transparent);
        static_cast<void>(large.scaled(512, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
}

void beforeFirstWindow(QObject& context, std::function<void()> then, std::function<void()> pass,
                       std::chrono::milliseconds patience) {
    // Whichever comes first, the pass's end or the patience's, builds the window; the other does
    // nothing.
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    const QPointer<QObject> guarded(&context);
    const auto runOnce = [once, guarded] {
        if (!*once) return;
        const std::function<void()> run = std::move(*once);
        *once = nullptr;
        if (guarded) run();
        firstWindowBuilt();
    };
    QTimer::singleShot(patience, &context, runOnce);
    guiContext();
    ++firstWindowsPending;
    passBegins();
    longWorkPool().start([pass = std::move(pass), runOnce] {
        pass();
        QMetaObject::invokeMethod(&guiContext(), runOnce, Qt::QueuedConnection);
        passEnded();
    });
}

void waitForFontsAndSymbols() {
    std::unique_lock lock(backgroundPass().mutex);
    backgroundPass().ended.wait(lock, [] { return backgroundPass().running == 0; });
}

}  // namespace cobaltmere::app::LaunchWarmup
