#pragma once

#include "Async/AsyncSignal.hpp"
#include "Extension/SessionMachine.hpp"
#include "Net/WebSocket.hpp"
#include "Relay/IRelayStream.hpp"
#include "Relay/TunnelSession.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {

// An extension session's socket whose messages travel as tunnel records over a relay stream (a
// client WebSocket to the relay), so that a browser reached through a relay is served exactly as
// a local one. It carries whole text messages, which is all the extension protocol uses.
//
// Any failure of the relay stream or of the tunnel aborts the socket and reads as its end with
// TunnelError::ConnectionLost; misuse (a write after a close or an abort, a read after the
// peer's close) is refused with WebSocketError::Closed or Aborted. When both closes have
// happened, the relay stream is closed once with 1000.
//
// The socket lives on its executor (the relay stream's), like the session it carries: every
// member is called there, so its state needs no lock. Writes seal their records at once, in call
// order, and queue them; one writer (RunAsync, which the session runs beside itself) hands them
// to the relay stream one at a time, so the records of two messages never interleave. What waits
// in the queue is what the socket reports as unsent, counted as memory (each record with
// ISessionSocket::QueuedMessageOverhead), so the session's own caps and its pause in reading hold
// over a relay as on a local connection. The queue also has a cap of its own, a backstop above the
// session's: a peer that falls so far behind that the records waiting for it pass it is dropped
// (the stream torn down, TunnelError::SendQueueFull), as the protocol has no close code for it.
// One reader at a time.
class RelayTunnelSocket final : public IRelayStream {
public:
    // The largest relay frame read: a full record and room to spare.
    static constexpr std::size_t RelayFrameLimit = 524288;
    // Twice what an extension session holds for its peer before it drops it: the session counts
    // this queue and binds first, even though sealing adds a little to what it counted.
    static constexpr std::size_t DefaultSendQueueCap = 2 * Extension::SessionMachine::DefaultMaxHeldBytes;

    struct Settings {
        // The relay stream's keep-alive (Net::WebSocket::KeepAliveAsync), run by RunAsync; none
        // without an interval.
        std::optional<std::chrono::steady_clock::duration> KeepAliveInterval;
        std::optional<std::chrono::steady_clock::duration> PongTimeout;
        // What sealed records waiting for the relay stream may cost (as UnsentBytes counts).
        std::size_t SendQueueCap = DefaultSendQueueCap;
    };

    // Takes both over; the relay stream is aborted and the session's keys released when the
    // socket is destroyed.
    RelayTunnelSocket(Net::WebSocket relay, TunnelSession session, Settings settings);
    RelayTunnelSocket(Net::WebSocket relay, TunnelSession session);
    ~RelayTunnelSocket() override;

    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t maxMessageBytes) override;
    // Queues the message's records and returns: no error once they are queued (the writer sends
    // them), else the refusal or the end of the socket.
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextsAsync(std::vector<std::string> texts) override;
    // Queues the close record behind every message and waits until it is out (and, when the peer's
    // close came first, the relay stream closed). Throws std::out_of_range for a code outside
    // 1000..4999 (nothing is sent).
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) override;
    // The sealed records not yet handed to the relay stream (the one on its way included), as memory.
    std::size_t UnsentBytes() const override { return queuedBytes_ + writingBytes_; }
    boost::asio::awaitable<void> WaitUnsentAtMostAsync(std::size_t bytes) override;
    void Abort() override;
    Net::WebSocketState State() const override;
    boost::asio::any_io_executor GetExecutor() const override;

    // The writer and the relay stream's keep-alive; ends once the stream is torn down.
    boost::asio::awaitable<void> RunAsync() override;

    // The close received through the tunnel; none before it arrives.
    std::optional<int> CloseStatus() const { return closeStatus_; }
    std::string CloseStatusDescription() const { return closeDescription_; }

    // The relay's own close of the stream, if that is how the stream ended.
    std::optional<RelayCloseInfo> RelayClose() const override { return relayClose_; }

private:
    boost::system::error_code Lose(boost::system::error_code cause);
    boost::system::error_code Refusal() const;
    boost::system::error_code Queue(std::vector<std::string> records);
    boost::asio::awaitable<void> WriterAsync();
    boost::asio::awaitable<void> KeepAliveAsync();
    boost::asio::awaitable<void> CloseRelayStreamAsync();
    void WakeWriter();
    void WakeDrainWaiter();
    static std::size_t CostOf(const std::string& record) noexcept { return record.size() + QueuedMessageOverhead; }

    Net::WebSocket relay_;
    TunnelSession session_;
    const Settings settings_;

    std::deque<std::string> queue_; // sealed records, the close record last
    std::size_t queuedBytes_ = 0;   // of the queue, as memory
    std::size_t writingBytes_ = 0;  // of the record being written, as memory
    boost::asio::steady_timer writerWake_;
    boost::asio::steady_timer drainWake_; // ends a WaitUnsentAtMostAsync
    bool drainWaiting_ = false;
    std::size_t drainTarget_ = 0;
    bool closeQueued_ = false;
    Async::AsyncSignal closeDone_; // the close record is out, or the socket ended first

    bool closeSent_ = false;
    bool closeReceived_ = false;
    bool aborted_ = false;
    std::optional<int> closeStatus_;
    std::string closeDescription_;
    std::optional<RelayCloseInfo> relayClose_;
    bool relayCloseStarted_ = false;
};

} // namespace Tovra::Bridge::Relay
