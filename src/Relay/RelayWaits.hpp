#pragma once

#include "Async/AsyncSignal.hpp"
#include "Async/Wakeup.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace Tovra::Bridge::Relay {

// Waits until the first of: the clock reaches `deadline` (when given) or one of `signals` fires.
// Returns for either: the caller looks at what happened. Cancelling the waiting coroutine ends the
// wait with the cancellation error.
inline boost::asio::awaitable<void> WaitForAnyAsync(std::shared_ptr<const Platform::Clock> clock,
                                                    std::optional<Platform::Clock::SteadyTime> deadline,
                                                    std::vector<Async::AsyncSignal> signals) {
    // Shared with the subscriptions: a Fire on another thread may still be running one of them.
    const auto wakeup = std::make_shared<Async::Wakeup>(clock);
    std::vector<Async::AsyncSignal::Subscription> subscriptions;
    subscriptions.reserve(signals.size());
    for (const auto& signal : signals) subscriptions.push_back(signal.Subscribe([wakeup] { wakeup->Wake(); }));
    const auto anyFired = [&signals] {
        return std::ranges::any_of(signals, [](const Async::AsyncSignal& signal) { return signal.IsFired(); });
    };
    while (!anyFired() && (!deadline || clock->Now() < *deadline)) {
        co_await wakeup->WaitAsync(deadline);
    }
}

} // namespace Tovra::Bridge::Relay
