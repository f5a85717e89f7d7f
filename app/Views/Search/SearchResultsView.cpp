#include "Views/Search/SearchResultsView.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Search/CancellationError.h"
#include "Support/ActivitySpinner.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/ListDetailSplit.h"
#include "Support/Palettes.h"
#include "Views/SectionPlaceholder.h"
#include "Views/Search/SearchResultsList.h"
#include "Views/Search/SearchToken.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

using RowKind = SearchResultsListModel::RowKind;

// Lays `child` alone into `container`, deleting what was there.
void replaceChild(QWidget* container, QWidget* child) {
    auto* layout = static_cast<QVBoxLayout*>(container->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    layout->addWidget(child);
}

QVBoxLayout* bareColumn(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

}  // namespace

SearchResultsView::SearchResultsView(ArchiveHost& host, NavigationModel& navigation, SettingsStore& settings, Options options,
                                     QWidget* parent)
    : QWidget(parent),
      host_(host),
      navigation_(navigation),
      options_(std::move(options)),
      executor_(options_.executor ? *options_.executor : ReadExecutor::pool()),
      model_(new SearchModel(options_.debounce, executor_, this)),
      conversationsGate_(this, executor_) {
    setObjectName(QStringLiteral("searchResults"));

    auto* listPane = listPane_ = new QWidget;
    listPane->setObjectName(QStringLiteral("searchListPane"));
    listPane->setAutoFillBackground(true);
    QVBoxLayout* listColumn = bareColumn(listPane);
    results_ = new QStackedWidget(listPane);
    list_ = new QListView(results_);
    list_->setObjectName(QStringLiteral("searchResultsList"));
    list_->setAccessibleName(QStringLiteral("Search results"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setResizeMode(QListView::Adjust);
    // A page of 500 rows of measured text: the first rows paint before the rest are laid out.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(40);
    list_->viewport()->setAutoFillBackground(false);
    rows_ = new SearchResultsListModel(this);
    delegate_ = new SearchResultsDelegate(this);
    list_->setModel(rows_);
    list_->setItemDelegate(delegate_);
    results_->addWidget(list_);
    auto* facePage = new QWidget(results_);
    bareColumn(facePage);
    results_->addWidget(facePage);
    listColumn->addWidget(results_, 1);
    divider_ = new QWidget(listPane);
    divider_->setFixedHeight(1);
    divider_->setAutoFillBackground(true);
    listColumn->addWidget(divider_);
    auto* footer = new QWidget(listPane);
    footer->setObjectName(QStringLiteral("searchFooter"));
    footer->setFixedHeight(28);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(12, 0, 12, 0);
    footerRow->setSpacing(6);
    footerSpinner_ = new ActivitySpinner(12, footer);
    footerLabel_ = new QLabel(footer);
    footerLabel_->setTextFormat(Qt::PlainText);
    QFont caption = footerLabel_->font();
    caption.setPixelSize(11);
    footerLabel_->setFont(caption);
    footerRow->addWidget(footerSpinner_);
    footerRow->addWidget(footerLabel_);
    footerRow->addStretch(1);
    listColumn->addWidget(footer);

    detailPane_ = new QWidget;
    detailPane_->setObjectName(QStringLiteral("searchDetailPane"));
    bareColumn(detailPane_);
    split_ = new ListDetailSplit(settings, listPane, detailPane_, this);
    QVBoxLayout* outer = bareColumn(this);
    outer->addWidget(split_);

    paintColors();

    connect(model_, &SearchModel::changed, this, &SearchResultsView::followModel);
    connect(&navigation_, &NavigationModel::searchTextChanged, this, &SearchResultsView::submitQuery);
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &SearchResultsView::submitQuery);
    connect(&navigation_, &NavigationModel::selectedSearchHitIDChanged, this, &SearchResultsView::followSelection);
    connect(&host_, &ArchiveHost::generationChanged, this, &SearchResultsView::loadConversations);
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (followingSelection_) return;
        const auto& rows = rows_->rows();
        if (!current.isValid() || rows[static_cast<std::size_t>(current.row())].kind != RowKind::hit) {
            navigation_.setSelectedSearchHitID(std::nullopt);
            return;
        }
        select(*rows[static_cast<std::size_t>(current.row())].hit);
    });
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        const auto& rows = rows_->rows();
        if (index.isValid() && rows[static_cast<std::size_t>(index.row())].kind == RowKind::showMore &&
            (rows_->flags(index) & Qt::ItemIsEnabled)) {
            model_->loadMore(makeSearcher());
        }
    });

    followModel();
    showDetail();
    submitQuery();
    loadConversations();
}

SearchResultsView::~SearchResultsView() = default;

void SearchResultsView::paintColors() {
    const SystemColors& colors = systemColors(isDarkAppearance(palette()));
    QPalette listPalette = palette();
    listPalette.setColor(QPalette::Window, colors.controlBackground);
    listPalette.setColor(QPalette::Base, colors.controlBackground);
    listPane_->setPalette(listPalette);
    QPalette dividerPalette = palette();
    dividerPalette.setColor(QPalette::Window, colors.separator);
    divider_->setPalette(dividerPalette);
    QPalette detailPalette = palette();
    detailPalette.setColor(QPalette::Window, colors.controlBackground);
    detailPane_->setPalette(detailPalette);
    detailPane_->setAutoFillBackground(true);
    QPalette footerPalette = palette();
    footerPalette.setColor(QPalette::WindowText, colors.secondaryLabel);
    footerLabel_->setPalette(footerPalette);
}

void SearchResultsView::changeEvent(QEvent* event) {
    // The list pane's colours follow the appearance.
    if (event->type() == QEvent::PaletteChange) paintColors();
    QWidget::changeEvent(event);
}

std::string SearchResultsView::queryText() const {
    return SearchTokenizer::queryText(navigation_.searchTokens(), navigation_.searchText());
}

SearchModel::Searcher SearchResultsView::makeSearcher() const {
    if (options_.searcher) return options_.searcher;
    // The reader of this moment: a later one belongs to a later search.
    ArchiveHost::ReaderPointer reader = host_.reader();
    return [reader, pageSize = options_.pageSize](const std::string& text, std::int64_t offset, std::stop_token stop) {
        if (!reader) throw search::CancellationError();
        return reader->search(text, offset, pageSize, std::move(stop));
    };
}

void SearchResultsView::submitQuery() {
    model_->submit(queryText(), makeSearcher());
}

void SearchResultsView::loadConversations() {
    ArchiveHost::ReaderPointer reader = host_.reader();
    if (!reader) return;
    conversationsGate_.start<std::vector<archive::ConversationSummary>>(
        [reader] { return reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, true); },
        [this](ReadResult<std::vector<archive::ConversationSummary>> result) {
            conversations_ = result.succeeded() ? std::move(*result.value) : std::vector<archive::ConversationSummary>{};
            // The archive changed: the search runs again from its first page, and a search that
            // was running on the replaced reader is run again rather than lost.
            if (!model_->pendingText().empty()) model_->refresh(makeSearcher());
            followModel();
        });
}

void SearchResultsView::select(const search::SearchHit& hit) {
    // The anchor and its words first: choosing the hit makes the transcript pane, which takes them
    // as it opens.
    const std::string freeText = model_->query() ? model_->query()->freeText : std::string();
    navigation_.setPendingTranscriptHighlightTerms(search::FTSQuerySanitizer::highlightTerms(freeText));
    navigation_.setPendingTranscriptAnchor(archive::TranscriptAnchor::message(hit.messageID));
    navigation_.setSelectedSearchHitID(hit.messageID);
}

void SearchResultsView::showFace(const QString& face, QWidget* widget) {
    face_ = face;
    if (!widget) {
        resultsFace_ = list_;
        results_->setCurrentWidget(list_);
        return;
    }
    QWidget* page = results_->widget(1);
    replaceChild(page, widget);
    resultsFace_ = widget;
    results_->setCurrentWidget(page);
}

void SearchResultsView::followModel() {
    const int scroll = list_->verticalScrollBar()->value();
    followingSelection_ = true;
    rows_->rebuild(*model_, conversations_);
    followingSelection_ = false;
    list_->verticalScrollBar()->setValue(scroll);

    QString face;
    QString key;
    if (model_->error()) {
        face = QStringLiteral("failed");
        key = *model_->error();
    } else if (!model_->hits().empty()) {
        face = QStringLiteral("list");
    } else if (model_->isSearching()) {
        face = QStringLiteral("searching");
    } else {
        const search::SearchQuery query =
            model_->query() ? *model_->query()
                            : search::SearchQuery::parse(queryText(), std::chrono::system_clock::now(),
                                                         search::SearchCalendar::current());
        face = query.isEmpty() ? QStringLiteral("start") : QStringLiteral("noResults");
        key = model_->issueText().value_or(QString());
    }
    if (face != face_ || key != faceKey_ || !resultsFace_) {
        faceKey_ = key;
        if (face == QStringLiteral("failed")) {
            PlaceholderOptions options;
            options.onRetry = [this] { model_->refresh(makeSearcher()); };
            showFace(face, new ContentStatePlaceholder(ContentDisplayState::failed(key), options));
        } else if (face == QStringLiteral("list")) {
            showFace(face, nullptr);
        } else if (face == QStringLiteral("searching")) {
            auto* spinner = new ContentStatePlaceholder(ContentDisplayState::loading());
            spinner->setAccessibleName(QStringLiteral("Searching"));
            showFace(face, spinner);
        } else if (face == QStringLiteral("noResults")) {
            showFace(face, new SectionPlaceholder(QStringLiteral("No results"), QStringLiteral("magnifyingglass"),
                                                  key.isEmpty() ? QStringLiteral("Nothing in the archive matches this search.")
                                                                : key));
        } else {
            showFace(face, new SectionPlaceholder(QStringLiteral("Search your messages"), QStringLiteral("magnifyingglass"),
                                                  QStringLiteral("Type a word, or add a filter such as from:, has: or before:.")));
        }
    }

    const std::optional<std::int64_t> firstHit =
        model_->hits().empty() ? std::nullopt : std::optional<std::int64_t>(model_->hits().front().messageID);
    if (firstHit != firstHitID_) {
        firstHitID_ = firstHit;
        if (options_.selectsFirstHit && firstHit && !navigation_.selectedSearchHitID()) select(model_->hits().front());
    }

    footerSpinner_->setVisible(model_->isSearching());
    if (model_->isSearching()) {
        footerLabel_->setText(QStringLiteral("Searching\u2026"));
    } else if (!model_->appliedText().empty()) {
        footerLabel_->setText(model_->footerText());
    } else {
        footerLabel_->clear();
    }
    followSelection();
}

void SearchResultsView::followSelection() {
    const std::optional<std::int64_t> selected = navigation_.selectedSearchHitID();
    const int row = selected ? rows_->rowOfMessage(*selected) : -1;
    followingSelection_ = true;
    if (row >= 0) {
        list_->selectionModel()->setCurrentIndex(rows_->index(row), QItemSelectionModel::ClearAndSelect);
    } else {
        list_->selectionModel()->clear();
    }
    followingSelection_ = false;
    showDetail();
}

void SearchResultsView::showDetail() {
    std::optional<std::int64_t> hitID = navigation_.selectedSearchHitID();
    std::optional<archive::ConversationSummary> conversation;
    if (hitID) {
        const auto& hits = model_->hits();
        const auto found = std::find_if(hits.begin(), hits.end(), [&](const search::SearchHit& hit) { return hit.messageID == *hitID; });
        if (found != hits.end()) conversation = SearchModel::conversation(found->chatID, conversations_);
    }
    if (!conversation) hitID.reset();
    // A transcript is keyed by its hit: another hit, even in the same conversation, opens anew.
    if (detailShown_ && hitID == shownDetailKey_ && (hitID || detail_->property("emptyList").toBool() == model_->hits().empty())) {
        return;
    }
    detailShown_ = true;
    shownDetailKey_ = hitID;
    QWidget* widget = nullptr;
    if (hitID) {
        widget = options_.detail ? options_.detail(*conversation, *hitID, detailPane_)
                                 : makeHitPlaceholder(*conversation, *hitID, detailPane_);
    } else {
        widget = new SectionPlaceholder(QStringLiteral("No result selected"), QStringLiteral("text.magnifyingglass"),
                                        model_->hits().empty() ? QStringLiteral("Results appear in the list.")
                                                               : QStringLiteral("Choose a result to read it in its conversation."),
                                        detailPane_);
        widget->setProperty("emptyList", model_->hits().empty());
    }
    detail_ = widget;
    replaceChild(detailPane_, widget);
}

QWidget* SearchResultsView::makeHitPlaceholder(const archive::ConversationSummary& conversation, std::int64_t messageID,
                                               QWidget* parent) {
    auto* placeholder = new SectionPlaceholder(QString::fromStdString(conversation.name), QStringLiteral("text.magnifyingglass"),
                                               QStringLiteral("The conversation opens here at the chosen message."), parent);
    placeholder->setObjectName(QStringLiteral("searchHitDetail"));
    placeholder->setProperty("conversationID", static_cast<qlonglong>(conversation.id));
    placeholder->setProperty("messageID", static_cast<qlonglong>(messageID));
    return placeholder;
}

void SearchResultsView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        navigation_.setSearchText({});
        navigation_.setSearchTokens({});
        navigation_.setSelectedSearchHitID(std::nullopt);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace cobaltmere::app
