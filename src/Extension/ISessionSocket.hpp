#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Net/WebSocket.hpp"

namespace Tovra::Bridge::Extension {

// The WebSocket operations an extension session uses, the same whether the socket was accepted on
// the extension port (WebSocketSessionSocket) or carries the session through a relay tunnel.
// Implementations are safe to call from any thread; one read at a time, any number of writers
// (the session serialises its frames itself).
class ISessionSocket {
public:
    virtual ~ISessionSocket() = default;

    // The next whole message, the peer's close frame, a message longer than `maxMessageBytes` (its
    // rest is skipped, the connection stays readable), a framing violation, or the end (I/O
    // failure, abort, cancellation).
    virtual boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t maxMessageBytes) = 0;

    // One text frame that ends its message. Errors as Net::WebSocket::WriteTextAsync.
    virtual boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) = 0;

    // Text frames in order, in as few writes as the transport allows; stops at the first error.
    virtual boost::asio::awaitable<boost::system::error_code> WriteTextsAsync(std::vector<std::string> texts) {
        for (auto& text : texts) {
            if (auto error = co_await WriteTextAsync(std::move(text))) {
                co_return error;
            }
        }
        co_return boost::system::error_code{};
    }

    // One text frame written in place, on the session's executor, when no other frame is on its way
    // (see Net::WebSocket::TryWriteTextNow); false when nothing was written, as by a transport
    // that only writes asynchronously.
    virtual bool TryWriteTextNow(const std::string& /*text*/) { return false; }
    // What the transport holds for the peer and has not handed to the network yet (the part of a
    // frame written in place that the socket kept, records queued for a relay stream), counted as
    // the memory it costs: a queue of pieces counts QueuedMessageOverhead for each. On the
    // session's executor.
    virtual std::size_t UnsentBytes() const { return 0; }
    // Returns once UnsentBytes() is at most `bytes`, or the connection has been torn down. One
    // waiter at a time, on the session's executor.
    virtual boost::asio::awaitable<void> WaitUnsentAtMostAsync(std::size_t bytes) {
        static_cast<void>(bytes);
        co_return;
    }

    // What a message (or record) waiting to be written costs beyond its bytes: the string that holds
    // it and its slot in a queue, the allocator's rounding, and the frame header and buffer entries
    // of the gathered write that sends it. A flood of small messages costs several times their
    // bytes, so what a peer makes the daemon hold is counted with this, not in bytes alone.
    static constexpr std::size_t QueuedMessageOverhead = 128;

    // A close frame with `code` and no reason text; nothing but reading afterwards.
    virtual boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) = 0;

    // Tears the connection down at once: every pending read and write ends.
    virtual void Abort() = 0;

    virtual Net::WebSocketState State() const = 0;

    // Where the session's own activities (receive loop, watchdog, closes) run.
    virtual boost::asio::any_io_executor GetExecutor() const = 0;

    // The transport's own upkeep (keep-alive pings, a writer of its own), which the session runs
    // beside itself on the socket's executor and awaits before it ends. It ends once the
    // connection is torn down (the session's end always tears it down) or the coroutine is
    // cancelled; a failure of it is the session's to log.
    virtual boost::asio::awaitable<void> RunAsync() { co_return; }

protected:
    ISessionSocket() = default;
    ISessionSocket(const ISessionSocket&) = delete;
    ISessionSocket& operator=(const ISessionSocket&) = delete;
};

} // namespace Tovra::Bridge::Extension
