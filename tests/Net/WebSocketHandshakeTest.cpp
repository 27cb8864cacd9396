/*
 * Checks the pure handshake logic on header objects, with no sockets involved. The server half
 * decides whether a request is an upgrade and builds the 101 answer; the client half makes a key
 * and judges the answer against it. Most tests start from a header that passes, change it for one
 * table row and compare the verdict, so a failure points at the rule that row breaks. The two
 * halves also check each other: new client keys are fed to the server's request check.
 */
#include "Net/WebSocketError.hpp"
#include "Net/WebSocketHandshake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Tovra::Bridge::Net {
namespace {

namespace http = boost::beast::http;

// The baseline the tests modify. It has to pass IsWebSocketUpgrade unchanged, otherwise the
// negative rows would fail for the wrong reason. Beast writes the HTTP version as a number, so 11
// means HTTP/1.1 and 10 means HTTP/1.0.
WebSocketUpgradeRequest validRequest() {
    WebSocketUpgradeRequest request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1:47821");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    return request;
}

// A fixed pair from the standard pins the calculation down. Tests that use AcceptKey on both sides
// would not notice if it were wrong in a consistent way.
TEST(WebSocketHandshake, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(WebSocketHandshake::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, WhichRequestsAreUpgrades) {
    struct Case {
        const char* Name;
        std::function<void(WebSocketUpgradeRequest&)> Change;
        bool Expected;
    };
    // Upgrade and Connection are lists of tokens compared without regard to case, and a list may
    // be spread over several fields: set() replaces a field, insert() adds a second one. Key and
    // version must occur exactly once, so even a repeated "13" is refused. Tokens match as a
    // whole, which is why "websockets" does not count.
    const std::vector<Case> table{
        {"as built", [](auto&) {}, true},
        {"token lists and case",
         [](auto& r) {
             r.set(http::field::upgrade, "foo/2, WebSocket");
             r.set(http::field::connection, "keep-alive ,  UPGRADE");
         },
         true},
        {"second Connection field",
         [](auto& r) {
             r.set(http::field::connection, "keep-alive");
             r.insert(http::field::connection, "upgrade");
         },
         true},
        {"POST", [](auto& r) { r.method(http::verb::post); }, false},
        {"HTTP/1.0", [](auto& r) { r.version(10); }, false},
        {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, false},
        {"Upgrade h2c", [](auto& r) { r.set(http::field::upgrade, "h2c"); }, false},
        {"upgrade token only inside another", [](auto& r) { r.set(http::field::upgrade, "websockets"); }, false},
        {"no Connection upgrade", [](auto& r) { r.set(http::field::connection, "keep-alive"); }, false},
        {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, false},
        {"key of 15 bytes", [](auto& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ="); }, false},
        {"key not base64", [](auto& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25j*Q=="); }, false},
        {"two keys", [](auto& r) { r.insert(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA=="); }, false},
        {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }, false},
        {"no version", [](auto& r) { r.erase(http::field::sec_websocket_version); }, false},
        {"two versions", [](auto& r) { r.insert(http::field::sec_websocket_version, "13"); }, false},
    };
    for (const auto& c : table) {
        // A new request for each row keeps one row's change from leaking into the next.
        auto request = validRequest();
        c.Change(request);
        EXPECT_EQ(IsWebSocketUpgrade(request), c.Expected) << c.Name;
    }
}

TEST(WebSocketHandshake, AcceptResponseNegotiatesNothing) {
    auto request = validRequest();
    // The client offers compression and a subprotocol. Leaving both out of the answer declines
    // them, and the upgrade still goes through.
    request.set(http::field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
    request.set(http::field::sec_websocket_protocol, "chat");
    const auto response = WebSocketHandshake::AcceptResponse(request);
    EXPECT_EQ(response.result(), http::status::switching_protocols);
    EXPECT_EQ(response[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(response[http::field::upgrade], "websocket");
    EXPECT_TRUE(WebSocketHandshake::HasToken(response[http::field::connection], "upgrade"));
    EXPECT_EQ(response.count(http::field::sec_websocket_extensions), 0u);
    EXPECT_EQ(response.count(http::field::sec_websocket_protocol), 0u);

    // AcceptResponse expects a request that is a valid upgrade and throws for others, so a caller
    // has to test with IsWebSocketUpgrade first.
    auto bad = validRequest();
    bad.version(10);
    EXPECT_THROW(WebSocketHandshake::AcceptResponse(bad), std::invalid_argument);
}

TEST(WebSocketHandshake, ClientChecksTheServersAnswer) {
    const std::string key = WebSocketHandshake::NewClientKey();
    // Builds an answer that fits `key`, which is random for each run; `key` must therefore exist
    // before this lambda is called.
    auto good = [&] {
        http::response_header<> r;
        r.result(http::status::switching_protocols);
        r.version(11);
        r.set(http::field::upgrade, "websocket");
        r.set(http::field::connection, "Upgrade");
        r.set(http::field::sec_websocket_accept, WebSocketHandshake::AcceptKey(key));
        return r;
    };
    struct Case {
        const char* Name;
        std::function<void(http::response_header<>&)> Change;
        boost::system::error_code Expected;
    };
    // An empty error code stands for acceptance. The status is what separates the two errors: 403
    // and 200 are refusals, whereas a 101 with a missing, wrong or unrequested header is a bad
    // response. The "wrong accept" value is well formed but belongs to the fixed key of the first
    // test, not to this one.
    const std::vector<Case> table{
        {"as built", [](auto&) {}, {}},
        {"403", [](auto& r) { r.result(http::status::forbidden); }, WebSocketError::UpgradeRefused},
        {"200", [](auto& r) { r.result(http::status::ok); }, WebSocketError::UpgradeRefused},
        {"wrong accept", [](auto& r) { r.set(http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); },
         WebSocketError::BadUpgradeResponse},
        {"no accept", [](auto& r) { r.erase(http::field::sec_websocket_accept); }, WebSocketError::BadUpgradeResponse},
        {"extension", [](auto& r) { r.set(http::field::sec_websocket_extensions, "permessage-deflate"); },
         WebSocketError::BadUpgradeResponse},
        {"subprotocol", [](auto& r) { r.set(http::field::sec_websocket_protocol, "chat"); },
         WebSocketError::BadUpgradeResponse},
        {"no upgrade token", [](auto& r) { r.erase(http::field::upgrade); }, WebSocketError::BadUpgradeResponse},
        {"no connection token", [](auto& r) { r.set(http::field::connection, "close"); },
         WebSocketError::BadUpgradeResponse},
    };
    for (const auto& c : table) {
        auto response = good();
        c.Change(response);
        // The key is passed in next to the response because the accept value can only be judged
        // against the key that was sent.
        EXPECT_EQ(WebSocketHandshake::CheckResponse(response, key), c.Expected) << c.Name;
    }
}

TEST(WebSocketHandshake, ClientKeysAreFreshAndWellFormed) {
    // A set drops duplicates, so its final size counts the distinct keys.
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        auto request = validRequest();
        const std::string key = WebSocketHandshake::NewClientKey();
        request.set(http::field::sec_websocket_key, key);
        // The server's own check serves as the format test: it refuses keys that are not base64 or
        // have the wrong length.
        EXPECT_TRUE(IsWebSocketUpgrade(request)) << key;
        keys.insert(key);
    }
    // With 50 rounds, a single repeated key would leave 49 entries.
    EXPECT_EQ(keys.size(), 50u);
}

} // namespace
} // namespace Tovra::Bridge::Net
