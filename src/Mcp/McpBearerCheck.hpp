#pragma once

#include "Mcp/McpAuth.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Tovra::Bridge::Mcp {

class TokenStore;

// The request passes: the caller's identity for the MCP layer. The HTTP layer marks the
// request with an authenticated identity of type AuthenticationType carrying ClientClaim =
// Name and, for a relay-scoped token, RelayClaim = RelayId. The query of the BearerRequest no
// longer holds the "token" parameter: the HTTP layer must apply that before the request goes on
// (Net::HttpRequest::removeQueryParameter("token") removes the same parameters).
struct BearerAccepted {
    std::string Name;
    std::optional<std::string> RelayId;
    bool operator==(const BearerAccepted&) const = default;
};

// The request is refused: answer Status with the error record {Code, Message, recoverable
// false} and the response header "WWW-Authenticate: " + WwwAuthenticate.
struct BearerRefused {
    int Status = 401;
    Protocol::ErrorCode Code = Protocol::ErrorCode::AuthFailed;
    std::string_view Message = "valid Bearer token required";
    std::string_view WwwAuthenticate = "Bearer";
    bool operator==(const BearerRefused&) const = default;
};

using BearerResult = std::variant<BearerAccepted, BearerRefused>;

// The bearer-token step in front of the MCP endpoint, free of any HTTP server type: it accepts a
// request only with a known token. In hosted mode only relay-scoped tokens count. It logs
// nothing: the token, the query and the header values are secrets.
class McpBearerCheck {
public:
    static constexpr std::string_view AuthenticationType = "Bearer";
    static constexpr std::string_view ClientClaim = "tovra:client";
    static constexpr std::string_view RelayClaim = "tovra:relay";

    // Throws std::invalid_argument "store is required" for a missing store.
    McpBearerCheck(std::shared_ptr<const TokenStore> store, bool hosted);

    // Strips the token parameter from `request.Query` when the request is accepted.
    BearerResult Check(BearerRequest& request) const;

private:
    std::shared_ptr<const TokenStore> store_;
    bool hosted_;
};

} // namespace Tovra::Bridge::Mcp
