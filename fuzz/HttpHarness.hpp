#pragma once

// A live HTTP front door in the fuzzing process: our server with the request guards, an MCP
// endpoint with one tool and a body echo, on 127.0.0.1. Each input goes over a fresh connection,
// the client's side is shut after it, and everything the server answers is read until it closes.
// A server that neither answers nor closes within the bound is a finding (a hang).

#include "Logging/Logging.hpp"
#include "Net/HttpContext.hpp"
#include "Net/HttpServer.hpp"
#include "Net/McpServer.hpp"
#include "Net/RequestGuards.hpp"
#include "Platform/SystemClock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Fuzzing {

class HttpHarness {
public:
    static HttpHarness& Get() {
        static HttpHarness* harness = new HttpHarness(); // lives until the process ends
        return *harness;
    }

    std::uint16_t Port() const { return port_; }

    // Sends `bytes` on a new connection and reads the answer to its end.
    void Exchange(std::string_view bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return;
        timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            while (true) {
                const auto n = ::recv(fd, sink, sizeof sink, 0);
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) __builtin_trap(); // no answer, no close
                    break;
                }
            }
        }
        ::close(fd);
    }

private:
    HttpHarness() {
        Logging::LoggingOptions quiet;
        quiet.Filter = Logging::LogFilterOptions{Logging::LogLevel::None, {}};
        Logging::Configure(quiet);

        Net::HttpServerOptions options;
        options.requestHeadTimeout = std::chrono::seconds(2);
        options.requestReadTimeout = std::chrono::seconds(2);
        options.firstByteTimeout = std::chrono::seconds(2);
        server_ = std::make_unique<Net::HttpServer>(pool_.get_executor(), options);
        const auto listener = server_->AddListener(0);
        auto bridge = std::make_shared<Config::BridgeOptions>();
        guards_ = std::make_shared<Net::RequestGuards>(bridge, std::make_shared<const Platform::SystemClock>(),
                                                       Net::ListenerRoles{Net::ListenerId{99}, listener, {}});
        server_->Use([guards = guards_](Net::HttpContext& context, Net::HttpNext next) {
            return guards->InvokeAsync(context, std::move(next));
        });
        mcp_.AddTool({.Name = "echo", .Description = "Echoes its arguments", .InputSchemaJson = R"({"type":"object"})"},
                     [](Net::McpCallContext& call) -> boost::asio::awaitable<Net::McpToolResult> {
                         co_return Net::McpToolResult{
                             {Net::McpContent::MakeText(call.Arguments ? call.Arguments->ToJson() : "{}")}};
                     });
        mcp_.MapTo(*server_, "/mcp");
        server_->Map("POST", "/echo", [](Net::HttpContext& context) -> boost::asio::awaitable<void> {
            context.Respond(Net::HttpResponse::Text(200, context.Request().Body()));
            co_return;
        });
        server_->Start();
        port_ = server_->Port(listener);
    }

    boost::asio::thread_pool pool_{1};
    std::unique_ptr<Net::HttpServer> server_;
    std::shared_ptr<Net::RequestGuards> guards_;
    Net::McpServer mcp_{"fuzz", "0"};
    std::uint16_t port_ = 0;
};

// The text with every "$HOST" replaced by the server's own loopback host and port, so that seeds
// can pass the guards.
inline std::string WithHost(std::string_view text, std::uint16_t port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 5) == "$HOST") {
            out += host;
            i += 5;
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace Tovra::Bridge::Fuzzing
