/*
 * Turns an error kind and its subject into the sentence that what() and the stream operator give,
 * building it once at construction so that what() has nothing left to allocate.
 */
#include "MessageSource/Readers/SMSDatabaseError.h"

#include <ostream>

namespace cobaltmere::messagesource {

namespace {

std::string errorSentence(SMSDatabaseError::Kind kind, const std::string& subject) {
    switch (kind) {
        case SMSDatabaseError::Kind::notFound: return "no Messages database at " + subject;
        case SMSDatabaseError::Kind::missingTable: return "the Messages database has no " + subject + " table";
        case SMSDatabaseError::Kind::walNotReplayed:
            return "the write-ahead log beside " + subject + " could not be folded in";
    }
    return {};
}

}  // namespace

// The sentence is built from the member subject_, since the parameter has been moved from by then;
// this relies on subject_ being declared before description_.
SMSDatabaseError::SMSDatabaseError(Kind kind, std::string subject)
    : kind_(kind), subject_(std::move(subject)), description_(errorSentence(kind_, subject_)) {}

std::ostream& operator<<(std::ostream& out, const SMSDatabaseError& error) { return out << error.description(); }

}  // namespace cobaltmere::messagesource
