/*
 * Opens one stream to a relay and runs the tunnel handshake over it, turning failures of the relay
 * or the network into results while bad arguments and cancellation leave as exceptions. DialAsync
 * drives two steps, opening and handshake, and races each against its own budget on the clock. A
 * step hands back an empty Step to let the dial go on, or a result that ends it. Both steps borrow
 * the socket that DialAsync holds, until a finished handshake moves it into the tunnel. A refusal
 * is answered with a close before it is returned.
 */
#include "Relay/RelayDialer.hpp"

#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Net/WebSocketClient.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Protocol/Utf8.hpp"
#include "Relay/RelayTunnelSocket.hpp"
#include "Relay/TunnelInitiator.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Net::WebSocket;
using SteadyTime = Platform::Clock::SteadyTime;

namespace {

// Both ends let the budget side win the race, so DialAsync needs this to tell a timeout, which is
// a result, from a cancellation, which it raises.
enum class BudgetEnd { Expired, Cancelled };

// Waits for the budget's end on the clock; the caller's cancellation (or the race's, when the
// work finished first) ends it early.
asio::awaitable<BudgetEnd> budgetAsync(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline) {
    // The error is turned into a value because the `||` of awaitables passes over a side that
    // throws and waits for the other one; a value lets a cancelled budget count as finished.
    try {
        co_await Async::Wakeup::UntilAsync(std::move(clock), deadline);
        co_return BudgetEnd::Expired;
    } catch (const boost::system::system_error&) {
        co_return BudgetEnd::Cancelled;
    }
}

using Step = std::optional<RelayDialResult>; // none: go on

RelayDialResult lost(std::string why, boost::system::error_code error = {}) {
    return RelayDialResult{RelayDialResult::Lost{std::move(why), error}};
}

RelayDialResult refused(const RelayFrame& frame) {
    return RelayDialResult{RelayDialResult::Refused{frame.CloseCode.value_or(0), frame.CloseReason}};
}

// The checks run before the parse: an oversized frame has no bytes, and the parser is given
// well-formed UTF-8 only. A valid relay message of another type gives false as well.
bool isStreamOpen(const RelayFrame& frame) {
    if (frame.Type != RelayFrame::Kind::Text || frame.TooLarge || !Protocol::IsWellFormedUtf8(frame.Bytes)) {
        return false;
    }
    const auto parsed = Protocol::ProtocolJson::ParseRelay(frame.Bytes);
    const auto* ok = parsed.AsOk();
    return ok != nullptr && std::holds_alternative<Protocol::RelayStreamOpen>(ok->Message);
}

// The first frame after the connect decides: a close is a refusal, the stream announcement lets
// the dial go on, and anything else loses it.
asio::awaitable<Step> openStreamAsync(std::string url, Net::WebSocketConnectOptions options, WebSocket& socket) {
    auto connect = Net::WebSocketClient::ConnectAsync(std::move(url), std::move(options));
    auto connected = co_await std::move(connect);
    if (!connected) co_return lost("connection lost", connected.error());
    // Moved to the caller before the first read, so that DialAsync still holds the socket to
    // answer a close or abort it once this step is over.
    socket = std::move(*connected);
    const auto frame = co_await RelayFrame::ReadAsync(socket, RelayDialer::FrameLimit);
    if (!frame) co_return lost("connection lost", frame.error());
    if (frame->Type == RelayFrame::Kind::Close) co_return refused(*frame);
    if (!isStreamOpen(*frame)) co_return lost("expected STREAM_OPEN");
    co_return std::nullopt;
}

// Sends M1, reads M2 and sends M3; the tunnel counts as open once M3 is written, with no further
// answer awaited. Every path returns a result, never an empty Step. On a failure the socket stays
// with the caller.
asio::awaitable<Step> handshakeAsync(TunnelInitiator& initiator, WebSocket& socket) {
    const auto& m1 = initiator.M1();
    std::string m1Bytes(m1.begin(), m1.end());
    auto sendM1 = socket.WriteBinaryAsync(std::move(m1Bytes));
    if (const auto error = co_await std::move(sendM1)) co_return lost("connection lost", error);
    const auto frame = co_await RelayFrame::ReadAsync(socket, RelayDialer::FrameLimit);
    if (!frame) co_return lost("connection lost", frame.error());
    if (frame->Type == RelayFrame::Kind::Close) co_return refused(*frame);
    // Checked before TryFinish, which therefore gets the bytes of a whole binary message and never
    // the empty bytes of an oversized one.
    if (frame->Type != RelayFrame::Kind::Binary || frame->TooLarge) co_return lost("bad M2 frame");
    auto finished =
        initiator.TryFinish(std::span(reinterpret_cast<const std::uint8_t*>(frame->Bytes.data()), frame->Bytes.size()));
    if (!finished) co_return lost(finished.error());
    std::string m3Bytes(finished->M3.begin(), finished->M3.end());
    auto sendM3 = socket.WriteBinaryAsync(std::move(m3Bytes));
    if (const auto error = co_await std::move(sendM3)) {
        co_return lost("connection lost", error); // the session's keys go with `finished`
    }
    // The stream's keep-alive runs with the tunnel's writer, beside the session that the caller
    // serves over it (RelayTunnelSocket::RunAsync).
    RelayTunnelSocket::Settings settings;
    settings.KeepAliveInterval = RelayDialer::KeepAliveInterval;
    settings.PongTimeout = RelayDialer::PongTimeout;
    // From here the tunnel owns both the socket and the session; the caller's `socket` is moved
    // from and must not be used for the stream again.
    auto tunnel = std::make_shared<RelayTunnelSocket>(std::move(socket), std::move(finished->Session), settings);
    co_return RelayDialResult{RelayDialResult::Open{std::move(tunnel)}};
}

// Answers the relay's close with 1000 and no description, within the budget; whatever happens,
// the socket is aborted afterwards.
asio::awaitable<void> answerCloseAsync(std::shared_ptr<const Platform::Clock> clock, WebSocket& socket) {
    // Taken before `clock` is moved into the budget below; the other order would read a moved-from
    // pointer.
    const auto deadline = clock->Now() + RelayDialer::CloseAnswerBudget;
    auto close = socket.CloseOutputAsync(1000);
    auto budget = budgetAsync(std::move(clock), deadline);
    co_await (std::move(close) || std::move(budget));
    socket.Abort();
}

} // namespace

asio::awaitable<std::expected<RelayFrame, boost::system::error_code>> RelayFrame::ReadAsync(WebSocket& socket,
                                                                                            std::size_t maxBytes) {
    socket.SetMaxMessageSize(maxBytes);
    auto read = co_await socket.ReadMessageAsync();
    RelayFrame frame;
    if (auto* message = std::get_if<Net::WebSocketMessage>(&read)) {
        frame.Type = message->Type == Net::WebSocketMessageType::Text ? Kind::Text : Kind::Binary;
        frame.Bytes = std::move(message->Payload);
        co_return frame;
    }
    if (auto* close = std::get_if<Net::WebSocketCloseReceived>(&read)) {
        frame.Type = Kind::Close;
        frame.CloseCode = close->Code;
        frame.CloseReason = std::move(close->Reason);
        co_return frame;
    }
    if (const auto* tooBig = std::get_if<Net::WebSocketTooBig>(&read)) {
        // The kind is kept but Bytes stays empty, so a reader must look at TooLarge before it
        // takes the frame for an empty message.
        frame.Type = tooBig->Type == Net::WebSocketMessageType::Text ? Kind::Text : Kind::Binary;
        frame.TooLarge = true;
        co_return frame;
    }
    if (const auto* ended = std::get_if<Net::WebSocketEnded>(&read); ended != nullptr && ended->Error) {
        co_return std::unexpected(ended->Error);
    }
    // Reached when the stream ended without an error of its own. A real error code is put in, so
    // that a failed read never carries a code that means success.
    co_return std::unexpected(make_error_code(asio::error::connection_aborted));
}

RelayDialer::RelayDialer(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<asio::ssl::context> tls)
    : clock_(std::move(clock)), tls_(std::move(tls)) {
    // The clock is required because every budget is computed from it; a null `tls` is accepted and
    // handed on with each dial.
    if (!clock_) throw std::invalid_argument("clock is required");
}

// Path and query of the base are dropped: scheme wss, host h and path /x give scheme wss, host h
// and path /v1/stream. A base with a fragment is no absolute URI by the grammar and raises. The
// relay id goes in unescaped, so it has to be checked first, as DialAsync does.
std::string RelayDialer::StreamUrl(std::string_view relayUrl, std::string_view relayId, TunnelKind kind) {
    const auto parsed = boost::urls::parse_absolute_uri(relayUrl);
    if (!parsed || !parsed->has_authority() ||
        (parsed->scheme_id() != boost::urls::scheme::ws && parsed->scheme_id() != boost::urls::scheme::wss)) {
        throw std::invalid_argument("relay must be an absolute ws:// or wss:// URL");
    }
    return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) +
           "/v1/stream?dial=" + std::string(relayId) + "&kind=" + (kind == TunnelKind::Link ? "link" : "pair");
}

asio::awaitable<RelayDialResult> RelayDialer::DialAsync(std::string relayUrl, std::string relayId, TunnelKind kind,
                                                        std::string token, std::vector<std::uint8_t> psk) {
    // Stands before the checks so that the key is wiped on their exceptions too; the explicit wipe
    // further down merely does it earlier on the normal path.
    const Protocol::WipeOnExit wipePsk(psk);
    if (relayUrl.empty()) throw std::invalid_argument("relay is required");
    if (relayId.empty()) throw std::invalid_argument("relayId is required");
    if (token.empty()) throw std::invalid_argument("token is required");
    TunnelHandshake::RequirePsk(kind, psk);
    if (!Protocol::RelayAddress::IsRelayId(relayId)) {
        throw std::invalid_argument("relayId must be 22 base64url characters");
    }
    const auto url = StreamUrl(relayUrl, relayId, kind);
    // A cancellation that came in before this point ends the dial before an initiator is created
    // or a connection is tried.
    Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);

    auto initiator = TunnelInitiator::Create(kind, psk, std::nullopt, std::nullopt, MessageCap);
    // Declared after the initiator and so destroyed before it: the reference is still valid when
    // Dispose runs, on a return as on an exception.
    struct DisposeOnExit {
        TunnelInitiator& Initiator;
        ~DisposeOnExit() { Initiator.Dispose(); }
    } disposeInitiator{initiator};
    Protocol::Wipe(psk);

    Net::WebSocketConnectOptions options;
    // The token travels in this header alone; the URL carries just the relay id and the kind.
    options.Headers.emplace_back("X-Tovra-Dial", std::move(token));
    options.Tls = tls_;
    WebSocket socket;

    // The stream must open within its budget, which the caller's cancellation also ends (a step
    // that gave up because of it is not an answer of the relay).
    auto open = openStreamAsync(url, std::move(options), socket);
    auto openBudget = budgetAsync(clock_, clock_->Now() + OpenBudget);
    auto opened = co_await (std::move(open) || std::move(openBudget));
    Step step;
    // Index 1 means the budget finished first, either at its deadline or because the caller
    // cancelled.
    if (opened.index() == 1) {
        socket = WebSocket(); // aborts
        if (std::get<1>(opened) == BudgetEnd::Cancelled) Async::ThrowCancelled();
        co_return lost("no STREAM_OPEN in time", make_error_code(asio::error::timed_out));
    }
    Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
    step = std::move(std::get<0>(opened));

    // The handshake budget starts now, and time left over from the opening is not added. The
    // longest refused dial therefore takes about 20 + 10 + 5 = 35 s, the last part being the
    // answer to the close.
    if (!step) {
        auto run = handshakeAsync(initiator, socket);
        auto runBudget = budgetAsync(clock_, clock_->Now() + HandshakeBudget);
        auto handshake = co_await (std::move(run) || std::move(runBudget));
        if (handshake.index() == 1) {
            socket = WebSocket();
            if (std::get<1>(handshake) == BudgetEnd::Cancelled) Async::ThrowCancelled();
            co_return lost("handshake timeout", make_error_code(asio::error::timed_out));
        }
        Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
        step = std::move(std::get<0>(handshake));
    }

    // `step` holds a value here: either the opening ended the dial, or the handshake replaced the
    // empty step with its result. A refusal leaves the socket in this frame, so its close can
    // still be answered.
    if (std::holds_alternative<RelayDialResult::Refused>(step->Value)) {
        co_await answerCloseAsync(clock_, socket);
        co_return std::move(*step);
    }
    co_return std::move(*step); // Open: the caller owns the socket; Lost: it is aborted as it goes
}

} // namespace Tovra::Bridge::Relay
