#pragma once

#include "Admin/RelaySeam.hpp"

#include <memory>

namespace Tovra::Bridge::Registry {
class RelayQuota;
}

namespace Tovra::Bridge::Relay {

class RelayConnector;
class RelayTargets;

// The relay side as the admin routes see it: the targets store, the relays' quota blocks and the
// connector, behind the admin API's seam.
class RelayAdminSeam final : public Admin::IRelayTargets, public Admin::IRelayConnector {
public:
    RelayAdminSeam(std::shared_ptr<RelayTargets> targets, std::shared_ptr<const Registry::RelayQuota> quota,
                   std::shared_ptr<RelayConnector> connector);

    std::vector<Admin::RelayTargetEntry> List() const override;
    std::optional<Admin::RelayTargetEntry> TryGet(std::string_view relayId) const override;
    bool Remove(std::string_view relayId) override;
    void RemoveByBrowserId(std::string_view browserId) override;
    void OnLocalPairing(std::string_view browserId, std::optional<std::string_view> previousExtensionId) override;
    std::optional<Platform::Clock::UtcTime> BlockedUntil(std::string_view relayId) const override;

    boost::asio::awaitable<Pairing::PairOutcome> ConnectAsync(Protocol::ConnectionCode code) override;
    void Withdraw(std::string_view relayId) override;

private:
    std::shared_ptr<RelayTargets> targets_;
    std::shared_ptr<const Registry::RelayQuota> quota_;
    std::shared_ptr<RelayConnector> connector_;
};

} // namespace Tovra::Bridge::Relay
