// The relay dialer against a scripted relay on real sockets: the stream request, the announcement,
// refusals, the tunnel handshake's frames, the budgets on the manual clock, and TLS verification.

#include "support/ScriptedRelay.hpp"
#include "support/TestCertificate.hpp"
#include "support/TunnelResponder.hpp"
#include "support/WaitUntil.hpp"
#include "support/WebSocketTestSupport.hpp"

#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Relay/RelayDialer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Dialed = RelayDialResult;

// Dials a scripted relay with a real RelayDialer and compares the outcome, one of Open, Refused or
// Lost, with the expected one. The relay's script is queued before the dial, so its steps are
// known when the connection arrives. DialRun runs the dial on a strand of its own pool and hands
// the outcome to the test thread through a future. The relay keeps a record of the dial, which the
// tests read for what went over the wire.
constexpr std::string_view RelayId = "Ab-_0123456789abcdefgh";
const std::string PairCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string Token(43, 't');

std::vector<std::uint8_t> pairPsk() { return {PairCode.begin(), PairCode.end()}; }

ScriptedRelay::Handshake answerHandshake() {
    return ScriptedRelay::Handshake{[] { return pairPsk(); }};
}

struct DialRun {
    explicit DialRun(std::shared_ptr<const Platform::Clock> clock = std::make_shared<Platform::SystemClock>(),
                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
        : Dialer(std::move(clock), std::move(tls)) {}

    // Spawns the dial and returns at once, so the coroutine keeps its own copy of the url. An
    // exception from the dial is stored in the future and rethrown on the waiting thread. The
    // lambda uses members through this, so the DialRun has to outlive the dial.
    std::future<Dialed> Start(std::string url) {
        return asio::co_spawn(
            Strand,
            [this, url]() -> asio::awaitable<Dialed> {
                auto dial = Dialer.DialAsync(url, std::string(RelayId), TunnelKind::Pair, Token, pairPsk());
                auto result = co_await std::move(dial);
                // An open result still owns a live socket. Aborting it here ends the stream, while
                // the result keeps its Open alternative for the test to check.
                if (auto* open = std::get_if<Dialed::Open>(&result.Value)) open->Socket->Abort();
                co_return result;
            },
            asio::bind_cancellation_slot(Stop.slot(), asio::use_future));
    }
    // Cancels the dialing coroutine the Asio way, from its strand.
    void Cancel() {
        // A cancellation_signal isn't thread-safe, so emit has to run where the coroutine runs and
        // not on the test thread. A spawned coroutine reacts to terminal cancellation by default,
        // but not to the weaker types.
        asio::post(Strand, [this] { Stop.emit(asio::cancellation_type::terminal); });
    }
    Dialed Dial(const std::string& url) {
        auto future = Start(url);
        return Pool.Await(future);
    }

    // Members are initialised in declaration order, and Strand is made from Pool's context, so
    // Pool has to stay above it.
    IoPool Pool{1};
    asio::strand<asio::io_context::executor_type> Strand = asio::make_strand(Pool.Context());
    asio::cancellation_signal Stop;
    RelayDialer Dialer;
};

Dialed lost(std::string why, boost::system::error_code cause = {}) {
    return Dialed{Dialed::Lost{std::move(why), cause}};
}
// The error behind a loss, apart from its text.
boost::system::error_code causeOf(const Dialed& result) {
    const auto* lost = std::get_if<Dialed::Lost>(&result.Value);
    return lost != nullptr ? lost->Error : boost::system::error_code{};
}
// Clears the error on a copy, so that == compares the kind of result and its text alone; the exact
// error of a broken connection isn't pinned down. Results other than Lost pass through unchanged.
Dialed withoutCause(Dialed result) {
    if (auto* lost = std::get_if<Dialed::Lost>(&result.Value)) lost->Error = {};
    return result;
}
Dialed refused(int code, std::string reason) { return Dialed{Dialed::Refused{code, std::move(reason)}}; }

TEST(RelayDialerTest, OpensTheStreamAndRunsTheHandshake) {
    ScriptedRelay relay;
    relay.Queue({ScriptedRelay::StreamOpen{}, answerHandshake()});
    DialRun run;
    // The path and query given here must not reach the relay: the target below consists of
    // /v1/stream and the dialer's own parameters.
    const auto result = run.Dial(relay.Url() + "/base/path?x=1");
    EXPECT_TRUE(std::holds_alternative<Dialed::Open>(result.Value));
    const auto dial = relay.WaitDials(1);
    EXPECT_EQ(dial.Target, "/v1/stream?dial=" + std::string(RelayId) + "&kind=pair");
    EXPECT_EQ(dial.Token, Token);
    EXPECT_EQ(dial.Host, "127.0.0.1:" + std::to_string(relay.Port()));
    EXPECT_TRUE(relay.WaitEnded(0).HandshakeDone);
    EXPECT_EQ(RelayDialer::StreamUrl("wss://relay.example:444/p", RelayId, TunnelKind::Link),
              "wss://relay.example:444/v1/stream?dial=" + std::string(RelayId) + "&kind=link");
}

TEST(RelayDialerTest, EveryOtherEndIsARefusalOrALoss) {
    const std::string withExtra = R"({"type":"RELAY_STREAM_OPEN","extra":1})";
    // As long as the two halves of 57 bytes below put together, so the text case is about the
    // frame's type and not its length.
    const std::string m2Text(114, 'x');
    struct Case {
        std::string Name;
        ScriptedRelay::Script Script;
        Dialed Expected;
        // The close code the relay received from the dialer. Empty means the row makes no check,
        // not that no close was sent.
        std::optional<std::uint16_t> DaemonClose;
    };
    // A close by the relay is a refusal with its code and reason, even in the middle of the
    // handshake; a close without status counts as code 0. Messages of the wrong kind, size or
    // content, and a dropped connection, are losses.
    const Case cases[] = {
        {"quota close", ScriptedRelay::Refuse(4529, "120"), refused(4529, "120"), 1000},
        {"close without status", {ScriptedRelay::Close{}, ScriptedRelay::AwaitDaemonClose{}}, refused(0, ""), 1000},
        {"close during the handshake",
         {ScriptedRelay::StreamOpen{}, ScriptedRelay::Close{4501, "token"}, ScriptedRelay::AwaitDaemonClose{}},
         refused(4501, "token"),
         1000},
        {"announcement with an extra member",
         {ScriptedRelay::SendText{withExtra}},
         lost("expected STREAM_OPEN"),
         std::nullopt},
        {"binary first message", {ScriptedRelay::SendBinary{"x"}}, lost("expected STREAM_OPEN"), std::nullopt},
        {"oversized first message",
         {ScriptedRelay::SendText{std::string(600000, 'a')}},
         lost("expected STREAM_OPEN"),
         std::nullopt},
        {"M2 as text",
         {ScriptedRelay::StreamOpen{}, ScriptedRelay::SendText{m2Text}},
         lost("bad M2 frame"),
         std::nullopt},
        {"M2 in two halves",
         {ScriptedRelay::StreamOpen{}, ScriptedRelay::SendBinary{std::string(57, '\2')},
          ScriptedRelay::SendBinary{std::string(57, '\2')}},
         lost("bad M2"),
         std::nullopt},
        {"dropped", {ScriptedRelay::StreamOpen{}, ScriptedRelay::Drop{}}, lost("connection lost"), std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay;
        relay.Queue(c.Script);
        DialRun run;
        const auto result = run.Dial(relay.Url());
        EXPECT_EQ(withoutCause(result), c.Expected) << c.Name;
        // A broken connection carries its error; a wrong answer of the relay has none.
        EXPECT_EQ(static_cast<bool>(causeOf(result)), c.Name == "dropped") << c.Name;
        const auto dial = relay.WaitEnded(0);
        if (c.DaemonClose) {
            EXPECT_EQ(dial.DaemonClose, c.DaemonClose) << c.Name;
        }
    }
}

TEST(RelayDialerTest, BudgetsRunOnTheClock) {
    struct Case {
        ScriptedRelay::Script Script;
        std::chrono::seconds Budget;
        std::string Why;
    };
    // An empty script upgrades the connection and then stays silent, which leaves the dialer
    // waiting for the announcement. The second script announces the stream but never answers the
    // handshake.
    const Case cases[] = {{{}, 20s, "no STREAM_OPEN in time"},
                          {{ScriptedRelay::StreamOpen{}}, 10s, "handshake timeout"}};
    for (const auto& c : cases) {
        ScriptedRelay relay;
        relay.Queue(c.Script);
        auto clock = std::make_shared<Platform::ManualClock>();
        DialRun run(clock);
        auto future = run.Start(relay.Url());
        relay.WaitDials(1);
        // Once the relay holds the stream (after M1 when it announced it), the budget alone runs:
        // a moment short of it nothing ends, past it the dial does. M1 can reach the relay before
        // the dialer's loop has armed the handshake's budget, so that wake is waited for too.
        waitUntil([&] { return relay.DialAt(0).Upgraded && (c.Script.empty() || relay.DialAt(0).MessagesRead > 0); },
                  "the relay to hold the stream");
        waitUntil([&] { return clock->PendingWakes() == 1u; }, "the budget alone to be armed");
        // For the 20 s row the clock goes to 19.999 s and then to 20 s, so the budget ends the
        // dial at its exact length. Nothing moved the clock earlier, so the time counts from the
        // moment the budget was armed.
        clock->Advance(c.Budget - 1ms);
        EXPECT_NE(future.wait_for(0s), std::future_status::ready);
        clock->Advance(1ms);
        EXPECT_EQ(run.Pool.Await(future), lost(c.Why, boost::asio::error::timed_out));
        relay.WaitEnded(0);
    }
}

TEST(RelayDialerTest, TheCallersCancellationPropagates) {
    ScriptedRelay relay;
    // With no steps the relay never announces the stream, so the dial is still pending when Cancel
    // comes.
    relay.Queue({});
    DialRun run;
    auto future = run.Start(relay.Url());
    relay.WaitDials(1);
    waitUntil([&] { return relay.DialAt(0).Upgraded; }, "the upgrade");
    run.Cancel();
    try {
        // Await has to rethrow; a cancellation turned into a Lost result would return normally and
        // reach the failure below.
        run.Pool.Await(future);
        ADD_FAILURE() << "no cancellation";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    relay.WaitEnded(0);
}

TEST(RelayDialerTest, BadArgumentsAreRefusedBeforeAnyTraffic) {
    RelayDialer dialer(std::make_shared<Platform::SystemClock>());
    IoPool pool(1);
    const auto refusedWith = [&](std::string url, std::string relayId, std::string token,
                                 std::vector<std::uint8_t> psk) {
        // Capturing by reference works because Await blocks until the coroutine has finished,
        // while the arguments are still alive.
        auto future = pool.Spawn([&]() -> asio::awaitable<std::string> {
            try {
                auto dial = dialer.DialAsync(url, relayId, TunnelKind::Pair, token, psk);
                co_await std::move(dial);
            } catch (const std::invalid_argument& error) {
                co_return error.what();
            }
            co_return "";
        });
        return pool.Await(future);
    };
    EXPECT_EQ(refusedWith("", std::string(RelayId), Token, pairPsk()), "relay is required");
    EXPECT_EQ(refusedWith("ws://127.0.0.1:1", "", Token, pairPsk()), "relayId is required");
    EXPECT_EQ(refusedWith("ws://127.0.0.1:1", std::string(RelayId), "", pairPsk()), "token is required");
    EXPECT_EQ(refusedWith("ws://127.0.0.1:1", "short", Token, pairPsk()), "relayId must be 22 base64url characters");
    EXPECT_NE(refusedWith("ws://127.0.0.1:1", std::string(RelayId), Token, {1, 2}), "");
}

// A wss relay is trusted only with a certificate the trust store vouches for, issued for the
// host name dialled, which the daemon names in SNI; otherwise the dial token never leaves.
TEST(RelayDialerTest, TlsVerifiesTheIssuerAndTheHostName) {
    const auto certificate = TestCertificate::SelfSigned("localhost");
    auto trusting = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // A self-signed certificate is its own issuer, so adding it as an authority makes this context
    // accept it.
    trusting->add_certificate_authority(boost::asio::buffer(certificate.CertificatePem));
    struct Case {
        std::string Name;
        std::shared_ptr<boost::asio::ssl::context> Tls;
        std::string Host;
        bool Opens;
    };
    // Each failing row breaks one condition: the first has the right name but no trust in the
    // issuer, the second trusts the issuer but dials by address, which the certificate for
    // localhost doesn't cover.
    const Case cases[] = {
        {"untrusted issuer", nullptr, "localhost", false},
        {"another host name", trusting, "127.0.0.1", false},
        {"trusted, right name", trusting, "localhost", true},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay(certificate);
        relay.Queue({ScriptedRelay::StreamOpen{}, answerHandshake()});
        DialRun run(std::make_shared<Platform::SystemClock>(), c.Tls);
        const auto result = run.Dial(relay.Url(c.Host));
        const auto dial = relay.WaitEnded(0);
        if (c.Opens) {
            EXPECT_TRUE(std::holds_alternative<Dialed::Open>(result.Value)) << c.Name;
            EXPECT_EQ(dial.Sni, "localhost");
            EXPECT_EQ(dial.Token, Token);
        } else {
            EXPECT_EQ(withoutCause(result), lost("connection lost")) << c.Name;
            EXPECT_TRUE(causeOf(result)) << c.Name;
            // The token travels with the upgrade request, which follows the TLS handshake, so a
            // failed verification must leave the relay without either.
            EXPECT_FALSE(dial.Upgraded) << c.Name << ": the dial token went out";
            EXPECT_TRUE(dial.Token.empty());
        }
    }
}

} // namespace
} // namespace Tovra::Bridge::Relay
