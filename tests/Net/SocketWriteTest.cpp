// Writing whole buffer sequences to a TCP socket: what the socket takes at once and the rest
// once the peer reads, over a loopback connection with small buffers.

#include "Net/SocketWrite.hpp"

#include "support/SocketBuffers.hpp"
#include "support/WebSocketTestSupport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace Tovra::Bridge::Net {
namespace {

namespace asio = boost::asio;
using Testing::SmallSocketBuffer;

TEST(SocketWrite, EveryBufferArrivesWholeAndInOrderWhenTheSocketFillsUp) {
    Testing::IoPool pool(1);
    Testing::TestListener listener(pool.Context());
    asio::io_context clientIo;
    asio::ip::tcp::socket client(clientIo);
    // Opened by hand so that the small receive buffer is in place before the connection is made.
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(SmallSocketBuffer));
    client.connect({asio::ip::address_v4::loopback(), listener.Port()});

    // Many times what both ends hold, in pieces whose ends the socket cuts anywhere.
    std::string middle(std::size_t{1} << 20, '\0');
    // The letters repeat every 23 bytes, which does not divide any power of two, so a lost or
    // repeated block of such a size shifts the pattern and shows up in the comparison.
    for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<char>('a' + i % 23);
    const std::string head = "head:", tail = ":tail";
    // The coroutine uses the listener and the strings by reference, so they must outlive it; the
    // Await below ensures that before the test ends.
    auto writing = pool.Spawn([&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        auto socket = co_await listener.AcceptRawAsync();
        socket.set_option(asio::socket_base::send_buffer_size(SmallSocketBuffer));
        const std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(middle), asio::buffer(tail)};
        co_return co_await WriteAllAsync(socket, buffers);
    });

    std::string received(head.size() + middle.size() + tail.size(), '\0');
    // Reading has to come before Await: the writer cannot finish until this side drains the
    // socket, so waiting first would hang. The read returns once all 5 + 1048576 + 5 bytes are in.
    asio::read(client, asio::buffer(received));
    const auto [error, written] = pool.Await(writing);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(written, received.size());
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(received == head + middle + tail);
}

TEST(SocketWrite, AFailureIsAnErrorCodeNotAnException) {
    Testing::IoPool pool(1);
    Testing::TestListener listener(pool.Context());
    asio::io_context clientIo;
    asio::ip::tcp::socket client(clientIo);
    client.connect({asio::ip::address_v4::loopback(), listener.Port()});
    auto writing = pool.Spawn([&]() -> asio::awaitable<boost::system::error_code> {
        auto socket = co_await listener.AcceptRawAsync();
        // Closing the sending side first makes the write fail at once, without depending on when
        // the peer goes away.
        socket.shutdown(asio::socket_base::shutdown_send);
        const std::string text = "too late";
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
        co_return std::get<0>(co_await WriteAllAsync(socket, buffers));
    });
    EXPECT_EQ(pool.Await(writing), asio::error::broken_pipe);
}

} // namespace
} // namespace Tovra::Bridge::Net
