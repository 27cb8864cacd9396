#include "Async/AsyncLock.hpp"

#include "Async/AsyncWaiter.hpp"

#include <boost/asio/error.hpp>

#include <mutex>
#include <utility>

namespace Tovra::Bridge::Async {

struct AsyncLock::State {
    std::mutex Mutex;
    bool Held = false;
    AsyncWaiter::List Waiters;
};

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

std::optional<AsyncLock::Guard> AsyncLock::TryLock() const {
    std::lock_guard lock(state_->Mutex);
    if (state_->Held) {
        return std::nullopt;
    }
    state_->Held = true;
    return Guard(state_);
}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::LockAsync() const {
    auto state = state_;
    if (auto guard = TryLock()) {
        co_return std::move(*guard);
    }
    auto parked = AsyncWaiter::SuspendAsync([state](std::shared_ptr<AsyncWaiter> waiter) {
        // Takes the waiter out of the line with the cancellation error, unless it was handed the slot.
        waiter->Abort = AsyncWaiter::Withdrawal(state, waiter);
        bool granted = false;
        {
            std::lock_guard lock(state->Mutex);
            if (!state->Held) {
                state->Held = granted = true;
            } else {
                state->Waiters.push_back(waiter);
                waiter->Position = std::prev(state->Waiters.end());
                waiter->Linked = true;
            }
        }
        if (granted) {
            waiter->Complete();
        }
    });
    co_await std::move(parked);
    // The slot was handed over with the wake-up: it is ours now.
    co_return Guard(std::move(state));
}

void AsyncLock::Release(const std::shared_ptr<State>& state) {
    for (;;) {
        std::shared_ptr<AsyncWaiter> next;
        {
            std::lock_guard lock(state->Mutex);
            if (state->Waiters.empty()) {
                state->Held = false;
                return;
            }
            next = std::move(state->Waiters.front());
            state->Waiters.pop_front();
            next->Linked = false;
        }
        // The slot goes with the wake-up; a waiter whose coroutine is gone passes it on.
        if (next->Complete()) {
            return;
        }
    }
}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncLock::Guard::Release() noexcept {
    if (auto state = std::move(state_)) {
        AsyncLock::Release(state);
    }
}

} // namespace Tovra::Bridge::Async
