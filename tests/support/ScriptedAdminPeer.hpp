/*
 * Serves HTTP over loopback with one accept coroutine and one coroutine per connection, all on a
 * single thread that runs the io_context. The test's thread fills the answer table and reads the
 * request log, and the I/O thread looks up and appends; one mutex guards both. Each connection
 * carries one request and one answer and is then shut down. The destructor stops the context and
 * joins the thread before the members go.
 */
#pragma once

// A scripted admin port on 127.0.0.1: answers each request ("GET /admin/status") from a table the
// test fills, as the daemon's admin routes would, and keeps every request it received. An
// extension-port listener may be added that only listens. Runs on its own thread.

#include "Platform/CloseOnExec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tovra::Bridge::Testing {

// Handlers hold a plain pointer to this object, which is why it can be neither copied nor moved.
class ScriptedAdminPeer {
public:
    struct Answer {
        unsigned Status = 200;
        std::string Body;
    };
    struct Request {
        std::string Method;
        std::string Target;
        std::string AdminToken;
        std::string ContentType;
        std::string Body;
    };

    // `port` 0 takes a free port.
    explicit ScriptedAdminPeer(std::uint16_t port = 0) : acceptor_(io_) {
        using boost::asio::ip::tcp;
        // The socket already listens when the constructor returns, so a client may connect at
        // once: the kernel queues the connection until the accept loop takes it.
        acceptor_.open(tcp::v4());
        Platform::setCloseOnExec(acceptor_.native_handle());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), port});
        acceptor_.listen();
        boost::asio::co_spawn(io_, AcceptAsync(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ScriptedAdminPeer(const ScriptedAdminPeer&) = delete;
    ScriptedAdminPeer& operator=(const ScriptedAdminPeer&) = delete;
    ~ScriptedAdminPeer() {
        // Pending accepts and reads are abandoned, not awaited. The join must come before the
        // members are destroyed, since the thread uses them.
        io_.stop();
        thread_.join();
    }

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    // Also listen on 127.0.0.1:`port` (the extension port), without ever accepting.
    std::uint16_t ListenExtensionPort(std::uint16_t port = 0) {
        using boost::asio::ip::tcp;
        // The listener is kept in the vector so that the port stays open as long as this object
        // lives. Clients can connect, but nothing is ever read or answered.
        auto& extra = extensionListeners_.emplace_back(io_);
        extra.open(tcp::v4());
        Platform::setCloseOnExec(extra.native_handle());
        extra.set_option(tcp::acceptor::reuse_address(true));
        extra.bind({boost::asio::ip::address_v4::loopback(), port});
        extra.listen();
        return extra.local_endpoint().port();
    }

    // An entry answers each matching request until it is replaced. The key must equal the method,
    // a space and the whole request target, a query string included.
    void Set(const std::string& methodAndTarget, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[methodAndTarget] = std::move(answer);
    }

    std::vector<Request> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    boost::asio::awaitable<void> AcceptAsync() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            Platform::setCloseOnExec(socket.native_handle());
            // Each connection gets its own coroutine, so a client that connects and sends nothing
            // does not hold up the next one.
            boost::asio::co_spawn(io_, ServeAsync(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
        // Stays in force when the table has no entry for the request.
        Answer answer{404, ""};
        {
            // The lock ends before the answer is written, so a slow client cannot block Set or
            // Requests on the test's thread.
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so unanswered routes show up in the log too. A header
            // that was not sent is kept as an empty string.
            requests_.push_back({std::string(request.method_string()), std::string(request.target()),
                                 std::string(request["X-Tovra-Admin"]), std::string(request[http::field::content_type]),
                                 request.body()});
            const auto found = answers_.find(requests_.back().Method + " " + requests_.back().Target);
            if (found != answers_.end()) answer = found->second;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.Status), 11};
        response.set(http::field::content_type, "application/json");
        response.body() = answer.Body;
        // Sets Content-Length from the body, so the body must be in place by now.
        response.prepare_payload();
        co_await http::async_write(socket, response, boost::asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::acceptor> extensionListeners_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace Tovra::Bridge::Testing
