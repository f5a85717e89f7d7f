#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace cobaltmere::testsupport {

// Thrown by thrown() when the call it ran threw nothing; the test then stops there, reported
// by the test framework with this sentence.
class NothingThrown : public std::logic_error {
public:
    NothingThrown() : std::logic_error("the call was expected to throw, and it returned normally") {}
};

// Runs `body` and returns the Error it throws, so a test can compare its kind and sentence.
// Throws NothingThrown when `body` returns; any other exception passes through.
template <typename Error, typename Body>
Error thrown(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const Error& error) {
        return error;
    }
    throw NothingThrown();
}

// The what() of the Error `body` throws, or "" when it returns normally; any other exception
// passes through.
template <typename Error = std::exception, typename Body>
std::string thrownText(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace cobaltmere::testsupport
