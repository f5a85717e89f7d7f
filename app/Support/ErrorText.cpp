/*
 * Rethrows the stored exception so that the catch clauses can sort it by type into a text.
 */
#include "Support/ErrorText.h"

namespace cobaltmere::app {

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace cobaltmere::app
