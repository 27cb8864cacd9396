// The tunnel socket over a real relay stream: the test plays the relay and, behind it, the
// extension's end of the tunnel, on a WebSocket accepted on 127.0.0.1.

#include "support/ProtocolTestSupport.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/SocketBuffers.hpp"
#include "support/TempFolder.hpp"
#include "support/TunnelResponder.hpp"
#include "support/WaitUntil.hpp"
#include "support/WebSocketTestSupport.hpp"

#include "Extension/ExtensionSocket.hpp"
#include "Net/WebSocketClient.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Relay/RelayTunnelSocket.hpp"
#include "Relay/TunnelError.hpp"
#include "Relay/TunnelInitiator.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using Net::WebSocketState;

const std::vector<std::uint8_t> LinkPsk = ByteRange(0x40, 32);

// Both ends of one tunnel after a handshake over a real connection.
struct Tunnel {
    std::shared_ptr<RelayTunnelSocket> Daemon;
    WebSocket Relay; // the relay's end of the stream, where the extension's records come and go
    std::optional<TunnelSession> Extension;

    // Seals and sends a text message from the extension.
    asio::awaitable<void> SendTextAsync(std::string text) {
        for (auto& record : Extension->SealText(text)) {
            EXPECT_FALSE(co_await Relay.WriteBinaryAsync(std::move(record)));
        }
    }

    // The next delivery of the extension's session that is not Partial, and the records it took.
    asio::awaitable<std::pair<TunnelDelivery, std::size_t>> ReceiveAsync() {
        for (std::size_t records = 1;; ++records) {
            auto read = co_await Relay.ReadMessageAsync();
            const auto& message = As<Net::WebSocketMessage>(read);
            EXPECT_EQ(message.Type, Net::WebSocketMessageType::Binary);
            auto delivery = Extension->Open(message.Payload);
            if (delivery.Kind != TunnelDeliveryKind::Partial) co_return std::pair{std::move(delivery), records};
        }
    }
};

// The tunnel socket lives on one thread, as on the daemon's loop; its writer runs beside the test
// unless `runWriter` is false (an extension session runs it itself). `relaySendBuffer`, when not 0,
// caps the relay's end's send buffer.
asio::awaitable<Tunnel> openTunnelAsync(TestListener& listener, RelayTunnelSocket::Settings settings = {},
                                        bool runWriter = true, int relaySendBuffer = 0) {
    auto connect = [&]() -> asio::awaitable<WebSocket> {
        auto connected = co_await Net::WebSocketClient::ConnectAsync(
            "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/v1/stream");
        if (!connected) throw std::runtime_error("connect failed");
        co_return std::move(*connected);
    };
    auto [relay, daemonSide] = co_await (listener.AcceptWebSocketAsync(nullptr, relaySendBuffer) && connect());

    auto initiator = TunnelInitiator::Create(TunnelKind::Link, LinkPsk);
    const auto& m1 = initiator.M1();
    EXPECT_FALSE(co_await daemonSide.WriteBinaryAsync(std::string(m1.begin(), m1.end())));
    const auto m1Read = As<Net::WebSocketMessage>(co_await relay.ReadMessageAsync()).Payload;
    auto responder = TunnelResponder::Answer(
        LinkPsk, std::span(reinterpret_cast<const std::uint8_t*>(m1Read.data()), m1Read.size()));
    if (!responder) throw std::runtime_error(responder.error());
    const auto& m2 = responder->M2();
    EXPECT_FALSE(co_await relay.WriteBinaryAsync(std::string(m2.begin(), m2.end())));
    const auto m2Read = As<Net::WebSocketMessage>(co_await daemonSide.ReadMessageAsync()).Payload;
    auto finished = initiator.TryFinish(std::span(reinterpret_cast<const std::uint8_t*>(m2Read.data()), m2Read.size()));
    if (!finished) throw std::runtime_error(finished.error());
    EXPECT_FALSE(co_await daemonSide.WriteBinaryAsync(std::string(finished->M3.begin(), finished->M3.end())));
    const auto m3Read = As<Net::WebSocketMessage>(co_await relay.ReadMessageAsync()).Payload;
    EXPECT_TRUE(responder->CheckM3(std::span(reinterpret_cast<const std::uint8_t*>(m3Read.data()), m3Read.size())));

    Tunnel tunnel{
        std::make_shared<RelayTunnelSocket>(std::move(daemonSide), std::move(finished->Session), settings),
        std::move(relay), responder->Session()};
    if (runWriter) {
        asio::co_spawn(
            tunnel.Daemon->GetExecutor(),
            [socket = tunnel.Daemon]() -> asio::awaitable<void> { co_await socket->RunAsync(); }, asio::detached);
    }
    co_return tunnel;
}

std::string lettered(std::size_t n) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(RelayTunnelSocket, CarriesWholeTextMessagesBothWays) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    pool.Run([&]() -> asio::awaitable<void> {
        auto tunnel = co_await openTunnelAsync(listener);
        const auto big = lettered(600000);
        EXPECT_FALSE(co_await tunnel.Daemon->WriteTextAsync(big));
        auto [delivery, records] = co_await tunnel.ReceiveAsync();
        EXPECT_EQ(delivery, TunnelDelivery::MakeText(big));
        EXPECT_EQ(records, 3u);

        co_await tunnel.SendTextAsync(lettered(300000));
        co_await tunnel.SendTextAsync("");
        co_await tunnel.SendTextAsync("{\"type\":\"PING\"}");
        EXPECT_EQ(As<Net::WebSocketMessage>(co_await tunnel.Daemon->ReadMessageAsync(1 << 20)).Payload,
                  lettered(300000));
        EXPECT_EQ(As<Net::WebSocketMessage>(co_await tunnel.Daemon->ReadMessageAsync(1 << 20)).Payload, "");
        EXPECT_EQ(As<Net::WebSocketMessage>(co_await tunnel.Daemon->ReadMessageAsync(1 << 20)).Payload,
                  "{\"type\":\"PING\"}");
        EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Open);
    });
}

TEST(RelayTunnelSocket, AMessageOverTheReadersLimitIsReportedAndTheNextOneStillArrives) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    pool.Run([&]() -> asio::awaitable<void> {
        auto tunnel = co_await openTunnelAsync(listener);
        co_await tunnel.SendTextAsync(std::string(4097, 'x'));
        co_await tunnel.SendTextAsync(std::string(4096, 'y'));
        EXPECT_EQ(As<Net::WebSocketTooBig>(co_await tunnel.Daemon->ReadMessageAsync(4096)).Type,
                  Net::WebSocketMessageType::Text);
        EXPECT_EQ(As<Net::WebSocketMessage>(co_await tunnel.Daemon->ReadMessageAsync(4096)).Payload,
                  std::string(4096, 'y'));
    });
}

TEST(RelayTunnelSocket, ConcurrentWritersNeverInterleaveTheirRecords) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    pool.Run([&]() -> asio::awaitable<void> {
        auto tunnel = co_await openTunnelAsync(listener);
        const auto a = std::string(600000, 'a');
        const auto b = std::string(600000, 'b');
        auto [ea, eb] = co_await (tunnel.Daemon->WriteTextAsync(a) && tunnel.Daemon->WriteTextAsync(b));
        EXPECT_FALSE(ea);
        EXPECT_FALSE(eb);
        auto first = (co_await tunnel.ReceiveAsync()).first;
        auto second = (co_await tunnel.ReceiveAsync()).first;
        EXPECT_EQ(first.Kind, TunnelDeliveryKind::Text) << first.Failure;
        EXPECT_EQ(second.Kind, TunnelDeliveryKind::Text) << second.Failure;
        EXPECT_NE(first.Text, second.Text);
        EXPECT_TRUE((first.Text == a || first.Text == b) && (second.Text == a || second.Text == b));
    });
}

// Both closing orders end in Closed and close the relay stream once, with 1000.
TEST(RelayTunnelSocket, BothClosesCloseTheRelayStreamOnceWhateverTheirOrder) {
    for (const bool peerFirst : {true, false}) {
        SCOPED_TRACE(peerFirst ? "peer closes first" : "daemon closes first");
        IoPool pool(1);
        TestListener listener(pool.Context());
        pool.Run([&]() -> asio::awaitable<void> {
            auto tunnel = co_await openTunnelAsync(listener);
            auto& daemon = *tunnel.Daemon;
            if (peerFirst) {
                EXPECT_FALSE(co_await tunnel.Relay.WriteBinaryAsync(tunnel.Extension->SealClose(4001, "done")));
                const auto close = As<Net::WebSocketCloseReceived>(co_await daemon.ReadMessageAsync(1024));
                EXPECT_EQ(close.Code, 4001);
                EXPECT_EQ(close.Reason, "done");
                EXPECT_EQ(daemon.State(), WebSocketState::CloseReceived);
                EXPECT_EQ(co_await daemon.WriteTextAsync("late"), Net::WebSocketError::Closed);
                EXPECT_EQ(As<Net::WebSocketEnded>(co_await daemon.ReadMessageAsync(1024)).Error,
                          Net::WebSocketError::Closed);
                // The daemon answers; its close waits for the relay's answer to the stream's close.
                auto answerRelay = [&]() -> asio::awaitable<void> {
                    EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeClose(1000, ""));
                    EXPECT_EQ(As<Net::WebSocketCloseReceived>(co_await tunnel.Relay.ReadMessageAsync()).Code, 1000);
                    EXPECT_FALSE(co_await tunnel.Relay.CloseOutputAsync(1000));
                };
                const auto closed = co_await (daemon.CloseOutputAsync(1000) && answerRelay());
                EXPECT_FALSE(closed);
            } else {
                EXPECT_FALSE(co_await daemon.CloseOutputAsync(1001));
                EXPECT_EQ(daemon.State(), WebSocketState::CloseSent);
                EXPECT_FALSE(co_await daemon.CloseOutputAsync(1000)); // a second close does nothing
                EXPECT_EQ(co_await daemon.WriteTextAsync("late"), Net::WebSocketError::Closed);
                EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeClose(1001, ""));
                EXPECT_FALSE(co_await tunnel.Relay.WriteBinaryAsync(tunnel.Extension->SealClose(1000, "")));
                auto answerRelay = [&]() -> asio::awaitable<void> {
                    EXPECT_EQ(As<Net::WebSocketCloseReceived>(co_await tunnel.Relay.ReadMessageAsync()).Code, 1000);
                    EXPECT_FALSE(co_await tunnel.Relay.CloseOutputAsync(1000));
                };
                const auto read = co_await (daemon.ReadMessageAsync(1024) && answerRelay());
                EXPECT_EQ(As<Net::WebSocketCloseReceived>(read).Code, 1000);
            }
            EXPECT_EQ(daemon.State(), WebSocketState::Closed);
            EXPECT_EQ(daemon.CloseStatus(), peerFirst ? 4001 : 1000);
            EXPECT_EQ(daemon.CloseStatusDescription(), peerFirst ? "done" : "");
            EXPECT_FALSE(daemon.RelayClose().has_value());
            // Exactly one close reached the relay: after it, the stream just ends.
            EXPECT_TRUE(std::holds_alternative<Net::WebSocketEnded>(co_await tunnel.Relay.ReadMessageAsync()));
        });
    }
}

TEST(RelayTunnelSocket, AWriteQueuedBehindTheCloseIsRefusedAndNeverFollowsTheCloseRecord) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    pool.Run([&]() -> asio::awaitable<void> {
        auto tunnel = co_await openTunnelAsync(listener);
        auto [closed, written] =
            co_await (tunnel.Daemon->CloseOutputAsync(1000) && tunnel.Daemon->WriteTextAsync("behind the close"));
        EXPECT_FALSE(closed);
        EXPECT_EQ(written, Net::WebSocketError::Closed);
        EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeClose(1000, ""));
        // Nothing follows the close record: the next thing is the end of the stream.
        tunnel.Daemon->Abort();
        EXPECT_TRUE(std::holds_alternative<Net::WebSocketEnded>(co_await tunnel.Relay.ReadMessageAsync()));
    });
}

// Whatever goes wrong on the relay stream or in the tunnel reads as a lost connection and leaves
// the socket aborted.
TEST(RelayTunnelSocket, EveryFaultOfTheRelayStreamIsALostConnection) {
    struct Case {
        std::string Name;
        std::function<asio::awaitable<void>(Tunnel&)> Relay;
        std::optional<RelayCloseInfo> RelayClose;
    };
    const std::vector<Case> cases = {
        {"the relay closes in the middle of a message",
         [](Tunnel& t) -> asio::awaitable<void> {
             auto records = t.Extension->SealText(std::string(300000, 'm'));
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(std::move(records[0])));
             EXPECT_FALSE(co_await t.Relay.CloseOutputAsync(4529));
         },
         RelayCloseInfo{4529, ""}},
        {"a text frame from the relay",
         [](Tunnel& t) -> asio::awaitable<void> { EXPECT_FALSE(co_await t.Relay.WriteTextAsync("{}")); }, std::nullopt},
        {"a frame over 512 KiB",
         [](Tunnel& t) -> asio::awaitable<void> {
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(std::string(524289, '\x10')));
         },
         std::nullopt},
        {"a record with a flipped tag bit",
         [](Tunnel& t) -> asio::awaitable<void> {
             auto record = t.Extension->SealText("hello")[0];
             record.back() ^= 1;
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(std::move(record)));
         },
         std::nullopt},
        {"a replayed record",
         [](Tunnel& t) -> asio::awaitable<void> {
             auto record = t.Extension->SealText("hello")[0];
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(record));
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(record));
         },
         std::nullopt},
        {"a bad close record",
         [](Tunnel& t) -> asio::awaitable<void> {
             AesGcmCipher wrong(ByteRange(0, 32));
             EXPECT_FALSE(co_await t.Relay.WriteBinaryAsync(
                 TunnelRecords::Seal(wrong, 2, 0, TunnelRecords::Type::Close, "\x03\xE8")));
         },
         std::nullopt},
        {"the connection ends",
         [](Tunnel& t) -> asio::awaitable<void> {
             t.Relay.Abort();
             co_return;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        IoPool pool(1);
        TestListener listener(pool.Context());
        pool.Run([&]() -> asio::awaitable<void> {
            auto tunnel = co_await openTunnelAsync(listener);
            co_await c.Relay(tunnel);
            auto read = co_await tunnel.Daemon->ReadMessageAsync(1 << 20);
            if (c.Name == "a replayed record") {
                EXPECT_EQ(As<Net::WebSocketMessage>(read).Payload, "hello");
                read = co_await tunnel.Daemon->ReadMessageAsync(1 << 20);
            }
            EXPECT_EQ(As<Net::WebSocketEnded>(read).Error, TunnelError::ConnectionLost);
            EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Aborted);
            EXPECT_EQ(tunnel.Daemon->RelayClose(), c.RelayClose);
            EXPECT_EQ(co_await tunnel.Daemon->WriteTextAsync("after"), Net::WebSocketError::Aborted);
            EXPECT_EQ(co_await tunnel.Daemon->CloseOutputAsync(1000), Net::WebSocketError::Aborted);
            EXPECT_EQ(As<Net::WebSocketEnded>(co_await tunnel.Daemon->ReadMessageAsync(1 << 20)).Error,
                      Net::WebSocketError::Aborted);
        });
    }
}

TEST(RelayTunnelSocket, AbortingOrDroppingAnOpenSocketEndsTheRelayStreamWithoutAClose) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "aborted");
        IoPool pool(1);
        TestListener listener(pool.Context());
        pool.Run([&]() -> asio::awaitable<void> {
            // Nothing but the test holds the socket.
            auto tunnel = co_await openTunnelAsync(listener, {}, false);
            if (drop) {
                tunnel.Daemon.reset();
            } else {
                tunnel.Daemon->Abort();
                EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Aborted);
            }
            EXPECT_TRUE(std::holds_alternative<Net::WebSocketEnded>(co_await tunnel.Relay.ReadMessageAsync()));
        });
    }
}

TEST(RelayTunnelSocket, CloseCodesOutsideTheTunnelsRangeAreRefusedBeforeAnythingIsSent) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    pool.Run([&]() -> asio::awaitable<void> {
        auto tunnel = co_await openTunnelAsync(listener);
        bool threw = false;
        try {
            co_await tunnel.Daemon->CloseOutputAsync(999);
        } catch (const std::out_of_range&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Open);
        EXPECT_FALSE(co_await tunnel.Daemon->WriteTextAsync("still open"));
        // The refused close took no counter: the next record is the first.
        EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeText("still open"));
    });
}

// A relay (or a browser behind it) that stops reading does not make the daemon buffer without
// bound: once the records waiting for it pass the cap, the stream is torn down.
TEST(RelayTunnelSocket, APeerThatStopsReadingIsDroppedOnceItsQueuePassesTheCap) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    constexpr std::size_t cap = 1024 * 1024;
    pool.Run([&]() -> asio::awaitable<void> {
        RelayTunnelSocket::Settings settings;
        settings.SendQueueCap = cap;
        auto tunnel = co_await openTunnelAsync(listener, settings);
        const auto message = lettered(65536);
        error_code refused;
        std::size_t queuedAtMost = 0;
        // The relay's side reads nothing; the kernel's buffers fill first, then the queue.
        for (int written = 0; written < 100000 && !refused; ++written) {
            refused = co_await tunnel.Daemon->WriteTextAsync(message);
            queuedAtMost = std::max(queuedAtMost, tunnel.Daemon->UnsentBytes());
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        EXPECT_EQ(refused, TunnelError::SendQueueFull);
        EXPECT_LE(queuedAtMost, cap);
        EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Aborted);
        EXPECT_EQ(tunnel.Daemon->UnsentBytes(), 0u);
        EXPECT_EQ(co_await tunnel.Daemon->WriteTextAsync(message), Net::WebSocketError::Aborted);
        // What reached the kernel before the drop still arrives, whole; then the stream ends.
        for (;;) {
            auto read = co_await tunnel.Relay.ReadMessageAsync();
            if (!std::holds_alternative<Net::WebSocketMessage>(read)) {
                EXPECT_TRUE(std::holds_alternative<Net::WebSocketEnded>(read));
                break;
            }
        }
    });
}

// What an extension session over the tunnel holds for its peer includes the records waiting in the
// tunnel's queue: an extension that floods and reads nothing (the relay passes on nothing of the
// daemon's) is read no further once that passes the session's pause mark, so its flood waits in
// its own socket, before authentication (where the session holds at most 64 KiB) as after. Its
// session is then closed by the watchdog (the handshake's time-out, or as idle), and torn down when
// the close record cannot go out either.
TEST(RelayTunnelSocket, ASessionStopsReadingAPeerThatLeavesItsAnswersInTheTunnel) {
    constexpr std::size_t limit = 256 * 1024; // once authenticated
    const std::string browserId = "relayed-abcdefgh";
    const std::string relayExtensionId = "relay:AAAAAAAAAAAAAAAAAAAAAA";
    const auto ping = Protocol::ProtocolJson::Serialize(Protocol::Ping{});
    // One answer as the session counts it while it queues it, and once sealed in the tunnel's queue.
    const auto pongCost =
        Protocol::ProtocolJson::Serialize(Protocol::Pong{}).size() + Extension::ISessionSocket::QueuedMessageOverhead;
    const auto sealedPongCost = pongCost + 26;
    struct Case {
        const char* Name;
        bool Authenticate;
        std::size_t Held; // what the session may hold for the peer
        std::uint16_t Closed;
    };
    const Case cases[] = {
        {"before authentication", false, Extension::SessionMachine::HandshakeMessageLimit, 4003},
        {"ready", true, limit, 4006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        IoPool pool(1);
        TestListener listener(pool.Context(), SmallSocketBuffer);
        TempFolder data;
        auto clock = std::make_shared<Platform::ManualClock>();
        std::shared_ptr<Pairing::PairingStore> pairings = Pairing::PairingStore::Load(data.Path());
        const auto credentials = ScriptedExtension::NewCredentials(browserId);
        pairings->TryAdd(
            browserId, credentials.Secret, relayExtensionId, std::chrono::system_clock::now(),
            [](auto) { return true; }, false);
        Extension::ExtensionServices services;
        services.Options = std::make_shared<const Config::BridgeOptions>();
        services.Clock = clock;
        services.Pairings = pairings;
        services.Nonces = std::make_shared<Extension::NonceCache>(std::chrono::seconds(600), 10);
        services.Hub = std::make_shared<Extension::ConnectionHub>(services.Options);
        services.Browsers = std::make_shared<Registry::BrowserRegistry>();
        services.Book = std::make_shared<Commands::CommandBook>(services.Clock);
        services.MaxHeldBytes = limit;

        auto tunnel = pool.Run([&]() -> asio::awaitable<Tunnel> {
            co_return co_await openTunnelAsync(listener, {}, false, SmallSocketBuffer);
        });
        listener.CapLastPeerSendBuffer(SmallSocketBuffer); // the daemon's end of the relay stream
        auto session = std::make_shared<Extension::ExtensionSocket>(tunnel.Daemon, relayExtensionId, services);
        auto running = pool.Spawn([&] { return session->RunAsync(); });
        const auto next = [&]() -> asio::awaitable<Protocol::IMessage> {
            const auto delivery = (co_await tunnel.ReceiveAsync()).first;
            const auto parsed = Protocol::ProtocolJson::Parse(delivery.Text);
            if (parsed.AsOk() == nullptr) throw std::runtime_error("not a message: " + delivery.Text);
            co_return parsed.AsOk()->Message;
        };
        if (c.Authenticate) {
            pool.Run([&]() -> asio::awaitable<void> {
                const auto nonce = ScriptedExtension::NewNonce();
                auto hello = Protocol::ProtocolJson::Serialize(Protocol::Hello{19, browserId, "1.2.3", nonce});
                co_await tunnel.SendTextAsync(std::move(hello));
                const auto challenge = std::get<Protocol::Challenge>(co_await next());
                auto auth = Protocol::ProtocolJson::Serialize(Protocol::Auth{
                    ScriptedExtension::ExtProof(credentials.Secret, nonce, challenge.BridgeNonce, browserId)});
                co_await tunnel.SendTextAsync(std::move(auth));
                EXPECT_TRUE(std::holds_alternative<Protocol::Accept>(co_await next()));
                auto registration = Protocol::ProtocolJson::Serialize(
                    Protocol::RegisterBrowser{ScriptedExtension::DefaultMetadata(), {}, std::nullopt});
                co_await tunnel.SendTextAsync(std::move(registration));
                EXPECT_TRUE(std::holds_alternative<Protocol::Ready>(co_await next()));
            });
        }

        // The extension's flood, until the relay stream takes no more of it (or ends).
        auto flooding = pool.Spawn([&]() -> asio::awaitable<void> {
            for (int sent = 0; sent < 200000; ++sent) {
                auto records = tunnel.Extension->SealText(ping);
                auto write = tunnel.Relay.WriteBinaryAsync(std::move(records.front()));
                if (co_await std::move(write)) break;
            }
        });
        waitUntil([&] { return readOn(session->Executor(), [session] { return session->ReadingPaused(); }); },
                  "the session to stop reading");
        const auto [held, inTunnel] = readOn(session->Executor(), [session, socket = tunnel.Daemon] {
            return std::pair{session->HeldBytes(), socket->UnsentBytes()};
        });
        // No more answers than fit under the pause mark (and the last one read), however sealed.
        EXPECT_LE(held, (c.Held / 2 / pongCost + 1) * sealedPongCost);
        EXPECT_LE(held, c.Held);
        EXPECT_GT(inTunnel, 0U); // the tunnel's queue counts
        EXPECT_EQ(flooding.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(session->CloseCodeSent(), std::nullopt);

        clock->Advance(services.Options->IdleTimeout);
        waitUntil([&] { return session->CloseCodeSent() == c.Closed; }, "the watchdog's close");
        clock->Advance(Extension::ExtensionSocket::CloseAbortDelay);
        pool.Await(running);
        pool.Await(flooding);
        EXPECT_EQ(tunnel.Daemon->State(), WebSocketState::Aborted);
    }
}

// The extension session runs over the tunnel socket as over a local WebSocket: it answers through
// the tunnel, and its close ends the tunnel and the relay stream in order.
TEST(RelayTunnelSocket, AnExtensionSessionRidesTheTunnel) {
    IoPool pool(1);
    TestListener listener(pool.Context());
    TempFolder data;
    Extension::ExtensionServices services;
    services.Options = std::make_shared<const Config::BridgeOptions>();
    services.Clock = std::make_shared<Platform::ManualClock>();
    services.Pairings = Pairing::PairingStore::Load(data.Path());
    services.Nonces = std::make_shared<Extension::NonceCache>(std::chrono::seconds(600), 10);
    services.Hub = std::make_shared<Extension::ConnectionHub>(services.Options);
    services.Browsers = std::make_shared<Registry::BrowserRegistry>();
    services.Book = std::make_shared<Commands::CommandBook>(services.Clock);

    // The session runs the socket's writer itself.
    auto tunnel =
        pool.Run([&]() -> asio::awaitable<Tunnel> { co_return co_await openTunnelAsync(listener, {}, false); });
    auto session =
        std::make_shared<Extension::ExtensionSocket>(tunnel.Daemon, "relay:AAAAAAAAAAAAAAAAAAAAAA", services);
    auto running = pool.Spawn([&] { return session->RunAsync(); });

    pool.Run([&]() -> asio::awaitable<void> {
        co_await tunnel.SendTextAsync("{\"type\":\"PING\"}");
        EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeText("{\"type\":\"PONG\"}"));
        // Not a protocol message: the session closes with its own code, through the tunnel.
        co_await tunnel.SendTextAsync("not json");
        EXPECT_EQ((co_await tunnel.ReceiveAsync()).first, TunnelDelivery::MakeClose(4004, ""));
        EXPECT_FALSE(co_await tunnel.Relay.WriteBinaryAsync(tunnel.Extension->SealClose(1000, "")));
        EXPECT_EQ(As<Net::WebSocketCloseReceived>(co_await tunnel.Relay.ReadMessageAsync()).Code, 1000);
        EXPECT_FALSE(co_await tunnel.Relay.CloseOutputAsync(1000));
    });
    pool.Await(running);
    EXPECT_EQ(tunnel.Daemon->CloseStatus(), 1000);
}

} // namespace
} // namespace Tovra::Bridge::Relay
