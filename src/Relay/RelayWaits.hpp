#pragma once

#include "Async/AsyncDelay.hpp"
#include "Async/AsyncSignal.hpp"
#include "Async/CancellationToken.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace Tovra::Bridge::Relay {

// Waits until the first of: the clock reaches `deadline` (when given), one of `signals` fires, or
// `cancellation` is requested. Never throws for any of these: the caller looks at what happened.
inline boost::asio::awaitable<void> WaitForAnyAsync(std::shared_ptr<const Platform::Clock> clock,
                                                    std::optional<Platform::Clock::SteadyTime> deadline,
                                                    std::vector<Async::AsyncSignal> signals,
                                                    Async::CancellationToken cancellation) {
    Async::AsyncSignal done;
    std::vector<Async::AsyncSignal::Subscription> subscriptions;
    subscriptions.reserve(signals.size());
    for (const auto& signal : signals) subscriptions.push_back(signal.Subscribe([done] { done.Fire(); }));
    const auto registration = cancellation.Register([done] { done.Fire(); });
    std::unique_ptr<Async::AsyncDelay> timer;
    if (deadline) {
        const auto executor = co_await boost::asio::this_coro::executor;
        timer = std::make_unique<Async::AsyncDelay>(executor, std::move(clock), *deadline, [done] { done.Fire(); });
    }
    co_await done.WaitAsync();
}

} // namespace Tovra::Bridge::Relay
