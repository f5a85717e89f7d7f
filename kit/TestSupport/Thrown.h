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

// The what() of whatever std::exception `body` throws, or "no error" when it returns.
template <typename Body>
std::string thrownText(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace cobaltmere::testsupport
