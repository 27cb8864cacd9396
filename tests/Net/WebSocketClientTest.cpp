/*
 * Dials small servers on the loopback interface with WebSocketClient::ConnectAsync and checks what
 * both ends see. Server and client are coroutines on one IoPool: Spawn starts the server side, Run
 * gives the client side's result, and Await then joins the server, so the server's last read has
 * to end before a test can. One test accepts with a complete WebSocket, while expectDialOutcome
 * answers in raw bytes, which lets a test send a wrong or unusual upgrade answer. The remaining
 * tests cover input refused before dialling, a port nobody listens on, and cancellation by the
 * caller.
 */
#include "support/WebSocketTestSupport.hpp"

#include "Net/WebSocketClient.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace Tovra::Bridge::Net {
namespace {

using namespace Testing;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

std::string url(std::uint16_t port, std::string_view path = "/") {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

TEST(WebSocketClient, DialsWithTargetAndExtraHeaderAndMasksItsFrames) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    WebSocketUpgradeRequest seen;
    // The empty string in the middle checks that a frame without payload still arrives as a
    // message of its own and does not swallow or shift its neighbours.
    const std::vector<std::string> batch{"one", "", "three"};
    // The coroutine captures locals by reference, so `listener`, `seen` and `batch` must outlive
    // it; Await(server) below guarantees that.
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync(&seen);
        // The server side refuses unmasked frames, so this also checks the client's masking.
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, std::string(70000, 'u'));
        // A batch: each frame masked with its own key.
        for (const auto& expected : batch) {
            EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, expected);
        }
        // Writes and closes return an error code, which converts to true on failure, so
        // EXPECT_FALSE means the operation succeeded.
        EXPECT_FALSE(co_await ws.WriteTextAsync("down"));
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
        // This is the client's own code, sent after it has read the 1000 from here. The differing
        // codes show that the client's choice travels and is not just a copy of ours.
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1001);
    });
    pool.Run([&]() -> asio::awaitable<void> {
        WebSocketConnectOptions options;
        options.Headers = {{"X-Tovra-Dial", "dial-token_1"}};
        auto connected = co_await WebSocketClient::ConnectAsync(
            url(listener.Port(), "/v1/stream?dial=AAAAAAAAAAAAAAAAAAAAAA&kind=link"), options);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a connection that succeeded.
        EXPECT_TRUE(connected.has_value()) << connected.error().message();
        // EXPECT_TRUE does not stop the test, and the ASSERT macros use a plain `return`, which a
        // coroutine does not allow; hence the explicit co_return before the result is
        // dereferenced.
        if (!connected) co_return;
        auto& ws = *connected;
        EXPECT_EQ(ws.Role(), WebSocketRole::Client);
        // 70000 is above 65535, the largest length the 16-bit form can carry, so this message
        // needs the 64-bit length form if it travels as a single frame.
        EXPECT_FALSE(co_await ws.WriteTextAsync(std::string(70000, 'u')));
        EXPECT_FALSE(co_await ws.WriteTextsAsync(batch));
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "down");
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1000);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1001));
        // The server's close was read and ours has been sent, so both directions are finished and
        // the state is Closed rather than CloseReceived.
        EXPECT_EQ(ws.State(), WebSocketState::Closed);
    });
    // `seen` is filled in by the server coroutine, so it is inspected only after that coroutine
    // has been joined.
    pool.Await(server);
    EXPECT_EQ(seen.target(), "/v1/stream?dial=AAAAAAAAAAAAAAAAAAAAAA&kind=link");
    EXPECT_EQ(seen["X-Tovra-Dial"], "dial-token_1");
    // The listener's port is not the default of the scheme, so the Host field has to carry it.
    EXPECT_EQ(seen[http::field::host], "127.0.0.1:" + std::to_string(listener.Port()));
    // The options ask for neither extensions nor a subprotocol, so the request must not offer
    // them.
    EXPECT_EQ(seen.count(http::field::sec_websocket_extensions), 0u);
    EXPECT_EQ(seen.count(http::field::sec_websocket_protocol), 0u);
}

// A server that answers the upgrade request with whatever `answer` makes of the client's key.
void expectDialOutcome(const std::function<std::string(const std::string& key)>& answer,
                       const std::function<asio::awaitable<void>(std::expected<WebSocket, error_code>&)>& check) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto socket = co_await listener.AcceptRawAsync();
        boost::beast::flat_buffer buffer;
        WebSocketUpgradeRequest request;
        co_await http::async_read(socket, buffer, request, asio::use_awaitable);
        // The key is copied out of the request and handed to `answer`, which can then build a
        // matching accept value or ignore it on purpose.
        const std::string bytes = answer(std::string(request[http::field::sec_websocket_key]));
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        // Keep the socket until the client is done with it.
        char byte;
        // as_tuple turns the end of the connection into a returned value instead of an exception,
        // so the client's hanging up lets this coroutine end normally.
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    });
    pool.Run([&]() -> asio::awaitable<void> {
        auto connected = co_await WebSocketClient::ConnectAsync(url(listener.Port()));
        // `check` gets the result by reference and is awaited here, so the connection stays open
        // until the check is over and is destroyed with this coroutine afterwards.
        co_await check(connected);
    });
    // Joining comes after Run because the server's last read ends only when the client has sent a
    // byte or gone away.
    pool.Await(server);
}

// `extra` holds complete header lines, each with its own line break; the final "\r\n" is the blank
// line that ends the header. Whatever a caller appends to the result is therefore already
// WebSocket data.
std::string switching(const std::string& key, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           WebSocketHandshake::AcceptKey(key) + "\r\n" + extra + "\r\n";
}

TEST(WebSocketClient, RefusedOrBrokenUpgradesAreErrors) {
    struct Case {
        const char* Name;
        std::function<std::string(const std::string&)> Answer;
        error_code Expected;
    };
    // A status other than 101 gives UpgradeRefused, while a 101 with unacceptable headers gives
    // BadUpgradeResponse. The second row ignores the client's key and answers for a fixed one, so
    // the mismatch shows only if the client compares the accept value with its own key.
    const std::vector<Case> table{
        {"403",
         [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!"); },
         WebSocketError::UpgradeRefused},
        {"wrong accept key", [](const std::string&) { return switching("dGhlIHNhbXBsZSBub25jZQ=="); },
         WebSocketError::BadUpgradeResponse},
        {"extension forced on us",
         [](const std::string& key) { return switching(key, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
         WebSocketError::BadUpgradeResponse},
        {"subprotocol forced on us",
         [](const std::string& key) { return switching(key, "Sec-WebSocket-Protocol: chat\r\n"); },
         WebSocketError::BadUpgradeResponse},
    };
    for (const auto& c : table) {
        expectDialOutcome(c.Answer, [&](std::expected<WebSocket, error_code>& connected) -> asio::awaitable<void> {
            EXPECT_FALSE(connected.has_value()) << c.Name;
            if (!connected) {
                EXPECT_EQ(connected.error(), c.Expected) << c.Name;
            }
            co_return;
        });
    }
}

// Header and frames leave in one write, so the client may receive them in the same read as the
// 101. Bytes left over after the header must reach the frame parser; if they were dropped, this
// read would find no "hello". The bytes are a text frame of five bytes followed by an empty ping.
TEST(WebSocketClient, FramesSentWithThe101AreRead) {
    expectDialOutcome(
        [](const std::string& key) { return switching(key) + Testing::Hex("81 05 68 65 6c 6c 6f 89 00"); },
        [](std::expected<WebSocket, error_code>& connected) -> asio::awaitable<void> {
            EXPECT_TRUE(connected.has_value());
            if (!connected) co_return;
            EXPECT_EQ(As<WebSocketMessage>(co_await connected->ReadMessageAsync()).Payload, "hello");
        });
}

TEST(WebSocketClient, BadUrlsAndHeadersFailBeforeAnyTraffic) {
    // No listener exists in this test: the errors must come from checking the arguments alone.
    Testing::IoPool pool(1);
    // The rows cover a wrong or missing scheme, an empty host, user info, a fragment, ports just
    // outside 1 to 65535, percent-escaped line breaks in the host, and a bracketed host that is
    // not an IPv6 address.
    const std::vector<std::string> badUrls{"http://127.0.0.1/", "127.0.0.1:80",          "ws://",
                                           "ws:///path",        "ws://user@127.0.0.1/",  "ws://127.0.0.1/#fragment",
                                           "ws://127.0.0.1:0/", "ws://127.0.0.1:65536/", "ws://exa%0d%0ample/",
                                           "ws://[v1.x]/"};
    for (const auto& u : badUrls) {
        auto result = pool.Run([&]() { return WebSocketClient::ConnectAsync(u); });
        EXPECT_FALSE(result.has_value()) << u;
        if (!result) {
            EXPECT_EQ(result.error(), WebSocketError::BadUrl) << u;
        }
    }
    // Names that belong to the handshake or to message framing are refused whatever their case.
    // Line breaks in a value would start a new header line. The value with the NUL needs its
    // explicit length of 3, or the string would stop after "a".
    const std::vector<std::pair<std::string, std::string>> badHeaders{{"Host", "x"},
                                                                      {"connection", "close"},
                                                                      {"Sec-WebSocket-Protocol", "chat"},
                                                                      {"sec-websocket-key", "x"},
                                                                      {"X-Tovra-Dial", "a\r\nInjected: yes"},
                                                                      {"X-Tovra-Dial", std::string("a\0b", 3)},
                                                                      {"Bad Name", "x"},
                                                                      {"", "x"},
                                                                      {"Content-Length", "5"}};
    for (const auto& header : badHeaders) {
        WebSocketConnectOptions options;
        options.Headers = {header};
        // The URL itself is valid, so BadHeader can only come from the header; a dial that went
        // ahead would report a connection error instead.
        auto result = pool.Run([&]() { return WebSocketClient::ConnectAsync("ws://127.0.0.1:9/", options); });
        EXPECT_FALSE(result.has_value()) << header.first;
        if (!result) {
            EXPECT_EQ(result.error(), WebSocketError::BadHeader) << header.first;
        }
    }
}

TEST(WebSocketClient, RefusedConnectionAndCallerCancellation) {
    Testing::IoPool pool;
    std::uint16_t closedPort = 0;
    {
        // The listener lives only for this block: it supplies a port number that was just free,
        // and once it is destroyed nobody accepts there.
        Testing::TestListener gone(pool.Context());
        closedPort = gone.Port();
    }
    auto refused = pool.Run([&]() { return WebSocketClient::ConnectAsync(url(closedPort)); });
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
        EXPECT_EQ(refused.error(), asio::error::connection_refused);
    }

    // A server that accepts and never answers: the caller gives up through cancellation.
    Testing::TestListener silent(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto socket = co_await silent.AcceptRawAsync();
        char byte;
        // Swallows the client's upgrade request byte by byte without answering, until the
        // connection ends.
        while (true) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
    });
    pool.Run([&]() -> asio::awaitable<void> {
        // The dial cannot finish because its upgrade is never answered, so the timer wins the race
        // after 50 ms.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto raced =
            co_await (WebSocketClient::ConnectAsync(url(silent.Port())) || timer.async_wait(asio::use_awaitable));
        // The || operator cancels the loser and yields a variant whose index names the winner: 0
        // for the dial, 1 for the timer. A dial that returned an error would also count as
        // finished and give 0.
        EXPECT_EQ(raced.index(), 1u);
    });
    pool.Await(server); // the abandoned connection was closed, so the server's read ended
}

} // namespace
} // namespace Tovra::Bridge::Net
