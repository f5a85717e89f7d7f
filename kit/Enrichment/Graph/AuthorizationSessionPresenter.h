#pragma once

#include <string>

namespace cobaltmere::enrichment {

// Shows the identity platform's sign-in page to the owner. The delegated provider calls it at
// most once per sign-in, from a worker thread, and waits; moving to the GUI thread is the
// presenter's task.
class AuthorizationSessionPresenter {
public:
    virtual ~AuthorizationSessionPresenter() = default;
    // The callback address (the redirect URI's scheme, with its query) at which the sign-in
    // ended. Throws GraphAuthError::signInCancelled when the owner closed the page, or the
    // page's own error.
    virtual std::string authorize(const std::string& url, const std::string& callbackScheme) = 0;
};

}  // namespace cobaltmere::enrichment
