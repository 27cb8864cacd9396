#pragma once

#include "Extension/ISessionSocket.hpp"
#include "Net/WebSocket.hpp"

namespace Tovra::Bridge::Extension {

// An extension session's socket over a WebSocket that the daemon accepted itself.
class WebSocketSessionSocket final : public ISessionSocket {
public:
    explicit WebSocketSessionSocket(Net::WebSocket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t maxMessageBytes) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string text) override;
    boost::asio::awaitable<boost::system::error_code> WriteTextsAsync(std::vector<std::string> texts) override;
    bool TryWriteTextNow(const std::string& text) override { return socket_.TryWriteTextNow(text); }
    std::size_t UnsentBytes() const override { return socket_.UnsentBytes(); }
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t code) override;
    void Abort() override;
    Net::WebSocketState State() const override;
    boost::asio::any_io_executor GetExecutor() const override;

    Net::WebSocket& Socket() noexcept { return socket_; }

private:
    Net::WebSocket socket_;
};

} // namespace Tovra::Bridge::Extension
