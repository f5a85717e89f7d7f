/*
 * Relays the host's two signals as one; a reading that changes both figures emits changed() twice.
 */
#include "App/ArchiveFigures.h"

namespace cobaltmere::app {

ArchiveFigures::ArchiveFigures(ArchiveHost& host, QObject* parent) : QObject(parent), host_(host) {
    connect(&host_, &ArchiveHost::statsChanged, this, &ArchiveFigures::changed);
    connect(&host_, &ArchiveHost::countsChanged, this, &ArchiveFigures::changed);
}

}  // namespace cobaltmere::app
