#include "Async/BoundedChecks.hpp"

#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

namespace Tovra::Bridge::Async {

struct BoundedChecks::State {
    // The gate: one thread runs every check, one after another.
    boost::asio::thread_pool Worker{1};
};

// One check as its caller waits for it. The check thread holds only the claim and reaches the job
// weakly, on the caller's executor.
struct BoundedChecks::Job {
    enum Phase : int { Waiting, Started, Abandoned };

    explicit Job(std::shared_ptr<const Platform::Clock> clock) : Wake(std::move(clock)) {}

    // The caller gives up: a check that has not begun never will.
    void Abandon() const {
        int waiting = Waiting;
        At->compare_exchange_strong(waiting, Abandoned);
    }

    std::shared_ptr<std::atomic<int>> At = std::make_shared<std::atomic<int>>(Waiting);
    bool Done = false;
    std::exception_ptr Error;
    Wakeup Wake;
};

BoundedChecks::BoundedChecks(Duration limit, std::shared_ptr<const Platform::Clock> clock)
    : limit_(limit), clock_(clock ? std::move(clock) : Platform::SystemClock::Instance()),
      state_(std::make_unique<State>()) {}

BoundedChecks::~BoundedChecks() { state_->Worker.join(); }

boost::asio::awaitable<bool> BoundedChecks::RunInGateAsync(std::function<void()> work) {
    ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
    if (limit_ <= Duration::zero()) {
        co_return false;
    }
    const auto deadline = clock_->Now() + limit_;
    const auto caller = co_await boost::asio::this_coro::executor;
    auto job = std::make_shared<Job>(clock_);
    boost::asio::post(state_->Worker, [at = job->At, weak = std::weak_ptr<Job>(job), caller, work = std::move(work)] {
        int waiting = Job::Waiting;
        if (!at->compare_exchange_strong(waiting, Job::Started)) {
            return; // nobody waits for it any more
        }
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // The caller is told on its own executor, where its job lives.
        boost::asio::post(caller, [weak, error = std::move(error)]() mutable {
            if (const auto job = weak.lock()) {
                job->Done = true;
                job->Error = std::move(error);
                job->Wake.Wake();
            }
        });
    });

    try {
        while (!job->Done) {
            if (clock_->Now() >= deadline) {
                job->Abandon();
                co_return false;
            }
            co_await job->Wake.WaitAsync(deadline);
        }
    } catch (...) {
        job->Abandon();
        throw;
    }
    if (job->Error) {
        std::rethrow_exception(job->Error);
    }
    co_return true;
}

} // namespace Tovra::Bridge::Async
