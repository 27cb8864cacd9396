#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Admin/AdminServices.hpp"
#include "Net/HttpResponse.hpp"
#include "Protocol/RawJson.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace Tovra::Bridge::Net {
class HttpContext;
class HttpServer;
} // namespace Tovra::Bridge::Net

namespace Tovra::Bridge::Admin {

// The admin API's frame: the eighteen routes under "/admin", the admin filter in front of each,
// the error answers, the reader of small JSON bodies and the token commit of the hosted routes.
class AdminEndpoints {
public:
    static constexpr std::size_t MaxBodyBytes = 4096;
    static constexpr std::string_view HeaderName = "X-Tovra-Admin";

    // Registers the routes on every listener of `host` (the filter answers on the wrong port), in
    // their fixed order. Before the server starts. The server reads no body of theirs: the filter
    // decides on the head, and only a handler that takes a body reads it (ReadSmallJsonAsync).
    static void Map(Net::HttpServer& host, std::shared_ptr<AdminServices> services);

    // The filter: an error answer, or nothing when the handler may run. Runs after routing (a
    // path known with another method was answered 405 already). `hostedRoute` for the routes under
    // /admin/hosted.
    static std::optional<Net::HttpResponse> Filter(const Net::HttpContext& context, const AdminServices& services,
                                                   bool hostedRoute);

    // A refusal: TovraError with the code, the message and recoverable false.
    static Net::HttpResponse Error(int status, Protocol::ErrorCode code, std::string_view message);
    // A store that could not be written: 500 INTERNAL_ERROR, recoverable true.
    static Net::HttpResponse StoreFailed(std::string_view message);

    // Reads the request body as a JSON object: nothing when it is longer than MaxBodyBytes (by
    // its declared length, then without reading any of it, or by what came, then reading stops
    // there), not one JSON document, or not an object. A read that failed (the caller went away,
    // a broken chunk) gives nothing too; the server then ends the request whatever the handler
    // answers.
    static boost::asio::awaitable<std::optional<Protocol::RawJson>> ReadSmallJsonAsync(Net::HttpContext& context);
    // The member of exactly that name (the last when repeated) when it is a JSON string.
    static std::optional<std::string> Text(const std::optional<Protocol::RawJson>& root, std::string_view name);
    // True only when the member is the JSON literal true.
    static bool IsTrue(const std::optional<Protocol::RawJson>& root, std::string_view name);

    // Whether the targets hold an active target of `relayId` bound to `browserId`.
    static bool Live(const IRelayTargets& targets, std::string_view relayId, std::string_view browserId);
    // Sets the relay's scoped token to `tokenSha256` while the hosting is live: nothing on success,
    // else the answer to give (`fallback` when the hosting is not live, before or after).
    static std::optional<Net::HttpResponse> CommitToken(const AdminServices& services, std::string_view relayId,
                                                        std::string_view browserId, std::string_view tokenSha256,
                                                        const Net::HttpResponse& fallback);
};

} // namespace Tovra::Bridge::Admin
