#include "Net/HttpConnection.hpp"

#include "Async/Cancelled.hpp"
#include "Logging/Logging.hpp"
#include "Net/HttpContextImpl.hpp"
#include "Net/HttpRequestImpl.hpp"
#include "Net/SocketWrite.hpp"
#include "Protocol/AsciiText.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <spdlog/fmt/fmt.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <iterator>
#include <optional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto connectionAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t readChunk = 4096;
// While a handler runs, bytes of a pipelined next request are kept up to this
// much; beyond it the client is no longer watched for going away.
constexpr std::size_t pipelinedBytesKept = 64 * 1024;
// After an error answer the rest of the request is read and dropped for at most
// this long and this much, so that the client sees the answer rather than a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 1024 * 1024;
// A chunk-size line with its extensions, or the last chunk with its trailer block, is parsed
// only whole: beyond this much it is refused (400) rather than buffered on.
constexpr std::size_t maxChunkLineBytes = 8 * 1024;
// Trailer lines after the last chunk.
constexpr std::size_t maxTrailerLines = 32;

const boost::system::error_category& httpCategory() {
    static const auto& category = http::make_error_code(http::error::bad_target).category();
    return category;
}

// Runs the request's completion callbacks when the exchange ends, however it ends.
class CompletionGuard {
public:
    CompletionGuard(HttpContext::Impl& state, spdlog::logger& log) : state_(state), log_(log) {}
    ~CompletionGuard() {
        for (auto& callback : state_.completed) {
            try {
                callback();
            } catch (const std::exception& e) {
                log_.error("request completion callback failed: {Error}", fmt::arg("Error", e.what()));
            }
        }
    }
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;

private:
    HttpContext::Impl& state_;
    spdlog::logger& log_;
};

// Watches an idle socket while a handler runs, for a client that goes away. A plain wait on
// the socket's readiness; the connection holds it only while a handler runs, and the
// completion touches the connection only while it is active.
class Connection;

struct PeerWatch {
    Connection* connection = nullptr;
    HttpContext::Impl* state = nullptr;
    bool active = true;
};

// Ends a connection at once, as a passed time limit or a displacement does: whatever waits on the
// socket fails.
void cutSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The one timer behind every time limit of a connection (first byte, keep-alive, a slow head or
// body, an error answer and its linger). Setting a limit only stores it: the timer wakes at the
// earliest limit it was armed for, and re-arms to the current one if that is later. While calls
// come, one wait thus serves many of them instead of a timer per read. A limit that passes closes
// the socket, which ends what waits on it. The connection leaves it (socket null) when it ends.
// Time is the server's clock: on the machine's steady clock the wait is an Asio timer; on a clock
// that runs its own wake-ups (a manual clock in tests) the wake-up is handed to the socket's
// executor.
struct DeadlineWatch {
    using Time = Platform::Clock::SteadyTime;

    DeadlineWatch(tcp::socket& socket, std::shared_ptr<const Platform::Clock> clock)
        : timer(socket.get_executor()), socket(&socket), clock(std::move(clock)) {}

    void Set(Platform::Clock::Duration limit) {
        deadline = clock->Now() + limit;
        if (armedFor <= deadline) {
            return; // the pending wait comes first and moves on to the new limit
        }
        Arm(shared, deadline);
    }

    void Clear() { deadline = Time::max(); }
    bool IsSet() const { return deadline != Time::max(); }

    static void Arm(const std::shared_ptr<DeadlineWatch>& self, Time at) {
        self->armedFor = at;
        const auto generation = ++self->generation;
        if (const auto expiry = self->clock->TimerExpiry(at)) {
            self->timer.expires_at(*expiry);
            self->timer.async_wait([self, generation](boost::system::error_code ec) {
                if (!ec) {
                    Fire(self, generation);
                }
            });
            return;
        }
        if (self->cancelWake) {
            self->cancelWake();
        }
        const auto executor = self->timer.get_executor();
        self->cancelWake = self->clock->ScheduleWake(
            executor, at, [executor, weak = std::weak_ptr<DeadlineWatch>(self), generation] {
                asio::post(executor, [weak, generation] {
                    if (const auto alive = weak.lock()) {
                        Fire(alive, generation);
                    }
                });
            });
    }

    static void Fire(const std::shared_ptr<DeadlineWatch>& self, std::uint64_t generation) {
        if (generation != self->generation || self->socket == nullptr) {
            return; // replaced by a newer wait, or the connection has ended
        }
        self->armedFor = Time::max();
        if (!self->IsSet()) {
            return; // nothing timed now: the next limit arms it again
        }
        if (self->clock->Now() < self->deadline) {
            Arm(self, self->deadline);
            return;
        }
        cutSocket(*self->socket);
    }

    void Leave() {
        socket = nullptr;
        shared.reset();
        timer.cancel();
        if (cancelWake) {
            std::exchange(cancelWake, nullptr)();
        }
    }

    asio::steady_timer timer;
    tcp::socket* socket;
    std::shared_ptr<const Platform::Clock> clock;
    std::shared_ptr<DeadlineWatch> shared; // itself, for the waits it starts; dropped by Leave
    Platform::Clock::CancelWake cancelWake; // the clock's pending wake-up, on a clock that runs its own
    Time deadline = Time::max();
    Time armedFor = Time::max(); // the pending wait's expiry; max when none
    std::uint64_t generation = 0;
};

// A connection holds a slot of its listener: it waits in line (a newcomer at the cap may displace
// it) from the end of one answer to the end of the next head, and while it delivers an error answer
// and lingers; from a whole head to the end of a successful answer it has a request in flight.
class Connection final : public HttpBodySource, public ListenerSlots::Holder {
public:
    Connection(std::shared_ptr<HttpConnectionShared> shared, tcp::socket socket, ListenerId listener,
               std::uint16_t port, ListenerSlots& slots, ConnectionRegistry::Entry& entry)
        : shared_(std::move(shared)), socket_(std::move(socket)), listener_(listener), port_(port), entry_(entry),
          deadline_(std::make_shared<DeadlineWatch>(socket_, shared_->options.clock)) {
        deadline_->shared = deadline_;
        slots.Hold(*this);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        EndWatch();
        deadline_->Leave();
    }

    asio::awaitable<void> ServeAsync();
    asio::awaitable<HttpContext::BodyOutcome> ReadBodyAsync(HttpContext::Impl& state, std::size_t maxBytes) override;
    void close();
    void OnPeerReadable(boost::system::error_code ec);

protected:
    void Displaced() override { cutSocket(socket_); }

private:
    const HttpServerOptions& options() const { return shared_->options; }
    asio::awaitable<bool> ExchangeAsync(HttpRequest request);
    void BeginWatch(HttpContext::Impl& state);
    void ArmWatch();
    void EndWatch();
    asio::awaitable<bool> WriteResponseAsync(HttpResponse& response, unsigned version, bool keepAlive, bool headOnly);
    asio::awaitable<void> RefuseAsync(boost::system::error_code ec);
    asio::awaitable<void> AnswerAndCloseAsync(int status, unsigned version);
    asio::awaitable<boost::system::error_code> ReadRawHeadAsync(std::string& rawHead);
    asio::awaitable<void> LingerAsync();

    std::shared_ptr<HttpConnectionShared> shared_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    ListenerId listener_;
    std::uint16_t port_;
    ConnectionRegistry::Entry& entry_;
    bool handedOff_ = false;
    // The parser of a request whose body has not been read yet, and why reading it failed.
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<boost::system::error_code> bodyFailure_;
    std::shared_ptr<PeerWatch> watch_;
    std::shared_ptr<DeadlineWatch> deadline_;
};

asio::awaitable<void> Connection::ServeAsync() {
    bool first = true;
    while (true) {
        // Idle until the first byte of the next request; a stop closes idle connections, and until
        // its head is whole a newcomer at the cap may take the connection's slot.
        entry_.SetIdle(true);
        Wait();
        if (shared_->stopping.load()) {
            co_return;
        }
        if (buffer_.size() == 0) {
            // A new connection must start talking soon; one that served a request may rest longer.
            deadline_->Set(first ? options().firstByteTimeout : options().keepAliveTimeout);
            auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(readChunk), connectionAsTuple);
            if (ec) {
                co_return;
            }
            buffer_.commit(read);
        }
        first = false;
        entry_.SetIdle(false);

        auto& parser = parser_.emplace();
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(options().maxRequestHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        // No limit on the head: a declared length is judged only once the request has passed the
        // steps in front of its route (ReadBodyAsync), so a request without credentials gets their
        // refusal whatever it declares, and an accepted one the server's answer for a long body.
        parser.body_limit(boost::none);
        // The head must be whole within the head limit; only a read that has to wait arms it.
        deadline_->Clear();
        std::string rawHead;
        if (auto ec = co_await ReadRawHeadAsync(rawHead); ec) {
            co_await RefuseAsync(ec);
            co_return;
        }
        deadline_->Clear();
        // The whole block is in the buffer now (or it is over the limit, which the parser
        // refuses): parse it here rather than through a read that would only post its result.
        {
            boost::system::error_code ec;
            buffer_.consume(parser.put(buffer_.data(), ec));
            if (!ec && !parser.is_header_done()) {
                ec = http::error::need_more;
            }
            if (ec) {
                co_await RefuseAsync(ec);
                co_return;
            }
        }
        Busy();

        // The request goes through the pipeline with its head only; the body follows when the
        // route is reached (ReadBodyAsync), so the parser stays for it. The head moves into the
        // request: from here on the parser's own header holds only the trailer fields, if any.
        const unsigned version = parser.get().version();
        std::optional<HttpRequest> request;
        if (parser.is_done()) {
            request = HttpRequest::Impl::FromMessage(parser.release());
            parser_.reset();
        } else {
            request = HttpRequest::Impl::FromMessage(HttpRequest::Impl::Message(std::move(parser.get().base())));
        }
        bodyFailure_.reset();
        if (request) {
            request->impl().rawHead = std::move(rawHead);
        }
        if (!request) {
            co_await AnswerAndCloseAsync(400, version);
            co_return;
        }
        if (!co_await ExchangeAsync(std::move(*request))) {
            co_return;
        }
    }
}

// Reads until the buffer holds the whole header block and keeps a copy of it as sent: the parser
// trims white space around header values, and a secret must be compared on the bytes that came.
// A block over the header limit is left to the parser to refuse.
asio::awaitable<boost::system::error_code> Connection::ReadRawHeadAsync(std::string& rawHead) {
    while (true) {
        const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (const auto end = data.find("\r\n\r\n"); end != std::string_view::npos) {
            rawHead.assign(data.substr(0, end + 4));
            co_return boost::system::error_code{};
        }
        if (data.size() >= options().maxRequestHeaderBytes) {
            co_return boost::system::error_code{};
        }
        if (!deadline_->IsSet()) {
            deadline_->Set(options().requestHeadTimeout);
        }
        auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(readChunk), connectionAsTuple);
        if (ec) {
            co_return ec;
        }
        buffer_.commit(read);
    }
}

asio::awaitable<HttpContext::BodyOutcome> Connection::ReadBodyAsync(HttpContext::Impl& state, std::size_t maxBytes) {
    using Outcome = HttpContext::BodyOutcome;
    auto& parser = *parser_;
    maxBytes = std::min(maxBytes, options().maxRequestBodyBytes);
    // A declared length over the limit is refused on the head: not a byte read, no 100 Continue.
    if (const auto declared = parser.content_length(); declared && *declared > maxBytes) {
        co_return Outcome::TooLong;
    }
    const auto& head = state.request.impl().message;
    if (head.version() == 11 && Protocol::EqualsIgnoreAsciiCase(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(proceed), connectionAsTuple); ec) {
            bodyFailure_ = ec;
            co_return Outcome::Broken;
        }
    }
    // Extensions that arrived whole in one read are held to the same limit as a waiting line.
    auto extensionLimit = [](std::uint64_t, std::string_view extensions, boost::system::error_code& ec) {
        if (extensions.size() > maxChunkLineBytes) {
            ec = http::error::bad_chunk_extension;
        }
    };
    parser.on_chunk_header(extensionLimit);

    bool needMore = buffer_.size() == 0;
    while (!parser.is_done()) {
        if (needMore) {
            // What waits unparsed is a chunk-size line (with its extensions) or the last chunk
            // with the trailer block: the parser takes either only whole, so it has a limit.
            if (buffer_.size() >= maxChunkLineBytes) {
                bodyFailure_ = http::error::bad_chunk;
                co_return Outcome::Broken;
            }
            // An inactivity limit: each piece of the body must come within the read timeout.
            deadline_->Set(options().requestReadTimeout);
            auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(readChunk), connectionAsTuple);
            if (ec) {
                bodyFailure_ = ec;
                co_return Outcome::Broken;
            }
            buffer_.commit(read);
        }
        boost::system::error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec && ec != http::error::need_more) {
            bodyFailure_ = ec;
            co_return Outcome::Broken;
        }
        // A body without a declared length is measured by what came: reading stops once it is
        // over the limit, and the rest stays unread, so the connection closes after the answer.
        if (parser.get().body().size() > maxBytes) {
            deadline_->Clear();
            co_return Outcome::TooLong;
        }
        if (ec) {
            needMore = true;
            continue;
        }
        needMore = buffer_.size() == 0;
    }
    deadline_->Clear();
    // The header's fields went to the request: what the parser's message holds now are the trailer lines.
    const auto& message = parser.get();
    std::size_t trailerLines = 0;
    std::size_t trailerBytes = 0;
    for (auto field = message.begin(); field != message.end(); ++field) {
        ++trailerLines;
        trailerBytes += field->name_string().size() + field->value().size() + 4;
    }
    if (trailerLines > maxTrailerLines || trailerBytes > maxChunkLineBytes) {
        bodyFailure_ = http::error::bad_chunk;
        co_return Outcome::Broken;
    }
    state.request.impl().message.body() = std::move(parser.get().body());
    parser_.reset();
    if (!state.request.IsWebSocketUpgrade()) {
        BeginWatch(state);
    }
    co_return Outcome::Whole;
}

asio::awaitable<bool> Connection::ExchangeAsync(HttpRequest request) {
    const bool upgrade = request.IsWebSocketUpgrade();
    const bool headOnly = request.Method() == "HEAD";
    const unsigned version = request.Version();
    HttpContext context(std::make_unique<HttpContext::Impl>(std::move(request), listener_, port_, socket_, buffer_,
                                                            shared_->stopping, entry_.Cut()));
    auto& state = context.impl();
    state.slot = this;
    CompletionGuard completion(state, *shared_->log);
    if (parser_) {
        state.bodySource = this;
    } else if (!upgrade) {
        // The handler may take the socket over on an upgrade, so nothing else may wait on it then.
        BeginWatch(state);
    }

    // The handler runs in this coroutine; a client that goes away meanwhile cancels it through
    // the connection's own cancellation slot (OnPeerReadable).
    std::exception_ptr failure;
    try {
        co_await shared_->pipeline->RunAsync(context);
    } catch (...) {
        failure = std::current_exception();
    }
    EndWatch();

    if (state.mode == HttpContext::Impl::Mode::HandedOff) {
        handedOff_ = true;
        // No answer is due on a socket the handler took over, but its failure still counts.
        if (failure && !Async::IsCancelled(failure)) {
            shared_->log->error("request handler on port {Port} failed after the hand-off: {Error}",
                                fmt::arg("Port", port_), fmt::arg("Error", Logging::DescribeFailure(failure)));
        }
        co_return false;
    }
    if (state.aborted || context.Cancelled()) {
        co_return false;
    }
    if (bodyFailure_) {
        co_await RefuseAsync(*bodyFailure_);
        co_return false;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            shared_->log->error("request handler on port {Port} failed: {Error}", fmt::arg("Port", port_),
                                fmt::arg("Error", e.what()));
        } catch (...) {
            shared_->log->error("request handler on port {Port} failed", fmt::arg("Port", port_));
        }
        if (state.mode == HttpContext::Impl::Mode::Buffered) {
            Wait();
            auto error = HttpResponse::Empty(500);
            co_await WriteResponseAsync(error, version, false, headOnly);
        }
        co_return false;
    }

    // A body nobody asked for (the request was answered in front of its route, or by a handler
    // that refused it or takes none), or read only in part, is not read for keep-alive's sake:
    // the answer closes the connection and the rest is dropped.
    const bool bodyUnread = parser_.has_value();
    if (state.mode == HttpContext::Impl::Mode::Streaming) {
        if (state.streamBroken) {
            co_return false;
        }
        if (state.chunked) {
            auto [ec, written] = co_await asio::async_write(socket_, http::make_chunk_last(), connectionAsTuple);
            if (ec) {
                co_return false;
            }
        }
        co_return state.keepAlive && !bodyUnread;
    }

    const bool keepAlive = state.MayKeepAlive() && !bodyUnread;
    // An error answer ends what the request gets: while it is delivered the connection waits in
    // line again. A client that pipelines refused requests and never reads their answers would
    // otherwise hold its slot with a write that never ends.
    if (state.response.status >= 400) {
        Wait();
    }
    const bool written = co_await WriteResponseAsync(state.response, version, keepAlive, headOnly);
    if (written && bodyUnread) {
        co_await LingerAsync();
    }
    co_return written&& keepAlive;
}

void Connection::BeginWatch(HttpContext::Impl& state) {
    watch_ = std::make_shared<PeerWatch>();
    watch_->connection = this;
    watch_->state = &state;
    ArmWatch();
}

void Connection::ArmWatch() {
    socket_.async_wait(tcp::socket::wait_read, [watch = watch_](boost::system::error_code ec) {
        if (watch->active) {
            watch->connection->OnPeerReadable(ec);
        }
    });
}

// The wait itself is not cancelled but left to end on its own, with the next request's bytes or
// the connection's end, as a no-op. While it waits, the next read skips its attempt at once, which
// would find nothing, as a client sends its next request only after the answer. Either way the
// loop makes one pass for it: for a cancelled wait's completion, or for the read's completion,
// which the reactor queues behind the wait's.
void Connection::EndWatch() {
    if (!watch_) {
        return;
    }
    watch_->active = false;
    watch_.reset();
}

void Connection::OnPeerReadable(boost::system::error_code ec) {
    if (!ec) {
        // Bytes of a pipelined next request are kept for it, up to a limit; beyond it the
        // client is no longer watched.
        const std::size_t room = pipelinedBytesKept - std::min(pipelinedBytesKept, buffer_.size());
        if (room == 0) {
            return;
        }
        auto space = buffer_.prepare(std::min(readChunk, room));
        const auto read = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (read > 0) {
            buffer_.commit(static_cast<std::size_t>(read));
            ArmWatch();
            return;
        }
        if (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            ArmWatch();
            return;
        }
    }
    // End of stream or a broken connection: the client has gone.
    auto* state = watch_->state;
    watch_->active = false;
    watch_.reset();
    state->cancelled = true;
    entry_.CancelOwner();
}

asio::awaitable<bool> Connection::WriteResponseAsync(HttpResponse& response, unsigned version, bool keepAlive,
                                                     bool headOnly) {
    std::string head;
    bool malformed = false;
    try {
        if (response.status < 100 || response.status > 999) {
            throw std::invalid_argument("response status out of range");
        }
        const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (bodiless && !response.body.empty()) {
            throw std::invalid_argument("a 1xx, 204 or 304 response has no body");
        }
        head = formatResponseHead(response,
                                  {.version = version == 10 ? 10u : 11u,
                                   .keepAlive = keepAlive,
                                   .contentLength = bodiless ? std::nullopt : std::optional(response.body.size())});
    } catch (const std::exception& e) {
        shared_->log->error("response on port {Port} is malformed: {Error}", fmt::arg("Port", port_),
                            fmt::arg("Error", e.what()));
        malformed = true;
    }
    if (malformed) {
        co_await AnswerAndCloseAsync(500, version);
        co_return false;
    }

    // Head and body leave in one gathered write.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                    asio::buffer(headOnly ? std::string_view() : response.body)};
    auto [ec, written] = co_await WriteAllAsync(socket_, buffers);
    (void)written;
    co_return !ec;
}

asio::awaitable<void> Connection::RefuseAsync(boost::system::error_code ec) {
    const unsigned version = 11;
    if (ec == http::error::header_limit) {
        co_await AnswerAndCloseAsync(431, version);
    } else if (ec.category() == httpCategory() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
        co_await AnswerAndCloseAsync(400, version);
    }
    // Anything else (time-out, reset, cancellation): just close.
}

asio::awaitable<void> Connection::AnswerAndCloseAsync(int status, unsigned version) {
    const auto head = formatResponseHead(
        HttpResponse::Empty(status), {.version = version == 10 ? 10u : 11u, .keepAlive = false, .contentLength = 0});
    Wait();
    deadline_->Set(options().requestReadTimeout);
    if (auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(head), connectionAsTuple); ec) {
        co_return;
    }
    co_await LingerAsync();
}

asio::awaitable<void> Connection::LingerAsync() {
    // Read and drop what the client still sends, briefly, so that closing does not
    // reset the connection before the client has read the answer.
    Wait();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_->Set(lingerTime);
    buffer_.clear();
    std::size_t dropped = 0;
    std::array<char, readChunk> sink{};
    while (dropped < lingerBytes) {
        auto [ec, read] = co_await socket_.async_read_some(asio::buffer(sink), connectionAsTuple);
        if (ec) {
            break;
        }
        dropped += read;
    }
}

void Connection::close() {
    if (handedOff_) {
        return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

// Serves the connection until it ends; `owner` keeps the server, and so the connection's slots and
// registry entry, alive meanwhile.
asio::awaitable<void> serveConnectionAsync(std::shared_ptr<void> owner, std::unique_ptr<Connection> connection,
                                           std::shared_ptr<spdlog::logger> log, std::uint16_t port) {
    (void)owner;
    try {
        co_await connection->ServeAsync();
    } catch (const boost::system::system_error& e) {
        // Cancellation by a stop, or the socket failing under us: the connection just ends.
        log->debug("connection on port {Port} ended: {Error}", fmt::arg("Port", port),
                   fmt::arg("Error", e.code().message()));
    } catch (const std::exception& e) {
        log->error("connection on port {Port} failed: {Error}", fmt::arg("Port", port), fmt::arg("Error", e.what()));
    }
    connection->close();
    connection.reset();
}

} // namespace

asio::awaitable<void> HttpConnection::RunAsync(std::shared_ptr<void> owner,
                                               std::shared_ptr<HttpConnectionShared> shared, tcp::socket socket,
                                               ListenerId listener, std::uint16_t port, ListenerSlots& slots,
                                               ConnectionRegistry::Entry& entry) {
    // Built now, at the accept, rather than when the coroutine first runs: the connection holds
    // its slot (and waits in line) from the start, so the next newcomer may already displace it.
    auto log = shared->log;
    auto connection = std::make_unique<Connection>(std::move(shared), std::move(socket), listener, port, slots, entry);
    return serveConnectionAsync(std::move(owner), std::move(connection), std::move(log), port);
}

} // namespace Tovra::Bridge::Net
