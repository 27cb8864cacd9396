#pragma once

#include "Config/BridgeOptions.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace Tovra::Bridge::Async {
class TaskGroup;
}
namespace Tovra::Bridge::Pairing {
class PairingStore;
}
namespace Tovra::Bridge::Registry {
class RelayQuota;
}

namespace Tovra::Bridge::Relay {

class IRelayDialer;
class RelayTargets;

// What the link loops and the relay connector share of the daemon's services.
struct RelayServices {
    boost::asio::any_io_executor Executor;
    // The owner of every coroutine the relay side starts (link loops, connect attempts, the
    // sessions over the tunnels): the daemon cancels them at stop and waits for their end.
    std::shared_ptr<Async::TaskGroup> Tasks;
    std::shared_ptr<const Config::BridgeOptions> Options;
    std::shared_ptr<const Platform::Clock> Clock;
    std::shared_ptr<Pairing::PairingStore> Pairings;
    std::shared_ptr<RelayTargets> Targets;
    std::shared_ptr<IRelayDialer> Dialer;
    std::shared_ptr<Registry::RelayQuota> Quota;
    // The services of the extension sessions run over the tunnels.
    std::function<Extension::ExtensionServices()> Sessions;
};

} // namespace Tovra::Bridge::Relay
