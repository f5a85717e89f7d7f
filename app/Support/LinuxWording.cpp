#include "Support/LinuxWording.h"

#include <array>
#include <utility>

namespace cobaltmere::app {

namespace {

struct Row {
    const char16_t* macText;
    const char16_t* linuxText;
};

// Longer phrases first: a row must not be broken by an earlier, shorter one.
constexpr std::array kRows = {
    Row{u"Finder is still making this backup. Cobaltmere can import it when Finder finishes.",
        u"This backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
    Row{u"Finder is still making the backup in ", u"A backup is still being written in "},
    Row{u"when you turned on Encrypt local backup in Finder", u"when you turned on Encrypt local backup"},
    Row{u"you set with Encrypt local backup in Finder", u"you set with Encrypt local backup"},
    Row{u"Reveal in Finder", u"Show in Folder"},
    Row{u"Full Disk Access was turned off. The archive is not affected; turn the permission back on to import again.",
        u"The backup folder can no longer be read. The archive is not affected; make the folder readable again to "
        u"import again."},
    Row{u"The password never leaves this Mac.", u"The password never leaves this computer."},
    Row{u"Finder", u"the backup folder"},
};

}  // namespace

QString linuxWording(const QString& text) {
    QString result = text;
    for (const Row& row : kRows) {
        result.replace(QString::fromUtf16(row.macText), QString::fromUtf16(row.linuxText));
    }
    return result;
}

std::string linuxWording(const std::string& text) { return linuxWording(QString::fromStdString(text)).toStdString(); }

}  // namespace cobaltmere::app
