#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Admin/RelayIdLocks.hpp"
#include "Admin/RelaySeam.hpp"
#include "Config/BridgeOptions.hpp"
#include "Net/HttpRouter.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Extension {
class ConnectionHub;
}
namespace Tovra::Bridge::Mcp {
class TokenStore;
}
namespace Tovra::Bridge::Pairing {
class NativePairing;
class PairingCoordinator;
class PairingStore;
} // namespace Tovra::Bridge::Pairing
namespace Tovra::Bridge::Registry {
class BrowserRegistry;
}
namespace Tovra::Bridge::Storage {
class AdminToken;
}
namespace Tovra::Bridge::Uploads {
class UploadFolder;
}

namespace Tovra::Bridge::Admin {

// The daemon's services as the admin routes use them, one instance for the daemon's life. Set up
// before the server starts, except the members made once it listens (the admin tokens, and what
// needs the bridge identity): until they are stored, a route that needs one refuses or waits as
// if the daemon were still starting. It lives on the daemon's loop, where the start-up stores those
// members and every route reads them, so they need no lock.
struct AdminServices {
    std::shared_ptr<const Config::BridgeOptions> Options;
    std::shared_ptr<const Platform::Clock> Clock;
    // The listener of the MCP and admin port: the only one that serves the admin API.
    Net::ListenerId AdminListener{};
    // The bound ports, for the status answer (the options may have asked for port 0).
    std::function<std::uint16_t()> WsPort;
    std::function<std::uint16_t()> HttpPort;
    // Asks the web host to stop (the stop route calls it once its answer is out).
    std::function<void()> StopHost;

    std::shared_ptr<Registry::BrowserRegistry> Browsers;
    std::shared_ptr<Pairing::PairingStore> Pairings;
    std::shared_ptr<Mcp::TokenStore> Tokens;
    std::shared_ptr<Extension::ConnectionHub> Hub;
    std::shared_ptr<Uploads::UploadFolder> Uploads;
    std::shared_ptr<IRelayTargets> RelayTargets;
    std::shared_ptr<IRelayConnector> Connector;
    std::shared_ptr<RelayIdLocks> Locks = std::make_shared<RelayIdLocks>();

    std::shared_ptr<const Storage::AdminToken> Admin;
    std::shared_ptr<const Storage::AdminToken> HostedAdmin;
    std::shared_ptr<Pairing::PairingCoordinator> Coordinator;
    std::shared_ptr<Pairing::NativePairing> Native;
};

} // namespace Tovra::Bridge::Admin
