/*
 * Passes the session's socket operations on to the one Net::WebSocket it owns, finishing when that
 * socket's own operations do. It adds only a size limit for each read and the interval of the
 * keep-alive.
 */
#include "Extension/WebSocketSessionSocket.hpp"

namespace Tovra::Bridge::Extension {

boost::asio::awaitable<Net::WebSocketReadResult> WebSocketSessionSocket::ReadMessageAsync(std::size_t maxMessageBytes) {
    // Set again before each read because the session's limit changes once it is authenticated. The
    // limit lives on the socket, which is one reason reads must not overlap.
    socket_.SetMaxMessageSize(maxMessageBytes);
    co_return co_await socket_.ReadMessageAsync();
}

boost::asio::awaitable<boost::system::error_code> WebSocketSessionSocket::WriteTextAsync(std::string text) {
    auto write = socket_.WriteTextAsync(std::move(text));
    co_return co_await std::move(write);
}

boost::asio::awaitable<boost::system::error_code>
WebSocketSessionSocket::WriteTextsAsync(std::vector<std::string> texts) {
    co_return co_await socket_.WriteTextsAsync(std::move(texts));
}

boost::asio::awaitable<boost::system::error_code> WebSocketSessionSocket::CloseOutputAsync(std::uint16_t code) {
    co_return co_await socket_.CloseOutputAsync(code);
}

boost::asio::awaitable<void> WebSocketSessionSocket::WaitUnsentAtMostAsync(std::size_t bytes) {
    co_await socket_.WaitUnsentAtMostAsync(bytes);
}

boost::asio::awaitable<void> WebSocketSessionSocket::RunAsync() {
    // Stays pending as long as the keep-alive runs, so awaiting RunAsync also waits for that to
    // end.
    co_await socket_.KeepAliveAsync(KeepAliveInterval, std::nullopt);
}

void WebSocketSessionSocket::Abort() { socket_.Abort(); }

Net::WebSocketState WebSocketSessionSocket::State() const { return socket_.State(); }

boost::asio::any_io_executor WebSocketSessionSocket::GetExecutor() const { return socket_.GetExecutor(); }

} // namespace Tovra::Bridge::Extension
