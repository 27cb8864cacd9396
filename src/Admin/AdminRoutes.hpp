#pragma once

#include <boost/asio/awaitable.hpp>

#include "Admin/AdminServices.hpp"
#include "Net/HttpResponse.hpp"

namespace Tovra::Bridge::Net {
class HttpContext;
}

namespace Tovra::Bridge::Admin {

// The handlers of the admin routes, each behind the admin filter (AdminEndpoints). A handler
// answers with its result; a failure it does not turn into an answer ends the request with a bare
// 500. A handler runs in the request's coroutine, which is cancelled when the caller goes away.
class AdminRoutes {
public:
    using Response = Net::HttpResponse;

    // Status, stop, browsers, pair and unpair.
    static Response Status(const AdminServices& services);
    static Response Stop(Net::HttpContext& context, const AdminServices& services);
    static Response Browsers(const AdminServices& services);
    static boost::asio::awaitable<Response> PairAsync(Net::HttpContext& context, AdminServices& services);
    static boost::asio::awaitable<Response> UnpairAsync(Net::HttpContext& context, AdminServices& services);

    // The relays.
    static boost::asio::awaitable<Response> RelayConnectAsync(Net::HttpContext& context, AdminServices& services);
    static Response RelayTargets(const AdminServices& services);
    static Response RemoveRelayTarget(const Net::HttpContext& context, const AdminServices& services);

    // The hosted administration.
    static boost::asio::awaitable<Response> HostedAddAsync(Net::HttpContext& context, AdminServices& services);
    static boost::asio::awaitable<Response> HostedRotateAsync(Net::HttpContext& context, AdminServices& services);
    static boost::asio::awaitable<Response> HostedRemoveAsync(Net::HttpContext& context, AdminServices& services);

    // Native pairing, tokens and the upload folder.
    static boost::asio::awaitable<Response> PairNativeAsync(Net::HttpContext& context, AdminServices& services);
    static boost::asio::awaitable<Response> CreateTokenAsync(Net::HttpContext& context, AdminServices& services);
    static Response ListTokens(const AdminServices& services);
    static Response RevokeToken(const Net::HttpContext& context, const AdminServices& services);
    static Response ReadUploadDir(const AdminServices& services);
    static boost::asio::awaitable<Response> SetUploadDirAsync(Net::HttpContext& context, AdminServices& services);
    static Response ClearUploadDir(const AdminServices& services);
};

} // namespace Tovra::Bridge::Admin
