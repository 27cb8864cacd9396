#pragma once

// Private to the HTTP server frame: one accepted connection, request after request.

#include "Net/ConnectionRegistry.hpp"
#include "Net/HttpPipeline.hpp"
#include "Net/HttpServer.hpp"
#include "Net/ListenerSlots.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <memory>

namespace Tovra::Bridge::Net {

// What every connection of one server shares; fixed once the server started,
// except the stopping flag.
struct HttpConnectionShared {
    HttpServerOptions options;
    std::shared_ptr<const HttpPipeline> pipeline;
    std::atomic<bool> stopping{false};
    std::shared_ptr<spdlog::logger> log;
};

class HttpConnection {
public:
    // Serves the connection until it closes, is handed off, or is cancelled. `entry` is the
    // connection's in the server's registry; the spawner keeps it registered (and alive) until
    // the coroutine has ended. `slots` are its listener's, where the spawner took a slot for it:
    // the connection holds it from this call on, before the coroutine first runs. `owner` keeps
    // the server, and so both, alive meanwhile.
    static boost::asio::awaitable<void> RunAsync(std::shared_ptr<void> owner,
                                                 std::shared_ptr<HttpConnectionShared> shared,
                                                 boost::asio::ip::tcp::socket socket, ListenerId listener,
                                                 std::uint16_t port, ListenerSlots& slots,
                                                 ConnectionRegistry::Entry& entry);
};

} // namespace Tovra::Bridge::Net
