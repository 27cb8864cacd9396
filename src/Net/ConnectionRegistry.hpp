#pragma once

#include "Async/AsyncSignal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>
#include <unordered_map>

namespace Tovra::Bridge::Net {

// The live connections (or accept loops) of a server, for shutdown: close the
// idle ones, cancel all, and wait until none is left.
//
// Each entry belongs to one coroutine that runs on the entry's executor (a
// strand). The coroutine binds Slot() as its cancellation slot, marks itself
// idle while it merely waits for the next request, and removes its entry when
// it ends (Registration does that). Cancellation is always emitted on the
// entry's executor, so the slot is never touched from two threads at once.
class ConnectionRegistry {
public:
    class Entry {
    public:
        explicit Entry(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

        [[nodiscard]] const boost::asio::any_io_executor& Executor() const { return executor_; }
        boost::asio::cancellation_slot Slot() { return signal_.slot(); }

        // Only from the owning coroutine (on the entry's executor).
        void SetIdle(bool idle) { idle_ = idle; }
        // Only from the owning coroutine's executor: cancels what the owner awaits, as the
        // registry does, without counting as a cut (a connection whose client went away).
        void CancelOwner() { signal_.emit(boost::asio::cancellation_type::all); }
        // Set once the registry cancelled the entry (a hard cut, not an idle close).
        [[nodiscard]] const std::atomic<bool>& Cut() const { return cut_; }

    private:
        friend class ConnectionRegistry;
        boost::asio::any_io_executor executor_;
        boost::asio::cancellation_signal signal_;
        bool idle_ = false;
        std::atomic<bool> cut_{false};
        std::uint64_t id_ = 0;
    };

    // Removes its entry when destroyed (when the owning coroutine's frame goes).
    class Registration {
    public:
        Registration(ConnectionRegistry& registry, std::shared_ptr<Entry> entry)
            : registry_(&registry), entry_(std::move(entry)) {}
        ~Registration() {
            if (registry_ != nullptr) {
                registry_->Remove(*entry_);
            }
        }
        Registration(Registration&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)), entry_(std::move(other.entry_)) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        Registration& operator=(Registration&&) = delete;

        Entry& GetEntry() { return *entry_; }

    private:
        ConnectionRegistry* registry_;
        std::shared_ptr<Entry> entry_;
    };

    // Registers a new entry whose coroutine runs on `executor`.
    std::shared_ptr<Entry> Add(boost::asio::any_io_executor executor);
    void Remove(const Entry& entry);

    // Cancels the entries that are idle at the moment their executor looks.
    void CloseIdle();
    // Cancels every entry.
    void CancelAll();

    [[nodiscard]] std::size_t Size() const;
    // Completes when no entry is left (at once when none is registered).
    boost::asio::awaitable<void> WaitEmptyAsync();

private:
    void Emit(bool onlyIdle, bool cut);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::uint64_t nextId_ = 1;
    // Fired when the registry next becomes empty; a fresh one for each wait on a non-empty registry.
    std::optional<Async::AsyncSignal> emptied_;
};

} // namespace Tovra::Bridge::Net
