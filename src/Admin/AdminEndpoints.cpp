/*
 * Registers the admin routes on an HTTP server and puts one gate in front of them. A request first
 * passes the filter, which looks at the listener it came in on and then at its token; a refusal is
 * sent as the answer and the handler does not run. Otherwise the handler gets the context and the
 * shared services, and its response is sent. Further helpers read a small JSON body and its
 * fields, and store a relay's token only while its target is live.
 */
#include "Admin/AdminEndpoints.hpp"

#include "Admin/AdminJson.hpp"
#include "Admin/AdminRoutes.hpp"
#include "Mcp/TokenStore.hpp"
#include "Net/HttpContext.hpp"
#include "Net/HttpServer.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Storage/AdminToken.hpp"

#include <functional>
#include <system_error>
#include <utility>

namespace Tovra::Bridge::Admin {

namespace {

using Protocol::ErrorCode;
using Handler = std::function<boost::asio::awaitable<Net::HttpResponse>(Net::HttpContext&, AdminServices&)>;

// The header as presented: its lines as sent (trailing white space kept), joined with "," between
// every two of them, empty ones too: an empty line and the token make ",<token>", not the token.
std::string presentedToken(const Net::HttpContext& context) {
    std::string joined;
    bool first = true;
    for (const auto value : context.Request().RawHeaderValues(AdminEndpoints::HeaderName)) {
        // A flag marks the first line, because testing joined.empty() would lose the comma after
        // an empty first line and turn two header lines into a bare token.
        if (!std::exchange(first, false)) {
            joined += ',';
        }
        joined += value;
    }
    // A request without the header gives an empty string, the same as one empty header line.
    return joined;
}

// Adapts a function that returns a plain response to the awaitable form of Handler, so the route
// table can hold both kinds.
template <class Work>
Handler answering(Work work) {
    // The coroutine reads `work` from the closure, not from its own frame, so the Handler must
    // stay alive until the awaitable has finished. serveAsync ensures this by taking it by value.
    return [work](Net::HttpContext& context, AdminServices& services) -> boost::asio::awaitable<Net::HttpResponse> {
        co_return work(context, services);
    };
}

// One admin request after routing: the filter, then the handler, whose answer is written as it is.
// The handler runs in the request's coroutine, which is cancelled when the caller goes away.
boost::asio::awaitable<void> serveAsync(Net::HttpContext& context, std::shared_ptr<AdminServices> services, Handler run,
                                        bool hosted) {
    if (auto refusal = AdminEndpoints::Filter(context, *services, hosted)) {
        context.Respond(std::move(*refusal));
        co_return;
    }
    // `run` and the shared pointer are parameters held by value in this coroutine's frame, so both
    // outlive any suspension of the handler.
    auto response = co_await run(context, *services);
    context.Respond(std::move(response));
}

// One row of the route table. Hosted is false unless a row sets it, so a row that leaves it out
// asks for the admin token.
struct Route {
    std::string_view Method;
    std::string_view Path;
    Handler Run;
    bool Hosted = false;
};

} // namespace

Net::HttpResponse AdminEndpoints::Error(int status, ErrorCode code, std::string_view message) {
    return AdminJson::Json(Protocol::TovraError{code, std::string(message), false}, status);
}

Net::HttpResponse AdminEndpoints::StoreFailed(std::string_view message) {
    return AdminJson::Json(Protocol::TovraError{ErrorCode::InternalError, std::string(message), true}, 500);
}

// Returns nothing when the request may go on, else the refusal to send. The listener is checked
// before the token, so a request on another port gets the same 404 whatever token it carries.
std::optional<Net::HttpResponse> AdminEndpoints::Filter(const Net::HttpContext& context, const AdminServices& services,
                                                        bool hostedRoute) {
    // The extension port and the public port never serve the admin API.
    if (context.Listener() != services.AdminListener) {
        return Error(404, ErrorCode::UnsupportedCommand, "not found");
    }
    std::string presented = presentedToken(context);
    // Declared after the string and therefore destroyed before it, so the guard still has a live
    // string to work on at each return below.
    const Protocol::WipeOnExit wipe(presented);
    const auto admin = services.Admin;
    // Without an admin token nothing matches, not even an empty header, so the request is refused.
    const bool adminMatches = admin && admin->Matches(presented);
    if (hostedRoute) {
        // On a hosted daemon these routes go by the hosted token alone; adminMatches plays no part
        // in this branch.
        if (services.Options->Hosted) {
            const auto hosted = services.HostedAdmin;
            if (hosted && hosted->Matches(presented)) {
                return std::nullopt;
            }
            return Error(401, ErrorCode::AuthFailed, "hosted admin token required");
        }
        // A daemon that is not hosted has no such routes; only an admin learns so much.
        return adminMatches ? Error(404, ErrorCode::UnsupportedCommand, "not found")
                            : Error(401, ErrorCode::AuthFailed, "admin token required");
    }
    if (adminMatches) {
        return std::nullopt;
    }
    return Error(401, ErrorCode::AuthFailed, "admin token required");
}

// Gives nothing when the body did not arrive whole, does not parse, or is not an object: "[]" is
// valid JSON but is refused too. The caller cannot tell these cases apart.
boost::asio::awaitable<std::optional<Protocol::RawJson>> AdminEndpoints::ReadSmallJsonAsync(Net::HttpContext& context) {
    auto reading = context.ReadBodyAsync(MaxBodyBytes);
    if (co_await std::move(reading) != Net::HttpContext::BodyOutcome::Whole) {
        co_return std::nullopt;
    }
    auto root = Protocol::RawJson::Parse(context.Request().Body());
    if (!root || !root->IsObject()) {
        co_return std::nullopt;
    }
    co_return root;
}

// A missing body, a missing member and a member of another type all give nothing. An empty string
// is still a value, so callers that need text must test for it.
std::optional<std::string> AdminEndpoints::Text(const std::optional<Protocol::RawJson>& root, std::string_view name) {
    const auto* value = root ? root->Find(name) : nullptr;
    if (value == nullptr || !value->IsString()) {
        return std::nullopt;
    }
    return value->AsString();
}

// Only the JSON value true counts; the string "true", the number 1 and a missing member are all
// false.
bool AdminEndpoints::IsTrue(const std::optional<Protocol::RawJson>& root, std::string_view name) {
    const auto* value = root ? root->Find(name) : nullptr;
    return value != nullptr && value->IsBool() && value->AsBool();
}

// Looks the target up anew on each call, so the answer holds for that moment only. A pending or
// rejected target is not live, nor is one without a browser id.
bool AdminEndpoints::Live(const IRelayTargets& targets, std::string_view relayId, std::string_view browserId) {
    const auto target = targets.TryGet(relayId);
    return target && target->State == RelayTargetState::Active && target->BrowserId && *target->BrowserId == browserId;
}

// Returns nothing when the token was stored and the target was live both before and after. A
// target that is gone gives `fallback`, a hash in use gives 409, and a failed store gives 500.
std::optional<Net::HttpResponse> AdminEndpoints::CommitToken(const AdminServices& services, std::string_view relayId,
                                                             std::string_view browserId, std::string_view tokenSha256,
                                                             const Net::HttpResponse& fallback) {
    if (!Live(*services.RelayTargets, relayId, browserId)) {
        return fallback;
    }
    // The block also covers the revoke, so a system_error there is answered with 500 instead of
    // `fallback`. Exceptions of other types pass on to the caller.
    try {
        if (services.Tokens->ReplaceScoped(relayId, tokenSha256, services.Clock->UtcNow()) ==
            Mcp::TokenStore::ReplaceOutcome::Conflict) {
            return Error(409, ErrorCode::PermissionDenied, "this token hash is in use");
        }
        // A removal that falls between the first check and the store's write shows only here;
        // without this second look the call would report success for a target that is gone.
        if (Live(*services.RelayTargets, relayId, browserId)) {
            return std::nullopt;
        }
        // The hosting went away while its token was set: no token of a dead hosting stays.
        services.Tokens->RevokeByRelayId(relayId);
        return fallback;
    } catch (const std::system_error&) {
        return StoreFailed("could not store the token");
    }
}

void AdminEndpoints::Map(Net::HttpServer& host, std::shared_ptr<AdminServices> services) {
    using R = AdminRoutes;
    // Handlers that already return an awaitable stand as they are, and the others are wrapped by
    // answering(). The trailing true on the hosted rows makes Filter ask for the hosted token.
    const Route routes[] = {
        {"GET", "/admin/status", answering([](auto&, auto& s) { return R::Status(s); })},
        {"POST", "/admin/stop", answering([](auto& c, auto& s) { return R::Stop(c, s); })},
        {"GET", "/admin/browsers", answering([](auto&, auto& s) { return R::Browsers(s); })},
        {"POST", "/admin/pair", &R::PairAsync},
        {"POST", "/admin/relay/connect", &R::RelayConnectAsync},
        {"GET", "/admin/relay/targets", answering([](auto&, auto& s) { return R::RelayTargets(s); })},
        {"DELETE", "/admin/relay/targets/{relayId}",
         answering([](auto& c, auto& s) { return R::RemoveRelayTarget(c, s); })},
        {"POST", "/admin/hosted/add", &R::HostedAddAsync, true},
        {"POST", "/admin/hosted/rotate", &R::HostedRotateAsync, true},
        {"POST", "/admin/hosted/remove", &R::HostedRemoveAsync, true},
        {"POST", "/admin/pair-native", &R::PairNativeAsync},
        {"POST", "/admin/unpair", [](Net::HttpContext& c, AdminServices& s) { return R::UnpairAsync(c, s); }},
        {"POST", "/admin/tokens", &R::CreateTokenAsync},
        {"GET", "/admin/tokens", answering([](auto&, auto& s) { return R::ListTokens(s); })},
        {"DELETE", "/admin/tokens/{name}", answering([](auto& c, auto& s) { return R::RevokeToken(c, s); })},
        {"GET", "/admin/upload-dir", answering([](auto&, auto& s) { return R::ReadUploadDir(s); })},
        {"PUT", "/admin/upload-dir", &R::SetUploadDirAsync},
        {"DELETE", "/admin/upload-dir", answering([](auto&, auto& s) { return R::ClearUploadDir(s); })},
    };
    // The table ends with this call, so the closures copy the handler and the flag. Each also
    // holds the shared pointer, which keeps the services alive as long as the closure exists.
    for (const auto& route : routes) {
        host.Map(
            std::string(route.Method), route.Path,
            [services, run = route.Run, hosted = route.Hosted](Net::HttpContext& context) {
                // Nothing has read the body at this point: it is left to the handler, so Filter
                // can refuse a request without waiting for its body.
                return serveAsync(context, services, run, hosted);
            },
            {}, Net::HttpBodyRead::ByHandler);
    }
}

} // namespace Tovra::Bridge::Admin
