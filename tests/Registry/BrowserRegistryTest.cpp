/*
 * Checks the registry that ties a connection to one browser and that browser's pages, and answers
 * which connection serves it. Tests register a browser under a connection id, change its pages
 * through that id, then look it up by browser id under a relay scope. A browser outside the scope
 * looks the same as one that doesn't exist. A newer connection can take a browser over, and from
 * then on the old id has no effect on it.
 */
#include "Registry/BrowserRegistry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Registry {
namespace {

using namespace std::chrono_literals;
using Protocol::ErrorCode;

// The 89 milliseconds make the expected text check zero padding: .089, not .89.
const BrowserRegistry::UtcTime At{std::chrono::sys_days{std::chrono::March / 9 / 2025} + 14h + 5min + 7s + 89ms};
// Lacks the relay: prefix, so it stands for an extension that a relay scope must not show.
const std::string Local = "abcdefghijklmnopabcdefghijklmnop";

Protocol::Page page(std::string id, std::int64_t window = 1, std::int64_t index = 0, std::string title = "t") {
    Protocol::Page p;
    p.PageId = std::move(id);
    p.WindowId = window;
    p.Index = index;
    p.Url = "https://example.test/";
    p.Title = std::move(title);
    return p;
}

Protocol::BrowserMetadata metadata(std::optional<std::string> profile = std::nullopt) {
    return Protocol::BrowserMetadata{"Chrome", "1.4.0", std::move(profile)};
}

class BrowserRegistryTest : public ::testing::Test {
protected:
    // Returns the connection that was pushed out, or nullopt when the browser was free or the same
    // connection registered again.
    std::optional<ConnectionId> Register(const ConnectionId& connection, const std::string& browser,
                                         std::vector<Protocol::Page> pages = {page("page_a")},
                                         std::string extension = Local, std::int64_t protocol = 19) {
        return registry.Register(connection, browser, protocol, metadata(), pages, At, extension);
    }

    BrowserRegistry registry;
    ConnectionId c1 = NewConnectionId();
    ConnectionId c2 = NewConnectionId();
    // Default-built, and used by the tests as the scope that hides nothing.
    RelayScope none;
};

TEST_F(BrowserRegistryTest, ANewerConnectionTakesTheBrowserOverAndTheOldOnesDisconnectIsHarmless) {
    EXPECT_EQ(Register(c1, "chrome-b"), std::nullopt);
    EXPECT_EQ(Register(c2, "chrome-b"), c1);
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b").ConnectionId, c2);

    // A disconnect can arrive after the takeover. Removal goes by connection, not by browser name,
    // so c1's late one must leave c2's entry alone.
    registry.Disconnect(c1);
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b").ConnectionId, c2);
    EXPECT_FALSE(registry.Upsert(c1, page("page_x"))) << "the replaced connection no longer speaks for the browser";

    registry.Disconnect(c2);
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b"), (RouteResult{std::nullopt, 0, ErrorCode::BrowserNotFound}));
    EXPECT_TRUE(registry.ListBrowsers(none).empty());
}

TEST_F(BrowserRegistryTest, ARepeatedRegistrationReplacesThePagesAndALaterPageWithTheSameIdWins) {
    EXPECT_EQ(Register(c1, "chrome-b", {page("page_a"), page("page_b")}), std::nullopt);
    // This second list replaces the first, so page_a and page_b are gone, and of two entries with
    // one id the later is kept.
    EXPECT_EQ(Register(c1, "chrome-b", {page("page_c", 1, 0, "first"), page("page_c", 1, 0, "second")}), std::nullopt);
    const auto pages = registry.ListPages(none, "chrome-b");
    ASSERT_TRUE(pages.Pages);
    ASSERT_EQ(pages.Pages->size(), 1u);
    EXPECT_EQ((*pages.Pages)[0].Title, "second");
}

TEST_F(BrowserRegistryTest, BrokenCallingRulesThrowAndChangeNothing) {
    Register(c1, "chrome-b1");
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
    try {
        Register(c1, "chrome-b2");
        FAIL() << "expected a refusal";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "connection is already registered for another browser");
    }
    // The refused call must have left no trace: c1 still serves chrome-b1, and chrome-b2 was not
    // created.
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b1").ConnectionId, c1);
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b2").Error, ErrorCode::BrowserNotFound);

    for (const std::int64_t version : {0, 20}) {
        try {
            Register(c2, "chrome-b3", {}, Local, version);
            FAIL() << "expected a refusal";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "unsupported protocol version");
        }
    }
    EXPECT_THROW(Register(c2, ""), std::invalid_argument);
    EXPECT_THROW(registry.Route(none, "chrome-b1", ""), std::invalid_argument);
    EXPECT_THROW(registry.ListPages(none, ""), std::invalid_argument);
}

TEST_F(BrowserRegistryTest, PagesAreUpsertedRemovedAndListedByWindowIndexThenId) {
    Register(c1, "chrome-b", {page("page_z", 2, 0), page("page_y", 1, 1), page("page_x", 1, 0), page("page_w", 1, 1)});
    // Upsert returns true for a page that is new. False covers both a replaced page, as on this
    // line, and an unknown connection, so it can't be read as failure.
    EXPECT_FALSE(registry.Upsert(c1, page("page_z", 2, 0, "renamed")));
    EXPECT_TRUE(registry.Upsert(c1, page("page_v", 3, 0)));
    EXPECT_FALSE(registry.Upsert(c2, page("page_u"))) << "unregistered connection";
    EXPECT_TRUE(registry.Remove(c1, "page_v"));
    EXPECT_FALSE(registry.Remove(c1, "page_v"));
    EXPECT_FALSE(registry.Remove(c2, "page_z"));

    const auto pages = registry.ListPages(none, "chrome-b");
    ASSERT_TRUE(pages.Pages);
    std::vector<std::string> ids;
    for (const auto& p : *pages.Pages) {
        ids.push_back(p.PageId);
    }
    // Window 1 comes first: page_x has index 0, then page_w and page_y tie at index 1 and are
    // split by id. page_z is in window 2.
    EXPECT_EQ(ids, (std::vector<std::string>{"page_x", "page_w", "page_y", "page_z"}));
    EXPECT_EQ(pages.Pages->back().Title, "renamed");
    EXPECT_EQ(registry.ListPages(none, "chrome-other"), (PagesResult{std::nullopt, ErrorCode::BrowserNotFound}));
}

TEST_F(BrowserRegistryTest, RoutesByPageAndBrowser) {
    Register(c1, "chrome-b", {page("page_a")}, Local, 7);
    // A hit carries the protocol version given at registration, 7; a miss carries 0 and no
    // connection.
    EXPECT_EQ(registry.Route(none, "chrome-b", "page_a"), (RouteResult{c1, 7, std::nullopt}));
    EXPECT_EQ(registry.Route(none, "chrome-b", "page_q"), (RouteResult{std::nullopt, 0, ErrorCode::PageNotFound}));
    EXPECT_EQ(registry.Route(none, "chrome-x", "page_a"), (RouteResult{std::nullopt, 0, ErrorCode::BrowserNotFound}));
    EXPECT_EQ(registry.RouteBrowser(none, "chrome-b"), (RouteResult{c1, 7, std::nullopt}));
    // Browser ids compare exactly.
    EXPECT_EQ(registry.RouteBrowser(none, "Chrome-b").Error, ErrorCode::BrowserNotFound);
}

TEST_F(BrowserRegistryTest, TheRelayScopeHidesEveryBrowserItDoesNotAllow) {
    const auto c3 = NewConnectionId();
    // All three browsers have a page_a, so an error in the loop below can come from the scope
    // alone.
    Register(c1, "b-relay1", {page("page_a")}, "relay:r1");
    Register(c2, "b-relay2", {page("page_a")}, "relay:r2");
    Register(c3, "b-local", {page("page_a")}, Local);

    struct Case {
        const char* Name;
        RelayScope Scope;
        std::vector<std::string> Visible;
    };
    const Case cases[] = {
        {"no scope", RelayScope::Unscoped(), {"b-local", "b-relay1", "b-relay2"}},
        {"relay r1", RelayScope::ForRelay("r1"), {"b-relay1"}},
        {"relay r (a prefix of r1)", RelayScope::ForRelay("r"), {}},
        {"hide all", RelayScope::FromRelayId(""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> listed;
        for (const auto& info : registry.ListBrowsers(c.Scope)) {
            listed.push_back(info.BrowserId);
        }
        EXPECT_EQ(listed, c.Visible);
        for (const std::string browser : {"b-relay1", "b-relay2", "b-local"}) {
            const bool visible = std::find(c.Visible.begin(), c.Visible.end(), browser) != c.Visible.end();
            // An empty optional means no error is expected. A hidden browser must give the same
            // answer through all three lookups.
            const auto expected = visible ? std::optional<ErrorCode>() : ErrorCode::BrowserNotFound;
            EXPECT_EQ(registry.Route(c.Scope, browser, "page_a").Error, expected) << browser;
            EXPECT_EQ(registry.RouteBrowser(c.Scope, browser).Error, expected) << browser;
            EXPECT_EQ(registry.ListPages(c.Scope, browser).Error, expected) << browser;
        }
    }
    // A hidden browser's missing page is still "browser not found": nothing leaks about it.
    EXPECT_EQ(registry.Route(RelayScope::ForRelay("r1"), "b-local", "page_nope").Error, ErrorCode::BrowserNotFound);
}

TEST_F(BrowserRegistryTest, ListsBrowserInfoWithTheConnectionTimeInItsFixedForm) {
    // Called directly because the fixture's helper fixes the time and the metadata. The empty page
    // lists show that a browser is listed even without pages.
    registry.Register(c1, "chrome-b", 19, metadata("Work"), {}, At, Local);
    registry.Register(c2, "brave-a", 19, metadata(), {}, At + 1h, Local);
    const auto browsers = registry.ListBrowsers(none);
    ASSERT_EQ(browsers.size(), 2u);
    // brave-a was registered second and an hour later, yet comes first: the order is by browser
    // id.
    EXPECT_EQ(browsers[0], (Protocol::BrowserInfo{"brave-a", "Chrome", "1.4.0", "2025-03-09T15:05:07.089Z",
                                                  Protocol::BrowserStatus::Connected, std::nullopt}));
    EXPECT_EQ(browsers[1].BrowserId, "chrome-b");
    EXPECT_EQ(browsers[1].ConnectedAt, "2025-03-09T14:05:07.089Z");
    EXPECT_EQ(browsers[1].ProfileName, "Work");
}

} // namespace
} // namespace Tovra::Bridge::Registry
