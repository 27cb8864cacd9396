#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <tuple>

namespace Tovra::Bridge::Net {

// Writes every byte of `buffers` to the socket. What the socket takes at once goes out in place,
// without a wait: an answer that fits the socket's send buffer (nearly all of them) then costs no
// trip through the event loop's queue, where a completed asynchronous write would be queued and
// run later, with a poll of the reactor in between. The rest is written asynchronously, under the
// caller's cancellation, which acts as on any asynchronous write. Puts the socket in non-blocking
// mode for its synchronous operations.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>
WriteAllAsync(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers);

// Writes what the socket takes at once, without waiting: 0 and no error when it is full. Puts
// the socket in non-blocking mode.
std::size_t WriteSomeNow(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& ec);

} // namespace Tovra::Bridge::Net
