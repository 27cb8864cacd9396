/*
 * Sends buffers over a TCP socket, first in place and then, for what did not fit, asynchronously.
 * WriteAllAsync builds on WriteSomeNow and reports one total for both parts. The span owns
 * nothing, so the caller keeps the buffers alive until the write completes.
 */
#include "Net/SocketWrite.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
using boost::system::error_code;

std::size_t WriteSomeNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, error_code& ec) {
    ec.clear();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t sent = socket.write_some(buffers, ec);
    // A full socket is no failure: the caller sees 0 bytes and no error.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    return sent;
}

asio::awaitable<std::tuple<error_code, std::size_t>> WriteAllAsync(asio::ip::tcp::socket& socket,
                                                                   std::span<const asio::const_buffer> buffers) {
    const auto total = asio::buffer_size(buffers);
    if (total == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    error_code ec;
    const std::size_t sent = WriteSomeNow(socket, buffers, ec);
    if (ec || sent == total) co_return std::tuple{ec, sent};

    // The socket is full: the rest waits for room.
    boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    // With buffers of 4 and 100 bytes and 10 sent, the rest starts at byte 6 of the second.
    rest.consume(sent);
    auto [error, written] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{error, sent + written};
}

} // namespace Tovra::Bridge::Net
