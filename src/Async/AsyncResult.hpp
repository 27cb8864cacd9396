#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Async/AsyncSignal.hpp"

namespace Tovra::Bridge::Async {

// A one-shot result: set once from any thread, read by any number of waiters. The value is
// stored under the lock and the waiters are woken after it is released, each on its own
// executor. Copies share one result. (Asio's channels hand a value to one receiver on one executor.)
template <class T>
class AsyncResult {
public:
    AsyncResult() : state_(std::make_shared<State>()) {}

    // Stores `value` and wakes the waiters; false (and nothing changes) when a value is already set.
    bool TrySet(T value) const {
        {
            std::lock_guard lock(state_->Mutex);
            if (state_->Value) {
                return false;
            }
            state_->Value.emplace(std::move(value));
        }
        state_->Ready.Fire();
        return true;
    }

    [[nodiscard]] bool IsSet() const {
        std::lock_guard lock(state_->Mutex);
        return state_->Value.has_value();
    }

    [[nodiscard]] std::optional<T> TryGet() const {
        std::lock_guard lock(state_->Mutex);
        return state_->Value;
    }

    // The value, once set; the cancellation error when the waiting coroutine is cancelled first.
    boost::asio::awaitable<T> WaitAsync() const {
        auto state = state_;
        co_await state->Ready.WaitAsync();
        std::optional<T> value;
        {
            std::lock_guard lock(state->Mutex);
            value = state->Value;
        }
        co_return std::move(*value);
    }

    // Runs `callback` once the value is set (see AsyncSignal::Subscribe).
    [[nodiscard]] AsyncSignal::Subscription Subscribe(std::function<void()> callback) const {
        return state_->Ready.Subscribe(std::move(callback));
    }

private:
    struct State {
        std::mutex Mutex;
        std::optional<T> Value;
        AsyncSignal Ready;
    };
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
