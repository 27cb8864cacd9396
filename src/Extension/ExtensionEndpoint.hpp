#pragma once

#include <boost/asio/awaitable.hpp>

#include "Extension/ExtensionServices.hpp"
#include "Net/HttpContext.hpp"
#include "Net/HttpRouter.hpp"

namespace Tovra::Bridge::Extension {

// The extension endpoint "/": accepts an extension's WebSocket on the extension port and runs its
// session until the session has ended. Anything else routed here is a bare 404.
class ExtensionEndpoint {
public:
    // Handles one request routed to "/". `extensionListener` is the extension port's listener.
    // When the web host gives up waiting (its stop ran out of time) the session is torn down.
    static boost::asio::awaitable<void> HandleAsync(Net::HttpContext& context, Net::ListenerId extensionListener,
                                                    ExtensionServices services);
};

} // namespace Tovra::Bridge::Extension
