#pragma once

#include <QString>

namespace cobaltmere::app {

class M365Account;

// The end-to-end test of Microsoft 365 sign-in in a probe launch, until the Names pane gives the
// owner its buttons: once the account has read its state it does `action` ("sign-in" through
// the sign-in window, "sign-out", or "read" alone), then writes "key=value" lines to `report`
// ("signedIn", "name", "email", "lastError", "windowShown") and quits the application. Only a
// probe launch honours it, so it never touches the owner's sign-in. Started before the event
// loop runs, so the account's first reading is still to come.
namespace M365AccountProbe {
void start(M365Account& account, const QString& action, const QString& report);
}

}  // namespace cobaltmere::app
