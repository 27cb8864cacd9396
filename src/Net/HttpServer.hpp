#pragma once

#include "Net/HttpPipeline.hpp"
#include "Net/HttpResponse.hpp"
#include "Net/HttpRouter.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Tovra::Bridge::Net {

struct HttpServerOptions {
    // Largest accepted request body. It counts only once the steps in front of the route have let
    // the request through (a refusal there is answered whatever length the request declares); a
    // longer body is answered with bodyTooLarge and the connection closed.
    std::size_t maxRequestBodyBytes = 16 * 1024 * 1024;
    // The answer to a body over maxRequestBodyBytes on a route whose body the server reads; a route
    // that reads its own body learns of it from ReadBodyAsync and answers itself.
    HttpResponse bodyTooLarge = HttpResponse::Empty(413);
    // Largest request line plus header block; a longer one is answered 431.
    std::size_t maxRequestHeaderBytes = 32 * 1024;
    // How long a graceful stop waits for requests in flight before it cancels them.
    std::chrono::milliseconds shutdownTimeout{5000};
    // How long an open connection may sit idle between requests.
    std::chrono::milliseconds keepAliveTimeout{130'000};
    // How long a new connection may wait before its first byte arrives.
    std::chrono::milliseconds firstByteTimeout{10'000};
    // Open connections per listener, so that sockets cannot use up the process's descriptors. At
    // the cap a new connection displaces the one that has waited longest without a request in
    // flight (silent, reading a head, idle between requests, delivering an error answer); only
    // when every connection has a request in flight is the new one closed at once.
    std::size_t maxConnectionsPerListener = 256;
    // How long the header block may take to arrive once its first byte has: less than a body
    // gets, as a client sends its head at once.
    std::chrono::milliseconds requestHeadTimeout{10'000};
    // The longest pause inside a body, and how long an error answer of the server's own may take.
    std::chrono::milliseconds requestReadTimeout{30'000};
    // The time the limits of a connection above run on (first byte, keep-alive, a slow head or
    // body, the linger after an error answer).
    std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance();
};

// A listener's port is taken (EADDRINUSE). Start() throws it, after releasing
// every port it had bound already.
class AddressInUseError : public std::system_error {
public:
    AddressInUseError(std::uint16_t port, std::error_code code)
        : std::system_error(code, "port " + std::to_string(port) + " is already in use"), port_(port) {}
    [[nodiscard]] std::uint16_t Port() const { return port_; }

private:
    std::uint16_t port_;
};

// The daemon's embedded HTTP/1.1 server: plain HTTP on 127.0.0.1, several
// ports, ordered middleware, a route table, a request-body limit, keep-alive,
// event streams and WebSocket hand-off, and a graceful stop.
//
// Set up (AddListener, Use, Map, OnStopping) before Start(); Start() binds every
// port or none. Requests run as coroutines on the given executor, which must run one
// handler at a time (an event loop run by one thread, or a strand): connections share it
// without strands of their own. Call StopAsync() (or RequestStop()
// and WaitStoppedAsync()) and await it before destroying the server; destroying a
// running server only begins a stop.
class HttpServer {
public:
    explicit HttpServer(boost::asio::any_io_executor executor, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Adds a listener on 127.0.0.1:port (0 picks a free port); ids count from 0.
    ListenerId AddListener(std::uint16_t port);
    // Appends a pipeline step; steps run in the order added, before routing.
    void Use(HttpMiddleware middleware);
    // Adds a route; with `listeners` the route exists only on those listeners. `body` says
    // whether the server reads the body before the handler runs or leaves it to the handler.
    void Map(std::string method, std::string_view pattern, HttpHandler handler, std::vector<ListenerId> listeners = {},
             HttpBodyRead body = HttpBodyRead::BeforeHandler);
    // Runs, in the order added, as soon as the server begins to stop, before it
    // waits for anything: the place to start closing long-lived sessions (handed-off
    // WebSockets). Hooks run on the server's own strand and must not block.
    void OnStopping(std::function<void()> hook);

    // Binds and starts every listener. Throws AddressInUseError when a port is
    // taken and std::system_error for any other failure; either way no port stays
    // bound and the server counts as stopped.
    void Start();

    // The bound port of a listener (after Start()).
    [[nodiscard]] std::uint16_t Port(ListenerId listener) const;

    // Begins the graceful stop, from any thread, also from inside a handler;
    // returns at once. Further calls do nothing.
    //  1. the stopping hooks run; from the call on, no connection takes another
    //     request (busy ones close after their current answer);
    //  2. the listeners close, then the idle connections;
    //  3. after shutdownTimeout, whatever still runs is cancelled (its coroutine
    //     gets terminal cancellation and its socket closes);
    //  4. once every connection has ended, the server counts as stopped.
    void RequestStop();
    // RequestStop(), then WaitStoppedAsync().
    boost::asio::awaitable<void> StopAsync();
    // Completes when the server has stopped (at once after a failed start).
    boost::asio::awaitable<void> WaitStoppedAsync();

    [[nodiscard]] bool IsStopping() const;
    [[nodiscard]] bool IsStopped() const;
    [[nodiscard]] const HttpServerOptions& Options() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Tovra::Bridge::Net
