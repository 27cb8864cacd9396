/*
 * Admits or refuses each HTTP request by the listener it arrived on and by its Host, Origin and
 * path, before the next step runs. InvokeAsync checks the loopback listeners itself and passes the
 * public one to PublicPortAsync. A refusal answers or cuts the connection and returns without
 * calling next. Admitted requests to the alias host are counted by HourlyUse under its own mutex,
 * and the log gets a line only when the hour changes.
 */
#include "Net/RequestGuards.hpp"

#include "Logging/Logging.hpp"
#include "Storage/IdentifierPatterns.hpp"
#include "Storage/StoredTime.hpp"
#include "Net/HttpContext.hpp"
#include "Protocol/ProtocolJson.hpp"

#include "Protocol/AsciiText.hpp"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

namespace Tovra::Bridge::Net {

namespace {

// A missing Host reads as empty text, which cannot equal a loopback name with its port.
std::string_view hostHeader(const Net::HttpContext& context) {
    return context.Request().Header("Host").value_or(std::string_view{});
}

// A request whose host is not one text: several Host lines, or an absolute-form target
// ("POST http://elsewhere/mcp"), whose authority would stand beside the Host header.
bool ambiguousHost(const Net::HttpContext& context) {
    const auto& request = context.Request();
    return request.HeaderValues("Host").size() > 1 || !request.Target().starts_with('/');
}

} // namespace

// Three calls between 10:00 and 10:59 and one at 13:01: the last returns hour 10 with count 3, and
// the idle hours between go unreported. The very first call returns a Previous with no hour and
// count 0.
std::optional<HourlyUse::Previous> HourlyUse::Count(UtcTime now) {
    const auto hour = std::chrono::floor<std::chrono::hours>(now);
    std::lock_guard lock(mutex_);
    std::optional<Previous> previous;
    if (!hour_ || *hour_ != hour) {
        previous = Previous{hour_, count_};
        hour_ = hour;
        count_ = 0;
    }
    // Runs after the reset, so the request that opens an hour is counted in it.
    ++count_;
    return previous;
}

std::string HourlyUse::Name(const std::optional<UtcTime>& hour) {
    if (!hour) return "none";
    // "yyyy-MM-ddTHH:mm:ssZ" cut after the hour: always UTC, whatever the local time zone.
    return Storage::StoredTime::Format(*hour).substr(0, 13) + "Z";
}

RequestGuards::RequestGuards(std::shared_ptr<const Config::BridgeOptions> options,
                             std::shared_ptr<const Platform::Clock> clock, ListenerRoles roles)
    : options_(std::move(options)), clock_(std::move(clock)), roles_(roles),
      logger_(Logging::Get("Tovra.Bridge.Hosting.RequestGuards")) {}

bool RequestGuards::IsPublicHost(std::optional<std::string_view> host) {
    if (!host || !Storage::IdentifierPatterns::PublicHostPattern.IsMatch(*host)) return false;
    // Cuts off a port: "example.com:8443" leaves "example.com". Without a colon, find gives npos
    // and the whole text stays.
    const std::string name(host->substr(0, host->find(':')));
    in_addr address{};
    // inet_aton takes the lenient IPv4 forms too ("127.1", "0x7f.1", a bare number).
    if (inet_aton(name.c_str(), &address) != 0) return false;
    // The dot matters in the suffix: "a.localhost" is refused here, "mylocalhost" is not.
    return !Protocol::EqualsIgnoreAsciiCase(name, "localhost") &&
           !Protocol::EndsWithIgnoreAsciiCase(name, ".localhost");
}

Net::HttpResponse RequestGuards::ErrorAnswer(int status, Protocol::ErrorCode code, std::string_view message) {
    const Protocol::TovraError error{code, std::string(message), false};
    return Net::HttpResponse::Json(status, Protocol::RecordInfo<Protocol::TovraError>::Write(error));
}

void RequestGuards::WriteError(Net::HttpContext& context, int status, Protocol::ErrorCode code,
                               std::string_view message) {
    context.Respond(ErrorAnswer(status, code, message));
}

boost::asio::awaitable<void> RequestGuards::InvokeAsync(Net::HttpContext& context, Net::HttpNext next) {
    const auto listener = context.Listener();
    // Comes before any choice by listener, so the comparisons below deal with one Host at most.
    if (ambiguousHost(context)) {
        WriteError(context, 400, Protocol::ErrorCode::PermissionDenied, "Host not allowed");
        co_return;
    }
    // Must precede the loopback check, which would refuse the public host name.
    if (roles_.Public && listener == *roles_.Public) {
        co_await PublicPortAsync(context, std::move(next));
        co_return;
    }
    const auto host = hostHeader(context);
    // The port is part of the match: on port 5000 "localhost:5000" passes, a bare "localhost" does
    // not.
    const std::string suffix = ":" + std::to_string(context.LocalPort());
    if (!Protocol::EqualsIgnoreAsciiCase(host, "127.0.0.1" + suffix) &&
        !Protocol::EqualsIgnoreAsciiCase(host, "localhost" + suffix)) {
        WriteError(context, 403, Protocol::ErrorCode::PermissionDenied, "Host not allowed");
        co_return;
    }
    if (listener == roles_.Http) {
        if (context.Request().HasHeader("Origin")) {
            WriteError(context, 403, Protocol::ErrorCode::PermissionDenied, "Origin not allowed");
            co_return;
        }
        co_await next();
        co_return;
    }
    if (listener == roles_.Ws) {
        const auto origins = context.Request().HeaderValues("Origin");
        // The size test stands before origins[0], so the index is valid; a missing or repeated
        // Origin is refused.
        if (context.Request().IsWebSocketUpgrade() && origins.size() == 1 &&
            Storage::IdentifierPatterns::ExtensionOrigin.IsMatch(origins[0])) {
            co_await next();
        } else {
            WriteError(context, 403, Protocol::ErrorCode::PermissionDenied, "Origin not allowed");
        }
        co_return;
    }
    // Reached only with a loopback Host, as a wrong one has already been answered with 403.
    context.Abort();
}

boost::asio::awaitable<void> RequestGuards::PublicPortAsync(Net::HttpContext& context, Net::HttpNext next) {
    const auto host = hostHeader(context);
    // An unset option matches nothing. When alias and public host are equal, the request counts as
    // alias use.
    const bool byAlias = options_->AliasHost && Protocol::EqualsIgnoreAsciiCase(host, *options_->AliasHost);
    if (!byAlias && !(options_->PublicHost && Protocol::EqualsIgnoreAsciiCase(host, *options_->PublicHost))) {
        WriteError(context, 403, Protocol::ErrorCode::PermissionDenied, "Host not allowed");
        co_return;
    }
    if (context.Request().HasHeader("Origin")) {
        WriteError(context, 403, Protocol::ErrorCode::PermissionDenied, "Origin not allowed");
        co_return;
    }
    // An exact comparison: "/mcp/" gets 404 too.
    if (context.Request().EncodedPath() != "/mcp") {
        WriteError(context, 404, Protocol::ErrorCode::UnsupportedCommand, "not found");
        co_return;
    }
    if (byAlias) {
        // Count runs before the log level is tested, so the tally stays right with info logging
        // off. Requests refused above never reach it.
        if (auto previous = aliasUse_.Count(clock_->UtcNow()); previous && logger_->should_log(spdlog::level::info)) {
            logger_->info("alias host in use this hour (MCP); last hour with use {}: {} MCP requests",
                          HourlyUse::Name(previous->Hour), previous->Count);
        }
    }
    co_await next();
}

} // namespace Tovra::Bridge::Net
