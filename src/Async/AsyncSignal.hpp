#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Tovra::Bridge::Async {

// A one-shot broadcast signal. `Fire` once from any thread; every coroutine waiting for it,
// before or after, resumes on its own executor, and every subscriber runs once. Copies share one
// signal; a default-constructed AsyncSignal is a fresh one. Waiters and subscribers are woken
// outside the signal's lock. (Asio has no broadcast event for coroutines on many executors.)
class AsyncSignal {
public:
    class Subscription;

    AsyncSignal();

    // The first call wakes every waiter and runs every subscriber on this thread; later calls do nothing.
    void Fire() const;
    [[nodiscard]] bool IsFired() const;

    // Completes once the signal has fired; throws the cancellation error (Async/Cancelled.hpp) when
    // the waiting coroutine is cancelled first (its cancellation slot, e.g. the loser of `a || b`).
    // A fired signal wins over a cancellation.
    boost::asio::awaitable<void> WaitAsync() const;

    // Runs `callback` once when the signal fires (at once, on this thread, when it already has).
    // Destroying the subscription unregisters it; a callback that is already being run by Fire on
    // another thread may still finish after that, so callbacks must hold what they use.
    [[nodiscard]] Subscription Subscribe(std::function<void()> callback) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class AsyncSignal::Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

    void Dispose() noexcept;

private:
    friend class AsyncSignal;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
};

} // namespace Tovra::Bridge::Async
