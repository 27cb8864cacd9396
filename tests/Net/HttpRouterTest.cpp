/*
 * Fills a router from one table of routes and checks what a method, path and listener lead to.
 * Each handler is a Tagged that holds its own pattern, so a match can be told by looking into the
 * handler without running it. The result is turned into text, either a pattern, "405" with the
 * allowed methods, or "404", and compared together with the captured values.
 */
#include "Net/HttpRouter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Net {
namespace {

constexpr auto A = static_cast<ListenerId>(0);
constexpr auto B = static_cast<ListenerId>(1);

// A handler that carries the pattern it was registered with, so a match names its route.
struct Tagged {
    std::string pattern;
    boost::asio::awaitable<void> operator()(HttpContext&) const { co_return; }
};

struct Routed {
    std::string method;
    std::string pattern;
    // Empty means every listener: /admin/status is also found on B, while "/" is limited to A.
    std::vector<ListenerId> listeners;
};

// The order matters to the test. POST /admin/tokens stands before GET, which gives "POST, GET" in
// the 405 answer, and /files/{name} stands before /files/latest, so the literal does not win
// merely by coming first.
const std::vector<Routed> Table = {
    {"GET", "/", {A}},
    {"GET", "/admin/status", {}},
    {"POST", "/admin/tokens", {}},
    {"GET", "/admin/tokens", {}},
    {"DELETE", "/admin/tokens/{name}", {}},
    {"GET", "/admin/relay/targets", {}},
    {"DELETE", "/admin/relay/targets/{relayId}", {}},
    {"GET", "/files/{name}", {}},
    {"GET", "/files/latest", {}},
    {"POST", "/mcp", {A}},
};

TEST(HttpRouter, MatchesPathsMethodsAndListeners) {
    HttpRouter router;
    for (const auto& route : Table) {
        router.Add(route.method, route.pattern, Tagged{route.pattern}, route.listeners);
    }

    struct Case {
        std::string method;
        std::string path;
        ListenerId listener;
        std::string expected; // the matched pattern, "405 <Allow>" or "404"
        std::string values;
    };
    const std::vector<Case> cases = {
        {"GET", "/", A, "/", ""},
        {"GET", "/", B, "404", ""}, // limited to listener A
        {"GET", "/admin/status", B, "/admin/status", ""},
        {"GET", "/admin/status/", A, "/admin/status", ""},  // one trailing slash adds nothing
        {"GET", "/Admin/STATUS", A, "/admin/status", ""},   // literals ignore case
        {"GET", "/admin/%73tatus", A, "/admin/status", ""}, // literals compare decoded
        {"GET", "/admin/status//", A, "404", ""},           // an empty segment matches nothing
        {"HEAD", "/admin/status", A, "405 GET", ""},        // HEAD never reaches GET
        {"POST", "/admin/status", A, "405 GET", ""},
        {"DELETE", "/admin/tokens/", A, "405 POST, GET", ""}, // the path of POST and GET /admin/tokens
        {"DELETE", "/admin/tokens//", A, "404", ""},
        {"DELETE", "/admin/tokens/Alice", A, "/admin/tokens/{name}", "name=Alice;"},
        {"DELETE", "/admin/tokens/a%2Db", A, "/admin/tokens/{name}", "name=a-b;"},
        {"DELETE", "/admin/tokens/a/b", A, "404", ""},
        {"DELETE", "/admin/relay/targets/", A, "405 GET", ""},
        {"DELETE", "/admin/relay/targets/x", A, "/admin/relay/targets/{relayId}", "relayId=x;"},
        {"GET", "/files/latest", A, "/files/latest", ""}, // a literal beats a parameter
        {"GET", "/files/LATEST", A, "/files/latest", ""},
        {"GET", "/files/other", A, "/files/{name}", "name=other;"},
        {"POST", "/mcp", B, "404", ""}, // a route on the wrong listener is absent
        {"GET", "/mcp", A, "405 POST", ""},
        {"GET", "/nowhere", A, "404", ""},
    };
    for (const auto& c : cases) {
        // Stays as it is when the result is neither a match nor a refused method.
        std::string outcome = "404";
        std::string values;
        auto result = router.MatchRoute(c.method, c.path, c.listener);
        if (auto* match = std::get_if<HttpRouter::Match>(&result)) {
            // Stops the test here, since the next line would follow a null pointer if the handler
            // held another type.
            ASSERT_NE(match->handler->target<Tagged>(), nullptr);
            outcome = match->handler->target<Tagged>()->pattern;
            for (const auto& [name, value] : match->values) {
                values += name + "=" + value + ";";
            }
        } else if (auto* notAllowed = std::get_if<HttpRouter::MethodNotAllowed>(&result)) {
            outcome = "405 " + notAllowed->allow;
        }
        EXPECT_EQ(outcome, c.expected) << c.method << " " << c.path;
        EXPECT_EQ(values, c.values) << c.method << " " << c.path;
    }
}

TEST(HttpRouter, RefusesMalformedPatterns) {
    HttpRouter router;
    // In turn: empty, no leading slash, an empty segment, a brace not closed, a brace not opened,
    // a parameter filling only part of its segment, and a parameter without a name.
    for (const char* pattern : {"", "admin", "/a//b", "/a/{name", "/a/name}", "/a/x{name}", "/a/{}"}) {
        EXPECT_THROW(router.Add("GET", pattern, Tagged{}), std::invalid_argument) << pattern;
    }
    EXPECT_THROW(router.Add("", "/a", Tagged{}), std::invalid_argument);
    // A parameter may stand in the middle of a pattern, as long as it fills its whole segment.
    EXPECT_NO_THROW(router.Add("GET", "/a/{name}/b", Tagged{}));
}

} // namespace
} // namespace Tovra::Bridge::Net
