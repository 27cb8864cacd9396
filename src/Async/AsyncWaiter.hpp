#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace Tovra::Bridge::Async {

// One coroutine parked on an async primitive (the signal). It is woken exactly once by whoever
// takes it off the primitive's list, always on the coroutine's own executor: a waiter never resumes
// on the waker's stack, so never inside the waker's lock.
//
// The coroutine is parked on an Asio timer of its own executor that never expires by itself;
// waking cancels the timer. The pending wait (which alone owns the timer) belongs to the
// io_context like any other operation: an io_context destroyed while coroutines are parked
// destroys them and frees what they hold. The waiter only remembers the timer weakly and learns
// when the wait is gone, so a primitive that wakes it later (from another thread, after that
// io_context ended) touches nothing of the dead context.
class AsyncWaiter {
public:
    using List = std::list<std::shared_ptr<AsyncWaiter>>;

    explicit AsyncWaiter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Resumes the waiter: success for an empty `error`, else the coroutine sees the error thrown.
    // Only the first call does anything; callable from any thread. False when nobody was woken:
    // an earlier call did it, or the coroutine ended with its io_context.
    bool Complete(boost::system::error_code error = {});

    // Book-keeping for the owning primitive, guarded by the primitive's lock.
    List::iterator Position;
    bool Linked = false;
    // Set by a primitive whose waits honour Asio cancellation (the coroutine's cancellation slot,
    // as the loser of `a || b` sees it): takes the waiter off the primitive and completes it with
    // operation_aborted, or does nothing when it was woken already. Without it such a cancellation
    // is ignored. Holds the waiter only weakly.
    std::function<void()> Abort;

    // What a primitive runs when a parked wait is given up: takes `waiter` off the primitive's
    // list (`State` has `Mutex` and `Waiters`) and completes it with operation_aborted, unless the
    // primitive handed it on first. Holds both only weakly.
    template <class State>
    static std::function<void()> Withdrawal(const std::shared_ptr<State>& state,
                                            const std::shared_ptr<AsyncWaiter>& waiter) {
        return [weakState = std::weak_ptr<State>(state), weakWaiter = std::weak_ptr<AsyncWaiter>(waiter)] {
            const auto state = weakState.lock();
            const auto waiter = weakWaiter.lock();
            if (!state || !waiter) {
                return;
            }
            {
                std::lock_guard lock(state->Mutex);
                if (!waiter->Linked) {
                    return; // already handed on
                }
                state->Waiters.erase(waiter->Position);
                waiter->Linked = false;
            }
            waiter->Complete(boost::asio::error::operation_aborted);
        };
    }

    // Parks the calling coroutine: `park(std::shared_ptr<AsyncWaiter>)` runs at once, after the
    // wait has begun, and must link the waiter into its primitive or complete it. An error
    // completion throws boost::system::system_error (the cancellation error for operation_aborted).
    template <class Park>
    static boost::asio::awaitable<void> SuspendAsync(Park park) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [park = std::move(park)](auto handler) mutable {
                const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<AsyncWaiter>(executor);
                auto timer =
                    std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
                waiter->timer_ = timer;
                timer->async_wait([timer, parked = Parked(waiter),
                                   handler = std::move(handler)](const boost::system::error_code&) mutable {
                    const auto error = parked.Error();
                    std::move(handler)(error);
                });
                park(waiter);
                if (waiter->Abort && slot.is_connected()) {
                    // Emitted on the coroutine's executor, like any Asio cancellation.
                    slot.assign([abort = waiter->Abort](boost::asio::cancellation_type) { abort(); });
                }
            },
            boost::asio::use_awaitable);
    }

private:
    // Travels inside the pending wait. Its end, after the wake-up or with an io_context that is
    // destroyed, marks the waiter gone.
    class Parked {
    public:
        explicit Parked(std::shared_ptr<AsyncWaiter> waiter) : waiter_(std::move(waiter)) {}
        Parked(Parked&& other) noexcept : waiter_(std::move(other.waiter_)) {}
        Parked& operator=(Parked&&) = delete;
        Parked(const Parked&) = delete;
        ~Parked() {
            if (waiter_) {
                waiter_->Gone();
            }
        }
        [[nodiscard]] boost::system::error_code Error() const;

    private:
        std::shared_ptr<AsyncWaiter> waiter_;
    };

    void Gone();

    std::mutex mutex_;
    boost::asio::any_io_executor executor_;
    std::weak_ptr<boost::asio::steady_timer> timer_;
    bool gone_ = false;
    bool completed_ = false;
    boost::system::error_code error_;
};

} // namespace Tovra::Bridge::Async
