/*
 * Turns the build information it is given into three texts and lays them out once, in the
 * constructor, with the application's name, the acknowledged libraries and the maker. Values pass
 * through AboutPaneFacts::from, which settles missing or non-text entries, so the rows can use
 * them without a further check. The sections are appended to one scrolling column in the order in
 * which they are built. The website link is the part written here to redraw itself later: it
 * rewrites its text when the palette changes.
 */
#include "Views/Settings/AboutSettingsPane.h"

#include "Support/ColorTokens.h"
#include "Support/CobaltmereMark.h"
#include "Views/Settings/SettingsForm.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// The type is tested instead of calling toString at once, because a QVariant holding the number 42
// would turn into the text "42"; here it gives otherwise. A missing key yields an invalid variant
// and takes the same way, while an empty string is returned as it is.
QString textOr(const QVariantMap& info, const QString& key, const QString& otherwise) {
    const QVariant value = info.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : otherwise;
}

QLabel* valueLabel(const QString& text) {
    QLabel* label = SettingsForm::secondary(text);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// The website's address in the brand colour. A link's colour is fixed when its text is parsed,
// so the text is written again whenever the appearance changes.
class WebsiteLink final : public QLabel {
public:
    explicit WebsiteLink(QUrl address) : address_(std::move(address)) {
        setTextFormat(Qt::RichText);
        setOpenExternalLinks(true);
        setTextInteractionFlags(Qt::TextBrowserInteraction);
        write();
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) write();
    }

private:
    void write() {
        // The three values go in by one arg call, which does not search inserted text again: an
        // encoded address holding %2F would otherwise have its %2 taken for the colour's place.
        // The visible text is the host alone, while the link opens the whole address.
        setText(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
                    .arg(address_.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                         tokenColor(ColorToken::mereViolet, palette()).name(), address_.host().toHtmlEscaped()));
    }

    const QUrl address_;
};

}  // namespace

AboutPaneFacts AboutPaneFacts::from(const QVariantMap& info) {
    return {textOr(info, QStringLiteral("CFBundleShortVersionString"), QStringLiteral("unknown")),
            textOr(info, QStringLiteral("CFBundleVersion"), QStringLiteral("unknown")),
            textOr(info, QStringLiteral("CobaltmereSourceCommit"), QString())};
}

QString AboutPaneFacts::shownCommit() const {
    return commit.isEmpty() ? QStringLiteral("Development build") : commit.left(12);
}

// Built on the first call and kept until the program ends, so the reference stays valid; the pane
// shows the rows in this order.
const std::vector<Acknowledgement>& acknowledgements() {
    static const std::vector<Acknowledgement> all = {
        {QStringLiteral("cmark-gfm"), QStringLiteral("Help text"), QStringLiteral("BSD 2-clause licence")},
        {QStringLiteral("libcurl and OpenSSL"), QStringLiteral("Software updates"),
         QStringLiteral("curl licence and Apache 2.0 licence")},
        {QStringLiteral("libunwind and libdw"), QStringLiteral("Crash reports"),
         QStringLiteral("MIT and LGPL 3 licences, used only if you turn on crash reports")},
    };
    return all;
}

AboutSettingsPane::AboutSettingsPane(const QVariantMap& info, QWidget* parent) : QWidget(parent) {
    const AboutPaneFacts facts = AboutPaneFacts::from(info);
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    SettingsForm::Section identity = SettingsForm::section(QString());
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(16);
        const QIcon icon = QApplication::windowIcon();
        // An icon can be non-null and still offer no sizes, so both are asked before its pixmap is
        // used; otherwise the drawn mark takes the same 64 by 64 space.
        if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
            auto* image = new QLabel;
            image->setPixmap(icon.pixmap(64, 64));
            image->setFixedSize(64, 64);
            line->addWidget(image);
        } else {
            auto* mark = new CobaltmereMark(QColor());
            mark->setFixedSize(64, 64);
            line->addWidget(mark);
        }
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        QLabel* name = SettingsForm::plain(QStringLiteral("Cobaltmere"));
        QFont big = name->font();
        big.setPointSizeF(big.pointSizeF() * 1.6);
        big.setWeight(QFont::DemiBold);
        name->setFont(big);
        column->addStretch(1);
        column->addWidget(name);
        column->addWidget(SettingsForm::secondary(QStringLiteral("Every message from your iPhone, kept.")));
        column->addStretch(1);
        line->addLayout(column, 1);
        SettingsForm::addRow(identity, row);
    }
    // Relies on the header being the first item of the section's layout; with another order a
    // different widget would disappear.
    identity.widget->layout()->itemAt(0)->widget()->hide();  // no header
    layout->addWidget(identity.widget);

    SettingsForm::Section version = SettingsForm::section(QStringLiteral("Version"));
    SettingsForm::addRow(version, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Version")), valueLabel(facts.version)));
    SettingsForm::addRow(version, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Build")), valueLabel(facts.build)));
    commit_ = valueLabel(facts.shownCommit());
    commit_->setObjectName(QStringLiteral("sourceCommit"));
    // Tests the whole commit rather than the shown text, so the words for a development build keep
    // the normal font and get no tooltip.
    if (!facts.commit.isEmpty()) {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(commit_->font().pointSizeF() * 0.92);
        commit_->setFont(mono);
        commit_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The label has 12 characters at most, the tooltip all of them; escaped, since a tooltip
        // may be read as rich text.
        commit_->setToolTip(facts.commit.toHtmlEscaped());
    }
    SettingsForm::addRow(version, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Source commit")), commit_));
    layout->addWidget(version.widget);

    SettingsForm::Section thanks = SettingsForm::section(QStringLiteral("Acknowledgements"));
    for (const Acknowledgement& each : acknowledgements()) {
        QLabel* licence = SettingsForm::secondary(each.licence);
        licence->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(SettingsForm::twoLines(each.libraries, each.use), 1);
        line->addWidget(licence, 1);
        SettingsForm::addRow(thanks, row);
    }
    layout->addWidget(thanks.widget);

    SettingsForm::Section maker = SettingsForm::section(QString());
    maker.widget->layout()->itemAt(0)->widget()->hide();
    SettingsForm::addRow(maker, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Made by")), valueLabel(QStringLiteral("Quarnel"))));
    {
        auto* link = new WebsiteLink(QUrl(QString::fromUtf8(kWebsiteAddress)));
        link->setObjectName(QStringLiteral("website"));
        SettingsForm::addRow(maker, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Website")), link));
    }
    layout->addWidget(maker.widget);
    // Takes the spare height, so the sections stay together at the top.
    layout->addStretch(1);
}

}  // namespace cobaltmere::app
