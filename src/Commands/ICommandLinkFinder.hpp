#pragma once

#include <memory>

#include "Commands/ICommandLink.hpp"
#include "Registry/ConnectionId.hpp"

namespace Tovra::Bridge::Commands {

// Finds the live extension connection with a connection id, as the command channel needs it after
// routing. The connection hub implements it.
class ICommandLinkFinder {
public:
    virtual ~ICommandLinkFinder() = default;

    // The connection, or nullptr when it has ended (or never existed).
    virtual std::shared_ptr<ICommandLink> FindLink(const Registry::ConnectionId& connectionId) const = 0;

protected:
    ICommandLinkFinder() = default;
};

} // namespace Tovra::Bridge::Commands
