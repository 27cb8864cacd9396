#include "Async/BoundedChecks.hpp"

#include "Async/AsyncDelay.hpp"
#include "Async/AsyncLock.hpp"
#include "Async/AsyncResult.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

namespace Tovra::Bridge::Async {

struct BoundedChecks::State {
    // The gate: one slot for the whole daemon.
    AsyncLock Gate;
    // One thread is enough: only the holder of the slot runs.
    boost::asio::thread_pool Worker{1};
};

BoundedChecks::BoundedChecks(Duration limit, std::shared_ptr<const Platform::Clock> clock)
    : limit_(limit), clock_(clock ? std::move(clock) : Platform::SystemClock::Instance()),
      state_(std::make_unique<State>()) {}

BoundedChecks::~BoundedChecks() { state_->Worker.join(); }

boost::asio::awaitable<bool> BoundedChecks::RunInGateAsync(std::function<void()> work, CancellationToken cancellation) {
    cancellation.ThrowIfCancellationRequested();
    if (limit_ <= Duration::zero()) {
        co_return false;
    }

    // One wait for the slot and the check together: it ends at the deadline or when the caller
    // cancels, whichever comes first. Sources share their state, so the callbacks hold copies.
    const auto executor = co_await boost::asio::this_coro::executor;
    CancellationToken::Source timeUp;
    CancellationToken::Source waitEnds;
    const auto waitToken = waitEnds.Token();
    const auto callerCancelled = cancellation.Register([waitEnds]() mutable { waitEnds.Cancel(); });
    AsyncDelay deadline(executor, clock_, clock_->Now() + limit_, [timeUp, waitEnds]() mutable {
        timeUp.Cancel();
        waitEnds.Cancel();
    });

    AsyncResult<std::exception_ptr> finished;
    bool ended = false;
    try {
        auto slot = co_await state_->Gate.LockAsync(waitToken);
        // Handed the slot just as the wait ended: give it back rather than start a check that
        // nobody waits for.
        waitToken.ThrowIfCancellationRequested();
        boost::asio::post(state_->Worker,
                          [work = std::move(work), slot = std::move(slot), finished, executor]() mutable {
                              std::exception_ptr error;
                              try {
                                  work();
                              } catch (...) {
                                  error = std::current_exception();
                              }
                              slot.Release();
                              // The caller is told on its own executor, as the last thing done here: its waiter
                              // belongs to that executor and is never finished off on this thread.
                              boost::asio::post(executor, [finished, error = std::move(error)]() mutable {
                                  finished.TrySet(std::move(error));
                              });
                          });
        co_await finished.WaitAsync(waitToken);
        ended = true;
    } catch (const boost::system::system_error& failure) {
        if (failure.code() != boost::asio::error::operation_aborted || cancellation.IsCancellationRequested() ||
            !timeUp.IsCancellationRequested()) {
            throw;
        }
    }
    if (!ended) {
        co_return false;
    }
    if (auto error = *finished.TryGet()) {
        std::rethrow_exception(error);
    }
    co_return true;
}

} // namespace Tovra::Bridge::Async
