/*
 * Sends requests to a running daemon over real sockets and checks which ones its HTTP, extension
 * and public ports turn away, and with what status and body. Most requests are written out by hand
 * as text, so a doubled, empty or odd header reaches the server exactly as typed. Each daemon test
 * starts its own fixture, and each request goes out on a new client, so no case depends on whether
 * an earlier refusal closed the connection. The last two tests need no daemon: they call the
 * public host check and the hourly counter directly.
 */
#include <gtest/gtest.h>

#include "Net/RequestGuards.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"

namespace Tovra::Bridge::Net {
namespace {

using Testing::DaemonFixture;
using Testing::HttpTestClient;

// A whole header line, not just a value, ready to be appended to a request. The id is 32 letters
// from a to p; the refused origins further down each differ from it in one detail.
constexpr std::string_view kOrigin = "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop";
// The headers of a well-formed WebSocket handshake, with Origin left out so that each test decides
// whether to send one.
constexpr std::string_view kUpgrade[] = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

std::string Body(const HttpTestClient::Response& r) { return r.body(); }

TEST(RequestGuards, McpPortNeedsLoopbackHostAndNoOrigin) {
    DaemonFixture daemon;
    const auto port = std::to_string(daemon.HttpPort());
    struct Row {
        std::string Host;
        std::vector<std::string_view> Headers;
        int Status;
        std::string Body;
    };
    // Bodies are compared byte for byte, so the order of the JSON fields is part of what clients
    // are promised.
    const std::string hostDenied = R"({"code":"PERMISSION_DENIED","message":"Host not allowed","recoverable":false})";
    const std::string originDenied =
        R"({"code":"PERMISSION_DENIED","message":"Origin not allowed","recoverable":false})";
    const Row rows[] = {
        {"127.0.0.1:" + port, {}, 404, ""},     // passes the guards; no route answers "/nothing"
        {"LOCALHOST:" + port, {}, 404, ""},     // host compared ignoring case
        {"127.0.0.1", {}, 403, hostDenied},     // no port
        {"[::1]:" + port, {}, 403, hostDenied}, // IPv6 loopback is not the loopback name
        {"example.test:" + port, {}, 403, hostDenied},
        {"127.0.0.1:" + port, {"Origin: "}, 403, originDenied}, // even an empty Origin
        {"127.0.0.1:" + port, {"Origin: http://127.0.0.1"}, 403, originDenied},
    };
    for (const auto& row : rows) {
        HttpTestClient client(daemon.HttpPort());
        std::string text = "GET /nothing HTTP/1.1\r\nHost: " + row.Host + "\r\n";
        for (auto h : row.Headers) text += std::string(h) + "\r\n";
        client.Send(text + "\r\n");
        const auto response = client.Receive();
        EXPECT_EQ(response.result_int(), row.Status) << row.Host;
        EXPECT_EQ(Body(response), row.Body) << row.Host;
        // Only refusals carry JSON; the 404 that follows a passed guard has an empty body, so its
        // content type is not checked.
        if (row.Status == 403) {
            EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
        }
    }
}

TEST(RequestGuards, AnAmbiguousHostIsABadRequest) {
    DaemonFixture daemon;
    // This Host value is acceptable on its own, so the 400s below come from how the host is stated
    // and not from which host it is.
    const std::string host = "127.0.0.1:" + std::to_string(daemon.HttpPort());
    const std::string hostDenied = R"({"code":"PERMISSION_DENIED","message":"Host not allowed","recoverable":false})";
    // Two ways to name the host twice: a repeated Host header, and a full URL as the request
    // target beside the header. Each appears once with values that agree and once with values that
    // differ, because agreement does not make the request acceptable.
    const std::string requests[] = {
        "GET /nothing HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
        "GET /nothing HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.test\r\n\r\n",
        "POST http://evil.test/mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
        "GET http://" + host + "/nothing HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
    };
    for (const auto& request : requests) {
        HttpTestClient client(daemon.HttpPort());
        client.Send(request);
        const auto response = client.Receive();
        EXPECT_EQ(response.result_int(), 400) << request;
        EXPECT_EQ(Body(response), hostDenied) << request;
    }
}

// The origin and host are valid here, so the request gets as far as the handshake checks. A
// missing or bad key gives 400, and a missing or different version gives 426. If the server closed
// the socket without a reply, there would be no status to compare.
TEST(RequestGuards, AMalformedUpgradeFromAnExtensionIsAnsweredNotDropped) {
    DaemonFixture daemon;
    const struct {
        const char* Name;
        std::vector<std::string_view> Headers;
        int Status;
    } cases[] = {
        {"no key", {"Sec-WebSocket-Version: 13"}, 400},
        {"a key of the wrong length", {"Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: c2hvcnQ="}, 400},
        {"no version", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 426},
        {"another version", {"Sec-WebSocket-Version: 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 426},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        HttpTestClient client(daemon.WsPort());
        std::string text = "GET / HTTP/1.1\r\nHost: " + daemon.WsHost() +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + std::string(kOrigin) + "\r\n";
        for (auto h : c.Headers) text += std::string(h) + "\r\n";
        client.Send(text + "\r\n");
        const auto response = client.Receive();
        EXPECT_EQ(response.result_int(), c.Status);
        // A 426 has to tell the client which version to retry with.
        if (c.Status == 426) {
            EXPECT_EQ(response[boost::beast::http::field::sec_websocket_version], "13");
        }
    }
}

TEST(RequestGuards, ExtensionPortLetsOnlyAnExtensionUpgradeThrough) {
    DaemonFixture daemon;
    // Returns the status of one GET to the extension port. The origin is a complete header line,
    // and an empty one means that no Origin header is sent at all.
    auto upgrade = [&](std::string_view origin, bool withUpgrade) {
        HttpTestClient client(daemon.WsPort());
        std::string text = "GET / HTTP/1.1\r\nHost: " + daemon.WsHost() + "\r\n";
        if (withUpgrade)
            for (auto h : kUpgrade) text += std::string(h) + "\r\n";
        if (!origin.empty()) text += std::string(origin) + "\r\n";
        client.Send(text + "\r\n");
        return client.Receive().result_int();
    };
    EXPECT_EQ(upgrade(kOrigin, false), 403); // a plain GET with a valid origin
    // One capital letter in the id is enough for a refusal, as is a letter past p or a trailing
    // slash in the next two cases: the origin must match exactly.
    EXPECT_EQ(upgrade("Origin: chrome-extension://Abcdefghijklmnopabcdefghijklmnop", true), 403);
    EXPECT_EQ(upgrade("Origin: chrome-extension://qbcdefghijklmnopabcdefghijklmnop", true), 403);
    EXPECT_EQ(upgrade("Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true), 403);
    EXPECT_EQ(upgrade("", true), 403);
    {
        // Written out separately because the lambda sends at most one Origin. Both values are
        // valid, so the repetition alone causes the 403.
        HttpTestClient client(daemon.WsPort());
        std::string text = "GET / HTTP/1.1\r\nHost: " + daemon.WsHost() + "\r\n";
        for (auto h : kUpgrade) text += std::string(h) + "\r\n";
        client.Send(text + std::string(kOrigin) + "\r\n" + std::string(kOrigin) + "\r\n\r\n");
        EXPECT_EQ(client.Receive().result_int(), 403); // two Origin values
    }
    EXPECT_NE(upgrade(kOrigin, true), 403); // reaches the extension endpoint
}

TEST(RequestGuards, RootOnTheMcpPortIsABare404) {
    DaemonFixture daemon;
    HttpTestClient plain(daemon.HttpPort());
    const auto r = plain.Exchange("GET", "/", daemon.HttpHost());
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "");
    // A complete handshake gets the same empty 404 as the plain GET, so this port does not
    // upgrade. Origin is left out because it would bring a 403 first.
    HttpTestClient upgrade(daemon.HttpPort());
    const auto u =
        upgrade.Exchange("GET", "/", daemon.HttpHost(), {kUpgrade[0], kUpgrade[1], kUpgrade[2], kUpgrade[3]});
    EXPECT_EQ(u.result_int(), 404);
    EXPECT_EQ(u.body(), "");
}

TEST(RequestGuards, PublicPortRules) {
    auto options = DaemonFixture::MakeOptions();
    options.Hosted = true;
    // Port 0 lets the system pick a free port, which is why the real number is read back from the
    // running server below.
    options.PublicPort = 0;
    options.PublicHost = "bridge.example.test";
    // The alias includes port 8443 although the daemon listens elsewhere, so the row that uses it
    // passes only if Host is compared with the configured text and not with the listening port.
    options.AliasHost = "old.example.test:8443";
    options.HostedRelayUrl = "wss://relay.example.test";
    DaemonFixture daemon(options);
    const auto port = *daemon.Server().PublicPort();
    struct Row {
        std::string Host;
        std::string Target;
        std::vector<std::string_view> Headers;
        int Status;
    };
    // Host ignores case but the path does not: "BRIDGE.example.test" passes while "/MCP" is a 404.
    // A wrong host or any Origin is a 403, and a path other than exactly "/mcp" is a 404.
    const Row rows[] = {
        {"BRIDGE.example.test", "/mcp", {}, 0}, // 0: passes the guards
        {"old.example.test:8443", "/mcp", {}, 0},
        {"other.example.test", "/mcp", {}, 403},
        {"bridge.example.test", "/mcp", {"Origin: https://x"}, 403},
        {"bridge.example.test", "/mcp/", {}, 404},
        {"bridge.example.test", "/MCP", {}, 404},
        {"bridge.example.test", "/admin/status", {}, 404},
    };
    for (const auto& row : rows) {
        HttpTestClient client(port);
        std::string text = "POST " + row.Target + " HTTP/1.1\r\nHost: " + row.Host + "\r\nContent-Length: 0\r\n";
        for (auto h : row.Headers) text += std::string(h) + "\r\n";
        client.Send(text + "\r\n");
        const auto response = client.Receive();
        if (row.Status == 0) {
            // Past the guards: whatever answers next, it is not a guard's refusal.
            EXPECT_NE(response.result_int(), 403) << row.Host << row.Target;
            // A 404 from behind the guards would be acceptable, so the guard's own 404 is
            // recognised by its quoted message.
            EXPECT_EQ(response.body().find("\"not found\""), std::string::npos) << row.Host << row.Target;
        } else {
            EXPECT_EQ(response.result_int(), row.Status) << row.Host << row.Target;
        }
        if (row.Status == 404) {
            EXPECT_EQ(response.body(), R"({"code":"UNSUPPORTED_COMMAND","message":"not found","recoverable":false})");
        }
    }
}

TEST(RequestGuards, IsPublicHost) {
    struct Row {
        const char* Host;
        bool Public;
    };
    const Row rows[] = {
        {"bridge.example.com", true},
        {"bridge.example.com:443", true},
        {"a", true},
        {"bridge.example.com:99999", true}, // five digits: the pattern allows it
        {"localhost", false},
        {"LOCALHOST:80", false},
        {"app.localhost", false},
        {"127.0.0.1", false},
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.1", false},
        {"host:0", false},
        {"host:080", false},
        {"-host", false},
        {"host-", false},
        {"host/path", false},
        {"", false},
        {"ex ample.com", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RequestGuards::IsPublicHost(std::string_view(row.Host)), row.Public) << row.Host;
    EXPECT_FALSE(RequestGuards::IsPublicHost(std::nullopt));
    // 250 + 4 gives 254 characters, one more than a DNS name may have, and the first label is also
    // far over its limit of 63.
    EXPECT_FALSE(RequestGuards::IsPublicHost(std::string(250, 'a') + ".com"));
}

TEST(HourlyUse, ReportsThePreviousHourOnTheFirstRequestOfANewHour) {
    using namespace std::chrono;
    // The hour's name is UTC whatever the local zone says.
    const char* previousZone = std::getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned; afterwards the pointer only
    // tells whether TZ was set.
    const std::string savedZone = previousZone ? previousZone : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    HourlyUse use;
    // 22:00 UTC is 17:00 in New York in December, so a name built from local time would show 17
    // and fail below.
    const HourlyUse::UtcTime base = sys_days{year{2026} / 12 / 16} + hours{22};
    const auto first = use.Count(base + minutes{5});
    ASSERT_TRUE(first.has_value());
    // The very first request also opens a new hour, but with nothing before it the report has the
    // name "none" and a count of 0.
    EXPECT_EQ(HourlyUse::Name(first->Hour), "none");
    EXPECT_EQ(first->Count, 0);
    EXPECT_FALSE(use.Count(base + minutes{59}).has_value());
    // 22:00 plus three hours is 01:00 on the 17th. The report still names the 16th at 22, the last
    // hour with requests, and the quiet hours between get no report. Its count of 2 covers 22:05
    // and 22:59, not the request that triggered it.
    const auto next = use.Count(base + hours{3});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(HourlyUse::Name(next->Hour), "2026-12-16T22Z");
    EXPECT_EQ(next->Count, 2);
    if (previousZone)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it last read, so it must read TZ again for later tests in this
    // process.
    tzset();
}

} // namespace
} // namespace Tovra::Bridge::Net
