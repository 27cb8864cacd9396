/*
 * Drives the server side of a WebSocket connection against a hand-written peer and checks both the
 * exact bytes on the wire and the results and states the owner sees. In each test a coroutine on
 * the IoPool accepts the socket from the listener and works with it, while the test thread plays
 * the peer through a RawClient. The coroutines capture the test's locals by reference, so they are
 * awaited with pool.Await before the test ends. Short exchanges are compared as hex; long or mixed
 * streams go through readServerFrames, which parses them back into events for a predicate to
 * judge.
 */
#include "support/WebSocketTestSupport.hpp"

#include "Net/WebSocketParser.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace Tovra::Bridge::Net {
namespace {

using namespace Testing;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

// Byte i is (i * 131 + seed) mod 256, so seed 7 starts 7, 138, 13. As 131 is odd, the pattern runs
// through all 256 byte values before it repeats, and foreign bytes or a shift by anything but a
// multiple of 256 break the comparison.
std::string framePattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

// Reads server frames from a raw client with the parser in client role, until `done` says so.
template <class Done>
std::vector<WebSocketParser::Event> readServerFrames(Testing::RawClient& client, Done done,
                                                     std::size_t max = 64 << 20) {
    // The client role matters here: server frames come unmasked, the reverse of what a parser in
    // the server role accepts. The default limit of 64 << 20 is 64 MiB, well above the largest
    // message in these tests.
    WebSocketParser parser(WebSocketRole::Client, max);
    std::vector<WebSocketParser::Event> events;
    std::string buffered;
    while (true) {
        auto step = parser.Parse(std::span(reinterpret_cast<const std::uint8_t*>(buffered.data()), buffered.size()));
        // Consumed bytes go before the result is looked at, so one read holding several frames
        // yields them one by one without touching the socket again. Whatever is still buffered
        // when the function returns is lost with it, so a caller must not expect to read those
        // bytes from the client later.
        buffered.erase(0, step.Consumed);
        if (step.Result.Kind == WebSocketParser::EventKind::NeedMore) {
            buffered += client.ReadSomeAsync();
            continue;
        }
        events.push_back(std::move(step.Result));
        // A protocol error ends the loop without asking `done`, since the stream can't be parsed
        // further. `done` gets the whole list after each other event, with the newest one at the
        // back, and may keep its own counters because it runs once per event.
        if (events.back().Kind == WebSocketParser::EventKind::ProtocolError || done(events)) return events;
    }
}

TEST(WebSocket, ServerFramesOnTheWireAndCloseOfTheOutputOnly) {
    const std::vector<std::string> batch{"a", std::string(200, 'y')};
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // A result that tests false means success; a failure compares equal to a WebSocketError.
        EXPECT_FALSE(co_await ws.WriteTextAsync("hi"));
        EXPECT_FALSE(co_await ws.WriteBinaryAsync(std::string(300, 'x')));
        EXPECT_FALSE(co_await ws.WriteTextsAsync(batch));
        EXPECT_FALSE(co_await ws.CloseOutputAsync(4004));
        // Only this side has closed so far. Writes and pings are refused from here on, but reading
        // must still work, as the peer's own close is yet to come.
        EXPECT_EQ(ws.State(), WebSocketState::CloseSent);
        EXPECT_EQ(co_await ws.WriteTextAsync("late"), WebSocketError::Closed);
        EXPECT_EQ(co_await ws.WriteTextsAsync(batch), WebSocketError::Closed);
        EXPECT_EQ(co_await ws.PingAsync(), WebSocketError::Closed);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000)); // a second close writes nothing

        // Reading the peer's close after sending our own completes the handshake, which moves the
        // state from CloseSent to Closed. A further read doesn't wait on the socket for more
        // messages but reports the end.
        const auto close = As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync());
        EXPECT_EQ(close.Code, 1000);
        EXPECT_EQ(close.Reason, "");
        EXPECT_EQ(ws.State(), WebSocketState::Closed);
        EXPECT_EQ(ws.RemoteCloseCode(), 1000);
        EXPECT_EQ(As<WebSocketEnded>(co_await ws.ReadMessageAsync()).Error, WebSocketError::Closed);
    });

    Testing::RawClient client(listener.Port());
    client.Handshake();
    // 81 is a final text frame, 02 the length without a mask bit, 68 69 the letters "hi".
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "81 02 68 69");
    // Lengths above 125 put 7e in the length byte and the real size in the next two, high byte
    // first: 01 2c is 300. The 200 bytes further down need it as well, as 00 c8.
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "82 7e 01 2c");
    EXPECT_EQ(client.ReadExact(300), std::string(300, 'x'));
    // The batch arrives as one complete frame per text, in the order of the vector, not as
    // fragments of a single message.
    EXPECT_EQ(Testing::ToHex(client.ReadExact(3)), "81 01 61");
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "81 7e 00 c8");
    EXPECT_EQ(client.ReadExact(200), std::string(200, 'y'));
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "88 02 0f a4"); // 4004, no reason text
    // Close payload 03 e8 is 1000 in network order, the code the server coroutine is waiting for.
    client.Send(Testing::ClientFrame(0x88, Testing::Hex("03 e8")));
    pool.Await(server);
    // The layer never answered the peer's close by itself: the connection just ends.
    EXPECT_EQ(client.ReadToEnd(), "");
}

TEST(WebSocket, PeerCloseWithoutCodeAndBytesSentWithTheUpgrade) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, "early");
        // The ping sent between "early" and this message never surfaces here: reading answers it
        // and goes on to the next data frame.
        const auto message = As<WebSocketMessage>(co_await ws.ReadMessageAsync());
        EXPECT_EQ(message.Type, WebSocketMessageType::Binary);
        EXPECT_EQ(message.Payload, Testing::Hex("00 ff 80"));
        const auto close = As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync());
        // An empty close payload is legal and leaves the code unset instead of filling in a
        // default.
        EXPECT_FALSE(close.Code.has_value());
        EXPECT_FALSE(ws.RemoteCloseCode().has_value());
        EXPECT_EQ(ws.State(), WebSocketState::CloseReceived);
        // Once the peer has closed, data writes are refused although this side hasn't sent its
        // close yet; only CloseOutputAsync still goes through, and it takes the state from
        // CloseReceived to Closed.
        EXPECT_EQ(co_await ws.WriteTextAsync("after close"), WebSocketError::Closed);
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
        EXPECT_EQ(ws.State(), WebSocketState::Closed);
    });

    Testing::RawClient client(listener.Port());
    // Frames in the same write as the request land in the HTTP server's buffer.
    client.Handshake(Testing::ClientFrame(0x81, "early") + Testing::ClientFrame(0x89, "p"));
    // Waiting for the pong first means the ping was handled before the binary message is even
    // sent.
    EXPECT_EQ(Testing::ToHex(client.ReadExact(3)), "8a 01 70"); // the ping's pong, unmasked
    client.Send(Testing::ClientFrame(0x82, Testing::Hex("00 ff 80")) + Testing::ClientFrame(0x88, ""));
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "88 02 03 e8");
    pool.Await(server);
    EXPECT_EQ(client.ReadToEnd(), "");
}

TEST(WebSocket, ViolationsAreReportedAndTheOwnerPicksTheCloseCode) {
    struct Case {
        const char* Name;
        std::string Frames;
        WebSocketViolation Expected;
    };
    // The first byte of a frame holds the final flag (0x80), three reserved bits and the opcode.
    // So 0xC1 is a text frame with a reserved bit set, 0x83 uses the unassigned opcode 3, and 0x09
    // is a ping lacking the final flag. Control payloads may have at most 125 bytes, which makes
    // 126 the first bad size, and a close payload is either empty or starts with a two-byte code.
    // The first frame is raw hex because ClientFrame would mask it.
    const std::vector<Case> table{
        {"unmasked client frame", Testing::Hex("81 02 68 69"), WebSocketViolation::UnmaskedFrame},
        {"reserved bit", Testing::ClientFrame(0xC1, "x"), WebSocketViolation::ReservedBits},
        {"unknown opcode", Testing::ClientFrame(0x83, ""), WebSocketViolation::UnknownOpcode},
        {"ping of 126 bytes", Testing::ClientFrame(0x89, std::string(126, 'x')),
         WebSocketViolation::ControlFrameTooLong},
        {"fragmented ping", Testing::ClientFrame(0x09, ""), WebSocketViolation::FragmentedControlFrame},
        {"close of one byte", Testing::ClientFrame(0x88, "\x03"), WebSocketViolation::BadClosePayload},
        {"continuation first", Testing::ClientFrame(0x80, "a"), WebSocketViolation::UnexpectedContinuation},
    };
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    for (const auto& c : table) {
        auto server = pool.Spawn([&]() -> asio::awaitable<void> {
            auto ws = co_await listener.AcceptWebSocketAsync();
            // The violation is reported once, then reads end with Failed. Nothing has been sent by
            // then, so the owner can still close with a code of its own, here 4004.
            EXPECT_EQ(As<WebSocketProtocolError>(co_await ws.ReadMessageAsync()).Violation, c.Expected) << c.Name;
            EXPECT_EQ(As<WebSocketEnded>(co_await ws.ReadMessageAsync()).Error, WebSocketError::Failed) << c.Name;
            EXPECT_FALSE(co_await ws.CloseOutputAsync(4004)) << c.Name;
        });
        Testing::RawClient client(listener.Port());
        client.Handshake(c.Frames);
        EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "88 02 0f a4") << c.Name;
        // The coroutine refers to this round's `c`, so it has to finish before the loop moves on.
        // The listener is shared, and each case gets a connection of its own.
        pool.Await(server);
        EXPECT_EQ(client.ReadToEnd(), "") << c.Name;
    }
}

TEST(WebSocket, OversizedMessageIsReportedAndReadingGoesOn) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        ws.SetMaxMessageSize(16);
        // The type comes from the first fragment, as continuation frames carry no type. The rest
        // of the oversized message is skipped, so the next read starts at a clean frame boundary.
        EXPECT_EQ(As<WebSocketTooBig>(co_await ws.ReadMessageAsync()).Type, WebSocketMessageType::Text);
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, std::string(16, 'k'));
        // The new limit counts for the next message even if its bytes have already arrived: 17
        // bytes are too many under 16 but pass under 64.
        ws.SetMaxMessageSize(64);
        EXPECT_EQ(As<WebSocketMessage>(co_await ws.ReadMessageAsync()).Payload, std::string(17, 'm'));
        EXPECT_EQ(ws.State(), WebSocketState::Open); // nothing was closed by the layer
        EXPECT_FALSE(co_await ws.CloseOutputAsync(1009));
    });

    Testing::RawClient client(listener.Port());
    client.Handshake();
    // 17 bytes in two fragments with a ping between them, then one of exactly the limit.
    client.Send(Testing::ClientFrame(0x01, "0123456789") + Testing::ClientFrame(0x89, "q") +
                Testing::ClientFrame(0x80, "abcdefg") + Testing::ClientFrame(0x81, std::string(16, 'k')) +
                Testing::ClientFrame(0x81, std::string(17, 'm')));
    // The ping inside the fragmented message is answered even though that message is too big to
    // deliver.
    EXPECT_EQ(Testing::ToHex(client.ReadExact(3)), "8a 01 71");
    EXPECT_EQ(Testing::ToHex(client.ReadExact(4)), "88 02 03 f1"); // 1009, chosen by the owner
    pool.Await(server);
}

TEST(WebSocket, PongsNeverInterleaveAFrameBeingWritten) {
    // Both ends' buffers are capped, so the frame is many times what the connection holds.
    const std::string big = framePattern(1 << 20, 7);
    // Several threads let the write and the pongs caused by the read really compete for the
    // connection.
    Testing::IoPool pool(3);
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync(nullptr, SmallSocketBuffer);
        // The write blocks on the socket until the client reads; pings arrive meanwhile.
        auto [written, read] = co_await (ws.WriteBinaryAsync(big) && ws.ReadMessageAsync());
        // Both halves must finish: the write once the client has drained the frame, the read only
        // with "done", which the client sends after that.
        EXPECT_FALSE(written);
        EXPECT_EQ(As<WebSocketMessage>(read).Payload, "done");
    });

    Testing::RawClient client(listener.Port(), SmallSocketBuffer);
    client.Handshake(Testing::ClientFrame(0x89, "a") + Testing::ClientFrame(0x89, "b") +
                     Testing::ClientFrame(0x89, "c"));
    bool sawBinary = false;
    // A pong put into the middle of the big frame would be taken for payload bytes, so the
    // comparison with the pattern fails. Comparing inside EXPECT_TRUE keeps a failure from
    // printing a whole mebibyte.
    const auto events = readServerFrames(client, [&](const auto& all) {
        const auto& e = all.back();
        if (e.Kind == WebSocketParser::EventKind::Message) {
            sawBinary = true;
            EXPECT_EQ(e.Opcode, WebSocketOpcode::Binary);
            EXPECT_TRUE(e.Payload == big);
        }
        // Only the latest ping needs an answer, so "c" is always answered last.
        const bool lastPong = std::any_of(all.begin(), all.end(), [](const auto& x) {
            return x.Kind == WebSocketParser::EventKind::Pong && x.Payload == "c";
        });
        // Pongs may come before or after the big frame, so the loop waits for both and assumes no
        // order.
        return sawBinary && lastPong;
    });
    for (const auto& e : events) {
        EXPECT_TRUE(e.Kind == WebSocketParser::EventKind::Message || e.Kind == WebSocketParser::EventKind::Pong)
            << static_cast<int>(e.Kind) << " " << ToString(e.Violation);
    }
    client.Send(Testing::ClientFrame(0x81, "done"));
    pool.Await(server);
}

TEST(WebSocket, FramesWrittenInPlaceKeepTheirOrderWhenTheSocketTakesOnlyPart) {
    // The connection holds far less than the frames: some go in place whole, some in part (their
    // rest goes out before anything else), some are refused in place and written as usual.
    constexpr int kFrames = 120;
    // Each text starts with its own index, and sizes jump about: 7919 for i = 1, 47514 for i = 6,
    // 5433 for i = 7. A lost, repeated or swapped frame therefore can't match.
    const auto text = [](int i) { return std::to_string(i) + ":" + std::string((i * 7919) % 50000, 'z'); };
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    // Plain ints are enough: the coroutine changes them, and the test reads them only after
    // awaiting it.
    int inPlace = 0;
    int refused = 0;
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync(nullptr, SmallSocketBuffer);
        // In place only on the connection's own executor.
        co_await asio::co_spawn(
            ws.GetExecutor(),
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kFrames; ++i) {
                    if (ws.TryWriteTextNow(text(i))) {
                        ++inPlace;
                    } else {
                        ++refused;
                        // A refusal must leave nothing of the text on the wire, as the same text
                        // is written again here; a partly sent one would reach the client garbled.
                        EXPECT_FALSE(co_await ws.WriteTextAsync(text(i)));
                    }
                }
                EXPECT_FALSE(co_await ws.CloseOutputAsync(1000));
                EXPECT_FALSE(ws.TryWriteTextNow("late"));
            },
            asio::use_awaitable);
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1000);
    });

    Testing::RawClient client(listener.Port(), SmallSocketBuffer);
    client.Handshake();
    int received = 0;
    const auto events = readServerFrames(client, [&](const auto& all) {
        const auto& e = all.back();
        if (e.Kind == WebSocketParser::EventKind::Message) {
            EXPECT_TRUE(e.Payload == text(received)) << "frame " << received;
            ++received;
        }
        // The first event that isn't a message ends the loop. It has to be the close, which may
        // not overtake any frame still waiting to go out.
        return e.Kind != WebSocketParser::EventKind::Message;
    });
    EXPECT_EQ(events.back().Kind, WebSocketParser::EventKind::Close);
    EXPECT_EQ(received, kFrames);
    client.Send(Testing::ClientFrame(0x88, Testing::Hex("03 e8")));
    pool.Await(server);
    // Without at least one frame on each path the test would show nothing about how they mix.
    EXPECT_GT(inPlace, 0);
    EXPECT_GT(refused, 0);
}

TEST(WebSocket, WritersOnManyThreadsSendWholeFramesInTheirOrder) {
    constexpr int kWriters = 4;
    constexpr int kMessages = 150;
    Testing::IoPool pool(4);
    Testing::TestListener listener(pool.Context());
    std::promise<WebSocket*> published;
    auto accepted = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // The pointer refers to a local of this coroutine, valid only while the coroutine is
        // suspended in the read below.
        published.set_value(&ws);
        // Keeps the connection alive until the client has read everything and closes.
        EXPECT_EQ(As<WebSocketCloseReceived>(co_await ws.ReadMessageAsync()).Code, 1000);
    });

    Testing::RawClient client(listener.Port());
    client.Handshake();
    auto pending = published.get_future();
    // ASSERT stops the test here if no socket was published; a bare get() would wait forever.
    ASSERT_EQ(pending.wait_for(Testing::kHangGuard), std::future_status::ready);
    WebSocket* ws = pending.get();
    std::vector<std::future<void>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(pool.Spawn([ws, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
                std::string text = std::to_string(w) + ":" + std::to_string(i) + ":";
                // Writer 0 sends 7919 filler bytes for i = 1 and 65894 for i = 26. The latter is
                // past 65535, so the 64-bit frame length is covered too.
                text += std::string(static_cast<std::size_t>((i * 7919 + w * 104729) % 70000), 'z');
                EXPECT_FALSE(co_await ws->WriteTextAsync(std::move(text)));
            }
        }));
    }

    std::map<int, int> next;
    int total = 0;
    readServerFrames(client, [&](const auto& all) {
        const auto& e = all.back();
        EXPECT_EQ(e.Kind, WebSocketParser::EventKind::Message);
        // For "2:17:zzz" stoi stops at the first colon and gives writer 2, and the rest after that
        // colon gives message 17. The last colon ends the prefix, so what follows it is the
        // filler.
        const int w = std::stoi(e.Payload);
        const int i = std::stoi(e.Payload.substr(e.Payload.find(':') + 1));
        // A new map entry starts at 0, the first index of a writer. Order is required within one
        // writer only; the four may mix freely.
        EXPECT_EQ(i, next[w]++) << "writer " << w;
        EXPECT_EQ(e.Payload.size() - e.Payload.rfind(':') - 1,
                  static_cast<std::size_t>((i * 7919 + w * 104729) % 70000));
        return ++total == kWriters * kMessages;
    });
    // Writers first, close second: the close lets the accepting coroutine finish and destroys the
    // socket the writers still point to.
    for (auto& writer : writers) pool.Await(writer);
    client.Send(Testing::ClientFrame(0x88, Testing::Hex("03 e8")));
    pool.Await(accepted);
}

TEST(WebSocket, CancelledReadAndAbortEndTheConnection) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        const auto raced = co_await (ws.ReadMessageAsync() || timer.async_wait(asio::use_awaitable));
        // The peer sends nothing: the timer wins and cancels the read (the operator flattens the
        // read's variant, so the timer's result is the monostate at its end).
        EXPECT_TRUE(std::holds_alternative<std::monostate>(raced));
        // Cancelling a read isn't a way to pause: it aborts the whole connection, and later reads,
        // writes and closes report that.
        EXPECT_EQ(ws.State(), WebSocketState::Aborted);
        EXPECT_TRUE(std::holds_alternative<WebSocketEnded>(co_await ws.ReadMessageAsync()));
        EXPECT_EQ(co_await ws.WriteTextAsync("x"), WebSocketError::Aborted);
        EXPECT_EQ(co_await ws.CloseOutputAsync(1000), WebSocketError::Aborted);
    });
    Testing::RawClient client(listener.Port());
    client.Handshake();
    EXPECT_EQ(client.ReadToEnd(), ""); // no close frame: the socket was just closed
    pool.Await(server);

    auto second = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // Abort may run before the read starts or while it waits; both orders must end in the same
        // result.
        std::thread other([&ws] { ws.Abort(); });
        const auto ended = As<WebSocketEnded>(co_await ws.ReadMessageAsync());
        // The thread uses `ws` and must be joined before either of them goes out of scope.
        other.join();
        EXPECT_EQ(ended.Error, WebSocketError::Aborted);
        EXPECT_EQ(ws.State(), WebSocketState::Aborted);
    });
    Testing::RawClient client2(listener.Port());
    client2.Handshake();
    EXPECT_EQ(client2.ReadToEnd(), "");
    pool.Await(second);
}

TEST(WebSocket, KeepAliveAbortsAPeerThatNeverAnswers) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // The && waits for both sides, so the keep-alive has to return once it has aborted the
        // connection, and the abort has to wake the pending read. The keep-alive yields no value,
        // which leaves the read's result alone.
        const auto read = co_await (ws.KeepAliveAsync(std::chrono::milliseconds(5), std::chrono::milliseconds(50)) &&
                                    ws.ReadMessageAsync());
        EXPECT_EQ(As<WebSocketEnded>(read).Error, WebSocketError::Aborted);
        EXPECT_EQ(ws.State(), WebSocketState::Aborted);
    });
    Testing::RawClient client(listener.Port());
    client.Handshake();
    const std::string rest = client.ReadToEnd();
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(Testing::ToHex(rest.substr(0, 2)), "89 00"); // an empty ping, then nothing but the end
    pool.Await(server);
}

TEST(WebSocket, KeepAliveGoesOnWhilePongsArrive) {
    Testing::IoPool pool;
    Testing::TestListener listener(pool.Context());
    auto server = pool.Spawn([&]() -> asio::awaitable<void> {
        auto ws = co_await listener.AcceptWebSocketAsync();
        // The read has to run alongside, as it takes the pongs off the wire. They aren't returned
        // to the owner: its first result is the close.
        const auto read =
            co_await (ws.KeepAliveAsync(std::chrono::milliseconds(5), Testing::kHangGuard) && ws.ReadMessageAsync());
        EXPECT_EQ(As<WebSocketCloseReceived>(read).Code, 1000);
        EXPECT_EQ(ws.State(), WebSocketState::CloseReceived);
    });
    Testing::RawClient client(listener.Port());
    client.Handshake();
    // Each round waits for a ping before sending the empty masked pong, so three rounds prove that
    // pings continue after an answer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Testing::ToHex(client.ReadExact(2)), "89 00");
        client.Send(Testing::ClientFrame(0x8A, ""));
    }
    client.Send(Testing::ClientFrame(0x88, Testing::Hex("03 e8")));
    pool.Await(server);
}

} // namespace
} // namespace Tovra::Bridge::Net
