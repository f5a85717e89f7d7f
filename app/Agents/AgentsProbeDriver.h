#pragma once

#include <filesystem>

namespace cobaltmere::app {

class AppDelegate;
class CobaltmereApp;

// The end-to-end test of assistant access drives the real program through its own controls: in
// a probe launch only, with the Agents pane open, it switches access on, adds a connection,
// copies its Claude Desktop setup into `folder`/setup.json, waits for `folder`/called, writes
// the activity rows it then shows into `folder`/activity.txt, revokes the connection
// (`folder`/revoked) and quits when `folder`/finish appears. Gives up with status 3 after two
// minutes.
namespace AgentsProbeDriver {
void start(CobaltmereApp& app, AppDelegate& delegate, std::filesystem::path folder);
}

}  // namespace cobaltmere::app
