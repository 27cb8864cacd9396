/*
 * Plays a relay for tests against a real daemon: one thread runs an io_context with two loopback
 * listeners, one for the daemon's dials and one for extensions. Each accepted dial gets a record
 * and a script, and its own coroutine then plays the script's steps over WebSocket, with or
 * without TLS. A handshake step must come before a bridge step, which joins the daemon's tunnel to
 * an extension connection. What the coroutines see goes into the dial's record under a mutex, and
 * test threads wait on those records or copy them. Scripts have to be queued before the dial they
 * are meant for is accepted.
 */
#include "support/ScriptedRelay.hpp"

#include "support/TunnelResponder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Tovra::Bridge::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// The relay's WebSocket streams sit on a plain socket and are built without permessage-deflate,
// which they never enable: the deflate code and beast::tcp_stream's timers doubled this file's
// build time.
namespace {
constexpr auto Bound = std::chrono::seconds(10);
// Delivers the error code as the first tuple element, for places where a failed read or an ended
// connection is an ordinary result. Operations awaited with plain use_awaitable throw instead, and
// ServeDialAsync catches that.
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
} // namespace

// Coroutines of the relay's thread use the Impl by plain reference: the destructor stops and
// joins the thread first, and the io_context's end then frees whatever was still pending.
struct ScriptedRelay::Impl {
    asio::io_context Io;
    // Keeps Io.run() from returning while nothing is pending, so the thread lasts until the
    // destructor calls stop().
    asio::executor_work_guard<asio::io_context::executor_type> Work{Io.get_executor()};
    // Port 0 lets the system pick a free port, which Port() reads back. The listener is open once
    // Impl is built, so a dial made before the thread runs waits in the backlog.
    tcp::acceptor Relay{Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::acceptor Extensions{Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Null means plain ws. Set before the thread starts and only read afterwards, so it needs no
    // lock.
    std::shared_ptr<asio::ssl::context> Tls;
    std::thread Thread;

    // Guards Queued, Default and Dials, which the relay's thread shares with the test's threads.
    mutable std::mutex Mutex;
    mutable std::condition_variable Changed;
    std::deque<Script> Queued;
    Script Default;
    // One record per accepted dial, in order of acceptance and never removed. Coroutines carry the
    // index and not a reference, because growth of the vector moves the records.
    std::vector<Dial> Dials;

    // Applies the change under the lock, then wakes the waiters after releasing it. The change
    // must not lock Mutex itself, since the mutex is not recursive.
    void Update(std::size_t index, const std::function<void(Dial&)>& change) {
        {
            std::scoped_lock lock(Mutex);
            change(Dials.at(index));
        }
        Changed.notify_all();
    }

    // The predicate runs with Mutex held, so it may read Dials directly but must not call a public
    // method that locks again. The result is a copy, which later updates do not alter.
    Dial WaitFor(const std::function<bool()>& done, std::size_t index, const std::string& what) const {
        std::unique_lock lock(Mutex);
        if (!Changed.wait_for(lock, Bound, done))
            throw std::runtime_error("scripted relay: timed out waiting for " + what);
        return Dials.at(index);
    }

    asio::awaitable<void> AcceptLoopAsync() {
        while (true) {
            auto [error, socket] = co_await Relay.async_accept(AsTuple);
            // The first accept error ends the loop for good; dials already being served go on.
            if (error) co_return;
            std::size_t index = 0;
            Script script;
            {
                // Record and script are taken under one lock, so they stay paired by order: with A
                // and B queued, dial 0 plays A, dial 1 plays B and dial 2 plays Default.
                std::scoped_lock lock(Mutex);
                index = Dials.size();
                Dials.emplace_back();
                if (!Queued.empty()) {
                    script = std::move(Queued.front());
                    Queued.pop_front();
                } else {
                    script = Default;
                }
            }
            Changed.notify_all();
            // Serving in a separate coroutine lets the next dial be accepted while this one still
            // waits. The script moves into that coroutine's frame, where PlayAsync can refer to it
            // until the dial ends.
            asio::co_spawn(Io, ServeDialAsync(std::move(socket), index, std::move(script)), asio::detached);
        }
    }

    asio::awaitable<void> ServeDialAsync(tcp::socket socket, std::size_t index, Script script) {
        try {
            if (Tls) {
                websocket::stream<asio::ssl::stream<tcp::socket>, false> ws(std::move(socket), *Tls);
                auto [error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, AsTuple);
                // Read before the error is acted on, so the record can hold the requested name
                // even when the handshake failed. It is null when the client sent no name.
                const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
                Update(index, [&](Dial& dial) {
                    if (sni != nullptr) dial.Sni = sni;
                    dial.TlsFailed = static_cast<bool>(error);
                });
                if (!error) co_await PlayAsync(ws, index, script);
            } else {
                websocket::stream<tcp::socket, false> ws(std::move(socket));
                co_await PlayAsync(ws, index, script);
            }
        } catch (const std::exception&) {
            // The daemon went away: the dial simply ends.
        }
        // Reached after a thrown step as well, and by then the stream is destroyed. It has to be
        // the last update, because WaitEnded returns on it and the test then reads the other
        // fields.
        Update(index, [](Dial& dial) { dial.Ended = true; });
    }

    template <class Ws>
    asio::awaitable<void> PlayAsync(Ws& ws, std::size_t index, const Script& script) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read here, below the WebSocket layer, so that its target and
        // headers can be recorded before async_accept answers it. A header the request lacks is
        // recorded as an empty string.
        auto [readError, read] = co_await http::async_read(ws.next_layer(), buffer, request, AsTuple);
        if (readError) co_return;
        Update(index, [&](Dial& dial) {
            dial.Upgraded = true;
            dial.Target = std::string(request.target());
            dial.Token = std::string(request["X-Tovra-Dial"]);
            dial.Host = std::string(request[http::field::host]);
        });
        co_await ws.async_accept(request, asio::use_awaitable);
        ws.binary(true);
        // Empty until a handshake step has checked M3; a bridge step takes its session from here.
        std::optional<TunnelResponder> tunnel;
        for (const auto& step : script) {
            if (std::holds_alternative<StreamOpen>(step)) {
                ws.text(true);
                const std::string open = R"({"type":"RELAY_STREAM_OPEN"})";
                co_await ws.async_write(asio::buffer(open), asio::use_awaitable);
            } else if (const auto* text = std::get_if<SendText>(&step)) {
                ws.text(true);
                co_await ws.async_write(asio::buffer(text->Text), asio::use_awaitable);
            } else if (const auto* bytes = std::get_if<SendBinary>(&step)) {
                ws.binary(true);
                co_await ws.async_write(asio::buffer(bytes->Bytes), asio::use_awaitable);
            } else if (const auto* close = std::get_if<Close>(&step)) {
                websocket::close_reason reason;
                // Without a code the close frame goes out with no body, so the step's reason text
                // is not sent either.
                if (close->Code) {
                    reason.code = *close->Code;
                    reason.reason = close->Reason;
                }
                // This also waits for the daemon's close frame, which is why ws.reason() holds the
                // daemon's code on the next line.
                co_await ws.async_close(reason, asio::use_awaitable);
                Update(index, [&](Dial& dial) { dial.DaemonClose = ws.reason().code; });
                co_return;
            } else if (std::holds_alternative<Drop>(step)) {
                // Closes the TCP socket with no close frame and no TLS shutdown, and DaemonClose
                // is left as it was.
                beast::get_lowest_layer(ws).close();
                co_return;
            } else if (const auto* handshake = std::get_if<Handshake>(&step)) {
                beast::flat_buffer m1;
                co_await ws.async_read(m1, asio::use_awaitable);
                const auto m1Text = beast::buffers_to_string(m1.data());
                // Called once M1 has arrived, not when the script is queued.
                const auto psk = handshake->Psk();
                auto answer = TunnelResponder::Answer(
                    psk, std::span(reinterpret_cast<const std::uint8_t*>(m1Text.data()), m1Text.size()));
                // The throw ends the dial through ServeDialAsync: the connection drops without a
                // close frame and HandshakeDone is not set.
                if (!answer) throw std::runtime_error(answer.error());
                ws.binary(true);
                co_await ws.async_write(asio::buffer(answer->M2()), asio::use_awaitable);
                beast::flat_buffer m3;
                co_await ws.async_read(m3, asio::use_awaitable);
                const auto m3Text = beast::buffers_to_string(m3.data());
                if (!answer->CheckM3(std::span(reinterpret_cast<const std::uint8_t*>(m3Text.data()), m3Text.size()))) {
                    throw std::runtime_error("bad M3");
                }
                tunnel.emplace(std::move(*answer));
                Update(index, [](Dial& dial) { dial.HandshakeDone = true; });
            } else if (const auto* bridge = std::get_if<Bridge>(&step)) {
                if (!tunnel) throw std::runtime_error("bridge before the handshake");
                co_await BridgeAsync(ws, tunnel->Session(), index, bridge->EndWith);
            } else if (std::holds_alternative<AwaitDaemonClose>(step)) {
                co_await AwaitCloseAsync(ws, index);
                co_return;
            }
        }
        // Running out of steps works like a final AwaitDaemonClose, so an empty script accepts the
        // upgrade and then reads until the daemon leaves.
        co_await AwaitCloseAsync(ws, index);
    }

    // Counts and discards messages until the connection ends. DaemonClose is set only for a real
    // close frame, so a dropped connection leaves it untouched. Messages read by a handshake or a
    // bridge are not in MessagesRead.
    template <class Ws>
    asio::awaitable<void> AwaitCloseAsync(Ws& ws, std::size_t index) {
        while (true) {
            // A new buffer for each message, because async_read appends to what the buffer already
            // holds.
            beast::flat_buffer buffer;
            auto [error, n] = co_await ws.async_read(buffer, AsTuple);
            if (error) {
                if (error == websocket::error::closed) {
                    Update(index, [&](Dial& dial) { dial.DaemonClose = ws.reason().code; });
                }
                co_return;
            }
            Update(index, [](Dial& dial) { ++dial.MessagesRead; });
        }
    }

    template <class Ws>
    asio::awaitable<void> BridgeAsync(Ws& daemon, Relay::TunnelSession session, std::size_t index,
                                      std::optional<Close> endWith) {
        // There is no time limit here: the dial waits until an extension connects, and the
        // daemon's messages stay unread meanwhile.
        auto [acceptError, socket] = co_await Extensions.async_accept(AsTuple);
        if (acceptError) co_return;
        websocket::stream<tcp::socket, false> extension(std::move(socket));
        co_await extension.async_accept(asio::use_awaitable);
        bool daemonClosed = false;

        // Daemon -> extension: open the records, pass whole texts and the close on.
        auto fromDaemon = [&]() -> asio::awaitable<void> {
            while (true) {
                beast::flat_buffer buffer;
                auto [error, n] = co_await daemon.async_read(buffer, AsTuple);
                if (error) {
                    if (error == websocket::error::closed) {
                        daemonClosed = true;
                        Update(index, [&](Dial& dial) { dial.DaemonClose = daemon.reason().code; });
                    }
                    // Makes the other half's pending read fail. Otherwise that half would keep
                    // waiting for the extension and the bridge would not end.
                    beast::get_lowest_layer(extension).close();
                    co_return;
                }
                // A record that gives neither a text, a close nor a failure sends nothing on, and
                // the loop reads the next one.
                auto delivery = session.Open(beast::buffers_to_string(buffer.data()));
                if (delivery.Kind == Relay::TunnelDeliveryKind::Text) {
                    extension.text(true);
                    auto [writeError, written] = co_await extension.async_write(asio::buffer(delivery.Text), AsTuple);
                    if (writeError) co_return;
                } else if (delivery.Kind == Relay::TunnelDeliveryKind::Close) {
                    const websocket::close_reason reason(static_cast<std::uint16_t>(delivery.CloseCode));
                    [[maybe_unused]] auto [closeError] = co_await extension.async_close(reason, AsTuple);
                    co_return;
                } else if (delivery.Kind == Relay::TunnelDeliveryKind::Failed) {
                    // The extension sees a cut connection rather than a close code.
                    beast::get_lowest_layer(extension).close();
                    co_return;
                }
            }
        };
        // Extension -> daemon: seal texts into records; a close becomes a close record.
        auto fromExtension = [&]() -> asio::awaitable<void> {
            while (true) {
                beast::flat_buffer buffer;
                auto [error, n] = co_await extension.async_read(buffer, AsTuple);
                if (error) {
                    // Applies however the extension's side ended, by a close frame or by a drop.
                    // Without EndWith, a drop sends the daemon nothing and the other half runs on
                    // until the daemon's side ends.
                    if (endWith) {
                        // The relay ends the stream itself; the daemon's answer ends the other half.
                        websocket::close_reason reason;
                        reason.code = endWith->Code.value_or(1000);
                        reason.reason = endWith->Reason;
                        co_await daemon.async_close(reason, AsTuple);
                    } else if (error == websocket::error::closed) {
                        const auto code = extension.reason().code;
                        daemon.binary(true);
                        // Code 0 means the extension's close frame carried none, which the record
                        // reports as 1005, the standard value for "no status received". A close
                        // with 1001 is passed on as 1001.
                        auto record = session.SealClose(code == 0 ? 1005 : code, "");
                        co_await daemon.async_write(asio::buffer(record), AsTuple);
                    }
                    co_return;
                }
                // One text may become several records. Each write is awaited before the next,
                // since Beast allows one write at a time on a stream, and this keeps them in
                // order.
                for (auto& record : session.SealText(beast::buffers_to_string(buffer.data()))) {
                    daemon.binary(true);
                    auto [writeError, written] = co_await daemon.async_write(asio::buffer(record), AsTuple);
                    if (writeError) co_return;
                }
            }
        };
        // Neither half runs until it is awaited below. The lambdas stay named locals because their
        // coroutines reach the captures through the closure objects, which must outlive them.
        auto down = fromDaemon();
        auto up = fromExtension();
        // Waits for both halves. A half that returns normally does not cancel the other, so each
        // has to end on its own; only an exception cancels its partner.
        co_await (std::move(down) && std::move(up));
        (void)daemonClosed;
    }
};

// Loads the certificate and spawns the accept loop before the thread starts, so a bad certificate
// or key throws while no thread is running yet.
ScriptedRelay::ScriptedRelay(std::optional<TestCertificate> tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        impl_->Tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->Tls->use_certificate_chain(asio::buffer(tls->CertificatePem));
        impl_->Tls->use_private_key(asio::buffer(tls->PrivateKeyPem), asio::ssl::context::pem);
    }
    asio::co_spawn(impl_->Io, impl_->AcceptLoopAsync(), asio::detached);
    impl_->Thread = std::thread([impl = impl_.get()] { impl->Io.run(); });
}

// The acceptors belong to the relay's thread, so they are closed there by a posted handler. stop()
// makes run() return even with dials still open, and the join must finish before impl_ is
// released, because the thread holds only a raw pointer.
ScriptedRelay::~ScriptedRelay() {
    asio::post(impl_->Io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->Relay.close(ignored);
        impl->Extensions.close(ignored);
        impl->Io.stop();
    });
    impl_->Thread.join();
}

std::uint16_t ScriptedRelay::Port() const { return impl_->Relay.local_endpoint().port(); }
std::uint16_t ScriptedRelay::ExtensionPort() const { return impl_->Extensions.local_endpoint().port(); }

// The host is used as given, but it must resolve to the IPv4 loopback address, the only one the
// listener is bound to.
std::string ScriptedRelay::Url(std::string_view host) const {
    return std::string(impl_->Tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(Port());
}

// Serves one later dial; dials already accepted keep the script they took.
void ScriptedRelay::Queue(Script script) {
    std::scoped_lock lock(impl_->Mutex);
    impl_->Queued.push_back(std::move(script));
}

void ScriptedRelay::SetDefault(Script script) {
    std::scoped_lock lock(impl_->Mutex);
    impl_->Default = std::move(script);
}

// Counts every accepted connection, including those whose TLS handshake or upgrade failed and
// those that have ended.
std::size_t ScriptedRelay::DialCount() const {
    std::scoped_lock lock(impl_->Mutex);
    return impl_->Dials.size();
}

// Does not wait: an index with no dial yet throws std::out_of_range.
ScriptedRelay::Dial ScriptedRelay::DialAt(std::size_t index) const {
    std::scoped_lock lock(impl_->Mutex);
    return impl_->Dials.at(index);
}

// Returns the record of dial count - 1, so count must be at least 1: WaitDials(2) returns the dial
// at index 1. The dial has only been accepted by then, and its other fields may not be filled in
// yet.
ScriptedRelay::Dial ScriptedRelay::WaitDials(std::size_t count) const {
    return impl_->WaitFor([&] { return impl_->Dials.size() >= count; }, count - 1, std::to_string(count) + " dial(s)");
}

ScriptedRelay::Dial ScriptedRelay::WaitEnded(std::size_t index) const {
    // The size is checked first, so the index may name a dial that has not arrived yet.
    return impl_->WaitFor([&] { return impl_->Dials.size() > index && impl_->Dials[index].Ended; }, index,
                          "the end of dial " + std::to_string(index));
}

} // namespace Tovra::Bridge::Testing
