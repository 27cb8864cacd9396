#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Config/BridgeOptions.hpp"
#include "Net/HttpPipeline.hpp"
#include "Net/HttpResponse.hpp"
#include "Net/HttpRouter.hpp"
#include "Platform/Clock.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Net {

// Counts requests per UTC hour; reports the previous hour on the first request of a new one.
class HourlyUse {
public:
    using UtcTime = Platform::Clock::UtcTime;
    struct Previous {
        std::optional<UtcTime> Hour; // none when no hour had been counted
        std::int32_t Count = 0;
    };

    // Counts one request; the previous hour and its count when `now` starts a new hour.
    std::optional<Previous> Count(UtcTime now);
    // "yyyy-MM-dd'T'HH'Z'" in UTC, or "none".
    static std::string Name(const std::optional<UtcTime>& hour);

private:
    std::mutex mutex_;
    std::optional<UtcTime> hour_;
    std::int32_t count_ = 0;
};

// Which listener serves which port of the options. The guards decide by the listener a
// request arrived on, so a daemon bound to ephemeral ports (tests) behaves the same.
struct ListenerRoles {
    Net::ListenerId Ws{};
    Net::ListenerId Http{};
    std::optional<Net::ListenerId> Public;
};

// The first step of every request: keeps web pages and anything that does not address
// the daemon by its loopback name away from it.
//  - MCP and admin port: loopback Host with the port, and no Origin at all;
//  - extension port: only a WebSocket upgrade from a Chromium extension origin;
//  - public port (hosted mode): the public or alias host, no Origin, exactly "/mcp";
//  - any other port: the connection is cut without an answer.
class RequestGuards {
public:
    RequestGuards(std::shared_ptr<const Config::BridgeOptions> options, std::shared_ptr<const Platform::Clock> clock,
                  ListenerRoles roles);

    boost::asio::awaitable<void> InvokeAsync(Net::HttpContext& context, Net::HttpNext next);

    // Whether a host[:port] text may serve as a public or alias host: labels of letters,
    // digits and inner hyphens, not an IP address (lenient forms included), not localhost.
    static bool IsPublicHost(std::optional<std::string_view> host);

    // The daemon's JSON error answer: the status and a TovraError body with the code, the
    // message and recoverable false.
    static Net::HttpResponse ErrorAnswer(int status, Protocol::ErrorCode code, std::string_view message);
    // Answers the request with ErrorAnswer.
    static void WriteError(Net::HttpContext& context, int status, Protocol::ErrorCode code, std::string_view message);

private:
    boost::asio::awaitable<void> PublicPortAsync(Net::HttpContext& context, Net::HttpNext next);

    std::shared_ptr<const Config::BridgeOptions> options_;
    std::shared_ptr<const Platform::Clock> clock_;
    ListenerRoles roles_;
    std::shared_ptr<spdlog::logger> logger_;
    HourlyUse aliasUse_;
};

} // namespace Tovra::Bridge::Net
