#pragma once

#include <QFont>
#include <QObject>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The first use of some facilities in a process is slow: laying out text whose glyphs come from
// fallback fonts, rasterising the first symbol images, polishing and laying out the first
// widgets. Left alone, that cost lands on the owner's first click; the warm-up pays it at launch,
// once per process. Nothing reads its results but the two lines it writes to the "launch" log
// and the timings kept in report().
namespace cobaltmere::app::LaunchWarmup {

// Timings of this process's warm-up. Fields stay empty (counts 0) until their pass has run;
// durations are milliseconds on the steady clock.
struct Report {
    // Time spent inside start() setting up the two passes.
    std::optional<double> startMilliseconds;
    // The font and symbol pass, off the GUI thread.
    std::optional<double> backgroundMilliseconds;
    std::optional<bool> backgroundOnMainThread;
    // Samples whose first characters were drawn in a font other than the base font.
    std::int64_t fallbackFonts = 0;
    // Symbol images that produced a bitmap.
    std::int64_t symbols = 0;
    // The widget pass, on the GUI thread.
    std::optional<double> mainMilliseconds;
    std::optional<bool> mainOnMainThread;

    bool operator==(const Report&) const = default;
};

// What one font and symbol pass found.
struct FontsAndSymbols {
    double milliseconds = 0;
    bool onMainThread = false;
    std::int64_t fallbackFonts = 0;
    std::int64_t symbols = 0;
};

// Text in the scripts most likely to need a fallback font, and the emoji (U+1F600, U+2B50,
// U+2764 U+FE0F, U+1F389).
extern const std::array<std::u16string_view, 10> scriptSamples;
// The symbols the interface draws first.
extern const std::array<std::string_view, 16> symbolNames;

// Starts the warm-up; GUI thread only, after the QApplication exists; returns at once. The font
// and symbol pass runs on a worker at low priority once every first window waiting in
// beforeFirstWindow() has been built (it would hold the font database while they lay out their
// text); the widget pass runs on the GUI thread 0.3 seconds later, and later still while a popup
// menu or a modal dialog is open, so the first window and the owner's own clicks come first.
// Every call after the first does nothing.
void start();
// Blocks until the worker passes of start() and beforeFirstWindow() have ended (at once when
// none started). The GUI thread calls it before the application object goes, which they use.
void waitForFontsAndSymbols();

// What building and first painting the first window pay once per process, paid ahead of it: the
// image-format plugins Qt's style loads for the menu bar's icons, the desktop font laid out
// regular and bold, a symbol drawn, and the threads Qt draws large areas with. Safe on any
// thread while the QGuiApplication exists.
void warmForFirstWindow();
// Runs `pass` on a worker, then `then` on the GUI thread once it has ended, so the first window
// is built without paying the pass's first uses there while the event loop goes on turning.
// When the pass has not ended after `patience` (a busy machine), `then` runs anyway. `then` runs
// once, and not at all once `context` is gone. GUI thread only.
void beforeFirstWindow(QObject& context, std::function<void()> then,
                       std::function<void()> pass = warmForFirstWindow,
                       std::chrono::milliseconds patience = std::chrono::seconds(2));
// This process's timings. GUI thread only.
const Report& report();

// The base font of the font pass: the desktop's general font, or "Helvetica" at its size when
// the desktop names none.
QFont baseFont(const QFont& desktopFont);
// The font and symbol pass on the calling thread, over scriptSamples and symbolNames with the
// base font of the desktop's general font. Safe on any thread while the QGuiApplication exists.
FontsAndSymbols warmFontsAndSymbols();
// The same over given samples and symbol names; a symbol name that is not bundled is skipped.
// A sample counts as a fallback once at most, when the font its first character is drawn in is
// not the base font as the font database resolved it (a character no installed font has is
// drawn as a box in no font, and is no fallback).
FontsAndSymbols warmFontsAndSymbols(const QFont& base, std::span<const std::u16string_view> samples,
                                    std::span<const std::string_view> symbols);
// Stores a font and symbol pass in report() and logs it. GUI thread only.
void recordFontsAndSymbols(const FontsAndSymbols& pass);
// The widget pass: builds a small reply quote off screen, lays it out, stores its timing in
// report() and logs it. GUI thread only.
void warmViews();

// Milliseconds as the log lines show them: one decimal place, a full stop, whatever the locale.
std::string oneDecimal(double milliseconds);

}  // namespace cobaltmere::app::LaunchWarmup
