#pragma once

#include <QString>
#include <QtGlobal>

// How the program sets up graphics before its QApplication exists. Its widgets paint with Qt's
// raster engine and the web engine prints PDFs without a GPU, so nothing it draws needs OpenGL;
// yet the web engine asks for a GL context at start-up, shared with Qt's, and on X11 making one
// loads the GL driver and reads or writes its shader cache on every launch: on a software-drawn
// display most of the time before the first window, and more on a launch after the first.
namespace cobaltmere::app {

class LaunchGraphics {
public:
    // The variable through which Qt's X11 platform chooses its OpenGL integration.
    static constexpr const char* kX11GLVariable = "QT_XCB_GL_INTEGRATION";

    // Call before the QApplication is made, which reads what this sets: turns X11's OpenGL
    // integration off unless the environment already names one, asks Qt for the shared GL
    // contexts the web engine expects (which, with the integration off, the platform refuses at
    // once), and keeps Qt's warning about that refusal out of the output until applicationMade().
    LaunchGraphics();
    // Restores the message handler when applicationMade() was never called.
    ~LaunchGraphics();
    LaunchGraphics(const LaunchGraphics&) = delete;
    LaunchGraphics& operator=(const LaunchGraphics&) = delete;

    // Call once the QApplication exists: every message goes where it went before.
    void applicationMade();
    // Whether this object turned X11's GL integration off (false when the environment chose).
    bool turnedGLOff() const { return turnedGLOff_; }

    // The first step of the constructor: sets kX11GLVariable to "none" when it is unset or empty
    // and says whether it did.
    static bool turnX11GLOffUnlessChosen();

    // Whether `message` is the refusal expected with the integration off: the X11 platform's
    // warning that it cannot make a GL context.
    static bool isExpectedRefusal(QtMsgType type, const QString& message);

private:
    const bool turnedGLOff_;
    bool filtering_ = false;
};

}  // namespace cobaltmere::app
