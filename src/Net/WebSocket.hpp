#pragma once

#include "Net/WebSocketFrame.hpp"
#include "Net/WebSocketParser.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
} // namespace boost::asio::ssl

namespace Tovra::Bridge::Net {

enum class WebSocketMessageType { Text, Binary };

// What one ReadMessageAsync yields.
struct WebSocketMessage {
    WebSocketMessageType Type = WebSocketMessageType::Text;
    std::string Payload; // text is handed out as received: its UTF-8 is the owner's to check
};
struct WebSocketCloseReceived {
    std::optional<std::uint16_t> Code; // none when the close frame carried no payload
    std::string Reason;
};
// The message exceeded the limit. Its rest is skipped by the next read, so the connection stays
// readable (the peer's close frame can still arrive); the owner picks the close code.
struct WebSocketTooBig {
    WebSocketMessageType Type = WebSocketMessageType::Text;
};
// The peer broke a framing rule. Nothing more can be read; the owner picks the close code.
struct WebSocketProtocolError {
    WebSocketViolation Violation = WebSocketViolation::None;
};
// Nothing more to read: end of stream, I/O error, abort, cancellation, or a read after the close.
struct WebSocketEnded {
    boost::system::error_code Error;
};
using WebSocketReadResult =
    std::variant<WebSocketMessage, WebSocketCloseReceived, WebSocketTooBig, WebSocketProtocolError, WebSocketEnded>;

enum class WebSocketState { Open, CloseSent, CloseReceived, Closed, Aborted };

// Where a connection's operations run one at a time (see WebSocket).
enum class WebSocketSerial {
    OwnStrand,      // a strand of its own
    SocketExecutor, // the socket's executor, which the owner guarantees runs one handler at a time
};

// One WebSocket connection (RFC 6455) over TCP or TLS, after the opening handshake.
//
// The layer never decides how a connection ends: it reports the peer's close frame, oversized
// messages and protocol violations to its owner, sends the close frame the owner asks for (a
// code, never a reason text) and closes the socket only on Abort() or after an I/O failure.
// Pings are answered with pongs by the reader; pongs are taken silently.
//
// Every operation runs on the connection's serial executor: its own strand, which makes the
// connection safe to use from any thread, or, when the owner guarantees that the socket's executor
// runs one handler at a time (the daemon's one event loop), that executor as it is, which spares
// every completion a trip through a strand's queue; the connection is then used from that
// executor only, but for Abort(), which any thread may call. One
// ReadMessageAsync at a time; any number of writers, which pass a one-slot lock so that each frame
// goes out whole (an automatic pong waits for the frame being written). Cancelling a pending
// read or a frame being written aborts the connection; cancelling a writer still waiting for its
// turn writes nothing and leaves the connection as it is.
//
// Destroying the handle aborts the connection.
class WebSocket {
public:
    static constexpr std::size_t DefaultMaxMessageSize = 16 * 1024 * 1024;

    // Takes over a stream whose opening handshake is done. `buffered` holds bytes already read
    // past the handshake; they are parsed before anything else is read.
    static WebSocket Adopt(boost::asio::ip::tcp::socket socket, WebSocketRole role, std::string buffered = {},
                           WebSocketSerial serial = WebSocketSerial::OwnStrand);
    static WebSocket Adopt(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&& stream,
                           std::shared_ptr<boost::asio::ssl::context> context, WebSocketRole role,
                           std::string buffered = {});

    // An empty handle, to be assigned a connection; any operation on it throws std::logic_error.
    WebSocket() = default;
    WebSocket(WebSocket&& other) noexcept;
    WebSocket& operator=(WebSocket&& other) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    ~WebSocket();

    // The next whole message, close frame, oversized-message report, violation or end.
    boost::asio::awaitable<WebSocketReadResult> ReadMessageAsync();

    // Limit for the payload of one whole message (default DefaultMaxMessageSize). Takes effect
    // from the next message; set it between reads.
    void SetMaxMessageSize(std::size_t bytes);

    // Each writes one final frame. Errors: WebSocketError::Closed after a close was sent (and,
    // for messages and pings, after one was received), WebSocketError::Aborted, socket errors
    // (which abort the connection), operation_aborted when the caller cancelled.
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text);
    boost::asio::awaitable<boost::system::error_code> WriteBinaryAsync(std::string bytes);
    // Each text a final frame, in order, all in one write; the same errors, for the whole batch.
    boost::asio::awaitable<boost::system::error_code> WriteTextsAsync(std::vector<std::string> texts);
    boost::asio::awaitable<boost::system::error_code> PingAsync(std::string payload = {}); // <= 125 bytes
    // Writes `text` as one final frame in place, on the connection's executor only: when no other
    // frame is on its way or waiting and the socket takes at least part of it at once (the rest
    // follows asynchronously, before anything written later). True when the frame is out or on
    // its way, or when the write failed and aborted the connection; false when nothing was
    // written (then WriteTextsAsync writes it as usual). A client's frames never go in place.
    bool TryWriteTextNow(const std::string& text);
    // Bytes of a frame written in place that the socket has not taken yet (they go out before
    // anything else). On the connection's executor only.
    std::size_t UnsentBytes() const;
    // Returns once UnsentBytes() is at most `bytes` or the connection is aborted. One waiter at a
    // time; on the connection's executor only.
    boost::asio::awaitable<void> WaitUnsentAtMostAsync(std::size_t bytes);

    // Sends a close frame with `code` and no reason text, then writes nothing more. Reading goes
    // on until the peer's close frame or the end; the owner decides when to Abort(). A second call
    // does nothing. Throws std::invalid_argument for a code that may not be sent.
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code);

    // Sends an empty ping every `interval` until the connection ends, a close is sent or received,
    // or the caller cancels. With `pongTimeout`, a ping whose pong has not been read within that
    // time aborts the connection (pongs are seen only while a ReadMessageAsync runs).
    boost::asio::awaitable<void> KeepAliveAsync(std::chrono::steady_clock::duration interval,
                                                std::optional<std::chrono::steady_clock::duration> pongTimeout);

    // Cancels every pending operation and closes the socket without a close frame.
    void Abort();

    WebSocketState State() const;
    std::optional<WebSocketCloseReceived> RemoteClose() const;
    std::optional<std::uint16_t> RemoteCloseCode() const;
    WebSocketRole Role() const;
    boost::asio::any_io_executor GetExecutor() const;

    class Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    Impl& impl() const;

    std::shared_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Net
