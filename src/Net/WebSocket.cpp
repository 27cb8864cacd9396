#include "Net/WebSocket.hpp"

#include "Net/SocketWrite.hpp"
#include "Net/WebSocketError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
using boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

WebSocketMessageType messageType(WebSocketOpcode opcode) {
    return opcode == WebSocketOpcode::Binary ? WebSocketMessageType::Binary : WebSocketMessageType::Text;
}

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

// A one-slot lock for coroutines on the connection's serial executor. Waiters are served in order; a waiter that is
// cancelled before its turn leaves the queue without taking the lock. Grants resume the waiter
// through its timer, never inside Release().
class WriteLock {
public:
    explicit WriteLock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    asio::awaitable<bool> AcquireAsync() {
        if (!held_) {
            held_ = true;
            co_return true;
        }
        auto waiter = std::make_shared<Waiter>(executor_);
        waiters_.push_back(waiter);
        co_await waiter->Timer.async_wait(kAsTuple);
        if (waiter->Granted) {
            co_return true;
        }
        std::erase(waiters_, waiter);
        co_return false;
    }

    void Release() {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = waiters_.front();
        waiters_.pop_front();
        next->Granted = true; // the lock passes straight to it
        next->Timer.cancel();
    }

    // No write holds it and none waits for it.
    bool Free() const noexcept { return !held_; }

    void CancelWaiters() {
        for (auto& waiter : waiters_) {
            waiter->Timer.cancel();
        }
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : Timer(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer Timer;
        bool Granted = false;
    };

    asio::any_io_executor executor_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Where the connection's operations run one at a time: the socket's executor as it is when the
// owner says it runs one handler at a time or when it is a strand already (a strand of a strand
// would only add a second queue to every completion), else a new strand.
asio::any_io_executor serialFor(const asio::any_io_executor& executor, WebSocketSerial serial) {
    if (serial == WebSocketSerial::SocketExecutor) return executor;
    if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr) return executor;
    return asio::make_strand(executor);
}

} // namespace

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
public:
    using Ptr = std::shared_ptr<Impl>;
    Impl(const asio::any_io_executor& executor, WebSocketRole role, std::string buffered, WebSocketSerial serial)
        : serial_(serialFor(executor, serial)), role_(role), parser_(role, DefaultMaxMessageSize), writeLock_(serial_) {
        if (!buffered.empty()) {
            auto space = readBuffer_.prepare(buffered.size());
            std::copy(buffered.begin(), buffered.end(), static_cast<char*>(space.data()));
            readBuffer_.commit(buffered.size());
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    virtual ~Impl() = default;

    // Where every operation of the connection runs, one at a time.
    const asio::any_io_executor& Serial() const { return serial_; }
    WebSocketRole Role() const { return role_; }
    void SetMaxMessageSize(std::size_t bytes) { maxMessage_ = bytes; }

    WebSocketState State() const {
        if (aborted_) return WebSocketState::Aborted;
        if (closeSent_ && closeReceived_) return WebSocketState::Closed;
        if (closeReceived_) return WebSocketState::CloseReceived;
        if (closeSent_) return WebSocketState::CloseSent;
        return WebSocketState::Open;
    }

    std::optional<WebSocketCloseReceived> RemoteClose() const {
        std::lock_guard lock(remoteMutex_);
        return remoteClose_;
    }

    void Abort() {
        aborted_ = true;
        asio::dispatch(serial_, [self = shared_from_this()] { self->AbortOnSerial(); });
    }

    static asio::awaitable<WebSocketReadResult> ReadAsync(Ptr self);
    static asio::awaitable<error_code> WriteAsync(Ptr self, WebSocketOpcode opcode, std::string payload);
    static asio::awaitable<error_code> WriteFramesAsync(Ptr self, WebSocketOpcode opcode,
                                                        std::span<std::string> payloads);
    bool TryWriteNow(WebSocketOpcode opcode, const std::string& payload);
    std::size_t UnsentBytes() const { return unsent_.size(); }
    static asio::awaitable<bool> WaitUnsentAsync(Ptr self, std::size_t bytes);
    static asio::awaitable<void> RunKeepAliveAsync(Ptr self, Duration interval, std::optional<Duration> pongTimeout);

protected:
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> ReadSomeAsync(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<std::tuple<error_code, std::size_t>>
    WriteAllAsync(std::span<const asio::const_buffer> buffers) = 0;
    // What the transport takes at once, without waiting: 0 and no error when it takes nothing
    // or cannot be written to in place at all.
    virtual std::size_t WriteSomeNow(std::span<const asio::const_buffer> buffers, error_code& ec) = 0;
    virtual void CloseTransport() noexcept = 0;

private:
    bool Finished() const { return aborted_ || closeSent_ || closeReceived_; }
    void AbortOnSerial();
    void WakeDrainWaiter() {
        if (drainWaiting_) drainTimer_->cancel();
    }
    void QueuePong(std::string payload);
    static asio::awaitable<void> WritePongsAsync(Ptr self);
    static asio::awaitable<void> FlushUnsentAsync(Ptr self);

    asio::any_io_executor serial_;
    const WebSocketRole role_;
    std::atomic<std::size_t> maxMessage_{DefaultMaxMessageSize};
    std::atomic<bool> closeSent_{false};
    std::atomic<bool> closeReceived_{false};
    std::atomic<bool> aborted_{false};
    mutable std::mutex remoteMutex_;
    std::optional<WebSocketCloseReceived> remoteClose_;

    // Touched on the serial executor only.
    WebSocketParser parser_;
    boost::beast::flat_buffer readBuffer_;
    bool reading_ = false;
    error_code endError_;
    bool transportClosed_ = false;
    WriteLock writeLock_;
    // The tail of a frame written in place that the socket did not take at once: it goes out
    // before anything else is written.
    std::string unsent_;
    // Wakes a WaitUnsentAsync when the tail has gone out or the connection ends; made on first use.
    std::optional<asio::steady_timer> drainTimer_;
    bool drainWaiting_ = false;
    std::optional<std::string> pendingPong_;
    bool pongWriterRunning_ = false;
    std::uint64_t pongCount_ = 0;
    bool keepAliveRunning_ = false;
    bool awaitingPong_ = false;
    std::optional<asio::steady_timer> keepAliveTimer_;
};

void WebSocket::Impl::AbortOnSerial() {
    aborted_ = true;
    if (transportClosed_) return;
    transportClosed_ = true;
    CloseTransport();
    writeLock_.CancelWaiters();
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    WakeDrainWaiter();
}

asio::awaitable<WebSocketReadResult> WebSocket::Impl::ReadAsync(Ptr self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Impl& s = *self;
    if (s.reading_) {
        throw std::logic_error("WebSocket: only one read may be pending");
    }
    if (s.closeReceived_) co_return WebSocketEnded{WebSocketError::Closed};
    if (s.parser_.Failed()) co_return WebSocketEnded{WebSocketError::Failed};
    if (s.aborted_) co_return WebSocketEnded{s.endError_ ? s.endError_ : error_code(WebSocketError::Aborted)};

    s.reading_ = true;
    ScopeExit done{[&s] { s.reading_ = false; }};
    s.parser_.SetMaxMessageSize(s.maxMessage_);
    for (;;) {
        const auto data = s.readBuffer_.data();
        auto step = s.parser_.Parse(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        s.readBuffer_.consume(step.Consumed);
        auto& event = step.Result;
        switch (event.Kind) {
        case WebSocketParser::EventKind::NeedMore: {
            auto [ec, n] = co_await s.ReadSomeAsync(s.readBuffer_.prepare(kReadChunk));
            if (ec) {
                if (s.aborted_) ec = WebSocketError::Aborted;
                s.endError_ = ec;
                s.AbortOnSerial();
                co_return WebSocketEnded{ec};
            }
            s.readBuffer_.commit(n);
            break;
        }
        case WebSocketParser::EventKind::Ping:
            if (!s.Finished()) s.QueuePong(std::move(event.Payload));
            break;
        case WebSocketParser::EventKind::Pong:
            ++s.pongCount_;
            if (s.awaitingPong_ && s.keepAliveTimer_) s.keepAliveTimer_->cancel();
            break;
        case WebSocketParser::EventKind::Close: {
            WebSocketCloseReceived close{event.CloseCode, std::move(event.Payload)};
            {
                std::lock_guard lock(s.remoteMutex_);
                s.remoteClose_ = close;
            }
            s.closeReceived_ = true;
            if (s.keepAliveTimer_) s.keepAliveTimer_->cancel();
            co_return close;
        }
        case WebSocketParser::EventKind::Message:
            co_return WebSocketMessage{messageType(event.Opcode), std::move(event.Payload)};
        case WebSocketParser::EventKind::TooBig:
            co_return WebSocketTooBig{messageType(event.Opcode)};
        case WebSocketParser::EventKind::ProtocolError:
            co_return WebSocketProtocolError{event.Violation};
        }
    }
}

asio::awaitable<error_code> WebSocket::Impl::WriteAsync(Ptr self, WebSocketOpcode opcode, std::string payload) {
    co_return co_await WriteFramesAsync(std::move(self), opcode, std::span(&payload, 1));
}

// Every payload becomes one final frame; together they go out in one gathered write, so frames
// queued while the last write was on its way cost one system call between them.
asio::awaitable<error_code> WebSocket::Impl::WriteFramesAsync(Ptr self, WebSocketOpcode opcode,
                                                              std::span<std::string> payloads) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Impl& s = *self;
    if (s.aborted_) co_return WebSocketError::Aborted;
    if (!co_await s.writeLock_.AcquireAsync()) {
        co_return s.aborted_ ? error_code(WebSocketError::Aborted) : error_code(asio::error::operation_aborted);
    }
    ScopeExit unlock{[&s] { s.writeLock_.Release(); }};
    if (s.aborted_) co_return WebSocketError::Aborted;
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        co_return asio::error::operation_aborted; // cancelled while waiting: nothing was written
    }
    if (opcode == WebSocketOpcode::Close) {
        if (s.closeSent_) co_return error_code{};
        s.closeSent_ = true;
        if (s.keepAliveTimer_) s.keepAliveTimer_->cancel();
    } else if (s.closeSent_ || s.closeReceived_) {
        co_return WebSocketError::Closed;
    }

    const bool withUnsent = !s.unsent_.empty();
    if (payloads.empty() && !withUnsent) co_return error_code{};

    // One frame needs no heap for its header and buffers; a batch, or a frame behind the tail of
    // one written in place, takes them from a vector.
    WebSocketFrame::Header oneHeader{};
    std::array<asio::const_buffer, 2> oneFrame;
    std::vector<WebSocketFrame::Header> headers;
    std::vector<asio::const_buffer> buffers;
    const bool batch = payloads.size() > 1 || withUnsent;
    if (batch) {
        headers.resize(payloads.size());
        buffers.reserve(payloads.size() * 2 + 1);
        if (withUnsent) buffers.emplace_back(asio::buffer(s.unsent_));
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto& payload = payloads[i];
        std::optional<WebSocketFrame::MaskKey> mask;
        if (s.role_ == WebSocketRole::Client) {
            mask.emplace();
            if (RAND_bytes(mask->data(), static_cast<int>(mask->size())) != 1) {
                throw std::runtime_error("random bytes unavailable");
            }
            WebSocketFrame::ApplyMask(std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()),
                                      *mask);
        }
        auto& header = batch ? headers[i] : oneHeader;
        const std::size_t headerSize = WebSocketFrame::EncodeHeader(header, opcode, payload.size(), mask);
        if (batch) {
            buffers.emplace_back(header.data(), headerSize);
            buffers.emplace_back(payload.data(), payload.size());
        } else {
            oneFrame = {asio::buffer(header.data(), headerSize), asio::buffer(payload)};
        }
    }
    auto [ec, n] = co_await s.WriteAllAsync(batch ? std::span<const asio::const_buffer>(buffers)
                                                  : std::span<const asio::const_buffer>(oneFrame));
    if (ec) {
        // Part of a frame may be out: the stream cannot carry another one.
        if (s.aborted_) ec = WebSocketError::Aborted;
        s.AbortOnSerial();
        co_return ec;
    }
    if (withUnsent) {
        s.unsent_.clear();
        s.WakeDrainWaiter();
    }
    co_return error_code{};
}

// True once the tail is down to `bytes`; false when the connection ended or the caller cancelled.
asio::awaitable<bool> WebSocket::Impl::WaitUnsentAsync(Ptr self, std::size_t bytes) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Impl& s = *self;
    while (s.unsent_.size() > bytes && !s.aborted_) {
        if (!s.drainTimer_) s.drainTimer_.emplace(s.serial_);
        s.drainTimer_->expires_at(asio::steady_timer::time_point::max());
        s.drainWaiting_ = true;
        co_await s.drainTimer_->async_wait(kAsTuple);
        s.drainWaiting_ = false;
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return !s.aborted_;
}

// A frame goes out in place only when no other is on its way or waiting: it then follows every
// frame written before it. A client's frames are masked with fresh random bytes and take the
// usual road.
bool WebSocket::Impl::TryWriteNow(WebSocketOpcode opcode, const std::string& payload) {
    if (role_ != WebSocketRole::Server || Finished() || !writeLock_.Free() || !unsent_.empty()) return false;
    WebSocketFrame::Header header{};
    const std::size_t headerSize = WebSocketFrame::EncodeHeader(header, opcode, payload.size(), std::nullopt);
    const std::array frame{asio::const_buffer(header.data(), headerSize), asio::buffer(payload)};
    error_code ec;
    const std::size_t sent = WriteSomeNow(frame, ec);
    if (ec) {
        // As a failed write: the stream cannot carry another frame.
        AbortOnSerial();
        return true;
    }
    if (sent == 0) return false;
    if (sent < headerSize + payload.size()) {
        // The socket took part of the frame: the rest goes first, as soon as there is room.
        if (sent < headerSize) {
            unsent_.assign(reinterpret_cast<const char*>(header.data()) + sent, headerSize - sent);
            unsent_ += payload;
        } else {
            unsent_.assign(payload, sent - headerSize);
        }
        asio::co_spawn(serial_, FlushUnsentAsync(shared_from_this()), asio::detached);
    }
    return true;
}

asio::awaitable<void> WebSocket::Impl::FlushUnsentAsync(Ptr self) {
    // A failure aborts the connection, which every owner sees on its next read or write.
    co_await WriteFramesAsync(self, WebSocketOpcode::Text, {});
}

void WebSocket::Impl::QueuePong(std::string payload) {
    pendingPong_ = std::move(payload); // only the latest ping needs an answer
    if (pongWriterRunning_) return;
    pongWriterRunning_ = true;
    asio::co_spawn(serial_, WritePongsAsync(shared_from_this()), asio::detached);
}

asio::awaitable<void> WebSocket::Impl::WritePongsAsync(Ptr self) {
    while (self->pendingPong_) {
        std::string payload = std::move(*self->pendingPong_);
        self->pendingPong_.reset();
        if (co_await WriteAsync(self, WebSocketOpcode::Pong, std::move(payload))) break;
    }
    self->pendingPong_.reset();
    self->pongWriterRunning_ = false;
}

asio::awaitable<void> WebSocket::Impl::RunKeepAliveAsync(Ptr self, Duration interval,
                                                         std::optional<Duration> pongTimeout) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Impl& s = *self;
    if (s.keepAliveRunning_) {
        throw std::logic_error("WebSocket: keep-alive is already running");
    }
    s.keepAliveRunning_ = true;
    s.keepAliveTimer_.emplace(s.serial_);
    ScopeExit done{[&s] {
        s.keepAliveRunning_ = false;
        s.awaitingPong_ = false;
        s.keepAliveTimer_.reset();
    }};
    auto& timer = *s.keepAliveTimer_;
    while (!s.Finished()) {
        timer.expires_after(interval);
        auto [waitError] = co_await timer.async_wait(kAsTuple);
        if (waitError || s.Finished()) co_return;
        const std::uint64_t seen = s.pongCount_;
        if (co_await WriteAsync(self, WebSocketOpcode::Ping, {})) co_return;
        if (!pongTimeout || s.pongCount_ != seen) continue;
        if (s.Finished()) co_return;
        timer.expires_after(*pongTimeout);
        s.awaitingPong_ = true;
        auto [pongError] = co_await timer.async_wait(kAsTuple);
        s.awaitingPong_ = false;
        if (s.pongCount_ != seen) continue;
        if (!pongError) s.AbortOnSerial(); // no pong in time
        co_return;
    }
}

namespace {

template <class Stream>
class StreamImpl final : public WebSocket::Impl {
public:
    StreamImpl(Stream stream, std::shared_ptr<asio::ssl::context> context, WebSocketRole role, std::string buffered,
               WebSocketSerial serial)
        : Impl(stream.get_executor(), role, std::move(buffered), serial), context_(std::move(context)),
          stream_(std::move(stream)) {}

protected:
    // The operations' own awaitables, handed back rather than awaited in a coroutine of ours: one
    // coroutine frame fewer per read and per write.
    asio::awaitable<std::tuple<error_code, std::size_t>> ReadSomeAsync(asio::mutable_buffer buffer) override {
        return stream_.async_read_some(buffer, kAsTuple);
    }

    asio::awaitable<std::tuple<error_code, std::size_t>>
    WriteAllAsync(std::span<const asio::const_buffer> buffers) override {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            return Net::WriteAllAsync(stream_, buffers);
        } else {
            return asio::async_write(stream_, buffers, kAsTuple);
        }
    }

    std::size_t WriteSomeNow(std::span<const asio::const_buffer> buffers, error_code& ec) override {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            return Net::WriteSomeNow(stream_, buffers, ec);
        } else {
            ec.clear();
            return 0; // TLS records go through the stream's own asynchronous writes
        }
    }

    void CloseTransport() noexcept override {
        error_code ignored;
        stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
    }

private:
    std::shared_ptr<asio::ssl::context> context_; // outlives the TLS stream that uses it
    Stream stream_;
};

} // namespace

WebSocket WebSocket::Adopt(asio::ip::tcp::socket socket, WebSocketRole role, std::string buffered,
                           WebSocketSerial serial) {
    return WebSocket(std::make_shared<StreamImpl<asio::ip::tcp::socket>>(std::move(socket), nullptr, role,
                                                                         std::move(buffered), serial));
}

WebSocket WebSocket::Adopt(asio::ssl::stream<asio::ip::tcp::socket>&& stream,
                           std::shared_ptr<asio::ssl::context> context, WebSocketRole role, std::string buffered) {
    return WebSocket(std::make_shared<StreamImpl<asio::ssl::stream<asio::ip::tcp::socket>>>(
        std::move(stream), std::move(context), role, std::move(buffered), WebSocketSerial::OwnStrand));
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::WebSocket(WebSocket&& other) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->Abort();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    if (impl_) impl_->Abort();
}

WebSocket::Impl& WebSocket::impl() const {
    if (!impl_) {
        throw std::logic_error("WebSocket: use of a moved-from connection");
    }
    return *impl_;
}

namespace {

// Runs `work` as a coroutine of its own on `serial` and waits for it. The caller's cancellation
// reaches the work there through a signal that lives as long as any forwarding of it: co_spawn's
// own forwarding, in the Boost release we build on, posts a pointer into memory that a work which
// ends meanwhile has already freed.
template <class T>
asio::awaitable<T> spawnOnAsync(const asio::any_io_executor& serial, asio::awaitable<T> work) {
    auto forward = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto outer = state.slot();
    if (outer.is_connected()) {
        outer.assign([forward, serial](asio::cancellation_type type) {
            asio::dispatch(serial, [forward, type] { forward->emit(type); });
        });
    }
    struct ClearOnExit {
        asio::cancellation_slot slot;
        ~ClearOnExit() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{outer};
    co_return co_await asio::co_spawn(serial, std::move(work),
                                      asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
}

// Runs `work` on the connection's serial executor: at once inside the awaiting coroutine when that
// coroutine runs there (the extension session's reader and writer do), else as a coroutine of its
// own there.
// The work turns throw_if_cancelled off for its coroutine; run inline, the caller's setting is put
// back afterwards.
template <class T>
asio::awaitable<T> onSerialAsync(const asio::any_io_executor& serial, asio::awaitable<T> work) {
    // The caller's coroutine must itself run on the serial executor: every resumption of the work
    // then happens there too.
    if (co_await asio::this_coro::executor != serial) {
        co_return co_await spawnOnAsync(serial, std::move(work));
    }
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

} // namespace

asio::awaitable<WebSocketReadResult> WebSocket::ReadMessageAsync() {
    auto self = impl().shared_from_this();
    co_return co_await onSerialAsync(self->Serial(), Impl::ReadAsync(self));
}

void WebSocket::SetMaxMessageSize(std::size_t bytes) { impl().SetMaxMessageSize(bytes); }

asio::awaitable<error_code> WebSocket::WriteTextAsync(std::string text) {
    auto self = impl().shared_from_this();
    co_return co_await onSerialAsync(self->Serial(), Impl::WriteAsync(self, WebSocketOpcode::Text, std::move(text)));
}

asio::awaitable<error_code> WebSocket::WriteTextsAsync(std::vector<std::string> texts) {
    auto self = impl().shared_from_this();
    co_return co_await onSerialAsync(self->Serial(), Impl::WriteFramesAsync(self, WebSocketOpcode::Text, texts));
}

asio::awaitable<error_code> WebSocket::WriteBinaryAsync(std::string bytes) {
    auto self = impl().shared_from_this();
    co_return co_await onSerialAsync(self->Serial(), Impl::WriteAsync(self, WebSocketOpcode::Binary, std::move(bytes)));
}

asio::awaitable<error_code> WebSocket::PingAsync(std::string payload) {
    if (payload.size() > WebSocketFrame::MaxControlPayload) {
        throw std::invalid_argument("a ping carries at most 125 bytes");
    }
    auto self = impl().shared_from_this();
    co_return co_await spawnOnAsync(self->Serial(), Impl::WriteAsync(self, WebSocketOpcode::Ping, std::move(payload)));
}

asio::awaitable<error_code> WebSocket::CloseOutputAsync(std::uint16_t code) {
    if (!WebSocketFrame::IsValidCloseCode(code)) {
        throw std::invalid_argument("this close code may not be sent");
    }
    auto self = impl().shared_from_this();
    co_return co_await onSerialAsync(
        self->Serial(), Impl::WriteAsync(self, WebSocketOpcode::Close, WebSocketFrame::ClosePayload(code)));
}

asio::awaitable<void> WebSocket::KeepAliveAsync(Duration interval, std::optional<Duration> pongTimeout) {
    auto self = impl().shared_from_this();
    co_await spawnOnAsync(self->Serial(), Impl::RunKeepAliveAsync(self, interval, pongTimeout));
}

void WebSocket::Abort() {
    if (impl_) impl_->Abort();
}

WebSocketState WebSocket::State() const { return impl().State(); }

std::optional<WebSocketCloseReceived> WebSocket::RemoteClose() const { return impl().RemoteClose(); }

std::optional<std::uint16_t> WebSocket::RemoteCloseCode() const {
    auto close = impl().RemoteClose();
    return close ? close->Code : std::nullopt;
}

WebSocketRole WebSocket::Role() const { return impl().Role(); }

asio::any_io_executor WebSocket::GetExecutor() const { return impl().Serial(); }

bool WebSocket::TryWriteTextNow(const std::string& text) { return impl().TryWriteNow(WebSocketOpcode::Text, text); }

std::size_t WebSocket::UnsentBytes() const { return impl().UnsentBytes(); }

asio::awaitable<void> WebSocket::WaitUnsentAtMostAsync(std::size_t bytes) {
    auto self = impl().shared_from_this();
    co_await onSerialAsync(self->Serial(), Impl::WaitUnsentAsync(self, bytes));
}

} // namespace Tovra::Bridge::Net
