#pragma once

#include <QString>

#include <cstdint>

namespace cobaltmere::app {

// The one way a count goes into a sentence: "1 item" for exactly one, otherwise the count in
// the current locale (read at each call, with its digit grouping and its way of writing
// negative numbers), a space and the plural phrase. The phrases are used as given, so a phrase
// may carry more than a noun ("attachments not verified").
QString counted(std::int64_t count, const QString& singular, const QString& plural);

}  // namespace cobaltmere::app
