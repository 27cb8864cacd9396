#pragma once

// Private to the HTTP server frame: one accepted connection, request after request.

#include "Net/ConnectionRegistry.hpp"
#include "Net/HttpPipeline.hpp"
#include "Net/HttpServer.hpp"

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
    // Serves the connection until it closes, is handed off, or is cancelled.
    // `owner` keeps the registry behind `registration` alive.
    static boost::asio::awaitable<void> RunAsync(std::shared_ptr<void> owner,
                                                 std::shared_ptr<HttpConnectionShared> shared,
                                                 boost::asio::ip::tcp::socket socket, ListenerId listener,
                                                 std::uint16_t port, ConnectionRegistry::Registration registration);
};

} // namespace Tovra::Bridge::Net
