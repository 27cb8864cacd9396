#pragma once

// A listener on 127.0.0.1 of this user (a thread of the test process) that never answers a
// request: it takes no connection at all, or takes each one and keeps it without a word, or takes
// each one and closes it at once (what a daemon may do when it has no room for another one), or
// resets it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace Tovra::Bridge::Testing {

class UnansweringPort {
public:
    enum class Way { NeverTakes, KeepsSilent, ClosesAtOnce, Resets };

    explicit UnansweringPort(Way way) : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        if (way == Way::NeverTakes) return;
        thread_ = std::thread([this, way] {
            boost::system::error_code ec;
            for (;;) {
                auto socket = acceptor_.accept(ec);
                if (ec) return;
                if (way == Way::KeepsSilent) {
                    held_.push_back(std::move(socket));
                    continue;
                }
                if (way == Way::Resets) socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
                socket.close(ec);
            }
        });
    }
    UnansweringPort(const UnansweringPort&) = delete;
    UnansweringPort& operator=(const UnansweringPort&) = delete;
    ~UnansweringPort() {
        boost::system::error_code ec;
        acceptor_.cancel(ec);
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::thread thread_;
};

} // namespace Tovra::Bridge::Testing
