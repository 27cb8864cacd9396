#include "Net/HttpConnection.hpp"

#include "Net/HttpContextImpl.hpp"
#include "Net/HttpRequestImpl.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t readChunk = 4096;
// While a handler runs, bytes of a pipelined next request are kept up to this
// much; beyond it the client is no longer watched for going away.
constexpr std::size_t pipelinedBytesKept = 64 * 1024;
// After an error answer the rest of the request is read and dropped for at most
// this long and this much, so that the client sees the answer rather than a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 1024 * 1024;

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

class Connection {
public:
    Connection(std::shared_ptr<HttpConnectionShared> shared, tcp::socket socket, ListenerId listener,
               std::uint16_t port, ConnectionRegistry::Entry& entry)
        : shared_(std::move(shared)), stream_(std::move(socket)), listener_(listener), port_(port), entry_(entry) {}

    asio::awaitable<void> ServeAsync();
    void close();

private:
    const HttpServerOptions& options() const { return shared_->options; }
    asio::awaitable<bool> ExchangeAsync(HttpRequest request);
    asio::awaitable<void> WatchPeerAsync(HttpContext::Impl& state);
    asio::awaitable<bool> WriteResponseAsync(HttpResponse& response, unsigned version, bool keepAlive, bool headOnly);
    asio::awaitable<void> RefuseAsync(boost::system::error_code ec);
    asio::awaitable<void> AnswerAndCloseAsync(int status, unsigned version);
    asio::awaitable<boost::system::error_code> ReadRawHeadAsync(std::string& rawHead);

    std::shared_ptr<HttpConnectionShared> shared_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    ListenerId listener_;
    std::uint16_t port_;
    ConnectionRegistry::Entry& entry_;
    bool handedOff_ = false;
};

asio::awaitable<void> Connection::ServeAsync() {
    while (true) {
        // Idle until the first byte of the next request; a stop closes idle connections.
        entry_.SetIdle(true);
        if (shared_->stopping.load()) {
            co_return;
        }
        if (buffer_.size() == 0) {
            stream_.expires_after(options().keepAliveTimeout);
            auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(readChunk), asTuple);
            if (ec) {
                co_return;
            }
            buffer_.commit(read);
        }
        entry_.SetIdle(false);

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(options().maxRequestHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        parser.body_limit(options().maxRequestBodyBytes);
        stream_.expires_after(options().requestReadTimeout);
        std::string rawHead;
        if (auto ec = co_await ReadRawHeadAsync(rawHead); ec) {
            co_await RefuseAsync(ec);
            co_return;
        }
        if (auto [ec, read] = co_await http::async_read_header(stream_, buffer_, parser, asTuple); ec) {
            co_await RefuseAsync(ec);
            co_return;
        }
        if (!parser.is_done()) {
            const auto& head = parser.get();
            if (head.version() == 11 && boost::iequals(head[http::field::expect], "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                if (auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(proceed), asTuple); ec) {
                    co_return;
                }
            }
            while (!parser.is_done()) {
                // An inactivity limit: each piece of the body must come within the read timeout.
                stream_.expires_after(options().requestReadTimeout);
                if (auto [ec, read] = co_await http::async_read_some(stream_, buffer_, parser, asTuple); ec) {
                    co_await RefuseAsync(ec);
                    co_return;
                }
            }
        }
        stream_.expires_never();

        const unsigned version = parser.get().version();
        auto request = HttpRequest::Impl::FromMessage(parser.release());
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
        auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(readChunk), asTuple);
        if (ec) {
            co_return ec;
        }
        buffer_.commit(read);
    }
}

asio::awaitable<bool> Connection::ExchangeAsync(HttpRequest request) {
    const bool upgrade = request.IsWebSocketUpgrade();
    const bool headOnly = request.Method() == "HEAD";
    const unsigned version = request.Version();
    HttpContext context(std::make_unique<HttpContext::Impl>(std::move(request), listener_, port_, stream_, buffer_,
                                                            shared_->stopping, entry_.Cut()));
    auto& state = context.impl();
    CompletionGuard completion(state, *shared_->log);

    std::exception_ptr failure;
    if (upgrade) {
        // The handler may take the socket over, so nothing else may wait on it meanwhile.
        try {
            co_await shared_->pipeline->RunAsync(context);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // The handler races a watcher that notices the client going away; whichever
        // ends first cancels the other, and both have ended when this resumes.
        auto executor = co_await asio::this_coro::executor;
        [[maybe_unused]] auto [order, handlerFailure, watcherFailure] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, shared_->pipeline->RunAsync(context), asio::deferred),
                asio::co_spawn(executor, WatchPeerAsync(state), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        failure = handlerFailure;
    }

    if (state.mode == HttpContext::Impl::Mode::HandedOff) {
        handedOff_ = true;
        co_return false;
    }
    if (state.aborted || context.Cancelled()) {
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
            auto error = HttpResponse::Empty(500);
            co_await WriteResponseAsync(error, version, false, headOnly);
        }
        co_return false;
    }

    if (state.mode == HttpContext::Impl::Mode::Streaming) {
        if (state.streamBroken) {
            co_return false;
        }
        if (state.chunked) {
            auto [ec, written] = co_await asio::async_write(stream_, http::make_chunk_last(), asTuple);
            if (ec) {
                co_return false;
            }
        }
        co_return state.keepAlive;
    }

    const bool keepAlive = state.MayKeepAlive();
    co_return co_await WriteResponseAsync(state.response, version, keepAlive, headOnly) && keepAlive;
}

asio::awaitable<void> Connection::WatchPeerAsync(HttpContext::Impl& state) {
    auto& socket = stream_.socket();
    while (true) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            if (buffer_.size() >= pipelinedBytesKept) {
                asio::steady_timer parked(socket.get_executor(), asio::steady_timer::time_point::max());
                co_await parked.async_wait(asTuple);
                co_return;
            }
            auto [readError, read] = co_await socket.async_read_some(
                buffer_.prepare(std::min(readChunk, pipelinedBytesKept - buffer_.size())), asTuple);
            if (!readError) {
                buffer_.commit(read);
                continue;
            }
            if (readError == asio::error::operation_aborted) {
                co_return;
            }
        }
        // End of stream or a broken connection: the client has gone.
        state.cancelled = true;
        co_return;
    }
}

asio::awaitable<bool> Connection::WriteResponseAsync(HttpResponse& response, unsigned version, bool keepAlive,
                                                     bool headOnly) {
    http::response<http::string_body> message;
    bool malformed = false;
    try {
        if (response.status < 100 || response.status > 999) {
            throw std::invalid_argument("response status out of range");
        }
        message.version(version == 10 ? 10 : 11);
        message.result(static_cast<unsigned>(response.status));
        copyResponseHeaders(response, message);
        const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (bodiless && !response.body.empty()) {
            throw std::invalid_argument("a 1xx, 204 or 304 response has no body");
        }
        message.body() = std::move(response.body);
        if (!bodiless) {
            message.prepare_payload();
        }
        message.keep_alive(keepAlive);
    } catch (const std::exception& e) {
        shared_->log->error("response on port {Port} is malformed: {Error}", fmt::arg("Port", port_),
                            fmt::arg("Error", e.what()));
        malformed = true;
    }
    if (malformed) {
        co_await AnswerAndCloseAsync(500, version);
        co_return false;
    }

    boost::system::error_code ec;
    if (headOnly) {
        http::response_serializer<http::string_body> serializer{message};
        std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, serializer, asTuple);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(stream_, message, asTuple);
    }
    co_return !ec;
}

asio::awaitable<void> Connection::RefuseAsync(boost::system::error_code ec) {
    const unsigned version = 11;
    if (ec == http::error::body_limit) {
        co_await AnswerAndCloseAsync(413, version);
    } else if (ec == http::error::header_limit) {
        co_await AnswerAndCloseAsync(431, version);
    } else if (ec.category() == httpCategory() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
        co_await AnswerAndCloseAsync(400, version);
    }
    // Anything else (time-out, reset, cancellation): just close.
}

asio::awaitable<void> Connection::AnswerAndCloseAsync(int status, unsigned version) {
    http::response<http::string_body> message{static_cast<http::status>(status), version == 10 ? 10u : 11u};
    copyResponseHeaders(HttpResponse::Empty(status), message);
    message.prepare_payload();
    message.keep_alive(false);
    stream_.expires_after(options().requestReadTimeout);
    if (auto [ec, written] = co_await http::async_write(stream_, message, asTuple); ec) {
        co_return;
    }
    // Read and drop what the client still sends, briefly, so that closing does not
    // reset the connection before the client has read the answer.
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(lingerTime);
    buffer_.clear();
    std::size_t dropped = 0;
    std::array<char, readChunk> sink{};
    while (dropped < lingerBytes) {
        auto [ec, read] = co_await stream_.async_read_some(asio::buffer(sink), asTuple);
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
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
}

} // namespace

asio::awaitable<void> HttpConnection::RunAsync(std::shared_ptr<void> owner,
                                               std::shared_ptr<HttpConnectionShared> shared, tcp::socket socket,
                                               ListenerId listener, std::uint16_t port,
                                               ConnectionRegistry::Registration registration) {
    (void)owner;
    auto log = shared->log;
    {
        Connection connection(std::move(shared), std::move(socket), listener, port, registration.GetEntry());
        try {
            co_await connection.ServeAsync();
        } catch (const boost::system::system_error& e) {
            // Cancellation by a stop, or the socket failing under us: the connection just ends.
            log->debug("connection on port {Port} ended: {Error}", fmt::arg("Port", port),
                       fmt::arg("Error", e.code().message()));
        } catch (const std::exception& e) {
            log->error("connection on port {Port} failed: {Error}", fmt::arg("Port", port),
                       fmt::arg("Error", e.what()));
        }
        connection.close();
    }
}

} // namespace Tovra::Bridge::Net
