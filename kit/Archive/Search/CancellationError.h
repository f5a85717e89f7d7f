#pragma once

#include <exception>

namespace cobaltmere::search {

// A search ended because its caller cancelled it: interrupted while its statement ran, stopped
// before it started, or finished unseen. Never a database error; callers tell it apart by its
// type and usually say nothing to the owner.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the search was cancelled"; }
};

}  // namespace cobaltmere::search
