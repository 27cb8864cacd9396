#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Async {

// Runs the file-system checks of the upload folder and of upload files one at a time for the
// whole daemon, on a thread of their own (a slow or hung file system never holds up a network
// thread), and waits for each at most a fixed time. The gate is that one thread: checks run one at
// a time in the order they were asked for, so a check that outlives its caller's limit keeps later
// checks waiting behind it; a check whose caller gave up before its turn is skipped.
class BoundedChecks {
public:
    using Duration = Platform::Clock::Duration;

    // `limit`: how long a caller waits for the slot and the check together (FolderCheckTimeout).
    // `clock`: the time source of the limit; the system clock unless a test puts in another.
    explicit BoundedChecks(Duration limit, std::shared_ptr<const Platform::Clock> clock = nullptr);
    BoundedChecks(const BoundedChecks&) = delete;
    BoundedChecks& operator=(const BoundedChecks&) = delete;
    // Waits for a check that is still running. The executors of the callers must still be alive
    // then: a check that ends reports to its caller's executor even when the caller gave up.
    ~BoundedChecks();

    Duration Limit() const noexcept { return limit_; }

    // Runs `check` inside the gate within the limit: its value, or nothing when the limit ended
    // first (the slot was busy throughout or the check took too long). A limit of zero or less
    // gives nothing at once and runs nothing. An exception thrown by the check reaches the caller.
    // Cancelling the awaiting coroutine raises the cancellation error; a check that has not begun
    // by then never runs.
    template <class T>
    boost::asio::awaitable<std::optional<T>> RunAsync(std::function<T()> check) {
        auto value = std::make_shared<std::optional<T>>();
        auto run = RunInGateAsync([check = std::move(check), value] { value->emplace(check()); });
        const bool completed = co_await std::move(run);
        if (!completed) {
            co_return std::nullopt;
        }
        co_return std::move(*value);
    }

private:
    // Runs `work` on the check thread once the slot is ours; true when it ended within the limit.
    // Rethrows what `work` threw.
    boost::asio::awaitable<bool> RunInGateAsync(std::function<void()> work);

    struct State;
    struct Job;
    Duration limit_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::unique_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
