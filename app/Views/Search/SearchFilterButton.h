#pragma once

#include "Support/BackgroundRead.h"
#include "Views/Search/SearchToken.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLayout>
#include <QToolButton>

class QLabel;

#include <functional>
#include <string>
#include <vector>

namespace cobaltmere::app {

class ArchiveHost;
class CommandHandler;
class CommandRouter;
class NavigationModel;

// Lays chips out in rows, left to right, wrapping before a chip that would cross the right edge
// (a chip wider than the row sits alone and is not shrunk).
class SearchFilterFlow final : public QLayout {
public:
    explicit SearchFilterFlow(int spacing, QWidget* parent = nullptr);
    ~SearchFilterFlow() override;

    // The size the flow needs for chips of `sizes` at `availableWidth` (negative: no limit).
    static QSize sizeThatFits(const std::vector<QSize>& sizes, int availableWidth, int spacing);
    // Where each chip goes in `bounds`.
    static std::vector<QRect> place(const std::vector<QSize>& sizes, const QRect& bounds, int spacing);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return {}; }

private:
    std::vector<QSize> itemSizes() const;
    const int spacing_;
    QList<QLayoutItem*> items_;
};

// One chip of the popover: its title and symbol (a check mark while on) on a capsule, violet
// while on.
class FilterChip final : public QAbstractButton {
    Q_OBJECT
public:
    FilterChip(SearchToken token, bool isOn, QWidget* parent = nullptr);
    const SearchToken& token() const { return token_; }
    bool isOn() const { return isOn_; }
    // "Me", "Photo", "PDF", "Larger than 10 MB", "Last week", …
    static QString title(const SearchToken& token);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    const SearchToken token_;
    const bool isOn_;
    bool hovering_ = false;
};

// The popover's content: the title, the chip groups and the footnote.
class SearchFilterPopover final : public QFrame {
    Q_OBJECT
public:
    struct Group {
        QString title;
        std::vector<SearchToken> tokens;
    };
    static constexpr int kWidth = 380;
    static constexpr int kInset = 16;

    SearchFilterPopover(NavigationModel& navigation, std::function<void(const SearchToken&)> toggle, QWidget* parent = nullptr,
                        Qt::WindowFlags flags = Qt::Popup);

    static std::vector<Group> groups(const std::vector<std::string>& people);
    void setPeople(std::vector<std::string> people);
    const std::vector<FilterChip*>& chips() const { return chips_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void paintLabels();

    NavigationModel& navigation_;
    const std::function<void(const SearchToken&)> toggle_;
    std::vector<std::string> people_;
    std::vector<FilterChip*> chips_;
    std::vector<QLabel*> headings_;
    QLabel* footnote_ = nullptr;
    QWidget* content_ = nullptr;
};

// The toolbar's filter button: opens the popover of chips under itself, also from the Filter…
// command (enabled while the archive is open), and tints itself while filters are set.
class SearchFilterButton final : public QToolButton {
    Q_OBJECT
public:
    SearchFilterButton(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                       ReadExecutor& executor = ReadExecutor::pool(), QWidget* parent = nullptr);

    // Switches a token: an equal one is removed; otherwise, for a date key, every token of that
    // key goes first, the token is appended, a half-typed filter at the end of the text is
    // dropped, and the search field is asked for the focus.
    static void toggle(NavigationModel& navigation, CommandRouter& router, const SearchToken& token);

    // The popover, made on first use: most launches never open it.
    SearchFilterPopover* popover();
    bool isPresented() const;
    void setPresented(bool presented);
    const std::vector<std::string>& people() const { return people_; }
    CommandHandler* commandHandler() const { return handler_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void followTokens();
    void loadPeople();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    CommandRouter& router_;
    LatestReadGate peopleGate_;
    SearchFilterPopover* popover_ = nullptr;
    CommandHandler* handler_;
    std::vector<std::string> people_;
};

}  // namespace cobaltmere::app
