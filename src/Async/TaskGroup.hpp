#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Async {

// The owner of a long-lived part's coroutines (the daemon's link loops, connect attempts, relay
// sessions): each is spawned through the group, which counts it in and out, hands a failure to
// the owner's report, and at stop cancels every one (Asio's terminal cancellation through its
// slot) and waits until the last has ended. Nothing the group spawned runs after StopAsync.
//
// The group lives on one executor (the daemon's loop): Spawn, Count and StopAsync are called there,
// and the end of every task is reported there, whatever executor the task runs on. A task's
// cancellation is emitted on the task's own executor.
class TaskGroup {
public:
    // What a task ended with, when that was neither success nor the cancellation error.
    using Report = std::function<void(std::string_view task, const std::exception_ptr& failure)>;

    TaskGroup(boost::asio::any_io_executor executor, Report report);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // A group that was not stopped leaves its tasks running; they keep what they need.
    ~TaskGroup();

    // Starts `task` on the group's executor (or on `executor`), named `name` in a report. Once the
    // group stops, nothing is started: the task is dropped unrun and the result is false.
    bool Spawn(std::string name, boost::asio::awaitable<void> task);
    bool Spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task);

    // Cancels every task and completes once all have ended; later spawns are refused. Every call
    // waits for the same end.
    boost::asio::awaitable<void> StopAsync();

    // The tasks that have not ended yet.
    std::size_t Count() const noexcept;
    bool Stopping() const noexcept;
    const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }

private:
    struct State;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
