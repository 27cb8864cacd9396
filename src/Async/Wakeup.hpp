#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Async {

// One coroutine's wait for a nudge from elsewhere or a time on the injectable clock, whichever
// comes first; the waiter then looks at its state again (a nudge may be spent on a wait that ended
// for another reason, so the state, not the wake-up, says what happened). It is one Asio timer
// that a nudge cancels, parked at the deadline on the system clock; on a clock that runs its own
// wake-ups (ManualClock in tests) it is parked at the end of time and the clock's wake-up for the
// deadline nudges it. The parked timer
// belongs to the waiting coroutine's frame, so a Wakeup may outlive the io_context of its waits. Cancelling the
// waiting coroutine ends the wait with the cancellation error, as for any Asio operation.
class Wakeup {
public:
    using SteadyTime = Platform::Clock::SteadyTime;

    // Deadlines are read on `clock`; a wait runs on the waiting coroutine's executor.
    explicit Wakeup(std::shared_ptr<const Platform::Clock> clock);
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();

    // Ends the current wait, or the next one when nobody waits. Callable from any thread; it runs
    // nothing of the waiter's, so also under the caller's own lock.
    void Wake() const;

    // Returns on a nudge (one given before the call counts) or once the clock reaches `deadline`.
    // One waiter at a time.
    boost::asio::awaitable<void> WaitAsync(std::optional<SteadyTime> deadline = std::nullopt) const;

    // Waits until the clock reaches `deadline`, on the calling coroutine's executor.
    static boost::asio::awaitable<void> UntilAsync(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline);
    static boost::asio::awaitable<void> ForAsync(std::shared_ptr<const Platform::Clock> clock,
                                                 Platform::Clock::Duration delay);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
