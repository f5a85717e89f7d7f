#include "Views/About/AboutView.h"

#include "BuildInfo.h"
#include "Support/CobaltmereMark.h"
#include "Support/Palettes.h"
#include "Support/ColorTokens.h"

#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace cobaltmere::app {

QString AboutView::versionLine() {
    QString line = QStringLiteral("Version %1 (%2)")
                       .arg(QString::fromUtf8(buildinfo::kShortVersion), QString::fromUtf8(buildinfo::kBuildVersion));
    static const QRegularExpression commit(QStringLiteral("^[0-9a-f]{40}$"));
    if (!commit.match(QString::fromUtf8(buildinfo::kSourceCommit)).hasMatch()) {
        line += QStringLiteral(" \u00B7 development build");
    }
    return line;
}

AboutView::AboutView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 28, 32, 28);
    column->setSpacing(8);
    auto* mark = new CobaltmereMark(QColor(), this);
    mark->setFixedSize(80, 70);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Cobaltmere"), this);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont nameFont = name->font();
    nameFont.setPixelSize(20);
    nameFont.setWeight(QFont::Bold);
    name->setFont(nameFont);
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = new QLabel(versionLine(), this);
    version->setObjectName(QStringLiteral("aboutVersion"));
    column->addWidget(version, 0, Qt::AlignHCenter);
    auto* purpose = new QLabel(QStringLiteral("Your private archive of Messages conversations."), this);
    purpose->setObjectName(QStringLiteral("aboutPurpose"));
    purpose->setWordWrap(true);
    purpose->setAlignment(Qt::AlignHCenter);
    column->addWidget(purpose);
    setFixedSize(340, 240);
}

}  // namespace cobaltmere::app
