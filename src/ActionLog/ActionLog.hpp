#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ActionLog/ActionEntry.hpp"
#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/SyncPolicy.hpp"
#include "Async/Cancelled.hpp"

#include <functional>
#include <optional>
#include <stop_token>

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::ActionLog {

// The action log as tool calls see it: a bounded queue in front of one writer thread that owns
// the core. Offering an entry never blocks and never touches the disk, so a slow or failing disk
// never delays or fails a tool call; what the queue refuses is counted and the next written
// line carries the count.
class ActionLog {
public:
    static constexpr std::string_view Category = "Tovra.Bridge.Mcp.ActionLog";
    static constexpr std::size_t DaemonCapacity = 1024;

    // Throws std::invalid_argument naming "core" without one, std::out_of_range naming
    // "capacity" below 1. `logger` defaults to the category's logger.
    ActionLog(std::shared_ptr<ActionLogCore> core, std::size_t capacity,
              std::shared_ptr<spdlog::logger> logger = nullptr);
    // Disposes.
    ~ActionLog();
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    // Starts the writer thread; nothing after disposal or a second time.
    void Start();

    // Queues an entry without waiting: false (and counted, unless disposed) when the queue is
    // full or closed. Safe from any thread.
    bool TryEnqueue(ActionEntry entry);

    // Closes the queue, lets the writer write what is queued for at most `drain` (2 s in the
    // daemon), then cancels it, waits for it to end and closes the day file. Acts on its first
    // call only; blocks the caller for that long at most (plus a write already under way).
    void Dispose(std::chrono::milliseconds drain = std::chrono::seconds(2));
    // Dispose on a thread of its own, so that the caller's event loop keeps turning meanwhile.
    boost::asio::awaitable<void> DisposeAsync();

    // Entries refused at the queue and not yet handed to the writer.
    std::int64_t Dropped() const noexcept { return dropped_.load(); }

private:
    void Run();
    // Waits until the log closes, the clock reaches the step's WakeAt, or an entry is queued that
    // may wake the writer (any, when the step says so; else only a queue filled up to wakeAt_).
    // Holds `lock` on return.
    void Wait(std::unique_lock<std::mutex>& lock, const SyncPolicy::Step& step);
    bool Closing() const { return completed_ || cancel_.stop_requested(); }
    void Warn(const std::exception_ptr& error);

    std::shared_ptr<ActionLogCore> core_;
    std::size_t capacity_;
    std::shared_ptr<spdlog::logger> logger_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ActionEntry> queue_;
    std::atomic<std::size_t> taken_{0}; // entries the writer has taken from the queue and not written yet
    bool completed_ = false;
    // The writer is idle: the next entry queued wakes it.
    bool sleeping_ = false;
    // The writer rests after a batch: an entry wakes it only when the queue holds wakeAt_.
    bool resting_ = false;
    std::size_t wakeAt_ = 1;
    // A clock that runs its own wake-ups reached the writer's deadline.
    bool deadlineReached_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::atomic<std::int64_t> dropped_{0};
    std::atomic<bool> disposed_{false};
    std::stop_source cancel_;
    std::optional<std::stop_callback<std::function<void()>>> wakeOnCancel_;
    std::thread writer_;
};

} // namespace Tovra::Bridge::ActionLog
