#pragma once

#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace cobaltmere::app::testing {

// The real program on a private X display in a probe launch whose Settings probe reports, every
// tenth of a second, what the Settings window shows into "report.txt" in `folder`; the test
// presses through it with xdotool and ends it with a file "finish" there.
class ProbedProgram {
public:
    // `variables` are set (or, as nullopt, removed) after the probe's own.
    ProbedProgram(XDisplayDriver& display, const QString& folder, const std::filesystem::path& home,
                  const QStringList& arguments, const std::map<QString, std::optional<QString>>& variables = {})
        : folder_(folder) {
        QFile::remove(folder + QStringLiteral("/finish"));
        QFile::remove(folder + QStringLiteral("/report.txt"));
        QProcessEnvironment environment = display.environment();
        for (const auto& [name, value] : homeIn(home)) {
            if (value) environment.insert(name, *value);
        }
        environment.insert(QStringLiteral("COBALTMERE_TEST_SETTINGS_PROBE"), folder);
        environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
        for (const auto& [name, value] : variables) {
            if (value) {
                environment.insert(name, *value);
            } else {
                environment.remove(name);
            }
        }
        program_.setProcessEnvironment(environment);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QStringLiteral(COBALTMERE_EXECUTABLE), arguments);
    }
    ~ProbedProgram() {
        if (program_.state() == QProcess::NotRunning) return;
        program_.kill();
        program_.waitForFinished(static_cast<int>(patience.count()));
    }
    bool started() { return program_.waitForStarted(static_cast<int>(patience.count())); }
    // Whether the program still runs (it has neither ended nor crashed).
    bool running() const { return program_.state() != QProcess::NotRunning; }
    // Waits until the report holds `condition`, for at most `within`. A program that has ended
    // writes no more: the wait gives up at once rather than reading its last report for minutes.
    bool holds(const std::function<bool(const ProgramReport&)>& condition,
               std::chrono::milliseconds within = patience) {
        bool ended = false;
        const bool held = XDisplayDriver::waitUntil(
            [&] {
                if (!running()) ended = true;
                now = ProgramReport::read(folder_ + QStringLiteral("/report.txt"));
                return ended || (now.isComplete() && condition(now));
            },
            static_cast<int>(within.count()), 100);
        return held && !ended;
    }
    bool finish() {
        QFile finish(folder_ + QStringLiteral("/finish"));
        finish.open(QIODevice::WriteOnly);
        finish.close();
        return program_.waitForFinished(static_cast<int>(patience.count()));
    }
    std::string output() {
        output_ += QString::fromUtf8(program_.readAll());
        QString ending;
        if (!running()) {
            ending = program_.exitStatus() == QProcess::CrashExit
                         ? QStringLiteral("\nthe program crashed")
                         : QStringLiteral("\nthe program ended with code %1").arg(program_.exitCode());
        }
        return output_.toStdString() + ending.toStdString() + "\nreport:\n" + now.text().toStdString();
    }

    ProgramReport now;

private:
    QString folder_;
    QProcess program_;
    QString output_;
};

// A value of a report by a key written in code.
inline QString value(const ProgramReport& report, const char* key) { return report.value(QString::fromUtf8(key)); }

}  // namespace cobaltmere::app::testing
