#pragma once

#include "Relay/IRelayStream.hpp"
#include "Net/WebSocket.hpp"
#include "Relay/TunnelSession.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Tovra::Bridge::Relay {

// An extension session's socket whose messages travel as tunnel records over a relay stream (a
// client WebSocket to the relay), so that a browser reached through a relay is served exactly as
// a local one. It carries whole text messages, which is all the extension protocol uses.
//
// Any failure of the relay stream or of the tunnel aborts the socket and reads as its end with
// TunnelError::ConnectionLost; misuse (a write after a close or an abort, a read after the
// peer's close) is refused with WebSocketError::Closed or Aborted. Writes and the close pass one
// first-come-first-served lock, so the records of two messages never interleave. One reader at
// a time. When both closes have happened, the relay stream is closed once with 1000.
class RelayTunnelSocket final : public IRelayStream {
public:
    // The largest relay frame read: a full record and room to spare.
    static constexpr std::size_t RelayFrameLimit = 524288;

    // Takes both over; the relay stream is aborted and the session's keys released when the
    // socket is destroyed.
    RelayTunnelSocket(Net::WebSocket relay, TunnelSession session);
    ~RelayTunnelSocket() override;

    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t maxMessageBytes) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) override;
    // Throws std::out_of_range for a code outside 1000..4999 (nothing is sent).
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) override;
    void Abort() override;
    Net::WebSocketState State() const override;
    boost::asio::any_io_executor GetExecutor() const override;

    // The close received through the tunnel; none before it arrives.
    std::optional<int> CloseStatus() const;
    std::string CloseStatusDescription() const;

    // The relay's own close of the stream, if that is how the stream ended.
    std::optional<RelayCloseInfo> RelayClose() const override;

    // The relay stream's keep-alive (Net::WebSocket::KeepAliveAsync), run through the socket that
    // owns the stream so that the stream cannot move away under it. Ends with the stream.
    boost::asio::awaitable<void> KeepAliveAsync(std::chrono::steady_clock::duration interval,
                                                std::chrono::steady_clock::duration pongTimeout);

private:
    class SendLock;

    boost::system::error_code Lose(boost::system::error_code cause);
    boost::system::error_code RefusalLocked() const;
    boost::asio::awaitable<void> CloseRelayStreamAsync();

    Net::WebSocket relay_;
    TunnelSession session_;
    std::unique_ptr<SendLock> sendLock_;

    mutable std::mutex mutex_; // the flags and close details below
    bool closeSent_ = false;
    bool closeReceived_ = false;
    bool aborted_ = false;
    std::optional<int> closeStatus_;
    std::string closeDescription_;
    std::optional<RelayCloseInfo> relayClose_;

    std::atomic<bool> relayCloseStarted_{false};
};

} // namespace Tovra::Bridge::Relay
