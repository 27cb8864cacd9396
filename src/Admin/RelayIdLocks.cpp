#include "Admin/RelayIdLocks.hpp"

#include <iterator>

namespace Tovra::Bridge::Admin {

std::shared_ptr<Async::AsyncLock> RelayIdLocks::LockOf(const std::string& relayId) {
    std::lock_guard lock(mutex_);
    // Locks nobody holds or waits for any more go first, so the map stays as small as the use.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[relayId];
    auto found = slot.lock();
    if (!found) {
        found = std::make_shared<Async::AsyncLock>();
        slot = found;
    }
    return found;
}

boost::asio::awaitable<RelayIdLocks::Lease> RelayIdLocks::EnterAsync(std::string relayId) {
    auto lock = LockOf(relayId);
    auto guard = co_await lock->LockAsync();
    co_return Lease{std::move(lock), std::move(guard)};
}

} // namespace Tovra::Bridge::Admin
