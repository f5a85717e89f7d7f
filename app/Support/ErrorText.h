#pragma once

#include <exception>
#include <string>

namespace cobaltmere::app {

// The sentence of a caught error for logs and plain-sentence failures: what() of a
// std::exception, else "an unknown error". `error` must not be null. Any thread.
std::string errorText(const std::exception_ptr& error);

}  // namespace cobaltmere::app
