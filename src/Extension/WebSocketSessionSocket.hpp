#pragma once

#include "Extension/ISessionSocket.hpp"
#include "Net/WebSocket.hpp"

#include <chrono>

namespace Tovra::Bridge::Extension {

// An extension session's socket over a WebSocket that the daemon accepted itself. Its upkeep is
// the WebSocket layer's keep-alive: a ping every KeepAliveInterval, and never a close for a
// missing pong.
class WebSocketSessionSocket final : public ISessionSocket {
public:
    static constexpr std::chrono::seconds KeepAliveInterval{120};

    explicit WebSocketSessionSocket(Net::WebSocket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t maxMessageBytes) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextsAsync(std::vector<std::string> texts) override;
    bool TryWriteTextNow(const std::string& text) override { return socket_.TryWriteTextNow(text); }
    std::size_t UnsentBytes() const override { return socket_.UnsentBytes(); }
    boost::asio::awaitable<void> WaitUnsentAtMostAsync(std::size_t bytes) override;
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) override;
    void Abort() override;
    Net::WebSocketState State() const override;
    boost::asio::any_io_executor GetExecutor() const override;
    boost::asio::awaitable<void> RunAsync() override;

    Net::WebSocket& Socket() noexcept { return socket_; }

private:
    Net::WebSocket socket_;
};

} // namespace Tovra::Bridge::Extension
