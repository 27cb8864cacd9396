// The daemon's tunnel against an independent extension end written with Python's `cryptography`
// package (tests/python/tunnel_peer.py): a real handshake over a real relay stream, records both
// ways, and the close.

#include "support/NodeProcess.hpp"
#include "support/ProtocolTestSupport.hpp"
#include "support/WebSocketTestSupport.hpp"

#include "Net/WebSocketClient.hpp"
#include "Relay/RelayTunnelSocket.hpp"
#include "Relay/TunnelInitiator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace boost::asio::experimental::awaitable_operators;

bool pythonPeerAvailable() {
    if (!NodeProcess::FindProgram("python3")) return false;
    // Finding python3 is not enough. The import is tried for real, and without the package the
    // probe never prints ok, so the tests are skipped instead of failing.
    NodeProcess probe("python3", {"-c", "import cryptography.hazmat.primitives.ciphers.aead; print('ok')"});
    return probe.ReadLine() == std::optional<std::string>("ok");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and that
// has to be the test itself.
#define SKIP_WITHOUT_PYTHON_PEER()                                                                                     \
    if (!pythonPeerAvailable()) GTEST_SKIP() << "python3 with the cryptography package is not installed"

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Starts the Python peer with `peerPsk` and dials it; the handshake's outcome goes to `check`.
struct PythonPeer {
    explicit PythonPeer(const std::vector<std::uint8_t>& peerPsk)
        : Process("python3", {std::string(TOVRA_SOURCE_DIR) + "/tests/python/tunnel_peer.py", hex(peerPsk)}) {
        // The peer's first line names its port, as in "port 8123", from which substr(5) takes
        // "8123". Waiting for the line also keeps the test from dialing before the port is known.
        const auto line = Process.ReadLine();
        if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("python peer did not start");
        Url = "ws://127.0.0.1:" + line->substr(5) + "/v1/stream";
    }

    NodeProcess Process;
    std::string Url;
};

// Connects, sends M1, reads M2, sends M3 and then wraps the connection and the session in a tunnel
// socket. A failed connect or a refused M2 comes back as text. The writes return an error value
// that is false on success, hence EXPECT_FALSE.
asio::awaitable<std::expected<std::shared_ptr<RelayTunnelSocket>, std::string>>
dialAsync(const std::string& url, TunnelKind kind, const std::vector<std::uint8_t>& psk) {
    auto connected = co_await Net::WebSocketClient::ConnectAsync(url);
    if (!connected) co_return std::unexpected("connect: " + connected.error().message());
    auto& relay = *connected;
    auto initiator = TunnelInitiator::Create(kind, psk);
    EXPECT_FALSE(co_await relay.WriteBinaryAsync(std::string(initiator.M1().begin(), initiator.M1().end())));
    auto read = co_await relay.ReadMessageAsync();
    // Refers into the message held by `read`, which therefore has to stay alive until TryFinish
    // has gone through the bytes.
    const auto& m2 = As<Net::WebSocketMessage>(read).Payload;
    auto finished = initiator.TryFinish(std::span(reinterpret_cast<const std::uint8_t*>(m2.data()), m2.size()));
    if (!finished) {
        // Ends the relay stream properly after a refusal, so that the peer sees a close with 1000
        // and reports it.
        EXPECT_FALSE(co_await relay.CloseOutputAsync(1000));
        co_return std::unexpected(finished.error());
    }
    EXPECT_FALSE(co_await relay.WriteBinaryAsync(std::string(finished->M3.begin(), finished->M3.end())));
    // The socket takes over both the connection and the session; `relay` must not be used after
    // this.
    co_return std::make_shared<RelayTunnelSocket>(std::move(relay), std::move(finished->Session));
}

std::string upper(std::string text) {
    // The peer answers in upper case, which tells a real answer from a mere echo. The cast matters
    // because toupper is undefined for negative values, which bytes such as 0xC3 can be as a plain
    // char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(TunnelInterop, PythonExtensionEndAgreesOnHandshakeRecordsAndClose) {
    SKIP_WITHOUT_PYTHON_PEER();
    const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWX27";
    const std::vector<std::uint8_t> pairPsk(code.begin(), code.end());
    const std::vector<std::uint8_t> linkPsk = ByteRange(0x40, 32);
    for (const auto& [kind, psk] : {std::pair{TunnelKind::Pair, pairPsk}, std::pair{TunnelKind::Link, linkPsk}}) {
        SCOPED_TRACE(kind == TunnelKind::Pair ? "pair" : "link");
        PythonPeer peer(psk);
        std::string big(600000, 'a');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        // One thread, as the daemon's loop; the socket's writer runs beside the test.
        IoPool pool(1);
        pool.Run([&]() -> asio::awaitable<void> {
            auto dialed = co_await dialAsync(peer.Url, kind, psk);
            EXPECT_TRUE(dialed.has_value()) << dialed.error();
            if (!dialed) co_return;
            // The lambda holds its own shared pointer, so the socket lives as long as the detached
            // coroutine runs on it.
            asio::co_spawn(
                (*dialed)->GetExecutor(),
                [tunnel = *dialed]() -> asio::awaitable<void> { co_await tunnel->RunAsync(); }, asio::detached);
            auto& socket = **dialed;
            // A text with a two-byte character, one that needs several records, and an empty one,
            // which still has to arrive as a message.
            for (const std::string& text :
                 {std::string("{\"type\":\"HELLO\",\"x\":\"\xC3\xA9\"}"), big, std::string()}) {
                EXPECT_FALSE(co_await socket.WriteTextAsync(text));
                // The limit of 1048576 bytes leaves room for the 600000-byte answer.
                auto read = co_await socket.ReadMessageAsync(1 << 20);
                EXPECT_EQ(As<Net::WebSocketMessage>(read).Payload, upper(text));
            }
            // The peer takes this text as its cue to close with 4000 and "bye".
            EXPECT_FALSE(co_await socket.WriteTextAsync("close please"));
            const auto close = As<Net::WebSocketCloseReceived>(co_await socket.ReadMessageAsync(1024));
            EXPECT_EQ(close.Code, 4000);
            EXPECT_EQ(close.Reason, "bye");
            // Answers the peer's close, which completes the exchange and leaves the socket closed.
            EXPECT_FALSE(co_await socket.CloseOutputAsync(1000));
            EXPECT_EQ(socket.State(), Net::WebSocketState::Closed);
        });
        // The peer reports the byte length and the record count of each text. 600000 bytes take
        // three records: two full ones of 262144 and a last one of 75712. The close line ends in a
        // space because the reason is empty.
        EXPECT_EQ(peer.Process.ReadRemainingLines(),
                  (std::vector<std::string>{"text 25 1", "text 600000 3", "text 0 1", "text 12 1", "close 1000 ",
                                            "relay close 1000"}));
        EXPECT_EQ(peer.Process.Wait(), 0);
    }
}

TEST(TunnelInterop, APythonEndWithAnotherSecretFailsTheMac) {
    SKIP_WITHOUT_PYTHON_PEER();
    PythonPeer peer(ByteRange(0x41, 32));
    IoPool pool;
    pool.Run([&]() -> asio::awaitable<void> {
        auto dialed = co_await dialAsync(peer.Url, TunnelKind::Link, ByteRange(0x40, 32));
        EXPECT_FALSE(dialed.has_value());
        if (!dialed) {
            EXPECT_EQ(dialed.error(), "bad M2 MAC");
        }
    });
    // The refusal comes before M3, so the peer gets no text and sees nothing but the relay's
    // close.
    EXPECT_EQ(peer.Process.ReadRemainingLines(), (std::vector<std::string>{"relay close 1000"}));
}

} // namespace
} // namespace Tovra::Bridge::Relay
