#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace Tovra::Bridge::Async {

// A lock with one slot for coroutines: waiters take turns first come first served, and a waiter
// is handed the slot outside the lock, on its own executor. Cancelling a waiting coroutine (its
// Asio slot, as the loser of `a || b`) takes it out of the line without the slot. Copies share
// one lock. Asio has no lock of its own for coroutines.
class AsyncLock {
public:
    class Guard;

    AsyncLock();

    // The slot, once it is this caller's turn; the cancellation error when the waiting coroutine is
    // cancelled first (a caller already handed the slot keeps it).
    boost::asio::awaitable<Guard> LockAsync() const;

    // The slot at once when it is free and nobody waits, else nothing.
    [[nodiscard]] std::optional<Guard> TryLock() const;

private:
    struct State;
    static void Release(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// Holds the slot until destroyed or released.
class AsyncLock::Guard {
public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

    // Hands the slot to the next waiter; only the first call does anything.
    void Release() noexcept;

private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
