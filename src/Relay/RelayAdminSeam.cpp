/*
 * Forwards the admin API's relay calls to the parts that do the work: target calls go to the
 * targets store, block times to the quota, and connecting and withdrawing to the connector. It
 * keeps no state beyond its shared pointers to those three.
 */
#include "Relay/RelayAdminSeam.hpp"

#include "Registry/RelayQuota.hpp"
#include "Relay/RelayConnector.hpp"
#include "Relay/RelayTargets.hpp"

namespace Tovra::Bridge::Relay {

namespace {
// Copies the four fields the admin side is given, so an entry does not depend on the stored
// target.
Admin::RelayTargetEntry entryOf(const RelayTarget& target) {
    return {target.RelayId, target.RelayUrl, target.BrowserId, target.State};
}
} // namespace

RelayAdminSeam::RelayAdminSeam(std::shared_ptr<RelayTargets> targets, std::shared_ptr<const Registry::RelayQuota> quota,
                               std::shared_ptr<RelayConnector> connector)
    : targets_(std::move(targets)), quota_(std::move(quota)), connector_(std::move(connector)) {}

std::vector<Admin::RelayTargetEntry> RelayAdminSeam::List() const {
    std::vector<Admin::RelayTargetEntry> entries;
    for (const auto& target : targets_->List()) entries.push_back(entryOf(target));
    return entries;
}

std::optional<Admin::RelayTargetEntry> RelayAdminSeam::TryGet(std::string_view relayId) const {
    const auto target = targets_->TryGet(relayId);
    if (!target) return std::nullopt;
    return entryOf(*target);
}

bool RelayAdminSeam::Remove(std::string_view relayId) { return targets_->Remove(relayId); }

void RelayAdminSeam::RemoveByBrowserId(std::string_view browserId) { targets_->RemoveByBrowserId(browserId); }

void RelayAdminSeam::OnLocalPairing(std::string_view browserId, std::optional<std::string_view> previousExtensionId) {
    targets_->OnLocalPairing(browserId, previousExtensionId);
}

std::optional<Platform::Clock::UtcTime> RelayAdminSeam::BlockedUntil(std::string_view relayId) const {
    return quota_->RelayBlockedUntil(relayId);
}

boost::asio::awaitable<Pairing::PairOutcome> RelayAdminSeam::ConnectAsync(Protocol::ConnectionCode code) {
    // An Asio awaitable starts running when it is awaited, so the connector does nothing before
    // the next line. This coroutine reads connector_ through the seam, which must therefore still
    // exist when it starts.
    auto connect = connector_->ConnectAsync(std::move(code));
    co_return co_await std::move(connect);
}

void RelayAdminSeam::Withdraw(std::string_view relayId) { connector_->Withdraw(relayId); }

} // namespace Tovra::Bridge::Relay
