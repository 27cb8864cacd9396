#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Config/BridgeOptions.hpp"
#include "Commands/CommandBook.hpp"
#include "Extension/ConnectionHub.hpp"
#include "Registry/IPageOwnerEvents.hpp"
#include "Extension/IRecordingSaver.hpp"
#include "Extension/NonceCache.hpp"
#include "Extension/SessionMachine.hpp"
#include "Pairing/IPairingCoordinator.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/Clock.hpp"
#include "Registry/BrowserRegistry.hpp"

namespace Tovra::Bridge::Extension {

// The daemon's services that an extension session uses, handed to every session when it is built
// (by the extension endpoint, and by the relay links for sessions through a relay).
struct ExtensionServices {
    // Required: the session refuses to be built without them.
    std::shared_ptr<const Config::BridgeOptions> Options;
    std::shared_ptr<const Platform::Clock> Clock;
    std::shared_ptr<const Pairing::PairingStore> Pairings;
    std::shared_ptr<NonceCache> Nonces;
    std::shared_ptr<ConnectionHub> Hub;
    std::shared_ptr<Registry::BrowserRegistry> Browsers;
    std::shared_ptr<Commands::CommandBook> Book;

    // Optional. Without a coordinator every PAIR_HELLO is turned away as if the waiter list were
    // full (1013).
    std::shared_ptr<Pairing::IPairingCoordinator> Coordinator;
    // Without page owners nothing is told about pages.
    std::shared_ptr<Registry::IPageOwnerEvents> PageOwners;
    // The configured upload folder, or nothing; without a reader PONG never carries one.
    std::function<std::optional<std::string>()> ReadUploadDir;
    // The recordings store; absent in hosted mode, where REC_SAVE is answered "recordings stay on this PC".
    std::shared_ptr<IRecordingSaver> Recordings;
    // The most a session holds for an extension once authenticated before it drops it.
    std::size_t MaxHeldBytes = SessionMachine::DefaultMaxHeldBytes;
};

} // namespace Tovra::Bridge::Extension
