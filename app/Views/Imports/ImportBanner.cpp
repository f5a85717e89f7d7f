/*
 * Shows one row about the state of backup imports, or hides itself when there is nothing to say.
 * Signals from the host, the import coordinator and the backup watcher lead to follow(), which
 * gathers the facts, lets rowFor() choose one row, and calls rebuild() only if a key describing
 * that row has changed. Live progress bypasses the rebuild and goes through updateRunning(). The
 * row's widget is not in a layout: presence_, running from 0 to 1, drives its position, its
 * opacity and the banner's height, so code that changes presence_ or the row must also place the
 * row and update the geometry.
 */
#include "Views/Imports/ImportBanner.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Import/BackupLocation.h"
#include "Import/BackupWatcher.h"
#include "Support/Appearance.h"
#include "Support/BackgroundRead.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace cobaltmere::app {

namespace {

// Rows that only inform or offer something (running, resume, newerBackup) share the default tint.
// The result colours both the symbol and the faint wash that paintEvent() lays over the whole
// banner.
ColorToken tintOf(ImportBanner::Row row) {
    switch (row) {
    case ImportBanner::Row::failed: return ColorToken::errorTint;
    case ImportBanner::Row::notice:
    case ImportBanner::Row::accessRevoked: return ColorToken::warningTint;
    default: return ColorToken::mereViolet;
    }
}

// There is no default branch, so a compiler that checks enum switches can point out a new row that
// still lacks a symbol. The empty string is reached for none, for which rebuild() returns before
// it asks for a symbol.
QString symbolOf(ImportBanner::Row row) {
    switch (row) {
    case ImportBanner::Row::running: return QStringLiteral("iphone.and.arrow.forward");
    case ImportBanner::Row::failed: return QStringLiteral("exclamationmark.triangle.fill");
    case ImportBanner::Row::notice: return QStringLiteral("clock");
    case ImportBanner::Row::resume: return QStringLiteral("arrow.clockwise.circle");
    case ImportBanner::Row::accessRevoked: return QStringLiteral("lock.shield");
    case ImportBanner::Row::newerBackup: return QStringLiteral("externaldrive.badge.checkmark");
    case ImportBanner::Row::none: break;
    }
    return {};
}

// Rounds half up to a whole percent: 0.994 gives 99.4 + 0.5, floored to 99, and 0.996 gives 100.
// NaN and both infinities count as 0, because the finite check comes before the clamp; an infinite
// value therefore shows 0%, not 100%.
QString percentText(double fraction) {
    const double clamped = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    return QLocale().toString(std::floor(clamped * 100 + 0.5), 'f', 0) + QStringLiteral("%");
}

QLabel* bannerLabel(QWidget* parent, int pixelSize, bool semibold) {
    auto* label = new QLabel(parent);
    // Device names, failure details and notices may carry text of the backup's: never markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (semibold) font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

}  // namespace

// The order of the tests is the priority. A failure hides an offer to resume, for example, and the
// offer can appear once the failure is dismissed. Progress, failures and notices show even while
// onboarding is needed; the three rows below that test do not.
ImportBanner::Row ImportBanner::rowFor(const Facts& facts) {
    if (facts.hasProgress) return Row::running;
    if (facts.hasFailure) return Row::failed;
    if (facts.hasNotice) return Row::notice;
    if (facts.needsOnboarding) return Row::none;
    // Live progress was ruled out above, so a last run still marked "running" is one that stopped
    // without finishing and is offered like a cancelled one. The dismissal holds for one run ID:
    // after run 7 is dismissed, an unfinished run 8 brings the row back.
    if (facts.lastRunID && (facts.lastRunStatus == "cancelled" || facts.lastRunStatus == "running") &&
        facts.dismissedResume != facts.lastRunID) {
        return Row::resume;
    }
    if (facts.accessRevoked) return Row::accessRevoked;
    if (facts.hasNewerBackup) return Row::newerBackup;
    return Row::none;
}

// watcher_ is null when the host's watcher is not a BackupWatcher. The accessRevoked and
// newerBackup rows then never occur, which is why code handling those two rows may use watcher_
// without testing it.
ImportBanner::ImportBanner(ArchiveHost& host, NavigationModel& navigation, QWidget* parent)
    : QWidget(parent), host_(host), navigation_(navigation), watcher_(dynamic_cast<BackupWatcher*>(&host.watcher())) {
    setObjectName(QStringLiteral("importBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // The row's widget is placed by hand, not by a layout: while it slides it is taller than
    // the banner and must be cut off, not squeezed.
    transition_.setDuration(200);
    // Each step changes the row's position and the banner's height together. updateGeometry()
    // tells the surrounding layout about the new height; without it the row would move inside a
    // banner of fixed size.
    transition_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        presence_ = value.toDouble();
        placeRow();
        updateGeometry();
        update();
    });
    connect(&transition_, &QVariantAnimation::finished, this, &ImportBanner::transitionEnded);
    ImportCoordinator& imports = host_.imports();
    connect(&imports, &ImportCoordinator::progressChanged, this, &ImportBanner::follow);
    connect(&imports, &ImportCoordinator::failureChanged, this, &ImportBanner::follow);
    connect(&imports, &ImportCoordinator::noticeChanged, this, &ImportBanner::follow);
    connect(&host_, &ArchiveHost::lastRunChanged, this, &ImportBanner::follow);
    connect(&host_, &ArchiveHost::stateChanged, this, &ImportBanner::follow);
    connect(&host_, &ArchiveHost::statsChanged, this, &ImportBanner::follow);
    if (watcher_) {
        connect(watcher_, &BackupWatcher::accessRevokedChanged, this, &ImportBanner::follow);
        connect(watcher_, &BackupWatcher::newerBackupChanged, this, &ImportBanner::follow);
    }
    // The signals report only later changes, so this call picks up whatever was already true when
    // the banner was created.
    follow();
}

// Takes a snapshot of everything rowFor() looks at, so that the choice itself needs no host,
// watcher or widget. Without a last run, lastRunID stays absent and the resume row cannot be
// chosen.
ImportBanner::Facts ImportBanner::facts() const {
    const ImportCoordinator& imports = host_.imports();
    Facts facts;
    facts.hasProgress = imports.progress().has_value();
    facts.hasFailure = imports.failure().has_value();
    facts.hasNotice = imports.notice().has_value();
    if (const auto& last = host_.lastRun()) {
        facts.lastRunID = last->id;
        facts.lastRunStatus = last->status;
    }
    facts.dismissedResume = dismissedResume_;
    facts.needsOnboarding = host_.needsOnboarding();
    facts.accessRevoked = watcher_ && watcher_->accessRevoked();
    facts.hasNewerBackup = watcher_ && watcher_->newerBackup().has_value();
    return facts;
}

// The label pointers are null while no row is built, and already while an old row is sliding out,
// so both functions then return an empty string. detail_ is also null for a row without a detail
// text.
QString ImportBanner::shownTitle() const { return title_ ? title_->text() : QString(); }
QString ImportBanner::shownDetail() const { return detail_ ? detail_->text() : QString(); }

// May be called at any time and as often as needed: when the key is unchanged, the widgets stay as
// they are. The optionals read for the key are present because rowFor() chose the row from those
// same values.
void ImportBanner::follow() {
    const Row row = rowFor(facts());
    const ImportCoordinator& imports = host_.imports();
    // What the row shows besides live progress: a change rebuilds it.
    QString key = QString::number(static_cast<int>(row));
    // The failure's ID is part of the key, so a second failure replaces the first one's texts
    // although the row kind is the same. A running row adds nothing, so progress updates do not
    // recreate the progress bar and Cancel button.
    if (row == Row::failed) key += imports.failure()->id.toString();
    if (row == Row::notice) key += QString::fromStdString(*imports.notice());
    if (row == Row::resume) key += QString::number(host_.lastRun()->id);
    if (row == Row::newerBackup) key += QString::fromStdString(watcher_->newerBackup()->udid);
    // The failed row offers Show Report only when onboarding is not needed, so a change of that
    // state has to rebuild the row even though the failure is the same.
    if (row == Row::failed || row == Row::resume) key += host_.needsOnboarding() ? QStringLiteral("1") : QStringLiteral("0");
    row_ = row;
    if (key != builtKey_) {
        builtKey_ = key;
        rebuild();
    }
    // Must come after the rebuild, which creates the running row's labels without any text.
    if (row_ == Row::running) updateRunning();
}

// Needs content_ and its layout to exist already. The button goes to the end of the row, so the
// order of the calls is the order on screen from left to right.
QPushButton* ImportBanner::button(const QString& text, const char* name, bool prominent) {
    auto* pushButton = new QPushButton(text, content_);
    pushButton->setObjectName(QString::fromUtf8(name));
    pushButton->setAutoDefault(false);
    if (prominent) applyPrimaryActionStyle(pushButton);
    content_->layout()->addWidget(pushButton);
    return pushButton;
}

// The icon is drawn once in the colour of the current palette and does not follow a later change
// by itself; changeEvent() has the whole row built again for that.
QPushButton* ImportBanner::dismissButton() {
    auto* close = new QPushButton(content_);
    close->setObjectName(QStringLiteral("dismissButton"));
    close->setFlat(true);
    close->setToolTip(QStringLiteral("Dismiss"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    close->setIcon(QIcon(symbolPixmap(QStringLiteral("xmark"), 14,
                                      systemColors(isDarkAppearance(palette())).secondaryLabel, devicePixelRatioF())));
    close->setFixedSize(24, 24);
    content_->layout()->addWidget(close);
    return close;
}

// Expects content_ to have the horizontal layout made in rebuild(), which the cast below relies
// on. The texts take all the stretch, which pushes buttons added afterwards to the far edge. An
// empty detail leaves detail_ null.
void ImportBanner::addTexts(const QString& title, const QString& detail, bool selectableDetail) {
    auto* texts = new QWidget(content_);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    title_ = bannerLabel(texts, 12, true);
    title_->setObjectName(QStringLiteral("bannerTitle"));
    title_->setText(title);
    title_->setWordWrap(true);
    column->addWidget(title_);
    if (!detail.isEmpty()) {
        detail_ = bannerLabel(texts, 12, false);
        detail_->setObjectName(QStringLiteral("bannerDetail"));
        detail_->setText(detail);
        detail_->setWordWrap(true);
        // Only a mark: rebuild() looks for this property after the row is complete and gives the
        // marked labels the secondary colour.
        detail_->setProperty("secondaryText", true);
        if (selectableDetail) detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(detail_);
    }
    texts->setAccessibleName(detail.isEmpty() ? title : title + QStringLiteral(". ") + detail);
    auto* row = static_cast<QHBoxLayout*>(content_->layout());
    row->addWidget(texts, 1, Qt::AlignVCenter);
    row->addSpacing(8);
}

void ImportBanner::rebuild() {
    // Only a row that comes or goes moves; the same row built again (a new failure, a palette
    // change) is replaced in place. Off screen nothing is seen moving, so nothing moves.
    const QWidget* onScreen = parentWidget() ? parentWidget() : this;
    const bool slide = row_ != builtRow_ && onScreen->isVisible() && !reduceMotion();
    // Measured before the old widgets are let go, since shownHeight() depends on them. The new
    // row's slide starts from this height, so the banner does not jump, even if the previous slide
    // was only halfway.
    const int heightBefore = shownHeight(width());
    builtRow_ = row_;
    // Stopping an animation early does not emit finished, so transitionEnded() will not run for
    // the interrupted slide. The row that was leaving must therefore be removed here.
    transition_.stop();
    if (leaving_) {
        leaving_->hide();
        leaving_->deleteLater();
        leaving_ = nullptr;
    }
    // The old row is released with deleteLater() because a rebuild can start inside a click on one
    // of its own buttons: Not Now calls follow() directly. Deleting at once would destroy the
    // button while it is still emitting its signal.
    if (content_) {
        if (slide && row_ == Row::none) {
            leaving_ = content_;
        } else {
            content_->hide();
            content_->deleteLater();
        }
    }
    content_ = nullptr;
    // These labels belong to the old row, which may still be on screen or waiting for deletion.
    // Clearing the pointers keeps updateRunning() and the accessors from reaching into it.
    symbol_ = title_ = detail_ = percent_ = nullptr;
    progress_ = nullptr;
    cancel_ = nullptr;
    shownStage_.reset();
    if (row_ == Row::none) {
        // A leaving row keeps the banner visible until transitionEnded() hides it. Without a slide
        // the banner hides at once, and presence_ returns to its resting value of 1.
        if (leaving_) {
            fromHeight_ = 0;
            transitionTo(0);
        } else {
            presence_ = 1;
            setVisible(false);
            updateGeometry();
        }
        return;
    }
    setVisible(true);

    content_ = new QWidget(this);
    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    const bool dark = isDarkAppearance(palette());
    symbol_ = new QLabel(content_);
    symbol_->setPixmap(symbolPixmap(symbolOf(row_), 20, tokenColor(tintOf(row_), dark), devicePixelRatioF()));
    symbol_->setFixedSize(22, 22);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);

    ImportCoordinator& imports = host_.imports();
    switch (row_) {
    case Row::running: {
        auto* stack = new QWidget(content_);
        auto* column = new QVBoxLayout(stack);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        title_ = bannerLabel(stack, 12, true);
        title_->setObjectName(QStringLiteral("bannerTitle"));
        detail_ = bannerLabel(stack, 12, false);
        detail_->setObjectName(QStringLiteral("bannerDetail"));
        detail_->setProperty("secondaryText", true);
        // The ignored width hint keeps a long stage phrase from demanding a wider banner.
        detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        percent_ = bannerLabel(stack, 12, false);
        percent_->setObjectName(QStringLiteral("bannerPercent"));
        percent_->setProperty("secondaryText", true);
        percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The title and the percentage keep their room; the stage phrase gives way.
        title_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        // Room for "100%" is reserved from the start, so the stage phrase beside it does not shift
        // when the number gains a digit.
        percent_->setMinimumWidth(percent_->fontMetrics().horizontalAdvance(percentText(1.0)) + 2);
        line->addWidget(title_);
        line->addWidget(detail_, 1);
        line->addWidget(percent_);
        column->addLayout(line);
        progress_ = new QProgressBar(stack);
        progress_->setObjectName(QStringLiteral("bannerProgress"));
        // A thousand steps let the bar move more finely than the percentage beside it: an overall
        // progress of 0.456 sets the bar to 456 while the label reads 46%.
        progress_->setRange(0, 1000);
        progress_->setTextVisible(false);
        progress_->setFixedHeight(6);
        QPalette barPalette = progress_->palette();
        barPalette.setColor(QPalette::Highlight, tokenColor(ColorToken::mereViolet, dark));
        progress_->setPalette(barPalette);
        column->addWidget(progress_);
        row->addWidget(stack, 1);
        cancel_ = button(QStringLiteral("Cancel"), "cancelImportButton", false);
        cancel_->setToolTip(
            QStringLiteral("Stop after the current batch. What was read so far is kept, and importing again continues."));
        connect(cancel_, &QPushButton::clicked, this, [this] { host_.imports().cancel(); });
        break;
    }
    case Row::failed: {
        const auto failure = *imports.failure();
        addTexts(linuxWording(QString::fromStdString(failure.headline)),
                 linuxWording(QString::fromStdString(failure.detail)), true);
        // The report needs a run to show, so a failure without a run ID gets only the dismiss
        // button. The ID is captured by value, so the button keeps pointing at the run it was made
        // for.
        if (failure.runID && !host_.needsOnboarding()) {
            connect(button(QStringLiteral("Show Report"), "showReportButton", false), &QPushButton::clicked, this,
                    [this, runID = *failure.runID] {
                        navigation_.setSection(SidebarSection::imports);
                        navigation_.setSearchText("");
                        navigation_.setSearchTokens({});
                        navigation_.setSelectedSearchHitID(std::nullopt);
                        navigation_.setSelectedImportRunID(runID);
                    });
        }
        // Full Disk Access is a setting of the Mac; this desktop has no such switch to open.
        connect(dismissButton(), &QPushButton::clicked, this, [this] { host_.imports().setFailure(std::nullopt); });
        break;
    }
    case Row::notice:
        addTexts(linuxWording(QString::fromStdString(*imports.notice())), {}, false);
        {
            // A notice is one plain sentence, not a title.
            QFont font = title_->font();
            font.setWeight(QFont::Normal);
            title_->setFont(font);
        }
        connect(dismissButton(), &QPushButton::clicked, this, [this] { host_.imports().setNotice(std::nullopt); });
        break;
    case Row::resume: {
        const auto& last = *host_.lastRun();
        addTexts(QStringLiteral("The last import did not finish"),
                 QStringLiteral("Everything it read is kept. Resume to import the rest of ") +
                     (last.deviceName ? QString::fromStdString(*last.deviceName) : QStringLiteral("the backup")) +
                     QStringLiteral("."),
                 false);
        // The handler copies the ID, because last refers to the host's own record, which may have
        // changed by the time the button is clicked. Calling follow() is needed here, as setting
        // dismissedResume_ sends no signal.
        connect(button(QStringLiteral("Not Now"), "notNowButton", false), &QPushButton::clicked, this,
                [this, id = last.id] {
                    dismissedResume_ = id;
                    follow();
                });
        connect(button(QStringLiteral("Resume Import"), "resumeButton", true), &QPushButton::clicked, this,
                &ImportBanner::resume);
        break;
    }
    // This row has no button and cannot be dismissed. It stays until the watcher reports access
    // again or a row of higher priority takes its place.
    case Row::accessRevoked:
        addTexts(QStringLiteral("Cobaltmere can no longer see your backups"),
                 linuxWording(QStringLiteral("Full Disk Access was turned off. The archive is not affected; turn the "
                                             "permission back on to import again.")),
                 false);
        break;
    case Row::newerBackup: {
        const auto backup = *watcher_->newerBackup();
        addTexts(QStringLiteral("A newer backup is ready"),
                 QString::fromStdString(BackupLocator::pickerSummary(backup)) +
                     QStringLiteral(". Import it to bring the archive up to date."),
                 false);
        connect(button(QStringLiteral("Not Now"), "notNowButton", false), &QPushButton::clicked, this,
                [this] { watcher_->dismissNewerBackup(); });
        // The backup is captured by value because the dismissal comes first and may clear the
        // watcher's own value; start() still gets the backup that the row described.
        connect(button(QStringLiteral("Import"), "importNewerButton", true), &QPushButton::clicked, this,
                [this, backup] {
                    watcher_->dismissNewerBackup();
                    host_.imports().start(backup);
                });
        break;
    }
    case Row::none: break;
    }
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, systemColors(dark).secondaryLabel);
    // Runs after the switch because it has to find labels created in it. The symbol label lacks
    // the property and is left alone.
    for (QLabel* label : content_->findChildren<QLabel*>()) {
        if (label->property("secondaryText").toBool()) label->setPalette(secondary);
    }
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    content_->show();
    if (slide) {
        // With presence_ at 0, shownHeight() yields exactly fromHeight_, so the first frame has
        // the height the banner had before. placeRow() below then puts the new row fully above the
        // top edge.
        fromHeight_ = heightBefore;
        presence_ = 0;
        transitionTo(1);
    } else {
        presence_ = 1;
    }
    placeRow();
    updateGeometry();
    update();
}

bool ImportBanner::reduceMotion() const {
    if (reduceMotionOverride_) return *reduceMotionOverride_;
    // The desktop's reduced-motion setting, as the toasts read it; a style that animates
    // nothing of its own is taken to mean the same.
    return currentDesktopPreferences().reduceMotion ||
           style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, this) == 0;
}

// A width of zero or less means that the width is not known yet; the size hints pass -1, and the
// row's plain size hint is used. The result includes the divider's pixel, which placeRow() takes
// off again.
int ImportBanner::settledHeight(const QWidget* row, int width) const {
    if (!row) return 0;
    const int rowHeight =
        width > 0 && row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    // The divider along the bottom edge takes the last pixel.
    return std::max(rowHeight, row->minimumSizeHint().height()) + 1;
}

// A leaving row shrinks towards 0, while an entering one blends from the previous height to its
// own. Going from 45 to 61 pixels, a presence_ of 0.5 gives 45 + 16 * 0.5 = 53. At 1 the starting
// height cancels out, so a stale fromHeight_ does no harm at rest.
int ImportBanner::shownHeight(int width) const {
    if (leaving_) return static_cast<int>(std::lround(presence_ * settledHeight(leaving_, width)));
    if (!content_) return 0;
    const int settled = settledHeight(content_, width);
    return static_cast<int>(std::lround(fromHeight_ + (settled - fromHeight_) * presence_));
}

QSize ImportBanner::sizeHint() const {
    const QWidget* row = rowWidget();
    return {row ? row->sizeHint().width() : 0, shownHeight(-1)};
}

QSize ImportBanner::minimumSizeHint() const {
    const QWidget* row = rowWidget();
    return {row ? row->minimumSizeHint().width() : 0, shownHeight(-1)};
}

int ImportBanner::heightForWidth(int width) const { return shownHeight(width); }

// One formula serves both directions, since presence_ rises for an entering row and falls for a
// leaving one. With a row height of 60 and a presence_ of 0.25, the row sits at y = -45.
void ImportBanner::placeRow() {
    QWidget* row = rowWidget();
    if (!row) return;
    const int rowHeight = settledHeight(row, width()) - 1;
    // The row comes down from behind the top edge as it fades in.
    const int offset = static_cast<int>(std::lround((1 - presence_) * rowHeight));
    row->setGeometry(0, -offset, width(), rowHeight);
    if (presence_ < 1) {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
        if (!fade) {
            fade = new QGraphicsOpacityEffect(row);
            row->setGraphicsEffect(fade);
        }
        fade->setOpacity(presence_);
    } else if (row->graphicsEffect()) {
        row->setGraphicsEffect(nullptr);
    }
}

// Starts from the current presence_, not from a fixed end, so a row that is told to leave while
// still coming in fades out from the opacity it has reached.
void ImportBanner::transitionTo(double presence) {
    transition_.setStartValue(presence_);
    transition_.setEndValue(presence);
    transition_.start();
}

// Runs only when a slide reaches its end. For a row that left, this is where the banner is finally
// hidden, and presence_ goes back to 1 so that a later row shown without a slide has its full
// height.
void ImportBanner::transitionEnded() {
    if (leaving_) {
        leaving_->hide();
        leaving_->deleteLater();
        leaving_ = nullptr;
        presence_ = 1;
        setVisible(false);
    }
    placeRow();
    updateGeometry();
    update();
}

// Must be called before the new stage text is set, because the ghost copies the geometry the label
// had with the old phrase. The ghost is in no layout and deletes itself when its fade ends.
void ImportBanner::fadeInStage(const QString& previous) {
    if (!detail_ || !isVisible() || reduceMotion()) return;
    QLabel* label = detail_;
    // The old phrase stays where it was and fades out over the new one: a cross-fade, not a
    // blink to nothing.
    if (!previous.isEmpty() && label->parentWidget()) {
        auto* ghost = new QLabel(previous, label->parentWidget());
        ghost->setObjectName(QStringLiteral("bannerDetailLeaving"));
        ghost->setFont(label->font());
        ghost->setPalette(label->palette());
        ghost->setAlignment(label->alignment());
        ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
        ghost->setAccessibleName(QString());
        ghost->setGeometry(label->geometry());
        auto* out = new QGraphicsOpacityEffect(ghost);
        out->setOpacity(1);
        ghost->setGraphicsEffect(out);
        ghost->show();
        ghost->raise();
        auto* leaving = new QPropertyAnimation(out, "opacity", ghost);
        leaving->setDuration(200);
        leaving->setEasingCurve(QEasingCurve::InOutQuad);
        leaving->setStartValue(1.0);
        leaving->setEndValue(0.0);
        connect(leaving, &QAbstractAnimation::finished, ghost, &QObject::deleteLater);
        leaving->start(QAbstractAnimation::DeleteWhenStopped);
    }
    auto* fade = new QGraphicsOpacityEffect(label);
    fade->setOpacity(0);
    // Replacing a fade still running deletes it, which stops its animation.
    label->setGraphicsEffect(fade);
    auto* animation = new QPropertyAnimation(fade, "opacity", label);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect is removed only if it is still the one this animation was fading. If the stage
    // changed again in the meantime, the label carries a newer fade that must go on.
    connect(animation, &QAbstractAnimation::finished, label, [label, fade = QPointer<QGraphicsOpacityEffect>(fade)] {
        if (fade && label->graphicsEffect() == fade) label->setGraphicsEffect(nullptr);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The banner has no layout of its own to answer this request, so it places the row again and
// passes the new size on to its parent.
bool ImportBanner::event(QEvent* event) {
    // The row's own layout changed its size (a longer stage text, a wrapped detail).
    if (event->type() == QEvent::LayoutRequest) {
        placeRow();
        updateGeometry();
    }
    return QWidget::event(event);
}

void ImportBanner::resizeEvent(QResizeEvent* event) {
    placeRow();
    QWidget::resizeEvent(event);
}

// Fills in the running row without recreating it. follow() calls it only for that row, where
// rebuild() has created the detail, percentage, bar and Cancel button together.
void ImportBanner::updateRunning() {
    const auto& progress = host_.imports().progress();
    if (!progress || !title_) return;
    const QString device = QString::fromStdString(progress->deviceName);
    const QString stage = QString::fromStdString(progress->stageText());
    const int stageNumber = static_cast<int>(progress->stage);
    // rebuild() clears shownStage_, so the first text of a new row appears without a cross-fade.
    // Later, only a change of stage fades; a new text within the same stage is simply replaced.
    if (shownStage_ && *shownStage_ != stageNumber) fadeInStage(detail_->text());
    shownStage_ = stageNumber;
    title_->setText(progress->isCancelling ? QStringLiteral("Stopping after the current batch")
                                           : QStringLiteral("Importing ") + device);
    detail_->setText(stage);
    const QString percent = percentText(progress->overall());
    percent_->setText(percent);
    progress_->setValue(static_cast<int>(std::lround(std::clamp(progress->overall(), 0.0, 1.0) * 1000)));
    progress_->setAccessibleName(QStringLiteral("Importing ") + device + QStringLiteral(". ") + stage +
                                 QStringLiteral("."));
    progress_->setAccessibleDescription(percent);
    // Once cancelling has begun, the button is disabled and cannot ask a second time, while the
    // title says that the current batch is still being finished.
    cancel_->setEnabled(!progress->isCancelling);
    // Lay the line out now: a picture taken before the next turn of the event loop (or a
    // screen reader asking at once) meets the new texts at their size.
    if (QLayout* line = title_->parentWidget()->layout()) line->activate();
    // A change of the row's height reaches the banner's own size through its layout request.
    placeRow();
}

// The run is marked as dismissed first, so follow() at the end removes the offer at once while the
// backup's descriptor is still being read. The offer does not return for this run, whatever the
// read brings.
void ImportBanner::resume() {
    const auto& last = host_.lastRun();
    if (!last) return;
    dismissedResume_ = last->id;
    // A copy, because last refers to the host's record. The reading function captures only this
    // path and so touches nothing of the banner; the result handler checks the QPointer before
    // using it.
    const std::filesystem::path folder = last->backupPath;
    QPointer<ImportBanner> self(this);
    runRead<backupkit::BackupDescriptor>(
        this, [folder] { return backupkit::BackupDescriptor::read(folder); },
        [self](ReadResult<backupkit::BackupDescriptor> result) {
            if (!self) return;
            // A backup that is gone falls back to looking where backups are kept.
            if (result.value) {
                self->host_.imports().start(*result.value);
            } else {
                self->host_.imports().beginImport();
            }
        });
    follow();
}

void ImportBanner::paintEvent(QPaintEvent*) {
    if (row_ == Row::none) return;
    QPainter painter(this);
    const bool dark = isDarkAppearance(palette());
    // The last pixel line is left out of both fills and belongs to the separator, matching the
    // extra pixel in settledHeight(). The tint is nearly transparent and must go on top of the
    // material, which would otherwise cover it.
    const QRect area = rect().adjusted(0, 0, 0, -1);
    painter.fillRect(area, adaptiveMaterialColor(palette(), Material::regular,
                                                 currentDesktopPreferences().reduceTransparency));
    QColor tint = tokenColor(tintOf(row_), dark);
    tint.setAlphaF(0.07);
    painter.fillRect(area, tint);
    painter.fillRect(QRect(0, height() - 1, width(), 1), systemColors(dark).separator);
}

void ImportBanner::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        // A key made by follow() always begins with the row's number and is never empty, so
        // clearing it forces a rebuild. Symbols, icons and label colours were fixed for the old
        // palette and have to be made again.
        builtKey_.clear();
        follow();
    }
    QWidget::changeEvent(event);
}

}  // namespace cobaltmere::app
