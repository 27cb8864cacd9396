#pragma once

// Helpers of the WebSocket tests: an I/O thread pool, a listener that upgrades connections the
// way the HTTP server hands them over, and a raw blocking TCP client for byte-level checks.

#include "Net/WebSocket.hpp"
#include "Net/WebSocketError.hpp"
#include "Net/WebSocketHandshake.hpp"
#include "Net/WebSocketServer.hpp"
#include "support/SocketBuffers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace Tovra::Bridge::Testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Net::WebSocket;

// Limit for waiting on a peer: a guard against a hang, never a measurement.
inline constexpr std::chrono::seconds kHangGuard{90};

class IoPool {
public:
    explicit IoPool(int threads = 2) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    // Tests await their coroutines before the end; whatever is still queued then is dropped.
    ~IoPool() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::io_context& Context() { return io_; }

    // Runs `body` (a callable returning an awaitable) on a strand of its own; the callable is
    // kept alive until the coroutine ends, so lambdas may capture by reference.
    template <class F>
    auto Spawn(F&& body) {
        return asio::co_spawn(asio::make_strand(io_), std::forward<F>(body), asio::use_future);
    }

    template <class T>
    T Await(std::future<T>& future) {
        if (future.wait_for(kHangGuard) != std::future_status::ready) {
            io_.stop();
            throw std::runtime_error("the test's I/O did not finish");
        }
        return future.get();
    }

    template <class F>
    auto Run(F&& body) {
        auto future = Spawn(std::forward<F>(body));
        return Await(future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Accepts connections on 127.0.0.1 (port 0) and does what the HTTP server does before it hands
// a socket over: parse the request with Beast, then upgrade with the bytes read past it.
class TestListener {
public:
    // `receiveBuffer`, when not 0, caps the receive buffer of every accepted socket (set on the
    // listening socket, so that the window they offer fits it from the start).
    explicit TestListener(asio::io_context& io, int receiveBuffer = 0) : acceptor_(io) {
        const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        if (receiveBuffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        acceptor_.bind(at);
        acceptor_.listen();
    }

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    // Caps the send buffer of the far end of the connection accepted last, when that end is a
    // socket of this process (the code under test dialed it).
    void CapLastPeerSendBuffer(int bytes) const {
        const auto inet = [](const asio::ip::tcp::endpoint& endpoint) {
            sockaddr_in address{};
            std::memcpy(&address, endpoint.data(), sizeof address);
            return address;
        };
        CapPeerSendBuffer(inet(lastLocal_), inet(lastRemote_), bytes);
    }

    // `sendBuffer`, when not 0, caps the accepted socket's send buffer (see support/SocketBuffers.hpp).
    asio::awaitable<WebSocket> AcceptWebSocketAsync(Net::WebSocketUpgradeRequest* seen = nullptr, int sendBuffer = 0) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        lastLocal_ = socket.local_endpoint();
        lastRemote_ = socket.remote_endpoint();
        if (sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(sendBuffer));
        boost::beast::flat_buffer buffer;
        Net::WebSocketUpgradeRequest request;
        co_await http::async_read(socket, buffer, request, asio::use_awaitable);
        if (seen) *seen = request;
        if (!Net::IsWebSocketUpgrade(request)) throw std::runtime_error("not an upgrade");
        auto accepted = co_await Net::WebSocketServer::AcceptAsync(std::move(socket), request, std::move(buffer));
        if (!accepted) throw std::runtime_error("accept failed: " + accepted.error().message());
        co_return std::move(*accepted);
    }

    asio::awaitable<asio::ip::tcp::socket> AcceptRawAsync() {
        co_return co_await acceptor_.async_accept(asio::use_awaitable);
    }

private:
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint lastLocal_;
    asio::ip::tcp::endpoint lastRemote_;
};

inline std::string Hex(std::string_view text) {
    std::string out;
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    return out;
}

inline std::string ToHex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A client frame built by hand (masked with a fixed key), independent of the code under test.
inline std::string ClientFrame(std::uint8_t firstByte, std::string_view payload,
                               std::array<std::uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44}) {
    std::string out(1, static_cast<char>(firstByte));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    for (auto b : mask) out.push_back(static_cast<char>(b));
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// A blocking TCP client on plain POSIX sockets; every wait is bounded by the hang guard.
// `receiveBuffer`, when not 0, caps its receive buffer before it connects.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receiveBuffer > 0) CapSocketBuffer(fd_, SO_RCVBUF, receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    static std::string UpgradeRequest() {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends the upgrade request (with `after` in the same write) and reads the 101 answer.
    void Handshake(std::string_view after = {}) {
        Send(UpgradeRequest() + std::string(after));
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) head += ReadExact(1);
        if (head.rfind("HTTP/1.1 101", 0) != 0 || head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
            throw std::runtime_error("bad upgrade answer: " + head);
        }
    }

    std::string ReadExact(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            if (!WaitReadable()) throw std::runtime_error("no data from the server");
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("connection ended after " + std::to_string(out.size()) + " bytes");
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }

    // Whatever has arrived (at least one byte); throws at the end of the connection.
    std::string ReadSomeAsync() {
        while (true) {
            if (!WaitReadable()) throw std::runtime_error("no data from the server");
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("connection ended");
            return std::string(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads everything until the server ends the connection.
    std::string ReadToEnd() {
        std::string out;
        while (true) {
            if (!WaitReadable()) throw std::runtime_error("the server did not end the connection");
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    bool WaitReadable() {
        pollfd pfd{fd_, POLLIN, 0};
        while (true) {
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    int fd_ = -1;
};

template <class T>
const T& As(const Net::WebSocketReadResult& result) {
    if (!std::holds_alternative<T>(result)) {
        throw std::runtime_error("unexpected read result (index " + std::to_string(result.index()) + ")");
    }
    return std::get<T>(result);
}

} // namespace Tovra::Bridge::Testing
