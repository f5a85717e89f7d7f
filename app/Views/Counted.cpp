/*
 * Joins a count to its phrase; only exactly 1 takes the singular, so 0 and -1 are plural.
 */
#include "Views/Counted.h"

#include <QLocale>

namespace cobaltmere::app {

QString counted(std::int64_t count, const QString& singular, const QString& plural) {
    if (count == 1) return QStringLiteral("1 ") + singular;
    return QLocale().toString(static_cast<qlonglong>(count)) + QLatin1Char(' ') + plural;
}

}  // namespace cobaltmere::app
