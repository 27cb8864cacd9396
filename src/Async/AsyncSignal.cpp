/*
 * Wakes coroutines and runs callbacks when a one-time signal fires. Waiters and subscribers are
 * registered under one mutex, and Fire takes both collections out under it and then serves them
 * with the mutex released. Whoever arrives after that is served at once instead of being
 * registered.
 */
#include "Async/AsyncSignal.hpp"

#include "Async/AsyncWaiter.hpp"

#include <boost/asio/error.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Async {

struct AsyncSignal::State {
    std::mutex Mutex;
    bool Fired = false;
    AsyncWaiter::List Waiters;
    // Starts at 1 because a subscription uses id 0 to mean that it holds nothing.
    std::uint64_t NextId = 1;
    std::map<std::uint64_t, std::function<void()>> Subscribers;
};

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>()) {}

void AsyncSignal::Fire() const {
    AsyncWaiter::List waiters;
    std::map<std::uint64_t, std::function<void()>> subscribers;
    {
        std::lock_guard lock(state_->Mutex);
        if (state_->Fired) {
            return;
        }
        state_->Fired = true;
        // Swapped into locals so that completions and callbacks run without the mutex and may use
        // this signal again without deadlock.
        waiters.swap(state_->Waiters);
        subscribers.swap(state_->Subscribers);
        for (const auto& waiter : waiters) {
            waiter->Linked = false;
        }
    }
    for (const auto& waiter : waiters) {
        waiter->Complete();
    }
    // The map is ordered by id, so callbacks run in the order they subscribed, on the thread that
    // fired.
    for (auto& [id, callback] : subscribers) {
        callback();
    }
}

bool AsyncSignal::IsFired() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Fired;
}

boost::asio::awaitable<void> AsyncSignal::WaitAsync() const {
    auto state = state_;
    if (IsFired()) {
        co_return;
    }
    auto parked = AsyncWaiter::SuspendAsync([state](std::shared_ptr<AsyncWaiter> waiter) {
        // Takes the waiter off the signal with the cancellation error, unless Fire got to it first.
        waiter->Abort = AsyncWaiter::Withdrawal(state, waiter);
        // Fired is checked again under the lock, because Fire may have run since the first check.
        // A waiter linked after that would never be woken, so it completes itself instead.
        bool linked = false;
        {
            std::lock_guard lock(state->Mutex);
            if (!state->Fired) {
                state->Waiters.push_back(waiter);
                waiter->Position = std::prev(state->Waiters.end());
                waiter->Linked = linked = true;
            }
        }
        if (!linked) {
            waiter->Complete();
        }
    });
    co_await std::move(parked);
}

// On a signal that has already fired, the callback runs on the caller's thread before this
// returns, so the caller should not hold a lock the callback needs.
AsyncSignal::Subscription AsyncSignal::Subscribe(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->Mutex);
        if (!state_->Fired) {
            const auto id = state_->NextId++;
            state_->Subscribers.emplace(id, std::move(callback));
            return Subscription(state_, id);
        }
    }
    callback();
    return Subscription();
}

AsyncSignal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

AsyncSignal::Subscription& AsyncSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Drops the subscription held so far; otherwise its callback would stay registered with no
        // handle left to remove it.
        Dispose();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

AsyncSignal::Subscription::~Subscription() { Dispose(); }

// Safe to repeat, since the id is 0 after the first call. Once Fire has taken the subscribers the
// id is no longer found, so disposing then does not stop a callback that is about to run.
void AsyncSignal::Subscription::Dispose() noexcept {
    if (id_ == 0) {
        return;
    }
    if (const auto state = state_.lock()) {
        std::function<void()> removed;
        {
            std::lock_guard lock(state->Mutex);
            const auto found = state->Subscribers.find(id_);
            if (found != state->Subscribers.end()) {
                removed = std::move(found->second);
                state->Subscribers.erase(found);
            }
        }
        // `removed` (and what it holds) is released here, outside the lock.
    }
    state_.reset();
    id_ = 0;
}

} // namespace Tovra::Bridge::Async
