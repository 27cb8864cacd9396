/*
 * Tracks live entries in a map and turns shutdown calls into cancellations posted to each entry's
 * executor. The mutex guards the map, the id counter and the pending signal, and is released
 * before anything is posted, fired or awaited. The Remove that empties the map fires the signal
 * WaitEmptyAsync waits on.
 */
#include "Net/ConnectionRegistry.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;

std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::Add(asio::any_io_executor executor) {
    auto entry = std::make_shared<Entry>(std::move(executor));
    std::lock_guard lock(mutex_);
    entry->id_ = nextId_++;
    entries_.emplace(entry->id_, entry);
    return entry;
}

void ConnectionRegistry::Remove(const Entry& entry) {
    std::optional<Async::AsyncSignal> emptied;
    {
        std::lock_guard lock(mutex_);
        entries_.erase(entry.id_);
        if (entries_.empty()) {
            // Taken out under the lock, so a wait that begins after new entries arrive gets a
            // fresh signal instead of this spent one.
            emptied = std::exchange(emptied_, std::nullopt);
        }
    }
    // Waiters resume outside the lock.
    if (emptied) {
        emptied->Fire();
    }
}

void ConnectionRegistry::CloseIdle() { Emit(true, false); }

void ConnectionRegistry::CancelAll() { Emit(false, true); }

void ConnectionRegistry::Emit(bool onlyIdle, bool cut) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        entries.reserve(entries_.size());
        for (const auto& [id, entry] : entries_) {
            entries.push_back(entry);
        }
    }
    for (auto& entry : entries) {
        auto executor = entry->Executor();
        // The handler owns the entry, which therefore outlives a Remove that happens before it
        // runs.
        asio::post(executor, [entry = std::move(entry), onlyIdle, cut] {
            if (onlyIdle && !entry->idle_) {
                return;
            }
            if (cut) {
                entry->cut_ = true;
            }
            entry->signal_.emit(asio::cancellation_type::all);
        });
    }
}

std::size_t ConnectionRegistry::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

asio::awaitable<void> ConnectionRegistry::WaitEmptyAsync() {
    Async::AsyncSignal emptied;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            co_return;
        }
        // A later waiter joins the pending signal; replacing it would strand the earlier one.
        if (!emptied_) {
            emptied_.emplace();
        }
        emptied = *emptied_;
    }
    co_await emptied.WaitAsync();
}

} // namespace Tovra::Bridge::Net
