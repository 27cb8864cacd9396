#include "Net/WebSocketServer.hpp"

#include "Net/WebSocketError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<std::expected<WebSocket, boost::system::error_code>>
WebSocketServer::AcceptAsync(asio::ip::tcp::socket socket, const WebSocketUpgradeRequest& request,
                             boost::beast::flat_buffer buffered, WebSocketSerial serial) {
    if (!IsWebSocketUpgrade(request)) {
        // Refused with an answer, as the protocol asks: 426 naming the one version spoken when
        // the version is missing or another, else 400 (a missing or malformed key, say).
        const bool otherVersion = !AsksForVersion13(request);
        http::response<http::empty_body> refusal{
            otherVersion ? http::status::upgrade_required : http::status::bad_request, 11};
        if (otherVersion) refusal.set(http::field::sec_websocket_version, "13");
        refusal.set(http::field::connection, "close");
        refusal.prepare_payload();
        // The socket is shut down whether or not the refusal got out.
        (void)co_await http::async_write(socket, refusal, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        co_return std::unexpected(make_error_code(WebSocketError::NotUpgrade));
    }
    auto response = WebSocketHandshake::AcceptResponse(request);
    auto [ec, n] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(ec);
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return WebSocket::Adopt(std::move(socket), WebSocketRole::Server,
                               boost::beast::buffers_to_string(buffered.data()), serial);
}

} // namespace Tovra::Bridge::Net
