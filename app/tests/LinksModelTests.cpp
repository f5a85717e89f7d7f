// The links model's rules (domain tally, display host, filter, shortened address), its loads,
// and the link opener with a launcher set by hand.
#include "Support/BackgroundRead.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Links/LinksModel.h"

#include "Support/Toast.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace cobaltmere::app {
namespace {

using archive::LinkItem;

// The id falls back to the address and is settled before `url` is moved from; after the move the
// address would no longer be there to copy. Two links with the same address therefore share an id
// unless the caller passes one.
LinkItem link(std::string url, std::optional<std::string> host, std::optional<std::int64_t> chatID = 1, std::string id = "") {
    LinkItem made;
    made.id = id.empty() ? url : id;
    made.url = std::move(url);
    made.host = std::move(host);
    made.chatID = chatID;
    return made;
}

// Keeps the order of the links, so a comparison with an expected list checks the order as well as
// the content.
std::vector<std::string> urls(const std::vector<LinkItem>& links) {
    std::vector<std::string> result;
    for (const auto& each : links) result.push_back(each.url);
    return result;
}

TEST(LinksRulesTest, HostCountsMergeCaseAndOneWwwAndBreakTiesByText) {
    const std::vector<LinkItem> links{
        link("https://Example.com/a", "Example.com"),   link("https://www.example.com/b", "www.example.com"),
        link("https://WWW.EXAMPLE.COM/c", "WWW.EXAMPLE.COM"), link("https://www.www.odd.org", "www.www.odd.org"),
        link("https://b.net", "b.net"),                 link("https://a.net", "a.net"),
        link("https://Parsed.io/x", std::nullopt),      link("not a url", std::nullopt),
    };
    // The larger count comes first; the five hosts with one link each follow in text order.
    const std::vector<LinksModel::HostCount> expected{
        {"example.com", 3}, {"a.net", 1}, {"b.net", 1}, {"not a url", 1}, {"parsed.io", 1}, {"www.odd.org", 1},
    };
    EXPECT_EQ(LinksModel::hostCounts(links), expected);
    EXPECT_TRUE(LinksModel::hostCounts({}).empty());
    EXPECT_EQ(LinksModel::displayHost(links[3]), "www.odd.org");
}

TEST(LinksRulesTest, FilterTrimsLowerCasesMatchesFragmentsAndNeedsAStoredHost) {
    // The fourth link has an example.com address but no stored host, so of the cases below only
    // the blank filter, which keeps every link, returns it.
    const std::vector<LinkItem> links{link("https://news.example.com/1", "news.example.com"),
                                      link("https://example.com/2", "example.com"), link("https://other.org/3", "other.org"),
                                      link("https://example.com/4", std::nullopt)};
    struct Case {
        QString domain;
        std::vector<std::string> expected;
    } const cases[] = {
        {" \n\t ", {"https://news.example.com/1", "https://example.com/2", "https://other.org/3", "https://example.com/4"}},
        {"  Example.COM \n", {"https://news.example.com/1", "https://example.com/2"}},
        {"xamp", {"https://news.example.com/1", "https://example.com/2"}},
        {"news.example", {"https://news.example.com/1"}},
        {"nowhere", {}},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(urls(LinksModel::filter(links, testCase.domain)), testCase.expected) << testCase.domain.toStdString();
}

// A question mark with nothing after it is dropped too: "/page?#frag" gives "/page". An address
// that cannot be parsed, such as one with a space in its host, gives an empty path rather than an
// error.
TEST(LinksRulesTest, PathKeepsEscapesAndQueryAndDropsFragmentsAndBareSlashes) {
    struct Case {
        std::string url;
        QString expected;
    } const cases[] = {
        {"https://example.com", ""},
        {"https://example.com/", ""},
        {"https://example.com/a/b%20c/", "/a/b%20c/"},
        {"https://example.com/search?q=a%26b&x=1#top", "/search?q=a%26b&x=1"},
        {"https://example.com/page?#frag", "/page"},
        {"https://exa mple.com/%zz", ""},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(LinksModel::path(link(testCase.url, std::nullopt)), testCase.expected) << testCase.url;
}

TEST(LinksRulesTest, WebURLAcceptsHttpAndHttpsWithAHostInAnyCase) {
    struct Case {
        QString text;
        bool accepted;
    } const cases[] = {
        {"HTTPS://Example.com/a", true}, {"http://example.com", true}, {"ftp://example.com", false},
        {"example.com/page", false},     {"https:///path", false},     {"mailto:someone@example.com", false},
        {"javascript:alert(1)", false},  {"", false},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(LinkOpener::webURL(testCase.text).has_value(), testCase.accepted) << testCase.text.toStdString();
}

TEST(LinkOpenerTest, OpensOnlyWebLinksAndSaysOpenedOnlyOnceAProgramTookIt) {
    ToastCenter toasts;
    RecordingLinkLauncher launcher;
    LinkOpener::open(QStringLiteral("sms:+15551230001"), toasts, launcher);
    // A refused address never reaches the launcher; the failure toast is the only effect.
    EXPECT_TRUE(launcher.opened.empty());
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, "Only web links can be opened.");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);

    LinkOpener::open(QStringLiteral("HTTPS://example.com/a"), toasts, launcher);
    ASSERT_EQ(launcher.opened.size(), 1U);
    EXPECT_EQ(launcher.opened[0].host(), "example.com");
    EXPECT_EQ(toasts.current()->text, "Opened in Firefox");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::info);

    // With no browser name to show, the toast falls back to general wording.
    launcher.browser.reset();
    LinkOpener::open(QStringLiteral("https://example.com/b"), toasts, launcher);
    EXPECT_EQ(toasts.current()->text, "Opened in your browser");

    launcher.opens = false;
    LinkOpener::open(QStringLiteral("https://example.com/c"), toasts, launcher);
    // The launcher records the attempt even when it reports failure, so the count reaches 3 though
    // only two links opened.
    EXPECT_EQ(launcher.opened.size(), 3U);
    EXPECT_EQ(toasts.current()->text, "No application could open this link.");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);
}

// Starting a browser can take seconds: the launch waits on a worker, the GUI thread goes on, and
// the toast comes once a program has the link.
TEST(LinkOpenerTest, TheBrowserIsStartedOffTheGuiThread) {
    EXPECT_NE(LinkLauncher::system().executor(), nullptr) << "the desktop's launcher runs on the GUI thread";
    ToastCenter toasts;
    ManualReadExecutor worker;
    RecordingLinkLauncher launcher;
    // With an executor set, `open` queues the launch there instead of calling the launcher
    // directly, and nothing happens until the test runs the queue.
    launcher.runsOn = &worker;
    LinkOpener::open(QStringLiteral("https://example.com/slow"), toasts, launcher);
    EXPECT_TRUE(launcher.opened.empty()) << "the browser was started by the GUI thread";
    EXPECT_FALSE(toasts.current().has_value()) << "nothing is said before a program took the link";
    ASSERT_EQ(worker.pendingCount(), 1U);
    worker.runAll();
    EXPECT_FALSE(toasts.current().has_value()) << "the toast is posted on the GUI thread";
    // The worker's result waits in the event loop, so the toast appears only once posted events
    // are processed.
    QCoreApplication::processEvents();
    ASSERT_EQ(launcher.opened.size(), 1U);
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, "Opened in Firefox");

    // A refusal is still said at once, with nothing handed to a worker.
    LinkOpener::open(QStringLiteral("file:///etc/passwd"), toasts, launcher);
    EXPECT_EQ(worker.pendingCount(), 0U);
    EXPECT_EQ(toasts.current()->text, "Only web links can be opened.");

    // A toast center that goes before the launch ends hears nothing.
    auto gone = std::make_unique<ToastCenter>();
    LinkOpener::open(QStringLiteral("https://example.com/later"), *gone, launcher);
    // The toast center is destroyed while the launch is still queued. The launch must then finish
    // without touching it.
    gone.reset();
    worker.runAll();
    QCoreApplication::processEvents();
    // The link is still opened, making two with the slow one; the refused file address was never
    // counted.
    EXPECT_EQ(launcher.opened.size(), 2U);
}

// Copying does not apply the web-link check that opening does, so an sms address is accepted here.
TEST(LinkOpenerTest, CopyPutsAnyTextOnTheClipboardUnchanged) {
    ToastCenter toasts;
    LinkOpener::copy(QStringLiteral("sms:+1 555"), toasts);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "sms:+1 555");
    EXPECT_EQ(toasts.current()->text, "Link copied");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
}

class LinksModelTest : public ::testing::Test {
protected:
    // Both steps are needed: `runAll` performs the queued read, and processing events delivers its
    // result to the model.
    void loadAndWait(std::function<LinksModel::Snapshot()> read) {
        model.load(std::move(read));
        executor.runAll();
        QCoreApplication::processEvents();
    }
    // Declared before the model, which is constructed with it, so that it is built first and
    // destroyed last.
    ManualReadExecutor executor;
    LinksModel model{executor};
};

TEST_F(LinksModelTest, ALoadMapsChatsToConversationsAndAFailureKeepsTheEarlierLinks) {
    EXPECT_TRUE(model.isLoading());
    archive::ConversationSummary first;
    first.name = "First";
    first.chatIDs = {1, 2};
    archive::ConversationSummary later;
    later.name = "Later";
    // Chat 2 belongs to both conversations, and the later one in the list wins: the a.net link
    // resolves to "Later". The b.net link has no chat and so no conversation.
    later.chatIDs = {2};
    loadAndWait([=] {
        return LinksModel::Snapshot{{link("https://a.net", "a.net", 2), link("https://b.net", "b.net", std::nullopt)},
                                    {first, later}};
    });
    EXPECT_FALSE(model.isLoading());
    ASSERT_EQ(model.links().size(), 2U);
    ASSERT_NE(model.conversation(model.links()[0]), nullptr);
    EXPECT_EQ(model.conversation(model.links()[0])->name, "Later");
    EXPECT_EQ(model.conversation(model.links()[1]), nullptr);
    EXPECT_EQ(model.hosts().size(), 2U);

    // The exception is caught by the load, and its text ends up in parentheses in the message
    // shown.
    loadAndWait([]() -> LinksModel::Snapshot { throw std::runtime_error("disk I/O error"); });
    ASSERT_TRUE(model.error());
    EXPECT_EQ(*model.error(), "The links could not be read from the archive (disk I/O error).");
    EXPECT_EQ(model.links().size(), 2U);
    // A successful read clears the error and replaces the links even when it brings none, unlike
    // the failure before it.
    loadAndWait([] { return LinksModel::Snapshot{}; });
    EXPECT_FALSE(model.error());
    EXPECT_TRUE(model.links().empty());
    EXPECT_TRUE(model.hosts().empty());
}

TEST_F(LinksModelTest, AnOvertakenLoadChangesNothing) {
    model.load(std::function<LinksModel::Snapshot()>([] { return LinksModel::Snapshot{{link("https://old.net", "old.net")}, {}}; }));
    model.load(std::function<LinksModel::Snapshot()>([] { return LinksModel::Snapshot{{link("https://new.net", "new.net")}, {}}; }));
    // The newer load finishes first, and the older one completes afterwards with a result that
    // must be dropped. Run in the order queued, the newer result would come last and win even
    // without that rule.
    executor.runLast();
    QCoreApplication::processEvents();
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(urls(model.links()), (std::vector<std::string>{"https://new.net"}));
}

}  // namespace
}  // namespace cobaltmere::app
