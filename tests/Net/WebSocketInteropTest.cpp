// Our WebSocket layer against an independent peer: Node's `ws` package, in both directions.

#include "support/WebSocketTestSupport.hpp"

#include "Net/WebSocketClient.hpp"
#include "support/NodeProcess.hpp"
#include "support/TempFolder.hpp"
#include "support/TestCertificate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace Tovra::Bridge::Net {
namespace {

using namespace Testing;
using namespace boost::asio::experimental::awaitable_operators;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// before anything is started. In a helper it would leave only the helper, and in a coroutine it
// would not compile.
#define SKIP_WITHOUT_NODE()                                                                                            \
    if (!NodeProcess::FindNode()) GTEST_SKIP() << "node is not installed"

std::string interopPattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 131 is odd, so 256 consecutive positions run through each byte value once before the pattern
    // repeats. With seed 1 it starts 1, 132, 7, because 2 * 131 + 1 = 263 and 263 & 0xFF = 7.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

// Starts tests/node/ws-client.js against our server for one scenario.
NodeProcess nodeClient(std::uint16_t port, const char* scenario) {
    return NodeProcess({NodeProcess::Script("ws-client.js"), std::to_string(port), scenario});
}

// Starts tests/node/ws-server.js and returns its port.
std::uint16_t startNodeServer(std::optional<NodeProcess>& node, const char* scenario, const std::string& certDir = {}) {
    std::vector<std::string> args{NodeProcess::Script("ws-server.js"), scenario};
    // The certificate folder is passed on only when there is one; the TLS test relies on this
    // extra argument.
    if (!certDir.empty()) args.push_back(certDir);
    // The process is built inside the caller's optional, so it keeps running after this function
    // returns and the caller can read its output and exit code later.
    node.emplace(args);
    const auto line = node->ReadLine();
    // The script's first line has to be its port, such as "port 40123"; dropping the five
    // characters of "port " leaves the number. A script that ends early or prints something else
    // throws here, before a test tries to dial.
    if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("node server did not start");
    return static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

// Connects a client to the Node server's root and runs `talk` with the connection on a fresh I/O
// pool; a failed connection fails the test and skips `talk`.
void talkToNodeServer(std::uint16_t port, const std::function<asio::awaitable<void>(WebSocket&)>& talk) {
    Testing::IoPool pool;
    pool.Run([&]() -> asio::awaitable<void> {
        auto connected = co_await WebSocketClient::ConnectAsync("ws://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_TRUE(connected.has_value());
        if (!connected) co_return;
        co_await talk(*connected);
    });
}

// --- our server, ws client -------------------------------------------------------------

TEST(WebSocketInterop, ServerEchoesWsClientAndAnswersItsClose) {
    SKIP_WITHOUT_NODE();
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    // The listener must exist first, because its port is an argument of the script.
    NodeProcess node = nodeClient(listener.Port(), "echo");
    WebSocketUpgradeRequest seen;
    std::vector<std::size_t> sizes;
    pool.Run([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync(&seen);
        EXPECT_FALSE(co_await ws.PingAsync("srv"));
        while (true) {
            auto read = co_await ws.ReadMessageAsync();
            // A message is echoed and the loop goes on. Other results fall through to the check
            // below, which expects the peer's close.
            if (auto* message = std::get_if<WebSocketMessage>(&read)) {
                // The size is recorded before the payload is moved into the echo, since the
                // moved-from string no longer has a dependable size.
                sizes.push_back(message->Payload.size());
                // The echo keeps the message type; only the chosen branch of the conditional is
                // awaited, so one reply is sent per message.
                const auto ec = message->Type == WebSocketMessageType::Text
                                    ? co_await ws.WriteTextAsync(std::move(message->Payload))
                                    : co_await ws.WriteBinaryAsync(std::move(message->Payload));
                EXPECT_FALSE(ec);
                continue;
            }
            EXPECT_EQ(As<WebSocketCloseReceived>(read).Code, 1000);
            break;
        }
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
    });
    // ws offered compression; the answer declined it (checked by ws printing no extension).
    EXPECT_NE(std::string(seen[http::field::sec_websocket_extensions]).find("permessage-deflate"), std::string::npos);
    // The third size is 5 MiB, or 5242880 bytes, far beyond the 65535 that a 16-bit length can
    // express.
    EXPECT_THAT(sizes, ElementsAre(8u, 256u, 5u * 1024 * 1024, 10u));
    auto lines = node.ReadRemainingLines();
    EXPECT_EQ(node.Wait(), 0);
    // back() on an empty vector is undefined, so this check has to stop the test rather than just
    // record a failure.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "close 1000 \"\"");
    // Only the close line has a fixed place, at the end. Pings, pongs and echoes may overtake one
    // another, so the rest is compared without order.
    lines.pop_back();
    EXPECT_THAT(lines, UnorderedElementsAre("extensions \"\"", "ping srv", "pong p1", "echoed 4"));
}

TEST(WebSocketInterop, ServerCloseCodeReachesWsAndWsEchoesIt) {
    SKIP_WITHOUT_NODE();
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    NodeProcess node = nodeClient(listener.Port(), "close4004");
    pool.Run([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "bad");
        // The server starts the close here, so the next read returns the peer's echo of 4004. With
        // both closes exchanged, the state is Closed.
        EXPECT_FALSE(co_await ws.CloseOutputAsync(4004));
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 4004);
        EXPECT_EQ(ws.State(), WebSocketState::Closed);
    });
    EXPECT_THAT(node.ReadRemainingLines(), ElementsAre("close 4004 \"\""));
    EXPECT_EQ(node.Wait(), 0);
}

TEST(WebSocketInterop, OversizedMessageFromWsIsReported) {
    SKIP_WITHOUT_NODE();
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    NodeProcess node = nodeClient(listener.Port(), "toobig");
    pool.Run([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // Set before the first read so that it already applies to the first message.
        ws.SetMaxMessageSize(65536);
        // Three messages arrive: one of exactly 65536 bytes, which the limit still allows, one
        // above it, and one of 5 bytes. The last shows that an oversized message is skipped
        // without ending the connection, and the replies tell the script what was seen.
        for (int i = 0; i < 3; ++i) {
            auto read = co_await ws.ReadMessageAsync();
            if (auto* message = std::get_if<WebSocketMessage>(&read)) {
                EXPECT_FALSE(co_await ws.WriteTextAsync("got " + std::to_string(message->Payload.size())));
            } else {
                EXPECT_EQ(As<WebSocketTooBig>(read).Type, WebSocketMessageType::Text);
                EXPECT_FALSE(co_await ws.WriteTextAsync("toobig"));
            }
        }
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1009));
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1009);
    });
    EXPECT_THAT(node.ReadRemainingLines(),
                ElementsAre("message got 65536", "message toobig", "message got 5", "close 1009 \"\""));
    EXPECT_EQ(node.Wait(), 0);
}

TEST(WebSocketInterop, KeepAlivePingsAreAnsweredByWs) {
    SKIP_WITHOUT_NODE();
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    NodeProcess node = nodeClient(listener.Port(), "keepalive");
    pool.Run([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // Pongs that did not come back in time would abort the connection instead of this close.
        auto read =
            co_await (ws.KeepAliveAsync(std::chrono::milliseconds(10), Testing::kHangGuard) && ws.ReadMessageAsync());
        // The && operator finishes only when both operations have, so reaching this line also
        // means that KeepAliveAsync stopped by itself once the connection was closing.
        EXPECT_EQ(As<WebSocketCloseReceived>(read).Code, 1000);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
    });
    const auto lines = node.ReadRemainingLines();
    EXPECT_EQ(node.Wait(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "close 1000 \"\"");
    // The pings carry no payload, so the script's line ends right after the space. Timing decides
    // how many 10 ms intervals fit in, so only a lower bound is checked.
    EXPECT_GE(std::count(lines.begin(), lines.end(), "ping "), 3);
}

// --- our client, ws server ------------------------------------------------------------

TEST(WebSocketInterop, ClientRoundTripsWithWsServerAndSeesItsEchoedClose) {
    SKIP_WITHOUT_NODE();
    std::optional<NodeProcess> node;
    // Fills `node` and returns once the script has printed its port, so the dial below finds a
    // server that is listening.
    const std::uint16_t port = startNodeServer(node, "echo");
    // 256 bytes cover each byte value once and just need the 16-bit length form; 3 MiB is past
    // what that form can hold. Different seeds keep the two payloads from looking alike.
    const std::string binary = interopPattern(256, 1);
    const std::string large = interopPattern(3 * 1024 * 1024, 5);
    Testing::IoPool pool;
    pool.Run([&]() -> asio::awaitable<void> {
        WebSocketConnectOptions options;
        options.Headers = {{"X-Tovra-Dial", "token-123"}};
        auto connected = co_await WebSocketClient::ConnectAsync(
            "ws://127.0.0.1:" + std::to_string(port) + "/v1/stream?dial=abc&kind=link", options);
        EXPECT_TRUE(connected.has_value()) << connected.error().message();
        if (!connected) co_return;
        auto& ws = *connected;
        // The ping goes out before the messages; its arrival shows up as "ping cli" in the
        // script's output.
        EXPECT_FALSE(co_await ws.PingAsync("cli"));
        EXPECT_FALSE(co_await ws.WriteTextAsync("hello ü"));
        EXPECT_FALSE(co_await ws.WriteBinaryAsync(binary));
        EXPECT_FALSE(co_await ws.WriteBinaryAsync(large));
        const auto first = As<WebSocketMessage>(co_await ws.ReadMessageAsync());
        EXPECT_EQ(first.Type, WebSocketMessageType::Text);
        EXPECT_EQ(first.Payload, "hello ü");
        const auto second = As<WebSocketMessage>(co_await ws.ReadMessageAsync());
        EXPECT_EQ(second.Type, WebSocketMessageType::Binary);
        EXPECT_EQ(second.Payload, binary);
        const auto third = As<WebSocketMessage>(co_await ws.ReadMessageAsync());
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 3 MiB payloads
        // on a mismatch.
        EXPECT_TRUE(third.Payload == large);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(4004));
        // The client closed first, so this is the server's echo of the same code.
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 4004);
    });
    EXPECT_THAT(node->ReadRemainingLines(), ElementsAre("url /v1/stream?dial=abc&kind=link", "dial token-123",
                                                        "extensions none", "ping cli", "close 4004 \"\""));
    EXPECT_EQ(node->Wait(), 0);
}

TEST(WebSocketInterop, ClientReassemblesFragmentsAnswersPingsAndAnswersTheServersClose) {
    SKIP_WITHOUT_NODE();
    std::optional<NodeProcess> node;
    const std::uint16_t port = startNodeServer(node, "serverclose");
    talkToNodeServer(port, [&](WebSocket& ws) -> asio::awaitable<void> {
        // The server sends this text in fragments, yet the client sees one message. Pings in
        // between are answered inside the read and are not returned to the caller.
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "Hello");
        const auto close = As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync());
        EXPECT_EQ(close.Code, 1000);
        EXPECT_EQ(close.Reason, "");
        // The server closed first, so its close has been read while ours is still owed.
        // CloseOutputAsync below completes the exchange.
        EXPECT_EQ(ws.State(), WebSocketState::CloseReceived);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
    });
    auto lines = node->ReadRemainingLines();
    // Only the latest of two pings needs a pong, so the one for "mid" may have been merged away.
    std::erase(lines, "pong mid");
    EXPECT_THAT(lines, ElementsAre("url /", "dial none", "extensions none", "pong srv", "close 1000 \"\""));
    EXPECT_EQ(node->Wait(), 0);
}

TEST(WebSocketInterop, ClientReportsAnOversizedMessageAndReadsOn) {
    SKIP_WITHOUT_NODE();
    std::optional<NodeProcess> node;
    const std::uint16_t port = startNodeServer(node, "big");
    talkToNodeServer(port, [&](WebSocket& ws) -> asio::awaitable<void> {
        // 512 KiB is less than the server's first message, which is therefore reported by type
        // only; the next read carries on with the message after it.
        ws.SetMaxMessageSize(512 * 1024);
        EXPECT_EQ(As<WebSocketTooBig>(co_await ws.ReadMessageAsync()).Type, WebSocketMessageType::Binary);
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "small");
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1000);
    });
    const auto lines = node->ReadRemainingLines();
    EXPECT_EQ(lines.back(), "close 1000 \"\"");
    EXPECT_EQ(node->Wait(), 0);
}

TEST(WebSocketInterop, WssVerifiesTheServerCertificateAndHostName) {
    SKIP_WITHOUT_NODE();
    TempFolder folder;
    // Self-signed, so the certificate can act as its own authority, and issued for "localhost"
    // only. The dials below depend on both properties.
    const auto certificate = TestCertificate::SelfSigned("localhost");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the Node script can read it.
    std::ofstream(folder / "cert.pem") << certificate.CertificatePem;
    std::ofstream(folder / "key.pem") << certificate.PrivateKeyPem;
    std::optional<NodeProcess> node;
    const std::uint16_t port = startNodeServer(node, "echo", folder.Path().string());
    const std::string portText = std::to_string(port);

    // A context of our own that trusts just this certificate. It settles whom to trust, not which
    // name is expected, so the client still has to compare the host name.
    auto trusting = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    trusting->add_certificate_authority(asio::buffer(certificate.CertificatePem));

    Testing::IoPool pool;
    pool.Run([&]() -> asio::awaitable<void> {
        // The system's trust store does not know the certificate.
        auto untrusted = co_await WebSocketClient::ConnectAsync("wss://localhost:" + portText + "/");
        // No TLS options were given, so the default trust applies. Only the error's category is
        // checked, as the exact code inside it is not the point here.
        EXPECT_FALSE(untrusted.has_value());
        if (!untrusted) {
            EXPECT_EQ(untrusted.error().category(), asio::error::get_ssl_category());
        }

        // Trusted, but issued for another name than the one dialled.
        WebSocketConnectOptions options;
        options.Tls = trusting;
        // The same server and the same trusted certificate as in the successful dial: only the
        // host in the URL differs, so a failure here comes from the name check.
        auto wrongName = co_await WebSocketClient::ConnectAsync("wss://127.0.0.1:" + portText + "/", options);
        EXPECT_FALSE(wrongName.has_value());
        if (!wrongName) {
            EXPECT_EQ(wrongName.error().category(), asio::error::get_ssl_category());
        }

        // The third dial reaches the same process, which shows that the two aborted handshakes did
        // not bring the server down.
        auto connected = co_await WebSocketClient::ConnectAsync("wss://localhost:" + portText + "/tls", options);
        EXPECT_TRUE(connected.has_value()) << connected.error().message();
        if (!connected) co_return;
        auto& ws = *connected;
        const std::string large = interopPattern(2 * 1024 * 1024, 9);
        EXPECT_FALSE(co_await ws.WriteTextAsync("over tls"));
        // A TLS record holds at most 16384 bytes of plaintext, so these 2 MiB are spread over at
        // least 128 records and have to be put together again across them.
        EXPECT_FALSE(co_await ws.WriteBinaryAsync(large));
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "over tls");
        EXPECT_TRUE(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload == large);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1000);
    });
    // The whole output must match, so the two refused dials may not have left a line: the upgrade
    // request is seen once, for "/tls".
    EXPECT_THAT(node->ReadRemainingLines(),
                ElementsAre("sni localhost", "url /tls", "dial none", "extensions none", "close 1000 \"\""));
    EXPECT_EQ(node->Wait(), 0);
}

} // namespace
} // namespace Tovra::Bridge::Net
