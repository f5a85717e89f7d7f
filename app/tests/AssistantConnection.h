#pragma once

#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cobaltmere::app::testing {

// Settings › Agents in the program's Settings window, as the owner sets an assistant up: the
// server switched on (it runs at `port`, given at the launch) and a connection added; returns
// with the connection's sheet open on its setup.
inline void addAnAssistantConnection(XDisplayDriver& display, ProbedProgram& program, std::uint16_t port) {
    const QString window = value(program.now, "settingsWindowID");
    ASSERT_TRUE(press(display, program, control("pane-agents"), window, [](const auto& report) {
        return value(report, "pane") == "agents" && report.rect(QStringLiteral("agentsSwitch"));
    })) << program.output();
    const QString running = QStringLiteral("Running at http://127.0.0.1:%1/mcp").arg(port);
    ASSERT_TRUE(press(display, program, control("agentsSwitch"), window,
                      [](const auto& report) { return value(report, "agentsOn") == "1"; }))
        << program.output();
    ASSERT_TRUE(program.holds([&](const auto& report) {
        return value(report, "agentsStatus") == running && value(report, "addConnectionShown") == "1";
    })) << program.output();
    ASSERT_TRUE(press(display, program, control("addConnection"), window, [](const auto& report) {
        return !value(report, "addSheetWindowID").isEmpty() && report.rect(QStringLiteral("addSheetAdd")).has_value();
    })) << program.output();
    ASSERT_TRUE(press(display, program, control("addSheetAdd"), value(program.now, "addSheetWindowID"),
                      [](const auto& report) { return report.rect(QStringLiteral("appPicker")).has_value(); }))
        << program.output();
}

// The token of the connection whose sheet is open, as Copy puts its setup for the app the sheet
// opens on, Claude Code, on the clipboard: a command with its "Authorization: Bearer" header.
// Empty, with the test failed, when none came.
inline std::string copiedAssistantToken(XDisplayDriver& display, ProbedProgram& program) {
    const QString header = QStringLiteral("Authorization: Bearer ");
    const bool copied = press(display, program, control("copySetup"), value(program.now, "connectionSheetWindowID"),
                              [&](const auto& report) { return value(report, "clipboard").contains(header); });
    EXPECT_TRUE(copied) << program.output();
    if (!copied) return {};
    const QString setup = value(program.now, "clipboard");
    const qsizetype from = setup.indexOf(header) + header.size();
    // The header's value is quoted for the shell.
    const qsizetype to = setup.indexOf(QLatin1Char('"'), from);
    return setup.mid(from, to - from).toStdString();
}

}  // namespace cobaltmere::app::testing
