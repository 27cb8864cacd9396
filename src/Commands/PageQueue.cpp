/*
 * Gives each page to one command at a time through a map of slots, each with a busy mark and a
 * line of waiters. EnterAsync either takes a free page at once or joins the line and sleeps until
 * it is answered, runs out of time or is cancelled. Ending a lease calls State::Release, which
 * passes the page straight to the next waiter with enough time left. One mutex guards the slots
 * and the waiters' answers, and waiters are woken after it is released.
 */
#include "Commands/PageQueue.hpp"

#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Logging/Logging.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Tovra::Bridge::Commands {

namespace {
enum class Answer { Granted, NoTurn };
}

// Both ids take part in the order, so equal page ids in two browsers get separate slots.
struct PageQueue::Key {
    std::string BrowserId;
    std::string PageId;
    auto operator<=>(const Key&) const = default;
};

struct PageQueue::Waiter {
    explicit Waiter(std::shared_ptr<const Platform::Clock> clock) : Wake(std::move(clock)) {}

    SteadyTime Deadline{};
    Duration Timeout{};
    // Valid only while InLine is true. A list keeps this iterator good when other waiters leave,
    // so a waiter can be erased from the middle without a search.
    std::list<std::shared_ptr<Waiter>>::iterator Position;
    bool InLine = false;
    std::optional<Answer> Given; // set under the queue's lock
    Async::Wakeup Wake;
};

struct PageQueue::State {
    // A slot stays in the map only while it is busy or has a line, which is why BusyPages can
    // return the map's size.
    struct Slot {
        std::list<std::shared_ptr<Waiter>> Line;
        bool Busy = false;
    };

    std::shared_ptr<const Platform::Clock> Clock;
    std::shared_ptr<spdlog::logger> Log;
    std::mutex Mutex;
    std::map<Key, Slot> Slots;

    // Hands the page to the first waiter that can still finish in time; drops the ones before it.
    void Release(const Key& key) {
        std::vector<std::shared_ptr<Waiter>> dropped;
        std::shared_ptr<Waiter> chosen;
        {
            std::lock_guard lock(Mutex);
            const auto slot = Slots.find(key);
            if (slot == Slots.end()) {
                return;
            }
            const auto now = Clock->Now();
            auto& line = slot->second.Line;
            while (!line.empty()) {
                auto waiter = std::move(line.front());
                line.pop_front();
                waiter->InLine = false;
                // Exactly enough time still counts: with a time-out of 15 s, a waiter with 15 s
                // left is granted and one with 10 s left is turned away.
                if (!(waiter->Deadline - now < waiter->Timeout)) {
                    waiter->Given = Answer::Granted;
                    chosen = std::move(waiter);
                    break;
                }
                waiter->Given = Answer::NoTurn;
                dropped.push_back(std::move(waiter));
            }
            // On a handover the page stays busy, so a newcomer cannot slip in before the chosen
            // waiter runs.
            slot->second.Busy = chosen != nullptr;
            RemoveIfEmpty(slot);
        }
        for (const auto& waiter : dropped) {
            waiter->Wake.Wake();
        }
        if (chosen) {
            chosen->Wake.Wake();
        }
    }

    // Takes a waiter out of the line (time up or cancelled): false when it was handed the turn
    // or turned away first.
    bool Leave(const Key& key, const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(Mutex);
        // InLine, read under the lock, settles the race with Release: either the waiter leaves
        // here or it already has an answer, not both.
        if (!waiter->InLine) {
            return false;
        }
        // The lookup cannot miss, because a slot with someone in line is not removed.
        const auto slot = Slots.find(key);
        slot->second.Line.erase(waiter->Position);
        waiter->InLine = false;
        RemoveIfEmpty(slot);
        return true;
    }

    void RemoveIfEmpty(std::map<Key, Slot>::iterator slot) {
        if (!slot->second.Busy && slot->second.Line.empty()) {
            Slots.erase(slot);
        }
    }

    void LogCancelled() {
        Logging::Write(*Log, Logging::LogLevel::Information,
                       "CANCELLED: a queued command left the page queue before it was sent");
    }
};

struct PageQueue::Lease::Core {
    Core(std::shared_ptr<State> queue, Key key) : Queue(std::move(queue)), PageKey(std::move(key)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { Release(); }

    void Release() noexcept {
        // The exchange lets one call through, so an explicit Dispose followed by destruction does
        // not give away a page that already belongs to the next holder.
        if (!Released.exchange(true)) {
            Queue->Release(PageKey);
        }
    }

    // Shared ownership lets a lease outlive the PageQueue object and still release its page.
    std::shared_ptr<State> Queue;
    Key PageKey;
    std::atomic<bool> Released{false};
};

PageQueue::PageQueue(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<spdlog::logger> log)
    : state_(std::make_shared<State>()) {
    if (!clock) {
        throw std::invalid_argument("clock is required");
    }
    state_->Clock = std::move(clock);
    state_->Log = log ? std::move(log) : Logging::Get("Tovra.Bridge.Hosting.PageQueue");
}

PageQueue::~PageQueue() = default;

std::size_t PageQueue::BusyPages() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Slots.size();
}

boost::asio::awaitable<std::optional<PageQueue::Lease>>
PageQueue::EnterAsync(std::string browserId, std::string pageId, SteadyTime deadline, Duration bridgeTimeout) {
    if (browserId.empty()) {
        throw std::invalid_argument("browserId is required");
    }
    if (pageId.empty()) {
        throw std::invalid_argument("pageId is required");
    }
    if (bridgeTimeout <= Duration::zero()) {
        throw std::out_of_range("bridgeTimeout must be positive");
    }
    Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);

    // The coroutine holds its own reference, so the state stays alive while it waits even if the
    // queue object goes away.
    auto state = state_;
    Key key{std::move(browserId), std::move(pageId)};
    std::shared_ptr<Waiter> waiter;
    bool tooLate = false;
    {
        std::lock_guard lock(state->Mutex);
        const auto now = state->Clock->Now();
        if (deadline - now < bridgeTimeout) {
            tooLate = true; // it could not finish in time even if sent now
        } else {
            // This may create the slot; either branch below then marks it busy or adds a waiter,
            // so no idle slot is left behind.
            auto& slot = state->Slots[key];
            if (!slot.Busy && slot.Line.empty()) {
                slot.Busy = true;
            } else {
                waiter = std::make_shared<Waiter>(state->Clock);
                waiter->Deadline = deadline;
                waiter->Timeout = bridgeTimeout;
                slot.Line.push_back(waiter);
                waiter->Position = std::prev(slot.Line.end());
                waiter->InLine = true;
            }
        }
    }
    if (tooLate) {
        co_return std::nullopt;
    }
    if (!waiter) {
        co_return Lease(std::make_shared<Lease::Core>(std::move(state), std::move(key)));
    }

    // The longest wait that still leaves room for the command itself.
    const auto giveUpAt = deadline - bridgeTimeout;
    // With a deadline at 60 s and a time-out of 15 s, the waiter gives up at 45 s.
    try {
        for (;;) {
            {
                std::lock_guard lock(state->Mutex);
                // The answer is checked before the clock, so a turn granted at the last moment is
                // still taken.
                if (waiter->Given) {
                    break;
                }
            }
            // If Leave returns false, an answer came first; the loop goes round and reads it.
            if (state->Clock->Now() >= giveUpAt && state->Leave(key, waiter)) {
                co_return std::nullopt;
            }
            co_await waiter->Wake.WaitAsync(giveUpAt);
        }
    } catch (...) {
        bool granted = false;
        // A waiter no longer in line may have been granted the page. Unless that turn is passed
        // on, the page stays busy with nobody holding it.
        if (state->Leave(key, waiter)) {
            state->LogCancelled();
        } else {
            std::lock_guard lock(state->Mutex);
            granted = waiter->Given == Answer::Granted;
        }
        if (granted) {
            // Handed the turn just as the wait was cancelled: pass it on.
            Lease(std::make_shared<Lease::Core>(state, key)).Dispose();
        }
        throw;
    }
    // No lock is needed here: the loop saw the answer under the lock, and a waiter is answered
    // only once, on being taken out of the line.
    if (waiter->Given == Answer::Granted) {
        co_return Lease(std::make_shared<Lease::Core>(std::move(state), std::move(key)));
    }
    co_return std::nullopt;
}

PageQueue::Lease& PageQueue::Lease::operator=(Lease&& other) noexcept {
    // Without this test, assigning a lease to itself would give its page away.
    if (this != &other) {
        Dispose();
        core_ = std::move(other.core_);
    }
    return *this;
}

PageQueue::Lease::~Lease() { Dispose(); }

void PageQueue::Lease::Dispose() noexcept {
    // A lease that was moved from has no core and releases nothing.
    if (core_) {
        core_->Release();
    }
}

} // namespace Tovra::Bridge::Commands
